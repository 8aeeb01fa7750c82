// The text stages of the export: JSON escaping of names and the root path,
// the escape pass to plain ASCII, the UTF-8 conversion and POSIX byte names.
// The window program writes a name as its JSON string body, the escape pass
// and the bytes; the companion does all three in one fused pass, from UTF-16
// or from a byte name. The escape table's rows go through every one of them.
#include "byte_names.h"
#include "export.h"
#include "member_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// Both tables below use this shape: for the escape pass a document's text and its escaped form,
// for RootKey a root path and the line made from it.
struct TextRow {
    const char* what;
    std::u16string in;
    std::u16string out;
};

TEST(EscapeNonAscii, EscapesEveryCodeUnitAbove127AndNothingElse) {
    // The lone surrogates are built from a char16_t because a universal character name may not
    // name one, and the NUL row by count because a plain literal would end at the NUL and give an
    // empty string.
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
        // Text is left here on purpose: the pass has to replace the earlier result, and the empty
        // row would fail if it appended or returned early.
        EscapedText = u"left over";
        EscapeNonAscii();
        EXPECT_EQ(EscapedText, row.out);
        EXPECT_EQ(DocumentText, row.in) << "the document is only read";

        // The byte form appends instead, so the mark in front has to survive.
        std::string bytes = ">";
        AppendEscapedNonAscii(bytes, row.in);
        std::string expected = ">";
        AppendAscii(expected, row.out);
        EXPECT_EQ(bytes, expected) << "the pass written as bytes";
    }
}

TEST(EscapeNonAscii, GrowsByFiveCodeUnitsPerEscape) {
    // Four code units here lie above 127: the e acute, the CJK character and both halves of the
    // surrogate pair. Each becomes a backslash, a u and four hex digits, six units for one, so the
    // 21 units grow by 20 to 41.
    DocumentText = u"\"C:\\\\Donn\u00E9es\\\\\u65E5\U0001F600\": {";
    EscapeNonAscii();
    EXPECT_EQ(EscapedText.size(), DocumentText.size() + 5 * 4);
    for (char16_t c : EscapedText) ASSERT_LT(c, 128);
}

// The escape table: a name, its JSON string body (the window program's
// document holds it so), and the bytes of the written document.
struct EscapeRow {
    const char* what;
    std::u16string in;
    // Only quotation marks, backslashes and units below 32 are escaped at this stage; whatever
    // lies above 127 is still raw.
    std::u16string body;
    std::string written;
};

// These two stand before the table because it copies them, and objects at namespace scope in one
// source file that need run-time initialization get it in the order they are defined.
const std::u16string kLoneLow(1, char16_t(0xDCFF));
const std::u16string kLoneHigh(1, char16_t(0xD800));

const EscapeRow kEscapeRows[] = {
    {"plain Windows name", u"Alpha Beta-1.2 (x) [y] {z} ~$#@!", u"Alpha Beta-1.2 (x) [y] {z} ~$#@!",
     "Alpha Beta-1.2 (x) [y] {z} ~$#@!"},
    {"quotation mark", u"a\"b", u"a\\\"b", "a\\\"b"},
    {"backslash", u"a\\b", u"a\\\\b", "a\\\\b"},
    {"U+0001", std::u16string(u"a\x01", 2), u"a\\u0001", "a\\u0001"},
    {"U+001F upper-case hex", std::u16string(u"\x1F", 1), u"\\u001F", "\\u001F"},
    {"newline and tab", u"\n\t", u"\\u000A\\u0009", "\\u000A\\u0009"},
    {"NUL", std::u16string(1, u'\0'), u"\\u0000", "\\u0000"},
    {"127 unchanged", u"\u007F", u"\u007F", "\x7F"},
    {"first above 127", u"\u0080", u"\u0080", "\\u0080"},
    {"above 127 left for the escape pass", u"Caf\u00E9\u20AC", u"Caf\u00E9\u20AC",
     "Caf\\u00E9\\u20AC"},
    {"surrogate pair, high first", u"\U0001F600", u"\U0001F600", "\\uD83D\\uDE00"},
    {"lone surrogate left for the escape pass", kLoneLow, kLoneLow, "\\uDCFF"},
    {"lone high surrogate", kLoneHigh, kLoneHigh, "\\uD800"},
    {"last code unit", u"\uFFFF", u"\uFFFF", "\\uFFFF"},
    {"escapes side by side", std::u16string(u"\"\u00E9\\\x01\u20AC\"", 6),
     std::u16string(u"\\\"\u00E9\\\\\\u0001\u20AC\\\"", 14), "\\\"\\u00E9\\\\\\u0001\\u20AC\\\""},
    {"empty", u"", u"", ""},
};

