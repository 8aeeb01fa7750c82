#include "byte_names.h"

#include "escape.h"

#include <cstdint>

namespace velmora {

namespace {

constexpr char16_t kByteEscapeBase = 0xDC00;

// Length of the valid UTF-8 sequence that starts at p, or 0 when the byte at
// p does not start one. Strict: no overlong forms, no surrogates, nothing
// beyond U+10FFFF.
std::size_t ValidSequenceLength(const unsigned char* p, const unsigned char* end, char32_t& cp) {
    const unsigned char b0 = p[0];
    const std::size_t left = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return 0;
        cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (b0 == 0xE0 && p[1] < 0xA0) return 0; // overlong
        if (b0 == 0xED && p[1] > 0x9F) return 0; // surrogate
        cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (b0 == 0xF0 && p[1] < 0x90) return 0; // overlong
        if (b0 == 0xF4 && p[1] > 0x8F) return 0; // beyond U+10FFFF
        cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

} // namespace

void AppendDecodedName(std::u16string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    // No byte gives more than one code unit (four give two), so the text
    // fits in as many units as there are bytes: one resize, no appends.
    const std::size_t old = out.size();
    out.resize(old + bytes.size());
    char16_t* dst = out.data() + old;
    while (p < end) {
        if (*p < 0x80) {
            *dst++ = static_cast<char16_t>(*p++);
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = ValidSequenceLength(p, end, cp);
        if (n == 0) {
            *dst++ = static_cast<char16_t>(kByteEscapeBase + *p++);
        } else if (cp < 0x10000) {
            *dst++ = static_cast<char16_t>(cp);
            p += n;
        } else {
            cp -= 0x10000;
            *dst++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *dst++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            p += n;
        }
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
}

char32_t NextNameCharacter(std::string_view bytes, std::size_t& at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    if (*p < 0x80) {
        ++at;
        return *p;
    }
    char32_t cp = 0;
    const std::size_t n = ValidSequenceLength(
        p, reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size(), cp);
    if (n == 0) {
        ++at;
        return kByteEscapeBase + *p;
    }
    at += n;
    return cp;
}

std::u16string DecodeName(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    AppendDecodedName(out, bytes);
    return out;
}

namespace {

enum class LoneSurrogates { Replace, AsBytes };

// UTF-16 to UTF-8. Lone surrogates either become U+FFFD, as the system's
// conversion makes them, or give back the byte they stand for (U+DC80 to
// U+DCFF) and otherwise their own three bytes, so that nothing is lost.
void AppendUtf8Of(std::string& out, std::u16string_view text, LoneSurrogates lone) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs, the bulk of any path or document, are narrowed in one go.
        std::size_t run = i;
        while (run < n && text[run] < 0x80) ++run;
        if (run > i) {
            const std::size_t old = out.size();
            out.resize(old + (run - i));
            char* dst = out.data() + old;
            for (std::size_t k = i; k < run; ++k) *dst++ = static_cast<char>(text[k]);
            i = run;
            if (i == n) break;
        }
        char32_t c = text[i++];
        if (c >= 0xD800 && c <= 0xDBFF && i < n && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (lone == LoneSurrogates::Replace) {
                c = 0xFFFD;
            } else if (c >= kByteEscapeBase + 0x80 && c <= kByteEscapeBase + 0xFF) {
                out.push_back(static_cast<char>(c - kByteEscapeBase));
                continue;
            }
        }
        if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        }
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

void AppendEncodedName(std::string& out, std::u16string_view text) {
    AppendUtf8Of(out, text, LoneSurrogates::AsBytes);
}

void AppendUtf8(std::string& out, std::u16string_view text) {
    AppendUtf8Of(out, text, LoneSurrogates::Replace);
}

void AppendAsciiJson(std::string& out, std::string_view byteName) {
    const auto* p = reinterpret_cast<const unsigned char*>(byteName.data());
    const auto* const end = p + byteName.size();
    while (p < end) {
        // ASCII runs, the bulk of any name, are copied in one go.
        const auto* run = p;
        while (p < end && *p < 0x80 && !NeedsJsonEscape(*p)) ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        if (*p < 0x80) {
            AppendJsonEscape(out, *p++);
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = ValidSequenceLength(p, end, cp);
        if (n == 0) {
            AppendUnicodeEscape(out, kByteEscapeBase + *p++);
        } else if (cp < 0x10000) {
            AppendUnicodeEscape(out, static_cast<unsigned>(cp));
            p += n;
        } else {
            cp -= 0x10000;
            AppendUnicodeEscape(out, static_cast<unsigned>(0xD800 + (cp >> 10)));
            AppendUnicodeEscape(out, static_cast<unsigned>(0xDC00 + (cp & 0x3FF)));
            p += n;
        }
    }
}

std::string EncodeName(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEncodedName(out, text);
    return out;
}

} // namespace velmora
