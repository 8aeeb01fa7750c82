// The companion's walk in each of its forms, on the fake reader: the threads
// in descriptor tables of their own (the first one then only watches) or all
// in one, folders that the file system counts empty told so unopened or
// opened, any number of threads. Every form writes the bytes of the window
// program's walk, which opens every folder.
#include "export.h"
#include "fake_reader.h"
#include "recording_file.h"
#include "tree_export.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::CurrentFakeTree;
using testing::FakeEntry;
using testing::FakeListing;
using testing::FakeTree;
using testing::MakeFakeReader;
using testing::OpenRecording;
using testing::Recorded;
using testing::Recording;

const std::u16string kSep(1, kPathSeparator);

// A tree grown from a seed, with what it holds.
struct Grown {
    FakeListing listing;
    std::vector<std::u16string> leaves;     // listable, no subfolders
    std::vector<std::u16string> unlistable; // with or without subfolders
    std::vector<std::u16string> listed;     // every folder that can be listed
};

// Folders of none or 2 to 6 subfolders down to seven levels (most with
// none, as in real trees), files among them; now and then one that cannot be listed
// (its subfolders then unknown), and one whose listing fails part way.
void Grow(Grown& g, std::uint32_t& seed, const std::u16string& path, int depth) {
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const unsigned r = next() % 8;
    const unsigned fanout = depth == 0 ? 6 : depth >= 6 || r < 3 ? 0 : r - 1;
    std::vector<FakeEntry> entries = {{u"."}, {u".."}, {u"file", false}};
    std::vector<std::u16string> children;
    for (unsigned i = 0; i < fanout; ++i) {
        children.push_back(u"n" + std::u16string(1, char16_t(u'a' + i)));
        entries.push_back({children.back()});
    }
    if (depth > 0 && next() % 19 == 0) {
        g.unlistable.push_back(path);
        return;
    }
    g.listing.Add(path, entries);
    g.listed.push_back(path);
    if (children.empty()) {
        if (depth > 0) g.leaves.push_back(path);
        return;
    }
    // A listing that fails after its first subfolder: the rest are never seen.
    if (next() % 23 == 0) {
        g.listing.FailAfter(path, 4);
        children.resize(1);
    }
    for (const std::u16string& c : children) Grow(g, seed, path + kSep + c, depth + 1);
}

Grown GrowTree(std::uint32_t seed) {
    Grown g;
    Grow(g, seed, u"R", 0);
    return g;
}

struct Form {
    unsigned jobs;
    bool ownTables;
    bool countsLinks;
};

std::string Describe(const Form& f) {
    return std::to_string(f.jobs) + " jobs, " + (f.ownTables ? "own tables" : "one table") + ", " +
           (f.countsLinks ? "counts trusted" : "every folder opened");
}

TreeExportResult Walk(const FakeListing& listing, const Form& form) {
    FakeTree& tree = CurrentFakeTree();
    tree.Reset(listing);
    tree.ownTables = form.ownTables;
    tree.countsLinks = form.countsLinks;
    Recorded() = Recording{};
    TreeOptions options;
    options.jobs = options.mostJobs = form.jobs;
    options.followLinks = false;
    return ExportTree(u"R", u"x", options, &OpenRecording, nullptr, &MakeFakeReader);
}

TEST(WalkForms, EveryFormWritesTheBytesOfTheWalkThatOpensEveryFolder) {
    for (const std::uint32_t seed : {1u, 7u, 2024u}) {
        const Grown g = GrowTree(seed);
        ASSERT_GT(g.leaves.size(), 20u) << "a tree with leaves to tell";
        ASSERT_FALSE(g.unlistable.empty()) << "seed " << seed;
        FakeListing window = g.listing;
        Recorded() = Recording{};
        ASSERT_NE(ExportFolderTree(u"R", u"x", window, &OpenRecording), 0);
        const std::string expected = Recorded().bytes;
        const unsigned long long unlisted = Walk(g.listing, Form{1, false, false}).unlistedCount;
        ASSERT_GE(unlisted, g.unlistable.size());

        for (const unsigned jobs : {1u, 2u, 5u, 32u})
            for (const bool ownTables : {false, true})
                for (const bool countsLinks : {false, true}) {
                    const Form form{jobs, ownTables, countsLinks};
                    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + Describe(form));
                    const TreeExportResult result = Walk(g.listing, form);
                    ASSERT_EQ(result.outcome, TreeOutcome::Written);
                    EXPECT_EQ(Recorded().bytes, expected);
                    // A folder that cannot be listed is told whatever the
                    // form: its count tells nothing.
                    EXPECT_EQ(result.unlistedCount, unlisted);
                    const FakeTree& tree = CurrentFakeTree();
                    for (const std::u16string& leaf : g.leaves) {
                        const auto it = tree.opens.find(leaf);
                        const int opened = it == tree.opens.end() ? 0 : it->second;
                        EXPECT_EQ(opened, countsLinks ? 0 : 1) << testing::Printable(leaf);
                    }
                    EXPECT_EQ(tree.leaves.size(), countsLinks ? g.leaves.size() : 0u);
                    for (const std::u16string& path : g.unlistable)
                        EXPECT_EQ(tree.opens.count(path), 1u) << "tried, and told";
                    for (const std::u16string& path : g.listed) {
                        const bool leaf = tree.leaves.count(path) != 0;
                        const auto it = tree.opens.find(path);
                        EXPECT_EQ(it == tree.opens.end() ? 0 : it->second, leaf ? 0 : 1)
                            << "opened once, or told empty: " << testing::Printable(path);
                    }
                    // Where the threads own their tables, the first one
                    // opens the root and hands it out; it walks nothing.
                    if (ownTables && jobs > 1) {
                        EXPECT_EQ(tree.opensByReader.at(1), 1);
                    }
                }
    }
}