TEST(JsonStringBody, EscapesWhatJsonCannotHoldAndKeepsWindowsNames) {
    for (const EscapeRow& row : kEscapeRows) {
        SCOPED_TRACE(row.what);
        std::u16string out = u"[";
        AppendJsonStringBody(out, row.in);
        EXPECT_EQ(out, u"[" + row.body);
    }
}

// A name as the window program writes it: its JSON string body in the
// document, the escape pass over the document, the code units as bytes.
std::string WrittenByTheWindowProgram(std::u16string_view name) {
    // The body is appended to a global that earlier tests have filled, so it has to be emptied
    // first. EscapeNonAscii then reads DocumentText and leaves its result in EscapedText, which is
    // why the steps can't change places.
    DocumentText.clear();
    AppendJsonStringBody(DocumentText, name);
    EscapeNonAscii();
    std::string bytes;
    AppendAscii(bytes, EscapedText);
    return bytes;
}

// A name as the companion writes it, in one pass, after what was there.
template <typename Name> std::string AfterAsciiJson(Name name) {
    std::string out = ">";
    AppendAsciiJson(out, name);
    return out;
}

TEST(AsciiJson, EveryPathWritesTheBytesOfTheEscapeTable) {
    for (const EscapeRow& row : kEscapeRows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(WrittenByTheWindowProgram(row.in), row.written) << "body, escape pass, bytes";

        std::string pass = ">";
        // The body already holds backslashes, and the pass must leave them alone: a second round
        // of JSON escaping would double them.
        AppendEscapedNonAscii(pass, row.body);
        EXPECT_EQ(pass, ">" + row.written) << "the escape pass straight into bytes";

        // The explicit view type decides which form of AppendAsciiJson the helper calls, UTF-16
        // here and bytes below.
        EXPECT_EQ(AfterAsciiJson(std::u16string_view(row.in)), ">" + row.written)
            << "fused, from UTF-16";
        // A lone surrogate outside U+DC80..U+DCFF is no byte name's text.
        const std::string bytes = EncodeName(row.in);
        // The round trip picks the rows: U+DCFF becomes the byte 0xFF and comes back, so it is
        // checked, while U+D800 does not come back and is skipped.
        if (DecodeName(bytes) != row.in) continue;
        EXPECT_EQ(AfterAsciiJson(std::string_view(bytes)), ">" + row.written)
            << "fused, from the byte name";
    }
}

TEST(RootKey, DoublesBackslashesAndEscapesTheRest) {
    // The result is the whole opening of the root's line, with its quotation marks, colon and
    // brace. A trailing backslash has to be doubled, or it would escape the closing quotation
    // mark.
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
    // The added brace closes the one RootKey opened, which gives the line of a root without
    // subfolders.
    EXPECT_EQ(EscapedText + u"}", u"\"C:\\\\Donn\\u00E9es\\\\\": {}");
}

