// POSIX names are bytes. They are read as strict UTF-8; a byte that is not
// part of a valid sequence becomes the lone surrogate U+DC00 + byte, so
// every name survives and no two names become the same text.
#pragma once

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

} // namespace velmora
