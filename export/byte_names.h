// UTF-8, the one codec of the export. POSIX names are bytes: they are read
// as strict UTF-8, and a byte that is not part of a valid sequence becomes
// the lone surrogate U+DC00 + byte, so every name survives and no two names
// become the same text. Text for people (messages) is written as UTF-8 too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Appends the UTF-16 text of the byte name to out.
void AppendDecodedName(std::u16string& out, std::string_view bytes);
std::u16string DecodeName(std::string_view bytes);

// The inverse: appends the bytes that decode to text. Lone surrogates
// U+DC80..U+DCFF become their byte again; other lone surrogates are written
// as three-byte sequences so that nothing is dropped.
void AppendEncodedName(std::string& out, std::u16string_view text);
std::string EncodeName(std::u16string_view text);

// Appends text as UTF-8; a lone surrogate becomes U+FFFD, as the system's
// conversion makes it.
void AppendUtf8(std::string& out, std::u16string_view text);

// The character of the byte name at `at`, moving `at` past it: a valid
// UTF-8 sequence's code point, or U+DC00 + the byte that starts none, as
// the decoding above makes it.
char32_t NextNameCharacter(std::string_view bytes, std::size_t& at);

// The character of UTF-16 text at `at`, moving `at` past it: a surrogate
// pair's code point, or the code unit itself (a surrogate without its pair
// too).
inline char32_t NextCodePoint(std::u16string_view text, std::size_t& at) {
    const char32_t unit = text[at++];
    if (unit >= 0xD800 && unit <= 0xDBFF && at < text.size() && text[at] >= 0xDC00 &&
        text[at] <= 0xDFFF)
        return 0x10000 + ((unit - 0xD800) << 10) + (text[at++] - 0xDC00);
    return unit;
}

// The byte name as it stands in the written document, in one pass: what
// AppendAsciiJson makes of its decoded text.
void AppendAsciiJson(std::string& out, std::string_view byteName);

} // namespace velmora
