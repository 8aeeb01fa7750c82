// The whole export on an in-memory listing and a recording output file: the
// bytes of the document, the write buffer, and every failure told.
#include "byte_names.h"
#include "export.h"
#include "fake_listing.h"
#include "printable.h"
#include "recording_file.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

namespace velmora {
namespace {

using testing::FakeEntry;
using testing::FakeListing;
using testing::OpenRecording;
using testing::Recorded;
using testing::Recording;

// Runs ExportFolderTree on folder trees held in memory and compares what reaches the recorder with
// exact bytes, write sizes and failure stages. A test adds folders to a FakeListing, exports
// through OpenRecording, then reads Recorded() along with DocumentText, EscapedText and
// LastOutputFailure, which the export leaves behind as shared state. Those hold the latest
// export's results, so they must be checked before the next one runs. The last test leaves the
// walk out and compares the two forms of AppendEscapedNonAscii directly.
const std::u16string kSep(1, kPathSeparator);

class Export : public ::testing::Test {
protected:
    // The recorder outlives a test, so bytes, flags and injected failures of an earlier test would
    // otherwise carry over.
    void SetUp() override { Recorded() = Recording{}; }
};

TEST_F(Export, WorkedExampleIsByteExact) {
    FakeListing l;
    // The root keeps its own trailing backslash, and the child paths below add kSep after it.
    const std::u16string root = u"C:\\Projects\\";
    l.Add(root, {{u"."}, {u".."}, {u"Alpha"}, {u"Beta"}, {u"Caf\u00E9"}, {u"notes.txt", false}});
    l.Add(root + kSep + u"Alpha", {{u"."}, {u".."}, {u"Docs"}, {u"src"}});
    l.Add(root + kSep + u"Alpha" + kSep + u"Docs", {{u"."}, {u".."}, {u"readme.md", false}});
    l.Add(root + kSep + u"Alpha" + kSep + u"src", {{u"."}, {u".."}, {u"main.c", false}});
    l.Add(root + kSep + u"Beta", {{u"."}, {u".."}});
    l.Add(root + kSep + u"Caf\u00E9", {{u"."}, {u".."}});

    ASSERT_NE(ExportFolderTree(root, u"out.json", l, &OpenRecording), 0);
    // The escaped text stops before the root's closing brace: 19 characters for the key and its
    // opening brace, 63 for the members. The 9 bytes added in the file are {, CR, LF in front and
    // }, CR, LF, }, CR, LF behind, which gives 91.
    EXPECT_EQ(EscapedText.size(), 82u);
    const std::string expected =
        "{\r\n"
        "\"C:\\\\Projects\\\\\": {\"Alpha\" : {\"Docs\" : {},\"src\" : {}},\"Beta\" : {},"
        "\"Caf\\u00E9\" : {}}\r\n"
        "}\r\n";
    EXPECT_EQ(Recorded().bytes, expected);
    EXPECT_EQ(Recorded().bytes.size(), 91u);
    EXPECT_TRUE(Recorded().closed);
    // This text still holds the é itself; only EscapedText has its six-character escape, so this
    // one is 5 characters shorter, 77 against 82.
    EXPECT_EQ(DocumentText,
              u"\"C:\\\\Projects\\\\\": {\"Alpha\" : {\"Docs\" : {},\"src\" : {}},\"Beta\" : {},"
              u"\"Caf\u00E9\" : {}");
}

TEST_F(Export, EmptyRootGivesThe21ByteFile) {
    FakeListing l;
    l.Add(u"C:\\E\\", {});
    ASSERT_NE(ExportFolderTree(u"C:\\E\\", u"x", l, &OpenRecording), 0);
    // Spelled as raw bytes so that the line ends and doubled backslashes are checked without
    // relying on string escapes: 3 for the first line, 13 for the root's, 2 for its line end and 3
    // for the last line.
    const unsigned char expected[] = {0x7B, 0x0D, 0x0A, 0x22, 0x43, 0x3A, 0x5C,
                                      0x5C, 0x45, 0x5C, 0x5C, 0x22, 0x3A, 0x20,
                                      0x7B, 0x7D, 0x0D, 0x0A, 0x7D, 0x0D, 0x0A};
    EXPECT_EQ(Recorded().bytes,
              std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST_F(Export, RootThatCannotBeListedIsAnEmptyObject) {
    FakeListing l; // nothing can be opened
    ASSERT_NE(ExportFolderTree(u"C:\\E\\", u"x", l, &OpenRecording), 0);
    EXPECT_EQ(Recorded().bytes, "{\r\n\"C:\\\\E\\\\\": {}\r\n}\r\n");
}

TEST_F(Export, FileLengthIsEscapedTextPlusNine) {
    // The characters vary in how they are escaped: one unit beyond ASCII, a surrogate pair, a
    // quote, and U+007F, the last ASCII code. The length rule has to hold whatever a name grows
    // to.
    const std::u16string names[] = {u"a", u"\u00E9\u00E9", u"\U0001F600", u"x\"y", u"\u007F"};
    for (const std::u16string& name : names) {
        SCOPED_TRACE(testing::Printable(name));
        Recorded() = Recording{};
        FakeListing l;
        // The child itself is never added, so it cannot be opened and appears as an empty object.
        l.Add(u"D:\\Donn\u00E9es\\", {{name}});
        ASSERT_NE(ExportFolderTree(u"D:\\Donn\u00E9es\\", u"x", l, &OpenRecording), 0);
        const std::string bytes = Recorded().bytes;
        EXPECT_EQ(bytes.size(), EscapedText.size() + 9);
        for (unsigned char c : bytes) ASSERT_LT(c, 0x80) << "plain ASCII";
        EXPECT_EQ(bytes.substr(0, 3), "{\r\n") << "no byte-order mark";
        // These six bytes close first the root's object, then the document, each with its CR LF.
        EXPECT_EQ(bytes.substr(bytes.size() - 6), "}\r\n}\r\n");
    }
}

// The write buffer: small pieces are collected, a second line of 4096 bytes
// or more goes to the file in one call of its own.
TEST_F(Export, WritesThroughTheBuffer) {
    struct Row {
        const char* what;
        std::size_t nameLength;
        // The sizes of the single Write calls in order, so a change in how pieces are grouped
        // fails even when the document's bytes stay right.
        std::vector<std::size_t> writeSizes;
    };
    // Second line = root key (9) + member (name + 7) + the root's brace (1).
    const Row rows[] = {
        {"small document: one write at close", 10, {35}},
        {"second line fits the free space", 4075, {4095, 5}},
        {"second line just short of the buffer", 4078, {3, 4095, 5}},
        {"second line of 4096 bytes: its own write", 4079, {3, 4096, 5}},
        {"large second line", 100000, {3, 100017, 5}},
    };
    // The second line is the name's length plus 17, with 3 bytes before it and 5 after. At 4075 it
    // is 4092 and joins the first 3, making 4095; the closing 5 no longer fit and go out alone. At
    // 4078 it is 4095, so the 3 are flushed first and the line is still buffered. At 4079 it
    // reaches 4096 and is written directly.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Recorded() = Recording{};
        FakeListing l;
        l.Add(u"C:\\", {{std::u16string(row.nameLength, u'n')}});
        ASSERT_NE(ExportFolderTree(u"C:\\", u"x", l, &OpenRecording), 0);
        EXPECT_EQ(Recorded().writeSizes, row.writeSizes);
        EXPECT_EQ(Recorded().bytes.size(), EscapedText.size() + 9);
    }
}

TEST_F(Export, EveryOutputFailureIsTold) {
    struct Row {
        const char* what;
        // Index of the Write call that fails, counted from 0; the rows with -1 let the writes
        // succeed.
        int failWriteAt;
        bool failClose;
        bool refuseCreate;
        OutputStage stage;
    };
    const Row rows[] = {
        {"file cannot be created", -1, false, true, OutputStage::Create},
        {"first write fails", 0, false, false, OutputStage::Write},
        {"write of the large second line fails", 1, false, false, OutputStage::Write},
        {"final flush fails", 2, false, false, OutputStage::Write},
        {"close fails", -1, true, false, OutputStage::Close},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Recorded() = Recording{};
        Recorded().failWriteAt = row.failWriteAt;
        Recorded().failClose = row.failClose;
        Recorded().refuseCreate = row.refuseCreate;
        FakeListing l;
        // A 5000-character name makes a second line of 5017 bytes, past the buffer, so the export
        // makes three writes: 3, 5017 and 5 bytes. That is what gives the indexes 0, 1 and 2 in
        // the rows their meaning; a short name would leave a single write.
        l.Add(u"C:\\", {{std::u16string(5000, u'n')}});
        EXPECT_EQ(ExportFolderTree(u"C:\\", u"x", l, &OpenRecording), 0);
        EXPECT_EQ(LastOutputFailure.stage, row.stage);
        EXPECT_NE(LastOutputFailure.error, 0u);
        if (row.refuseCreate) {
            EXPECT_FALSE(Recorded().opened);
        } else {
            // A failed write lets the file go as it is; a failed close closed it.
            EXPECT_TRUE(row.failClose ? Recorded().closed : Recorded().abandoned)
                << "the file is let go after a failed write too";
        }
    }
}

// A listing whose names cannot be allocated: the walk stops, nothing is
// opened for output, every listing is closed, and the next export works.
class ExhaustedListing final : public ForwardingListing {
public:
    explicit ExhaustedListing(FakeListing& inner, int namesUntilFailure)
        : ForwardingListing(inner), left_(namesUntilFailure) {}
    std::u16string_view EntryName(std::size_t s) override {
        // The count is compared before it is lowered, so a limit of 2 lets two names through and
        // throws on the third call. It then goes negative, so the exception comes once.
        if (left_-- == 0) throw std::bad_alloc();
        return inner().EntryName(s);
    }

private:
    int left_;
};

TEST_F(Export, OutOfMemoryTouchesNoFileAndClosesEveryListing) {
    FakeListing l;
    l.Add(u"R", {{u"a"}, {u"b"}});
    l.Add(u"R" + kSep + u"a", {{u"c"}});
    l.Add(u"R" + kSep + u"a" + kSep + u"c", {{u"d"}});
    l.Add(u"R" + kSep + u"a" + kSep + u"c" + kSep + u"d", {});
    // Wraps l rather than copying it, so the slots the walk opens are l's own and can be counted
    // after the failure.
    ExhaustedListing exhausted(l, 2);
    EXPECT_EQ(ExportFolderTree(u"R", u"x", exhausted, &OpenRecording), 0);
    EXPECT_EQ(LastOutputFailure.stage, OutputStage::Memory);
    EXPECT_FALSE(Recorded().opened);
    // The exception passes through folders still being walked; a listing left open on the way out
    // would show here.
    EXPECT_EQ(l.OpenSlots(), 0u);

    // Lists R anew with b alone, so a leftover of the failed walk would show up in the bytes. The
    // recorder needs no reset, since the failed export opened no output.
    l.Add(u"R", {{u"b"}});
    l.Add(u"R" + kSep + u"b", {});
    EXPECT_NE(ExportFolderTree(u"R", u"x", l, &OpenRecording), 0);
    EXPECT_EQ(Recorded().bytes, "{\r\n\"R\": {\"b\" : {}}\r\n}\r\n");
}

TEST_F(Export, TwoExportsInARowShareNothing) {
    FakeListing big;
    big.Add(u"C:\\", {{u"one"}, {u"two"}, {u"\u00E9"}});
    ASSERT_NE(ExportFolderTree(u"C:\\", u"x", big, &OpenRecording), 0);
    Recorded() = Recording{};
    FakeListing small;
    // Nothing was added to this listing, so the root cannot be listed and the right result is as
    // short as it gets; text kept from the larger export would stand out.
    ASSERT_NE(ExportFolderTree(u"D:\\", u"x", small, &OpenRecording), 0);
    EXPECT_EQ(Recorded().bytes, "{\r\n\"D:\\\\\": {}\r\n}\r\n");
    // Both shared texts are checked as well as the file, because they must be started afresh and
    // not appended to.
    EXPECT_EQ(DocumentText, u"\"D:\\\\\": {");
    EXPECT_EQ(EscapedText, u"\"D:\\\\\": {");
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

TEST(EscapedBytes, AreTheEscapePassAsBytes) {
    // The rows cover empty text, plain ASCII, both sides of the ASCII limit (U+007F and U+0080), a
    // surrogate pair, and a long text. The surrogates without a partner are a low one at the start
    // and a high one at the very end, where no unit follows to pair it with.
    const std::u16string rows[] = {u"",
                                   u"plain",
                                   u"\"C:\\\\Caf\u00E9\": {",
                                   u"\U0001F600x\u007F\u0080",
                                   std::u16string(1, char16_t(0xDC80)) + u"a" +
                                       std::u16string(1, char16_t(0xD800)),
                                   std::u16string(5000, u'\u20AC') + std::u16string(5000, u'a')};
    for (const std::u16string& text : rows) {
        std::u16string escaped;
        AppendEscapedNonAscii(escaped, text);
        // Both outputs start with a character already in place, which shows that the functions
        // append and leave earlier content alone.
        std::string expected = "<";
        AppendUtf8(expected, escaped);
        std::string out = "<";
        // Same name as the call above, but the std::string target selects the overload that writes
        // bytes in one pass; the UTF-16 form followed by AppendUtf8 serves as its reference.
        AppendEscapedNonAscii(out, text);
        EXPECT_EQ(out, expected);
    }
}

} // namespace
} // namespace velmora
