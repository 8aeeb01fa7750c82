// The walk, on an in-memory listing: the text it appends, the listings it
// opens, and how it treats what cannot be listed.
#include "export.h"
#include "member_text.h"
#include "fake_listing.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::FakeEntry;
using testing::FakeListing;

const std::u16string kSep(1, kPathSeparator);
const FakeEntry kDot{u"."}, kDotDot{u".."};

FakeEntry File(std::u16string name) { return FakeEntry{std::move(name), false}; }

std::u16string Scan(FakeListing& listing, std::u16string root) {
    DocumentText = RootKey(root);
    ScanFolder(listing, root, 0);
    EXPECT_EQ(listing.OpenSlots(), 0u) << "every listing is closed again";
    EXPECT_EQ(listing.doubleOpens, 0) << "no slot is opened while it holds a listing";
    return DocumentText;
}

// The tree of the worked example: C:\Projects\ with Alpha (Docs, src), Beta
// and Café, each folder listing ".", ".." first.
FakeListing WorkedExample() {
    FakeListing l;
    const std::u16string root = u"C:\\Projects\\";
    l.Add(root, {kDot, kDotDot, {u"Alpha"}, {u"Beta"}, {u"Caf\u00E9"}, File(u"notes.txt")});
    l.Add(root + kSep + u"Alpha", {kDot, kDotDot, {u"Docs"}, {u"src"}});
    l.Add(root + kSep + u"Alpha" + kSep + u"Docs", {kDot, kDotDot, File(u"readme.md")});
    l.Add(root + kSep + u"Alpha" + kSep + u"src", {kDot, kDotDot, File(u"main.c")});
    l.Add(root + kSep + u"Beta", {kDot, kDotDot});
    l.Add(root + kSep + u"Caf\u00E9", {kDot, kDotDot});
    return l;
}

TEST(ScanFolder, WorkedExampleTextAndListings) {
    FakeListing l = WorkedExample();
    EXPECT_EQ(Scan(l, u"C:\\Projects\\"),
              u"\"C:\\\\Projects\\\\\": {\"Alpha\" : {\"Docs\" : {},\"src\" : {}},"
              u"\"Beta\" : {},\"Caf\u00E9\" : {}");

    // Slot = depth; the first level's paths hold the doubled separator.
    const std::string s(1, static_cast<char>(kPathSeparator));
    const std::vector<std::string> opened = {
        "0: C:\\Projects\\*.*",
        "1: C:\\Projects\\" + s + "Alpha\\*.*",
        "2: C:\\Projects\\" + s + "Alpha" + s + "Docs\\*.*",
        "2: C:\\Projects\\" + s + "Alpha" + s + "src\\*.*",
        "1: C:\\Projects\\" + s + "Beta\\*.*",
        "1: C:\\Projects\\" + s + "Caf\\u00E9\\*.*",
    };
    EXPECT_EQ(l.opened, opened);
}

struct ScanRow {
    const char* what;
    std::vector<FakeEntry> rootEntries;
    std::u16string members; // what follows the root key
};

