// The text stages of the export: JSON escaping of names and the root path,
// the escape pass to plain ASCII, the UTF-8 conversion and POSIX byte names.
#include "byte_names.h"
#include "export.h"
#include "member_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

struct TextRow {
    const char* what;
    std::u16string in;
    std::u16string out;
};

TEST(EscapeNonAscii, EscapesEveryCodeUnitAbove127AndNothingElse) {
    const TextRow rows[] = {
        {"e acute", u"\u00E9", u"\\u00E9"},
        {"A umlaut", u"\u00C4", u"\\u00C4"},
        {"euro", u"\u20AC", u"\\u20AC"},
        {"CJK", u"\u65E5", u"\\u65E5"},
        {"surrogate pair, high first", u"\U0001F600", u"\\uD83D\\uDE00"},
        {"lone high surrogate", std::u16string(1, char16_t(0xD800)), u"\\uD800"},
        {"lone low surrogate", std::u16string(1, char16_t(0xDC80)), u"\\uDC80"},
        {"first above 127", u"\u0080", u"\\u0080"},
        {"last code unit", u"\uFFFF", u"\\uFFFF"},
        {"127 stays", u"\u007F", u"\u007F"},
        {"ASCII punctuation stays", u"\"\\ {}:,", u"\"\\ {}:,"},
        {"control characters stay", std::u16string(u"\x01\x1F", 2), std::u16string(u"\x01\x1F", 2)},
        {"NUL stays", std::u16string(1, u'\0'), std::u16string(1, u'\0')},
        {"mixed", u"Caf\u00E9 \u20ACx", u"Caf\\u00E9 \\u20ACx"},
        {"empty", u"", u""},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.what);
        DocumentText = row.in;
        EscapedText = u"left over";
        EscapeNonAscii();
        EXPECT_EQ(EscapedText, row.out);
        EXPECT_EQ(DocumentText, row.in) << "the document is only read";
    }
}

TEST(EscapeNonAscii, GrowsByFiveCodeUnitsPerEscape) {
    DocumentText = u"\"C:\\\\Donn\u00E9es\\\\\u65E5\U0001F600\": {";
    EscapeNonAscii();
    EXPECT_EQ(EscapedText.size(), DocumentText.size() + 5 * 4);
    for (char16_t c : EscapedText) ASSERT_LT(c, 128);
}

TEST(JsonStringBody, EscapesWhatJsonCannotHoldAndKeepsWindowsNames) {
    const TextRow rows[] = {
        {"plain Windows name", u"Alpha Beta-1.2 (x) [y] {z} ~$#@!",
         u"Alpha Beta-1.2 (x) [y] {z} ~$#@!"},
        {"quotation mark", u"a\"b", u"a\\\"b"},
        {"backslash", u"a\\b", u"a\\\\b"},
        {"U+0001", std::u16string(u"a\x01", 2), u"a\\u0001"},
        {"U+001F upper-case hex", std::u16string(u"\x1F", 1), u"\\u001F"},
        {"newline and tab", u"\n\t", u"\\u000A\\u0009"},
        {"NUL", std::u16string(1, u'\0'), u"\\u0000"},
        {"127 unchanged", u"\u007F", u"\u007F"},
        {"above 127 left for the escape pass", u"Caf\u00E9\u20AC", u"Caf\u00E9\u20AC"},
        {"lone surrogate left for the escape pass", std::u16string(1, char16_t(0xDCFF)),
         std::u16string(1, char16_t(0xDCFF))},
        {"empty", u"", u""},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.what);
        std::u16string out = u"[";
        AppendJsonStringBody(out, row.in);
        EXPECT_EQ(out, u"[" + row.out);
    }
}