TEST(Utf8, ConvertsLikeTheSystemConversion) {
    struct Row {
        const char* what;
        std::u16string in;
        std::string out;
    };
    // A surrogate pair has to be read as one character of four bytes; taken singly, each half
    // would become EF BF BD. Unlike the escape pass, this conversion loses which lone surrogate it
    // met.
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

// Byte names: the text they decode to, and the bytes the written document
// holds for them.
struct ByteNameRow {
    const char* what;
    std::string bytes;
    // A byte that is not part of valid UTF-8 stands here as 0xDC00 plus its value, so 0xE9 is
    // 0xDCE9.
    std::u16string text;
    std::string written;
};

std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

// An invalid sequence gives one unit for each of its bytes, never one for the whole: E2 82 gives
// two units and F4 90 80 80 four. In a new row, mind that a hex escape takes in every hex digit
// that follows it.
const ByteNameRow kByteNameRows[] = {
    {"ASCII", "Alpha", u"Alpha", "Alpha"},
    {"what JSON escapes", "a\"b\\c\x01\x1F\x7F", u"a\"b\\c\x01\x1F\x7F",
     "a\\\"b\\\\c\\u0001\\u001F\x7F"},
    {"e acute", "Caf\xC3\xA9", u"Caf\u00E9", "Caf\\u00E9"},
    {"first above 127", "\xC2\x80", u"\u0080", "\\u0080"},
    {"euro", "\xE2\x82\xAC", u"\u20AC", "\\u20AC"},
    {"four-byte character", "\xF0\x9F\x98\x80", u"\U0001F600", "\\uD83D\\uDE00"},
    {"Latin-1 byte", "Caf\xE9", Units({u'C', u'a', u'f', 0xDCE9}), "Caf\\uDCE9"},
    {"stray continuation byte", "\x80", Units({0xDC80}), "\\uDC80"},
    {"truncated sequence", "\xE2\x82", Units({0xDCE2, 0xDC82}), "\\uDCE2\\uDC82"},
    {"truncated four bytes at the end", "ab\xF0\x9F\x98",
     Units({u'a', u'b', 0xDCF0, 0xDC9F, 0xDC98}), "ab\\uDCF0\\uDC9F\\uDC98"},
    {"overlong slash", "\xC0\xAF", Units({0xDCC0, 0xDCAF}), "\\uDCC0\\uDCAF"},
    {"overlong three bytes", "\xE0\x80\xAF", Units({0xDCE0, 0xDC80, 0xDCAF}),
     "\\uDCE0\\uDC80\\uDCAF"},
    {"encoded surrogate", "\xED\xA0\x80", Units({0xDCED, 0xDCA0, 0xDC80}), "\\uDCED\\uDCA0\\uDC80"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", Units({0xDCF4, 0xDC90, 0xDC80, 0xDC80}),
     "\\uDCF4\\uDC90\\uDC80\\uDC80"},
    {"0xFF", "\xFF", Units({0xDCFF}), "\\uDCFF"},
    {"valid after invalid", "\xFF\xC3\xA9", Units({0xDCFF, 0x00E9}), "\\uDCFF\\u00E9"},
    {"escape after invalid", "\xFF\"", Units({0xDCFF, u'"'}), "\\uDCFF\\\""},
};

TEST(ByteNames, DecodeStrictUtf8AndKeepEveryOtherByte) {
    for (const ByteNameRow& row : kByteNameRows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(DecodeName(row.bytes), row.text);
        // This is why overlong forms have to be refused: C0 AF read as a slash would come back as
        // the single byte 2F.
        EXPECT_EQ(EncodeName(DecodeName(row.bytes)), row.bytes) << "the bytes come back";
    }
}

TEST(ByteNames, TheFusedEscapeWritesWhatTheDecodedTextWrites) {
    for (const ByteNameRow& row : kByteNameRows) {
        SCOPED_TRACE(row.what);
        std::u16string text;
        AppendDecodedName(text, row.bytes);
        EXPECT_EQ(WrittenByTheWindowProgram(text), row.written)
            << "decoded, body, escape pass, bytes";
        EXPECT_EQ(AfterAsciiJson(std::string_view(row.bytes)), ">" + row.written) << "fused";
    }
}

TEST(ByteNames, DifferentBytesNeverGiveTheSameText) {
    // Latin-1 e acute, UTF-8 e acute and the escape of a lone surrogate as
    // UTF-8 bytes: three names a careless decoder would merge.
    const std::string names[] = {"Caf\xE9", "Caf\xC3\xA9", "Caf\xED\xB3\xA9", "Caf\xEF\xBF\xBD"};
    // ED B3 A9 is the UTF-8 pattern of U+DCE9, the very unit that stands for the Latin-1 byte E9,
    // so a lenient decoder would merge the first and third names. EF BF BD is U+FFFD, which a
    // decoder that replaces bad bytes would give for the first.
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
    // The byte E9 decodes to U+DCE9, passes the JSON body unchanged and is escaped only by the
    // last pass.
    EXPECT_EQ(EscapedText, u"a\\uDCE9");
}

} // namespace
} // namespace velmora
