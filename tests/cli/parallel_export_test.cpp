// Walking the first-level subtrees on several threads writes the very
// document of the single walk, whatever the tree holds.
#include "export.h"
#include "fake_listing.h"
#include "parallel_export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::FakeEntry;
using testing::FakeListing;

const std::u16string kSep(1, kPathSeparator);

// Each thread gets a listing of its own over the same tree.
FakeListing g_tree;
std::unique_ptr<FolderListing> MakeFake() { return std::make_unique<FakeListing>(g_tree); }

std::string g_written;
class StringFile final : public OutputFile {
public:
    bool Write(const char* data, std::size_t n, SystemError&) override {
        g_written.append(data, n);
        return true;
    }
    bool Close(SystemError&) override { return true; }
};
std::unique_ptr<OutputFile> OpenString(std::u16string_view, SystemError&) {
    g_written.clear();
    return std::make_unique<StringFile>();
}

std::string Serial(const std::u16string& root) {
    FakeListing l = g_tree;
    EXPECT_NE(ExportFolderTree(root, u"x", l, &OpenString), 0);
    return g_written;
}

std::string Parallel(const std::u16string& root, unsigned jobs) {
    EXPECT_NE(ExportFolderTreeInParallel(root, u"x", jobs, &MakeFake, &OpenString), 0);
    return g_written;
}

// A tree of every kind of folder: wide and deep, empty, unlistable, links
// back to the root and to an ancestor, a sibling reached twice, a listing
// that fails part way, files among the folders, names to escape.
FakeListing Mixed(const std::u16string& r) {
    FakeListing l;
    std::vector<FakeEntry> top = {{u"."}, {u".."}, {u"notes.txt", false}};
    for (int i = 0; i < 23; ++i) top.push_back({u"d" + std::u16string(1, char16_t(u'a' + i))});
    top.push_back({u"Caf\u00E9 \"q\""});
    top.push_back({u"denied"});
    top.push_back({u"up"});
    l.Add(r, top);
    for (int i = 0; i < 23; ++i) {
        const std::u16string d = r + kSep + u"d" + std::u16string(1, char16_t(u'a' + i));
        std::vector<FakeEntry> inner;
        for (int k = 0; k < i % 5; ++k) inner.push_back({std::u16string(1, char16_t(u'0' + k))});
        inner.push_back({u"f", false});
        l.Add(d, inner);
        for (int k = 0; k < i % 5; ++k) {
            const std::u16string sub = d + kSep + std::u16string(1, char16_t(u'0' + k));
            l.Add(sub, {{u"back"}, {u"x"}});
            l.SameFolder(sub + kSep + u"back", d);
            l.Add(sub + kSep + u"back", {{u"x"}});
            l.Add(sub + kSep + u"x", {});
        }
        if (i == 7) l.FailAfter(d, 1);
    }
    l.Add(r + kSep + u"Caf\u00E9 \"q\"", {{u"\U0001F600"}});
    l.Add(r + kSep + u"Caf\u00E9 \"q\"" + kSep + u"\U0001F600", {});
    l.Add(r + kSep + u"up", {{u"da"}});
    l.SameFolder(r + kSep + u"up", r);
    return l;
}

TEST(ParallelExport, WritesTheDocumentOfTheSingleWalk) {
    struct Row {
        const char* what;
        std::u16string root;
        FakeListing tree;
    };
    FakeListing onlyFiles;
    onlyFiles.Add(u"R", {{u"a", false}, {u"b", false}});
    FakeListing one;
    one.Add(u"R", {{u"only"}});
    one.Add(u"R" + kSep + u"only", {{u"inner"}});
    one.Add(u"R" + kSep + u"only" + kSep + u"inner", {});
    Row rows[] = {
        {"mixed tree", u"C:\\Root\\", Mixed(u"C:\\Root\\")},
        {"root that cannot be listed", u"C:\\missing\\", FakeListing{}},
        {"root holding only files", u"R", onlyFiles},
        {"one subfolder", u"R", one},
    };
    for (Row& row : rows) {
        g_tree = row.tree;
        const std::string serial = Serial(row.root);
        for (unsigned jobs : {1u, 2u, 3u, 8u, 64u}) {
            SCOPED_TRACE(std::string(row.what) + ", jobs " + std::to_string(jobs));
            EXPECT_EQ(Parallel(row.root, jobs), serial);
            EXPECT_TRUE(DocumentText.empty() && EscapedText.empty()) << "the texts are let go";
        }
    }
}

} // namespace
} // namespace velmora
