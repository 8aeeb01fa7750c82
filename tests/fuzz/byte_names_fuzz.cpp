// POSIX names read as strict UTF-8, on any bytes.
// Properties: encoding the decoded text gives the original bytes back; two
// different byte names never give the same text; and the text is exactly
// what a plain decoder built on the table of well-formed UTF-8 sequences
// gives, with U+DC00 + byte for every byte that does not start one; and
// the fused escape of the name writes what its decoded text's JSON string
// body, escape pass and narrowing write.
#include "byte_names.h"
#include "escape.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

// Length of the well-formed sequence at bytes[i], or 0: the ranges of the
// Unicode standard's table of well-formed byte sequences, spelled out.
std::size_t WellFormed(std::string_view bytes, std::size_t i) {
    auto at = [&](std::size_t k) -> int {
        return i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : -1;
    };
    auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
    const int b0 = at(0);
    if (in(b0, 0x00, 0x7F)) return 1;
    if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
    int lo1 = 0x80, hi1 = 0xBF;
    std::size_t n = 0;
    if (b0 == 0xE0) {
        lo1 = 0xA0;
        n = 3;
    } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
        n = 3;
    } else if (b0 == 0xED) {
        hi1 = 0x9F;
        n = 3;
    } else if (b0 == 0xF0) {
        lo1 = 0x90;
        n = 4;
    } else if (in(b0, 0xF1, 0xF3)) {
        n = 4;
    } else if (b0 == 0xF4) {
        hi1 = 0x8F;
        n = 4;
    } else
        return 0;
    if (!in(at(1), lo1, hi1)) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (!in(at(k), 0x80, 0xBF)) return 0;
    return n;
}

std::u16string Reference(std::string_view bytes) {
    std::u16string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = WellFormed(bytes, i);
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (n == 0) {
            out.push_back(static_cast<char16_t>(0xDC00 + b0));
            ++i;
            continue;
        }
        char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        i += n;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string text = velmora::DecodeName(bytes);
    Check(velmora::EncodeName(text) == bytes, "decode then encode gives the bytes back");
    Check(text == Reference(bytes), "decoding matches the table of well-formed sequences");

    std::u16string appended = u"x";
    velmora::AppendDecodedName(appended, bytes);
    Check(appended == u"x" + text, "appending keeps what was there");

    std::u16string body;
    velmora::AppendJsonStringBody(body, text);
    std::u16string escaped;
    velmora::AppendEscapedNonAscii(escaped, body);
    std::string composed = ">";
    velmora::AppendAscii(composed, escaped);
    std::string fused = ">";
    velmora::AppendAsciiJson(fused, bytes);
    Check(fused == composed, "fused escape gives decoding, body, escape pass and narrowing");

    // Two names from one input: the first byte says where to cut.
    if (size > 0) {
        const std::size_t cut = 1 + data[0] % size;
        const std::string_view a = bytes.substr(1, cut - 1);
        const std::string_view b = bytes.substr(cut);
        if (a != b)
            Check(velmora::DecodeName(a) != velmora::DecodeName(b),
                  "different names stay different");
    }
    return 0;
}