TEST(RootKey, DoublesBackslashesAndEscapesTheRest) {
    const TextRow rows[] = {
        {"folder", u"C:\\Projects\\", u"\"C:\\\\Projects\\\\\": {"},
        {"drive root", u"C:\\", u"\"C:\\\\\": {"},
        {"network path", u"\\\\server\\share\\", u"\"\\\\\\\\server\\\\share\\\\\": {"},
        {"e acute stays one code unit", u"C:\\Donn\u00E9es\\", u"\"C:\\\\Donn\u00E9es\\\\\": {"},
        {"quotation mark", u"C:\\a\"b\\", u"\"C:\\\\a\\\"b\\\\\": {"},
        {"POSIX path", u"/home/user/", u"\"/home/user/\": {"},
        {"lone backslash", u"\\", u"\"\\\\\": {"},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(RootKey(row.in), row.out);
    }
}

TEST(RootKey, EscapeOfAnAccentedRootGivesTheDocumentedSecondLine) {
    DocumentText = RootKey(u"C:\\Donn\u00E9es\\");
    EscapeNonAscii();
    EXPECT_EQ(EscapedText + u"}", u"\"C:\\\\Donn\\u00E9es\\\\\": {}");
}

TEST(Utf8, ConvertsLikeTheSystemConversion) {
    struct Row {
        const char* what;
        std::u16string in;
        std::string out;
    };
    const Row rows[] = {
        {"ASCII", u"{\"a\" : {}}", "{\"a\" : {}}"},
        {"two bytes", u"\u00E9", "\xC3\xA9"},
        {"three bytes", u"\u20AC", "\xE2\x82\xAC"},
        {"four bytes", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone surrogate becomes U+FFFD", std::u16string(1, char16_t(0xD800)) + u"x",
         "\xEF\xBF\xBDx"},
        {"empty", u"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string out = ">";
        AppendUtf8(out, row.in);
        EXPECT_EQ(out, ">" + row.out);
    }
}

TEST(ByteNames, DecodeStrictUtf8AndKeepEveryOtherByte) {
    struct Row {
        const char* what;
        std::string bytes;
        std::u16string text;
    };
    const auto units = [](std::initializer_list<char16_t> u) { return std::u16string(u); };
    const Row rows[] = {
        {"ASCII", "Alpha", u"Alpha"},
        {"e acute", "Caf\xC3\xA9", u"Caf\u00E9"},
        {"four-byte character", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"Latin-1 byte", "Caf\xE9", units({u'C', u'a', u'f', 0xDCE9})},
        {"stray continuation byte", "\x80", units({0xDC80})},
        {"truncated sequence", "\xE2\x82", units({0xDCE2, 0xDC82})},
        {"overlong slash", "\xC0\xAF", units({0xDCC0, 0xDCAF})},
        {"overlong three bytes", "\xE0\x80\xAF", units({0xDCE0, 0xDC80, 0xDCAF})},
        {"encoded surrogate", "\xED\xA0\x80", units({0xDCED, 0xDCA0, 0xDC80})},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", units({0xDCF4, 0xDC90, 0xDC80, 0xDC80})},
        {"0xFF", "\xFF", units({0xDCFF})},
        {"valid after invalid", "\xFF\xC3\xA9", units({0xDCFF, 0x00E9})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(DecodeName(row.bytes), row.text);
        EXPECT_EQ(EncodeName(DecodeName(row.bytes)), row.bytes) << "the bytes come back";
    }
}

TEST(ByteNames, DifferentBytesNeverGiveTheSameText) {
    // Latin-1 e acute, UTF-8 e acute and the escape of a lone surrogate as
    // UTF-8 bytes: three names a careless decoder would merge.
    const std::string names[] = {"Caf\xE9", "Caf\xC3\xA9", "Caf\xED\xB3\xA9", "Caf\xEF\xBF\xBD"};
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            if (a != b) {
                EXPECT_NE(DecodeName(a), DecodeName(b)) << a << " / " << b;
            }
        }
    }
}

TEST(ByteNames, InvalidBytesReachTheDocumentAsEscapes) {
    DocumentText.clear();
    AppendJsonStringBody(DocumentText, DecodeName("a\xE9"));
    EscapeNonAscii();
    EXPECT_EQ(EscapedText, u"a\\uDCE9");
}

} // namespace
} // namespace velmora
