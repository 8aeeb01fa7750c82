// The escapes of names and of the root path, the escape pass and the UTF-8
// conversion, on any UTF-16 text (two input bytes per code unit).
// Properties: the escaped text is plain ASCII, it is a valid JSON string
// body, and reading it back gives the very code units it was made from; and
// the companion's fused escape writes the bytes that the window program's
// body, escape pass and narrowing write, for a name and for the root key.
#include "byte_names.h"
#include "export.h"
#include "member_text.h"
#include "json_tree.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using velmora::testing::DecodeJsonStringBody;

[[noreturn]] void Fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "property broken: %s %s\n", what, detail.c_str());
    std::abort();
}

void Check(bool ok, const char* what, const std::string& detail = {}) {
    if (!ok) Fail(what, detail);
}

bool PlainAscii(std::u16string_view text) {
    for (char16_t c : text)
        if (c > 0x7F) return false;
    return true;
}

// What the second line's conversion must give: UTF-8, with U+FFFD for a
// lone surrogate. Written apart from the code under test, the plain way.
std::string ReferenceUtf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    std::string error;
    std::u16string decoded;

    // A name: the JSON escape, then the escape pass over it.
    std::u16string body = u"<";
    velmora::AppendJsonStringBody(body, text);
    body.erase(0, 1);
    std::u16string escaped = u"<";
    velmora::AppendEscapedNonAscii(escaped, body);
    escaped.erase(0, 1);
    Check(PlainAscii(escaped), "escaped name is plain ASCII");
    Check(DecodeJsonStringBody(escaped, decoded, error), "escaped name is a JSON string body",
          error);
    Check(decoded == text, "escaped name reads back as the name");
    // Before the escape pass the body is valid JSON as well (non-ASCII
    // units unchanged).
    Check(DecodeJsonStringBody(body, decoded, error), "name body is a JSON string body", error);
    Check(decoded == text, "name body reads back as the name");

    std::string composed;
    velmora::AppendAscii(composed, escaped);
    std::string passBytes;
    velmora::AppendEscapedNonAscii(passBytes, body);
    Check(passBytes == composed, "the escape pass into bytes gives the narrowed escape pass");
    std::string fused = ">";
    velmora::AppendAsciiJson(fused, text);
    Check(fused == ">" + composed, "fused escape gives the body, the escape pass and the narrowing",
          fused);

    // The escape pass alone: units up to 127 unchanged, the others six each.
    std::size_t above = 0;
    for (char16_t c : text) above += c > 0x7F ? 1 : 0;
    velmora::DocumentText = text;
    velmora::EscapeNonAscii();
    Check(velmora::EscapedText.size() == text.size() + 5 * above, "escape pass length");
    Check(PlainAscii(velmora::EscapedText), "escape pass gives plain ASCII");
    std::size_t j = 0;
    for (char16_t c : text) {
        const std::u16string_view got = std::u16string_view(velmora::EscapedText).substr(j);
        if (c <= 0x7F) {
            Check(!got.empty() && got[0] == c, "unit up to 127 unchanged");
            ++j;
            continue;
        }
        static constexpr char16_t kHex[] = u"0123456789ABCDEF";
        const char16_t want[6] = {
            u'\\', u'u', kHex[c >> 12], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
        Check(got.substr(0, 6) == std::u16string_view(want, 6),
              "escape is \\u and four upper-case digits");
        j += 6;
    }

    // The root key: quotation mark, the escaped path, quotation mark, colon,
    // space, brace; after the escape pass the key body reads back as the path.
    const std::u16string key = velmora::RootKey(text);
    constexpr std::u16string_view kKeyEnd = u"\": {";
    Check(key.size() >= 1 + kKeyEnd.size() && key.front() == u'"' &&
              std::u16string_view(key).substr(key.size() - kKeyEnd.size()) == kKeyEnd,
          "root key shape");
    std::u16string escapedKey;
    velmora::AppendEscapedNonAscii(escapedKey, key);
    const std::u16string_view keyBody =
        std::u16string_view(escapedKey).substr(1, escapedKey.size() - 1 - kKeyEnd.size());
    Check(DecodeJsonStringBody(keyBody, decoded, error), "root key body is a JSON string body",
          error);
    Check(decoded == text, "root key reads back as the path");
    std::string keyComposed;
    velmora::AppendAscii(keyComposed, escapedKey);
    std::string keyFused;
    velmora::AppendRootKey(keyFused, text);
    Check(keyFused == keyComposed, "the companion's root key is the window program's", keyFused);

    // The second line's conversion.
    std::string utf8 = ">";
    velmora::AppendUtf8(utf8, text);
    Check(utf8.substr(1) == ReferenceUtf8(text), "UTF-8 conversion");
    return 0;
}