TEST(ScanFolder, OneLevel) {
    const ScanRow rows[] = {
        {"no entries at all (a drive root)", {}, u""},
        {"only dot entries", {kDot, kDotDot}, u""},
        {"only files", {kDot, kDotDot, File(u"a.txt"), File(u"b")}, u""},
        {"one subfolder, no comma", {kDot, kDotDot, {u"One"}}, u"\"One\" : {}"},
        {"files between folders are skipped",
         {File(u"x"), {u"A"}, File(u"y"), {u"B"}, File(u"z")},
         u"\"A\" : {},\"B\" : {}"},
        {"listing order is kept", {{u"b"}, {u"C"}, {u"a"}}, u"\"b\" : {},\"C\" : {},\"a\" : {}"},
        {"only . and .. are skipped",
         {kDot, kDotDot, {u"..."}, {u". "}, {u" "}, {u"..a"}, {u".hidden"}},
         u"\"...\" : {},\". \" : {},\" \" : {},\"..a\" : {},\".hidden\" : {}"},
        {"a file named like a dot entry is still a file", {File(u"."), {u"d"}}, u"\"d\" : {}"},
        {"names JSON cannot hold are escaped",
         {{u"a\"b"}, {u"c\\d"}, {std::u16string(u"e\x01", 2)}},
         u"\"a\\\"b\" : {},\"c\\\\d\" : {},\"e\\u0001\" : {}"},
        {"characters above 127 stay for the escape pass",
         {{u"\U0001F600\u65E5"}},
         u"\"\U0001F600\u65E5\" : {}"},
    };
    for (const ScanRow& row : rows) {
        SCOPED_TRACE(row.what);
        FakeListing l;
        l.Add(u"R", row.rootEntries);
        // Subfolders exist and are empty, except where a row leaves them out.
        for (const FakeEntry& e : row.rootEntries)
            if (e.folder) l.Add(u"R" + kSep + e.name, {kDot, kDotDot});
        EXPECT_EQ(Scan(l, u"R"), u"\"R\": {" + row.members);
    }
}

#ifdef _WIN32
// The root of the current drive, typed as a backslash or as a slash (the
// save appends the backslash), is listed as "\" and its subfolders as
// "\name", never "\\name", which names a network share; the key stays as
// typed. Every other root keeps the doubled separator of its first level.
TEST(ScanFolder, RootOfTheCurrentDriveIsListedWithSingleSeparators) {
    struct Row {
        std::u16string root;       // as the save hands it to the walk
        std::u16string listed;     // the path the root is listed as
        std::u16string firstLevel; // the root's part of a first-level path
        std::u16string key;        // the document's root key
    };
    const Row rows[] = {
        {u"\\", u"\\", u"\\", u"\"\\\\\": {"},
        {u"/\\", u"\\", u"\\", u"\"/\\\\\": {"},
        {u"C:\\", u"C:\\", u"C:\\\\", u"\"C:\\\\\": {"},
        {u"C:", u"C:", u"C:\\", u"\"C:\": {"},
        {u"\\\\server\\share\\", u"\\\\server\\share\\", u"\\\\server\\share\\\\",
         u"\"\\\\\\\\server\\\\share\\\\\": {"},
        {u"\\Users\\", u"\\Users\\", u"\\Users\\\\", u"\"\\\\Users\\\\\": {"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Printable(row.root));
        FakeListing l;
        l.Add(row.listed, {{u"Downloads"}, File(u"pagefile.sys"), {u"Users"}});
        l.Add(row.firstLevel + u"Downloads", {kDot, kDotDot, {u"x"}});
        l.Add(row.firstLevel + u"Downloads\\x", {kDot, kDotDot});
        l.Add(row.firstLevel + u"Users", {kDot, kDotDot});
        EXPECT_EQ(Scan(l, row.root), row.key + u"\"Downloads\" : {\"x\" : {}},\"Users\" : {}");
        const std::string spec = testing::Printable(row.listed);
        const std::string first = testing::Printable(row.firstLevel);
        const std::vector<std::string> opened = {
            "0: " + spec + (spec.back() == '\\' ? "" : "\\") + "*.*",
            "1: " + first + "Downloads\\*.*",
            "2: " + first + "Downloads\\x\\*.*",
            "1: " + first + "Users\\*.*",
        };
        EXPECT_EQ(l.opened, opened);
    }
}
#endif

TEST(ScanFolder, RootThatCannotBeListedLeavesTheSeedAlone) {
    FakeListing l;
    EXPECT_EQ(Scan(l, u"C:\\missing\\"), u"\"C:\\\\missing\\\\\": {");
    EXPECT_EQ(l.opened.size(), 1u);
}

TEST(ScanFolder, SubfolderThatCannotBeListedIsEmptyAndSiblingsFollow) {
    FakeListing l;
    l.Add(u"R", {{u"A"}, {u"Denied"}, {u"B"}});
    l.Add(u"R" + kSep + u"A", {{u"x"}});
    l.Add(u"R" + kSep + u"A" + kSep + u"x", {});
    l.Add(u"R" + kSep + u"B", {});
    EXPECT_EQ(Scan(l, u"R"), u"\"R\": {\"A\" : {\"x\" : {}},\"Denied\" : {},\"B\" : {}");
}

