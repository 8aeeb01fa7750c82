// The escapes of the document: JSON string bodies, the pass that makes
// UTF-16 text plain ASCII, and both at once straight into bytes.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Backslash, u and four upper-case hex digits, as UTF-16 or as bytes.
template <typename Char> void AppendUnicodeEscape(std::basic_string<Char>& out, unsigned c) {
    constexpr char kHexDigits[] = "0123456789ABCDEF";
    const Char escape[6] = {Char('\\'),
                            Char('u'),
                            static_cast<Char>(kHexDigits[(c >> 12) & 0xF]),
                            static_cast<Char>(kHexDigits[(c >> 8) & 0xF]),
                            static_cast<Char>(kHexDigits[(c >> 4) & 0xF]),
                            static_cast<Char>(kHexDigits[c & 0xF])};
    out.append(escape, 6);
}

// Code units that a JSON string cannot hold as they are.
constexpr bool NeedsJsonEscape(unsigned c) { return c < 0x20 || c == '"' || c == '\\'; }

// Appends the JSON escape of one such code unit: \" and \\, else \u00XX.
template <typename Char> void AppendJsonEscape(std::basic_string<Char>& out, unsigned c) {
    if (c == '"' || c == '\\') {
        out.push_back(Char('\\'));
        out.push_back(static_cast<Char>(c));
    } else {
        AppendUnicodeEscape(out, c);
    }
}

// Appends text as the body of a JSON string: quotation mark and backslash
// get a backslash, code units below 32 become \u00XX; all others unchanged.
void AppendJsonStringBody(std::u16string& out, std::u16string_view text);

// Appends text with every code unit above 127 written as \uXXXX (upper-case
// hex digits); code units 0 to 127 unchanged.
void AppendEscapedNonAscii(std::u16string& out, std::u16string_view text);
// The same pass, written as bytes: text holds code units 0 to 127 only
// after it, so each becomes one byte.
void AppendEscapedNonAscii(std::string& out, std::u16string_view text);
// Code units 0 to 127 as the bytes they are (text must hold no others).
void AppendAscii(std::string& out, std::u16string_view text);

// A name or path as it stands in the written document, in one pass: the
// escape pass of its JSON string body. (byte_names.h has the same for a
// POSIX byte name.)
void AppendAsciiJson(std::string& out, std::u16string_view text);

} // namespace velmora