TEST(WalkForms, FoldersThatCannotBeListedAreToldInEveryForm) {
    const Grown g = GrowTree(99);
    const TreeExportResult reference = Walk(g.listing, Form{1, false, false});
    // Each unlistable folder, and each listing that failed part way.
    ASSERT_GE(reference.unlistedCount, g.unlistable.size());
    for (const Form form : {Form{4, true, true}, Form{32, true, false}, Form{3, false, true}}) {
        SCOPED_TRACE(Describe(form));
        const TreeExportResult result = Walk(g.listing, form);
        EXPECT_EQ(result.unlistedCount, reference.unlistedCount);
        ASSERT_EQ(result.unlisted.size(), reference.unlisted.size());
        for (std::size_t i = 0; i < result.unlisted.size(); ++i)
            EXPECT_EQ(result.unlisted[i].path, reference.unlisted[i].path) << "document order";
    }
}

TEST(WalkForms, TextThatWaitsGoesToTheScratchFileInEveryForm) {
    // Nothing held in memory: every chunk behind the frontier goes to the
    // scratch file, from the sealing thread or, where the threads own their
    // tables, from the document's own.
    const Grown g = GrowTree(31);
    FakeListing window = g.listing;
    Recorded() = Recording{};
    ASSERT_NE(ExportFolderTree(u"R", u"x", window, &OpenRecording), 0);
    const std::string expected = Recorded().bytes;
    for (const bool ownTables : {false, true})
        for (const unsigned jobs : {4u, 32u}) {
            SCOPED_TRACE(Describe(Form{jobs, ownTables, false}));
            FakeTree& tree = CurrentFakeTree();
            tree.Reset(g.listing);
            tree.ownTables = ownTables;
            Recorded() = Recording{};
            TreeOptions options;
            options.jobs = options.mostJobs = jobs;
            options.heldInMemory = 0;
            const TreeExportResult result =
                ExportTree(u"R", u"x", options, &OpenRecording, nullptr, &MakeFakeReader);
            ASSERT_EQ(result.outcome, TreeOutcome::Written);
            EXPECT_EQ(Recorded().bytes, expected);
        }
}

TEST(WalkForms, CountsAreTrustedOnlyWithLinksNotFollowed) {
    // A folder that its count tells empty may still hold links to folders,
    // which a walk that follows links lists.
    const Grown g = GrowTree(5);
    FakeTree& tree = CurrentFakeTree();
    tree.Reset(g.listing);
    tree.countsLinks = true;
    TreeOptions options;
    options.jobs = options.mostJobs = 4;
    ExportTree(u"R", u"x", options, &OpenRecording, nullptr, &MakeFakeReader);
    EXPECT_TRUE(tree.leaves.empty());
    options.followLinks = false;
    options.openEveryFolder = true;
    tree.Reset(g.listing);
    tree.countsLinks = true;
    ExportTree(u"R", u"x", options, &OpenRecording, nullptr, &MakeFakeReader);
    EXPECT_TRUE(tree.leaves.empty()) << "asked to open every folder";
}

#ifndef _WIN32
TEST(WalkForms, FileSystemsWhoseCountsTellAFolderWithoutSubfolders) {
    const struct {
        const char* name;
        std::int64_t type;
        bool counts;
    } rows[] = {
        {"ext2, ext3, ext4", 0xEF53, true},
        {"XFS", 0x58465342, true},
        {"tmpfs", 0x01021994, true},
        {"btrfs (every folder 1)", 0x9123683E, false},
        {"FUSE", 0x65735546, false},
        {"NFS", 0x6969, false},
        {"CIFS", 0xFF534D42, false},
        {"SMB2", 0xFE534D42, false},
        {"proc", 0x9FA0, false},
        {"sysfs", 0x62656572, false},
        {"overlay", 0x794C7630, false},
        {"squashfs", 0x73717368, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(FileSystemCountsSubfolders(row.type), row.counts) << row.name;
}
#endif

} // namespace
} // namespace velmora
