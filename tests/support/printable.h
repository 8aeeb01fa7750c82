// Text and bytes made readable for failure messages: what is printable
// ASCII stays as it is, everything else is written out as an escape, so a
// failure shows exactly which code unit or byte differs.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::testing {

// UTF-16 text, each code unit outside printable ASCII as \uXXXX.
inline std::string Printable(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        }
    }
    return out;
}

#ifdef _WIN32
// Windows' wide text is UTF-16 as well.
inline std::string Printable(std::wstring_view text) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return Printable(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
#endif

// Bytes: CR and LF as \r and \n, every other byte outside printable ASCII
// as \xHH.
inline std::string PrintableBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out;
}

} // namespace velmora::testing