TEST(ScanFolder, ReadErrorEndsThatListingWithoutTrailingComma) {
    FakeListing l;
    l.Add(u"R", {{u"A"}, {u"B"}, {u"C"}});
    l.Add(u"R" + kSep + u"A", {{u"x"}, {u"y"}, {u"z"}});
    l.Add(u"R" + kSep + u"A" + kSep + u"x", {});
    l.Add(u"R" + kSep + u"A" + kSep + u"y", {});
    l.FailAfter(u"R" + kSep + u"A", 2);
    l.Add(u"R" + kSep + u"B", {});
    l.Add(u"R" + kSep + u"C", {});
    l.FailAfter(u"R", 2);
    EXPECT_EQ(Scan(l, u"R"), u"\"R\": {\"A\" : {\"x\" : {},\"y\" : {}},\"B\" : {}");
}

TEST(ScanFolder, FolderThatRepeatsAnAncestorIsWrittenOnceAndNotEntered) {
    FakeListing l;
    l.Add(u"R", {{u"A"}, {u"B"}});
    const std::u16string a = u"R" + kSep + u"A";
    l.Add(a, {{u"loop"}, {u"x"}});
    l.Add(a + kSep + u"loop", {{u"loop"}, {u"x"}}); // the listing of A again
    l.SameFolder(a + kSep + u"loop", a);
    l.Add(a + kSep + u"x", {});
    // B links to A too, but A is its sibling, not its ancestor: entered.
    l.Add(u"R" + kSep + u"B", {{u"x"}});
    l.SameFolder(u"R" + kSep + u"B", a);
    l.Add(u"R" + kSep + u"B" + kSep + u"x", {});
    EXPECT_EQ(Scan(l, u"R"), u"\"R\": {\"A\" : {\"loop\" : {},\"x\" : {}},\"B\" : {\"x\" : {}}");
}

// Every folder above the given depth holds one subfolder "d".
class ChainListing final : public FolderListing {
public:
    explicit ChainListing(std::size_t depth) : depth_(depth) {}
    int OpenListing(std::size_t slot, std::u16string_view, std::u16string_view) override {
        if (slot >= left_.size()) left_.resize(slot + 1);
        left_[slot] = slot < depth_ ? 1 : 0;
        ++open_;
        return 1;
    }
    int NextEntry(std::size_t slot) override { return left_[slot]-- > 0 ? 1 : 0; }
    bool EntryIsFolder(std::size_t) override { return true; }
    std::u16string_view EntryName(std::size_t) override { return u"d"; }
    void CloseListing(std::size_t) override { --open_; }
    int open_ = 0;

private:
    std::size_t depth_;
    std::vector<int> left_;
};

TEST(ScanFolder, DeepChainNeedsNoStack) {
    constexpr int kDepth = 200000;
    ChainListing l(kDepth);
    DocumentText = RootKey(u"R");
    ScanFolder(l, u"R", 0);
    const std::u16string& text = DocumentText;
    EXPECT_EQ(l.open_, 0);
    std::u16string expected = u"\"R\": {";
    for (int i = 0; i < kDepth; ++i) expected += u"\"d\" : {";
    expected.append(kDepth, u'}'); // the root's own brace is not in the text
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected);
}

TEST(ScanFolder, StartsAtTheGivenDepthSlot) {
    FakeListing l;
    l.Add(u"R", {{u"A"}});
    l.Add(u"R" + kSep + u"A", {});
    DocumentText.assign(1, u'{');
    ScanFolder(l, u"R", 5);
    EXPECT_EQ(DocumentText, u"{\"A\" : {}");
    ASSERT_EQ(l.opened.size(), 2u);
    EXPECT_EQ(l.opened[0].substr(0, 2), "5:");
    EXPECT_EQ(l.opened[1].substr(0, 2), "6:");
}

} // namespace
} // namespace velmora
