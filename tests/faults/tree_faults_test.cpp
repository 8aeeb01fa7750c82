// The tree changing or failing under the walk, on real folders: a subfolder
// removed or replaced after its parent was listed, a listing that fails part
// way, a chain of folders whose paths outgrow the system's path limit. The
// walk goes on and the document stays valid JSON.
#include "export.h"
#include "json_tree.h"
#include "printable.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

using testing::FolderPath;
using testing::JsonMember;
using testing::ParseJsonTree;
using testing::Printable;
using testing::ReadBytes;
using testing::TempDir;
using testing::Text;
namespace fs = std::filesystem;

// The members below the root as "a/b" paths, for trees whose order the
// system decides. Fails the test when the file is not valid JSON.
std::set<std::string> Paths(const std::string& file, std::u16string_view root) {
    std::vector<JsonMember> members;
    std::string error;
    EXPECT_TRUE(ParseJsonTree(file, members, error)) << error << "\n" << file;
    std::set<std::string> paths;
    if (members.empty() || members[0].key != root) {
        ADD_FAILURE() << "the root key is not the folder path";
        return paths;
    }
    std::vector<std::string> stack;
    for (std::size_t i = 1; i < members.size(); ++i) {
        stack.resize(members[i].depth - 1);
        stack.push_back(Printable(members[i].key));
        std::string p;
        for (const std::string& s : stack) p += (p.empty() ? "" : "/") + s;
        paths.insert(p);
    }
    return paths;
}

// The system's listing, with a hook that runs right after a folder's
// listing was opened, and an optional read error after some entries.
class HookedListing final : public ForwardingListing {
public:
    HookedListing() : HookedListing(MakeSystemFolderListing()) {}

    std::function<void(std::size_t slot)> afterOpen;
    std::u16string failingName; // the folder of this name ends its listing after one entry
    int OpenListing(std::size_t slot, std::u16string_view path,
                    std::u16string_view pattern) override {
        const int opened = inner().OpenListing(slot, path, pattern);
        if (opened && afterOpen) afterOpen(slot);
        limited_.resize(std::max(limited_.size(), slot + 1));
        delivered_.resize(limited_.size());
        limited_[slot] = !failingName.empty() && path.size() >= failingName.size() &&
                         path.substr(path.size() - failingName.size()) == failingName;
        delivered_[slot] = 0;
        return opened;
    }
    int NextEntry(std::size_t slot) override {
        if (slot < limited_.size() && limited_[slot]) {
            // Count only what the walk would write, so the cut is at a folder.
            while (delivered_[slot] < 1) {
                if (!inner().NextEntry(slot)) return 0;
                const std::u16string_view name = inner().EntryName(slot);
                if (inner().EntryIsFolder(slot) && name != u"." && name != u"..") {
                    ++delivered_[slot];
                    return 1;
                }
            }
            return 0;
        }
        return inner().NextEntry(slot);
    }

private:
    explicit HookedListing(std::unique_ptr<FolderListing> system)
        : ForwardingListing(*system), system_(std::move(system)) {}

    std::unique_ptr<FolderListing> system_;
    std::vector<bool> limited_;
    std::vector<int> delivered_;
};

std::string ExportWith(FolderListing& listing, const fs::path& root, const fs::path& out) {
    EXPECT_NE(ExportFolderTree(FolderPath(root), Text(out), listing, &OpenSystemOutputFile), 0);
    return ReadBytes(out);
}

TEST(TreeFaults, SubfolderChangedAfterItsParentWasListed) {
    struct Row {
        const char* what;
        std::function<void(const fs::path& victim)> change;
        bool failingListing;
        std::set<std::string> expected;
    };
    const std::set<std::string> untouched = {"a", "a/x", "c", "c/y"};
    auto with = [&](std::set<std::string> more) {
        more.insert(untouched.begin(), untouched.end());
        return more;
    };
    const Row rows[] = {
        {"removed with its subfolders", [](const fs::path& v) { fs::remove_all(v); }, false,
         with({"b"})},
        {"replaced by a file",
         [](const fs::path& v) {
             fs::remove_all(v);
             testing::WriteBytes(v, "now a file");
         },
         false, with({"b"})},
        {"its subfolder removed", [](const fs::path& v) { fs::remove_all(v / "inner"); }, false,
         with({"b", "b/second"})},
        {"its subfolder made a file",
         [](const fs::path& v) {
             fs::remove_all(v / "second");
             testing::WriteBytes(v / "second", "now a file");
         },
         false, with({"b", "b/inner", "b/inner/deeper"})},
        // Filled in below: which folder of b comes first is the system's choice.
        {"nothing changed, its listing fails after one folder", nullptr, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const fs::path root = dir.Folder("r");
        dir.Folder("r/a/x");
        dir.Folder("r/b/inner/deeper");
        dir.Folder("r/b/second");
        dir.Folder("r/c/y");
        HookedListing listing;
        bool changed = false;
        if (row.change) {
            // Right after the root's listing was read: the walk still holds
            // b's entry, and descends into it later.
            listing.afterOpen = [&](std::size_t slot) {
                if (slot == 0 && !changed) {
                    changed = true;
                    row.change(root / "b");
                }
            };
        }
        std::set<std::string> expected = row.expected;
        if (row.failingListing) {
            listing.failingName.assign(1, u'b');
            const std::string first =
                fs::directory_iterator(root / "b")->path().filename().string();
            std::string child = "b/";
            child += first;
            expected = with({"b", child});
            if (first == "inner") expected.insert("b/inner/deeper");
        }
        const std::string file = ExportWith(listing, root, dir / "out.json");
        std::set<std::string> paths = Paths(file, FolderPath(root));
#ifdef _WIN32
        // The Windows search may or may not still report the changed entry.
        if (row.change && !paths.count("b")) paths.insert("b");
#endif
        EXPECT_EQ(paths, expected) << file;
    }
}

#ifndef _WIN32
// A chain of folders made one below the other through open folders, since
// its full path is longer than the system takes.
class DeepChain {
public:
    DeepChain(const fs::path& base, const std::string& name, std::size_t levels) : name_(name) {
        int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
        for (std::size_t i = 0; i < levels && fd >= 0; ++i) {
            if (mkdirat(fd, name.c_str(), 0755) != 0) break;
            const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = child;
            ++made_;
        }
        if (fd >= 0) close(fd);
        base_ = base;
    }
    // Removed bottom up through open folders too: no path-based removal can
    // reach the deep end.
    ~DeepChain() {
        std::vector<int> fds{open(base_.c_str(), O_RDONLY | O_DIRECTORY)};
        for (std::size_t i = 0; i + 1 < made_ && fds.back() >= 0; ++i)
            fds.push_back(openat(fds.back(), name_.c_str(), O_RDONLY | O_DIRECTORY));
        while (!fds.empty()) {
            if (fds.back() >= 0) {
                unlinkat(fds.back(), name_.c_str(), AT_REMOVEDIR);
                close(fds.back());
            }
            fds.pop_back();
        }
    }
    std::size_t made() const { return made_; }

private:
    fs::path base_;
    std::string name_;
    std::size_t made_ = 0;
};

TEST(TreeFaults, ChainDeeperThanThePathLimit) {
    struct Row {
        const char* what;
        std::size_t nameLength;
        std::size_t levels;
    };
    const Row rows[] = {
        {"40 levels of 255-byte names (about 10 KB of path)", 255, 40},
        {"300 levels of 200-byte names (about 60 KB of path)", 200, 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const fs::path root = dir.Folder("r");
        dir.Folder("r/after");
        const std::string name(row.nameLength, 'd');
        DeepChain chain(root, name, row.levels);
        ASSERT_EQ(chain.made(), row.levels);

        const std::u16string rootPath = FolderPath(root);
        HookedListing listing;
        const std::string file = ExportWith(listing, root, dir / "out.json");
        std::vector<JsonMember> members;
        std::string error;
        ASSERT_TRUE(ParseJsonTree(file, members, error)) << error;
        // The chain comes out unbroken from the top: level k at depth k,
        // every level, though most paths are past the limit (each level is
        // opened from its parent). The sibling is written as well.
        std::size_t depth = 0;
        bool sibling = false;
        for (std::size_t i = 1; i < members.size(); ++i) {
            if (members[i].key == u"after") {
                EXPECT_EQ(members[i].depth, 1u);
                sibling = true;
                continue;
            }
            EXPECT_EQ(members[i].key, DecodeName(name));
            EXPECT_EQ(members[i].depth, ++depth) << "one folder per level, none skipped";
        }
        EXPECT_TRUE(sibling) << "the walk goes on after the chain";
        const std::size_t fitting =
            (PATH_MAX - 1 - EncodeName(rootPath).size()) / (row.nameLength + 1);
        EXPECT_EQ(depth, row.levels);
        std::printf("[   INFO   ] %s: %zu of %zu levels written (%zu fit the path limit)\n",
                    row.what, depth, row.levels, fitting);
    }
}
#endif

} // namespace
} // namespace velmora
