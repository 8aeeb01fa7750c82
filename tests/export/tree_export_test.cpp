// The companion's tree export against the window program's walk: the same
// bytes for every tree and any number of threads, each folder opened once,
// and every folder that could not be listed told, in document order.
#include "export.h"
#include "fake_reader.h"
#include "printable.h"
#include "recording_file.h"
#include "test_files.h"
#include "thread_growth.h"
#include "tree_export.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using testing::CurrentFakeTree;
using testing::FakeEntry;
using testing::FakeListing;
using testing::MakeFakeReader;
using testing::OpenRecording;
using testing::Printable;
using testing::Recorded;
using testing::Recording;

const std::u16string kSep(1, kPathSeparator);

std::u16string Letters(int i) {
    return std::u16string(1, char16_t(u'a' + i % 26)) +
           std::u16string(1, char16_t(u'a' + i / 26 % 26));
}

std::string SingleWalk(const FakeListing& tree, const std::u16string& root) {
    FakeListing l = tree;
    Recorded() = Recording{};
    EXPECT_NE(ExportFolderTree(root, u"x", l, &OpenRecording), 0);
    return Recorded().bytes;
}

TreeExportResult Tree(const FakeListing& tree, const std::u16string& root, TreeOptions options) {
    CurrentFakeTree().Reset(tree);
    Recorded() = Recording{};
    return ExportTree(root, u"x", options, &OpenRecording, nullptr, &MakeFakeReader);
}

// Folders of every kind: wide and deep, empty, unlistable, links back to the
// root and to an ancestor, a link to a sibling, a listing that fails part
// way, files among the folders, names to escape.
FakeListing Mixed(const std::u16string& r) {
    FakeListing l;
    std::vector<FakeEntry> top = {{u"."}, {u".."}, {u"notes.txt", false}};
    for (int i = 0; i < 23; ++i) top.push_back({u"d" + Letters(i)});
    top.push_back({u"Caf\u00E9 \"q\""});
    top.push_back({u"denied"});
    top.push_back({u"up"});
    top.push_back({u"sibling"});
    l.Add(r, top);
    for (int i = 0; i < 23; ++i) {
        const std::u16string d = r + kSep + u"d" + Letters(i);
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
    l.Add(r + kSep + u"up" + kSep + u"da", {});
    // A link to a sibling is no cycle: walked like any folder.
    l.Add(r + kSep + u"sibling", {{u"0"}});
    l.SameFolder(r + kSep + u"sibling", r + kSep + u"db");
    l.Add(r + kSep + u"sibling" + kSep + u"0", {});
    return l;
}

// fanout^levels folders below the root, or all of them under one first-level
// folder beside two small ones.
FakeListing Balanced(const std::u16string& at, int fanout, int levels, FakeListing l = {}) {
    std::vector<FakeEntry> entries;
    for (int i = 0; i < fanout && levels > 0; ++i) {
        entries.push_back({Letters(i)});
        l = Balanced(at + kSep + Letters(i), fanout, levels - 1, std::move(l));
    }
    l.Add(at, entries);
    return l;
}
FakeListing Skewed(const std::u16string& r) {
    FakeListing l = Balanced(r + kSep + u"heavy", 6, 5);
    l.Add(r, {{u"small"}, {u"heavy"}, {u"tiny"}});
    l.Add(r + kSep + u"small", {{u"s"}});
    l.Add(r + kSep + u"small" + kSep + u"s", {});
    l.Add(r + kSep + u"tiny", {});
    return l;
}
FakeListing Chain(const std::u16string& r, int depth, FakeListing l = {}) {
    std::u16string at = r;
    for (int i = 0; i < depth; ++i) {
        l.Add(at, {{u"n"}, {u"file", false}});
        at += kSep + u"n";
    }
    l.Add(at, {});
    return l;
}
FakeListing Wide(const std::u16string& r, int folders) {
    FakeListing l;
    std::vector<FakeEntry> entries;
    for (int i = 0; i < folders; ++i) {
        const std::u16string name = u"w" + Letters(i) + Letters(i / 676);
        entries.push_back({name});
        if (i % 3 != 0) l.Add(r + kSep + name, {{u"in"}});
        if (i % 3 == 1) l.Add(r + kSep + name + kSep + u"in", {});
    }
    l.Add(r, entries);
    return l;
}

// The folders the single walk cannot list, in document order: those it
// meets without an entry in the tree, and those whose listing fails.
struct Row {
    const char* what;
    std::u16string root;
    FakeListing tree;
    unsigned long long unlisted;
};

std::vector<Row> Trees() {
    std::vector<Row> rows;
    rows.push_back({"mixed tree", u"C:\\Root\\", Mixed(u"C:\\Root\\"), 1 + 1 + 0});
    // denied (no entry), d h (fails after one entry), and the x below
    // every "back" are listed; nothing else is missing.
    rows.back().unlisted = 2;
    rows.push_back({"balanced", u"R", Balanced(u"R", 5, 5), 0});
    rows.push_back({"skewed", u"R", Skewed(u"R"), 0});
    rows.push_back({"deep chain", u"R", Chain(u"R", 3000), 0});
    // A third not there, a third whose one subfolder is not.
    rows.push_back({"wide folder", u"R", Wide(u"R", 5000), 3333});
    FakeListing files;
    files.Add(u"R", {{u"a", false}, {u"b", false}});
    rows.push_back({"only files", u"R", files, 0});
    return rows;
}

// Also when every piece that cannot be written at once waits in the
// scratch file (nothing held in memory), and then comes back in its turn.
TEST(TreeExport, WritesTheDocumentOfTheSingleWalkForAnyNumberOfThreads) {
    for (const Row& row : Trees()) {
        const std::string single = SingleWalk(row.tree, row.root);
        for (unsigned jobs : {1u, 2u, 3u, 8u, 64u})
            for (std::size_t held : {std::size_t{1} << 20, std::size_t{0}}) {
                SCOPED_TRACE(std::string(row.what) + ", jobs " + std::to_string(jobs) + ", held " +
                             std::to_string(held));
                TreeOptions options;
                options.jobs = jobs;
                options.heldInMemory = held;
                const TreeExportResult result = Tree(row.tree, row.root, options);
                ASSERT_EQ(result.outcome, TreeOutcome::Written);
                EXPECT_TRUE(Recorded().bytes == single) << "the bytes differ from the single walk";
                EXPECT_EQ(result.unlistedCount, row.unlisted);
                unsigned long long listable = 0;
                for (const auto& [path, count] : CurrentFakeTree().opens) {
                    EXPECT_EQ(count, 1) << Printable(path) << " opened more than once";
                    if (row.tree.EntriesOf(path) != nullptr) ++listable;
                }
                EXPECT_EQ(result.foldersListed, listable) << "every folder listed is counted once";
            }
    }
}

TEST(TreeExport, TellsTheFoldersThatCouldNotBeListedInDocumentOrder) {
    FakeListing l;
    l.Add(u"R", {{u"a"}, {u"b"}, {u"c"}});
    l.Add(u"R" + kSep + u"a", {{u"x"}, {u"y"}}); // x is not there to be listed
    l.Add(u"R" + kSep + u"a" + kSep + u"y", {});
    l.Add(u"R" + kSep + u"b", {{u"1"}, {u"2"}, {u"3"}});
    l.FailAfter(u"R" + kSep + u"b", 1);
    l.Add(u"R" + kSep + u"b" + kSep + u"1", {});
    // c cannot be listed either.
    const std::string sep = Printable(kSep);
    const std::vector<std::string> all = {"R" + sep + "a" + sep + "x 13", "R" + sep + "b 5",
                                          "R" + sep + "c 13"};
    for (unsigned jobs : {1u, 4u}) {
        for (std::size_t keep : {std::size_t{20}, std::size_t{2}}) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", keep " + std::to_string(keep));
            TreeOptions options;
            options.jobs = jobs;
            options.keepUnlisted = keep;
            const TreeExportResult result = Tree(l, u"R", options);
            ASSERT_EQ(result.outcome, TreeOutcome::Written);
            EXPECT_EQ(result.unlistedCount, 3u);
            std::vector<std::string> told;
            for (const UnlistedFolder& f : result.unlisted) {
#ifdef _WIN32
                const std::u16string path = f.path;
#else
                const std::u16string path = DecodeName(f.path);
#endif
                told.push_back(Printable(path) + " " + std::to_string(f.error));
            }
            std::vector<std::string> expected = all;
            expected.resize(std::min(keep, expected.size()));
            EXPECT_EQ(told, expected);
        }
    }
}

// Nothing of use would be written for a folder that cannot be opened and
// listed, whatever the reason: the output is not touched.
TEST(TreeExport, RootThatCannotBeListedWritesNothing) {
    struct Case {
        const char* what;
        bool missing;
        SystemError error;
    };
    const Case cases[] = {
        {"not there", true, ENOENT},
        {"cannot be listed", false, EACCES},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        CurrentFakeTree().Reset(FakeListing{});
        if (row.missing) CurrentFakeTree().missing.insert(u"R/");
        Recorded() = Recording{};
        const TreeExportResult result =
            ExportTree(u"R/", u"x", TreeOptions{}, &OpenRecording, nullptr, &MakeFakeReader);
        EXPECT_EQ(result.outcome, TreeOutcome::NoFolder);
        EXPECT_EQ(result.folderError, row.error);
        EXPECT_FALSE(Recorded().opened) << "the output is not touched";
    }
}

TEST(TreeExport, MaxDepthWritesTheDeepestLevelEmptyWithoutListingIt) {
    const FakeListing tree = Balanced(u"R", 2, 3);
    struct Case {
        unsigned depth;
        const char* second;
        int opens;
    } cases[] = {
        {0, "\"R\": {}", 1},
        {1, "\"R\": {\"aa\" : {},\"ba\" : {}}", 1},
        {2, "\"R\": {\"aa\" : {\"aa\" : {},\"ba\" : {}},\"ba\" : {\"aa\" : {},\"ba\" : {}}}", 3},
    };
    for (const Case& c : cases) {
        for (unsigned jobs : {1u, 3u}) {
            SCOPED_TRACE("depth " + std::to_string(c.depth) + ", jobs " + std::to_string(jobs));
            TreeOptions options;
            options.jobs = jobs;
            options.maxDepth = c.depth;
            const TreeExportResult result = Tree(tree, u"R", options);
            ASSERT_EQ(result.outcome, TreeOutcome::Written);
            EXPECT_EQ(Recorded().bytes, std::string("{\r\n") + c.second + "\r\n}\r\n");
            EXPECT_EQ(CurrentFakeTree().TotalOpens(), c.opens);
            EXPECT_EQ(result.unlistedCount, 0u)
                << "folders left at the depth are not unlisted ones";
        }
    }
}

// The listing without the folders `out` names (by their path below root,
// joined with /), copied entry by entry: the tree a walk that leaves them
// out must write.
FakeListing Pruned(const FakeListing& tree, const std::u16string& root,
                   bool (*out)(const std::u16string& relative), const std::u16string& at = {},
                   const std::u16string& relative = {}, FakeListing pruned = {}) {
    const std::u16string path = at.empty() ? root : at;
    const std::vector<FakeEntry>* entries = tree.EntriesOf(path);
    if (entries == nullptr) return pruned;
    std::vector<FakeEntry> kept;
    for (const FakeEntry& e : *entries) {
        const std::u16string below = relative.empty() ? e.name : relative + u"/" + e.name;
        if (e.folder && out(below)) continue;
        kept.push_back(e);
        if (e.folder)
            pruned = Pruned(tree, root, out, path + kSep + e.name, below, std::move(pruned));
    }
    pruned.Add(path, kept);
    return pruned;
}

// No folder below R that `out` names was opened by the last walk, nor any
// folder below one.
void ExpectNoneOpened(bool (*out)(const std::u16string& relative)) {
    for (const auto& [path, count] : CurrentFakeTree().opens) {
        std::u16string relative = path.size() > 2 ? path.substr(2) : std::u16string();
        for (char16_t& c : relative)
            if (c == kPathSeparator) c = u'/';
        for (std::size_t end = relative.find(u'/'); !relative.empty();
             end = relative.find(u'/', end + 1)) {
            EXPECT_FALSE(out(relative.substr(0, end))) << Printable(path) << " was opened";
            if (end == std::u16string::npos) break;
        }
    }
}

TreeOptions Excluding(std::initializer_list<std::u16string_view> patterns) {
    TreeOptions options;
    for (std::u16string_view p : patterns) {
        std::string why;
        EXPECT_TRUE(options.exclusions.Add(p, why)) << why;
    }
    return options;
}

// Folders left out wherever the walk's work is cut: the document is the
// one of the tree without them for any number of threads, and none of
// them, nor anything below them, is opened.
TEST(TreeExport, ExcludedFoldersAreLeftOutUnopenedForAnyNumberOfThreads) {
    const FakeListing tree = Balanced(u"R", 5, 5);
    // By name at any depth, and by the path's last parts.
    const auto out = [](const std::u16string& relative) {
        const std::u16string name = relative.substr(relative.rfind(u'/') + 1);
        const bool pathMatch =
            relative.size() >= 5 && relative.compare(relative.size() - 5, 5, u"ca/da") == 0;
        return name == u"ba" || pathMatch || relative == u"ea";
    };
    const std::string expected = SingleWalk(Pruned(tree, u"R", out), u"R");
    ASSERT_EQ(SingleWalk(tree, u"R").size() > expected.size() * 2, true) << "much is left out";
    for (unsigned jobs : {1u, 2u, 3u, 8u, 64u})
        for (std::size_t held : {std::size_t{1} << 20, std::size_t{0}}) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", held " + std::to_string(held));
            TreeOptions options = Excluding({u"ba", u"ca/da", u"/ea"});
            options.jobs = jobs;
            options.heldInMemory = held;
            const TreeExportResult result = Tree(tree, u"R", options);
            ASSERT_EQ(result.outcome, TreeOutcome::Written);
            EXPECT_TRUE(Recorded().bytes == expected) << "the bytes differ from the pruned tree";
            ExpectNoneOpened(out);
        }
}

// What an excluded folder is never asked: whether it can be listed, or how
// deep it stands; and a folder whose members are all left out is written
// empty, its commas right.
TEST(TreeExport, ExcludedFoldersAreNeitherUnlistedNorWrittenAtTheLastLevel) {
    FakeListing l;
    l.Add(u"R", {{u"a"}, {u"secret"}, {u"b"}, {u"node_modules"}});
    l.Add(u"R" + kSep + u"a", {{u"node_modules"}, {u"x"}, {u"node_modules"}});
    l.Add(u"R" + kSep + u"a" + kSep + u"node_modules", {{u"deep"}});
    l.Add(u"R" + kSep + u"a" + kSep + u"x", {});
    l.Add(u"R" + kSep + u"b", {{u"node_modules"}});
    l.Add(u"R" + kSep + u"b" + kSep + u"node_modules", {});
    l.Add(u"R" + kSep + u"node_modules", {{u"y"}});
    // secret cannot be listed.
    struct Case {
        unsigned depth;
        const char* second;
        int opens;
    } cases[] = {
        {kNoDepthLimit, "\"R\": {\"a\" : {\"x\" : {}},\"b\" : {}}", 4},
        {1, "\"R\": {\"a\" : {},\"b\" : {}}", 1},
        {2, "\"R\": {\"a\" : {\"x\" : {}},\"b\" : {}}", 3},
    };
    for (const Case& c : cases)
        for (unsigned jobs : {1u, 3u}) {
            SCOPED_TRACE("depth " + std::to_string(c.depth) + ", jobs " + std::to_string(jobs));
            TreeOptions options = Excluding({u"node_modules", u"/secret"});
            options.jobs = jobs;
            options.maxDepth = c.depth;
            const TreeExportResult result = Tree(l, u"R", options);
            ASSERT_EQ(result.outcome, TreeOutcome::Written);
            EXPECT_EQ(Recorded().bytes, std::string("{\r\n") + c.second + "\r\n}\r\n");
            EXPECT_EQ(result.unlistedCount, 0u) << "the unlistable folder is left out unasked";
            EXPECT_EQ(CurrentFakeTree().TotalOpens(), c.opens);
        }
    // Unexcluded, the same tree has four folders that cannot be listed:
    // secret, and the subfolder of each node_modules.
    const TreeExportResult whole = Tree(l, u"R", TreeOptions{});
    EXPECT_EQ(whole.unlistedCount, 4u);
}

// git's ignore files wherever the walk's work is cut: the rules of each
// folder's files (the root's, a folder's own before its parents', a nested
// repository's alone) go with the stretches handed to other threads, so the
// document is the one of the tree without what they ignore for any number
// of threads; and a folder whose .gitignore cannot be read stands empty,
// named by that file.
TEST(TreeExport, GitIgnoreFilesLeaveFoldersOutForAnyNumberOfThreads) {
    const FakeListing tree = Balanced(u"R", 5, 5);
    const auto files = [](const char* gitignore, const char* exclude = "", bool repository = false,
                          SystemError error = 0) {
        IgnoreFiles f;
        f.listed = *gitignore != '\0';
        f.gitignore = gitignore;
        f.repository = repository;
        f.exclude = exclude;
        f.error = error;
        if (error != 0) f.failed = kGitignoreName;
        return f;
    };
    const auto out = [](const std::u16string& relative) {
        std::vector<std::u16string> parts;
        for (std::size_t at = 0;;) {
            const std::size_t slash = relative.find(u'/', at);
            parts.push_back(relative.substr(at, slash - at));
            if (slash == std::u16string::npos) break;
            at = slash + 1;
        }
        const std::u16string& name = parts.back();
        if (parts[0] == u"ea" && parts.size() > 1) return name == u"aa" || name == u"ca";
        if (parts[0] == u"ca" && parts.size() > 2 && parts[1] == u"ea") return true;
        if (relative == u"da/ea") return true;
        return name == u"ba" && relative != u"ca/ba";
    };
    FakeListing pruned = Pruned(tree, u"R", out);
    const std::u16string unreadable = u"R" + kSep + u"aa" + kSep + u"aa";
    pruned.Add(unreadable, {});
    const std::string expected = SingleWalk(pruned, u"R");
    for (unsigned jobs : {1u, 2u, 3u, 8u, 64u})
        for (std::size_t held : {std::size_t{1} << 20, std::size_t{0}}) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", held " + std::to_string(held));
            CurrentFakeTree().Reset(tree);
            auto& ignore = CurrentFakeTree().ignoreFiles;
            ignore[u"R"] = files("ba\n!/ca/ba\n/da/ea\n");
            ignore[u"R" + kSep + u"ca"] = files("ea/**\n");
            ignore[u"R" + kSep + u"ea"] = files("aa\n", "ca\n!aa\n", true);
            ignore[unreadable] = files("x", "", false, EACCES);
            Recorded() = Recording{};
            TreeOptions options;
            options.gitignore = true;
            options.jobs = jobs;
            options.heldInMemory = held;
            const TreeExportResult result =
                ExportTree(u"R", u"x", options, &OpenRecording, nullptr, &MakeFakeReader);
            ASSERT_EQ(result.outcome, TreeOutcome::Written);
            EXPECT_TRUE(Recorded().bytes == expected) << "the bytes differ from the pruned tree";
            ASSERT_EQ(result.unlisted.size(), 1u);
            EXPECT_EQ(result.unlisted[0].path,
                      testing::NativeName(unreadable + kSep + u".gitignore"));
            EXPECT_EQ(result.unlisted[0].error, SystemError{EACCES});
            ExpectNoneOpened(out);
        }
}

TEST(TreeExport, OutputFailuresAreTold) {
    const FakeListing tree = Balanced(u"R", 8, 3);
    CurrentFakeTree().Reset(tree);
    Recorded() = Recording{};
    Recorded().refuseCreate = true;
    TreeExportResult result =
        ExportTree(u"R", u"x", TreeOptions{}, &OpenRecording, nullptr, &MakeFakeReader);
    EXPECT_EQ(result.outcome, TreeOutcome::NotWritten);
    EXPECT_EQ(result.output.stage, OutputStage::Create);
    EXPECT_EQ(result.output.error, 13u);

    for (int failing : {0, 1}) {
        SCOPED_TRACE("write " + std::to_string(failing) + " fails");
        CurrentFakeTree().Reset(tree);
        Recorded() = Recording{};
        Recorded().failWriteAt = failing;
        TreeOptions options;
        options.jobs = 4;
        result = ExportTree(u"R", u"x", options, &OpenRecording, nullptr, &MakeFakeReader);
        EXPECT_EQ(result.outcome, TreeOutcome::NotWritten);
        EXPECT_EQ(result.output.stage, OutputStage::Write);
        EXPECT_EQ(result.output.error, 28u);
    }
}

// The document goes out as the walk goes, but a file is finished only when
// the walk is: one that runs out of memory leaves the output unfinished, so
// a replacing file never takes OUTPUT's place.
TEST(TreeExport, RunningOutOfMemoryStopsEveryThreadAndFinishesNoFile) {
    const FakeListing tree = Balanced(u"R", 6, 4);
    for (int at : {1, 2, 50, 900}) {
        for (unsigned jobs : {1u, 6u}) {
            SCOPED_TRACE("opening " + std::to_string(at) + ", jobs " + std::to_string(jobs));
            CurrentFakeTree().Reset(tree);
            CurrentFakeTree().failMemoryAt = at;
            Recorded() = Recording{};
            TreeOptions options;
            options.jobs = jobs;
            const TreeExportResult result =
                ExportTree(u"R", u"x", options, &OpenRecording, nullptr, &MakeFakeReader);
            EXPECT_EQ(result.outcome, TreeOutcome::OutOfMemory);
            EXPECT_EQ(result.output.stage, OutputStage::Memory);
            EXPECT_FALSE(Recorded().closed);
        }
    }
}

// `count` chains side by side below the root, each `depth` folders below
// its top: the only folder with more than one subfolder is the root, so
// every stretch handed on begins at the top of a chain, and the thread that
// takes it opens that whole chain itself.
FakeListing Chains(const std::u16string& r, int count, int depth) {
    FakeListing l;
    std::vector<FakeEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back({Letters(i)});
        l = Chain(r + kSep + Letters(i), depth, std::move(l));
    }
    l.Add(r, entries);
    return l;
}

// Lets the thread held on its way out go once the first thread has waited
// for work meanwhile: it shows the progress only then, or right after an
// opening of its own, so two showings with no opening between them mean it
// waited. A thread that begins to wait looks at who may hand work on.
class LetGoOnceTheFirstThreadWaits final : public WalkProgress {
public:
    void Show(unsigned long long) override {
        testing::FakeTree& tree = CurrentFakeTree();
        std::lock_guard<std::mutex> lock(tree.mutex);
        if (tree.failedInReader == 0) return;
        if (shownSince_ && opensWhenShown_ == tree.firstReaderOpens) {
            tree.letFailedGo = true;
            tree.changed.notify_all();
        }
        shownSince_ = true;
        opensWhenShown_ = tree.firstReaderOpens;
    }

private:
    bool shownSince_ = false; // shown since memory ran out
    int opensWhenShown_ = 0;
};

// A thread whose task runs out of memory leaves the threads that hand work
// on before it goes: the others, asking for work while it is still on its
// way out, never look at what it was (under AddressSanitizer, a look at a
// thread's place after its walk is gone is a use after return).
TEST(TreeExport, AThreadThatRunsOutOfMemoryInItsTaskLeavesNothingBehind) {
    const testing::Watchdog watchdog(std::chrono::seconds(60),
                                     "a walk with a thread held as it runs out of memory");
    for (int at : {1, 3, 40}) {
        SCOPED_TRACE("the started thread's opening " + std::to_string(at));
        // Memory runs out in the first started thread to open a folder,
        // within the chain it opened first; it is held on its way out until
        // the first thread, out of work, has waited for more.
        CurrentFakeTree().Reset(Chains(u"R", 12, 100));
        CurrentFakeTree().failMemoryAt = at;
        CurrentFakeTree().failInStartedThread = true;
        CurrentFakeTree().holdFailedThread = true;
        Recorded() = Recording{};
        TreeOptions options;
        options.jobs = 4;
        LetGoOnceTheFirstThreadWaits progress;
        const TreeExportResult result =
            ExportTree(u"R", u"x", options, &OpenRecording, &progress, &MakeFakeReader);
        ASSERT_GT(CurrentFakeTree().failedInReader, 1) << "memory ran out in a started thread";
        EXPECT_EQ(result.outcome, TreeOutcome::OutOfMemory);
        EXPECT_EQ(result.output.stage, OutputStage::Memory);
        EXPECT_FALSE(Recorded().closed);
    }
}

// Times that say the walking threads only wait (no processor time, and no
// count of waits, as on Windows), so that a look after the first lets twice
// as many walk. The first look takes the measure and the first thread's
// later ones tell nothing; the first look of a thread the walk started is
// held, as a thread the system set aside just before it grew the walk would
// be. Meanwhile memory runs out at the first thread's next opening, and the
// held thread is let go once another started thread has left the walk: it
// has failed by then.
class GrowingAsTheWalkEnds final : public ProcessTimesSource {
public:
    explicit GrowingAsTheWalkEnds(std::thread::id first) : first_(first) {}
    bool Read(ProcessTimes& times) override {
        times = ProcessTimes{};
        if (!measured_.exchange(true)) return true;
        if (std::this_thread::get_id() == first_ || held_.exchange(true)) return false;
        testing::FakeTree& tree = CurrentFakeTree();
        std::unique_lock<std::mutex> lock(tree.mutex);
        tree.failMemoryInReader = 1;
        tree.failMemoryAt = tree.firstReaderOpens + 1;
        tree.changed.wait(lock,
                          [&tree] { return tree.failedInReader != 0 && tree.threadsEnded > 0; });
        return true;
    }

private:
    const std::thread::id first_;
    std::atomic<bool> measured_{false};
    std::atomic<bool> held_{false};
};

// The held thread goes on to grow a walk that is over: no thread starts
// after the end, and the end, waiting for the held thread, does not keep
// it from going on.
TEST(TreeExport, AThreadThatGrowsTheWalkAsItEndsStartsNoThread) {
    const testing::Watchdog watchdog(std::chrono::seconds(60),
                                     "the end of a walk with a thread growing it");
    CurrentFakeTree().Reset(Balanced(u"R", 6, 5));
    // Long enough that the walk is still on when its threads look at how
    // they spend their time (a shorter sleep is none at all on Windows).
    CurrentFakeTree().openDelay = std::chrono::milliseconds(1);
    Recorded() = Recording{};
    TreeOptions options;
    options.jobs = 3;
    options.mostJobs = 8;
    GrowingAsTheWalkEnds times(std::this_thread::get_id());
    const TreeExportResult result =
        ExportTree(u"R", u"x", options, &OpenRecording, nullptr, &MakeFakeReader, &times);
    EXPECT_EQ(CurrentFakeTree().failedInReader, 1) << "memory ran out in the first thread";
    EXPECT_EQ(result.outcome, TreeOutcome::OutOfMemory);
    EXPECT_EQ(CurrentFakeTree().readersMade, 3) << "threads started after the walk ended";
    EXPECT_FALSE(Recorded().closed);
}

class Counting final : public WalkProgress {
public:
    void Show(unsigned long long folders) override { shown.push_back(folders); }
    std::vector<unsigned long long> shown;
};

TEST(TreeExport, ProgressCountsEveryFolderOnce) {
    // A walk long enough for the progress to be shown a few times.
    const FakeListing tree = Balanced(u"R", 12, 4);
    CurrentFakeTree().Reset(tree);
    Counting progress;
    TreeOptions options;
    options.jobs = 4;
    Recorded() = Recording{};
    const TreeExportResult result =
        ExportTree(u"R", u"x", options, &OpenRecording, &progress, &MakeFakeReader);
    ASSERT_EQ(result.outcome, TreeOutcome::Written);
    EXPECT_EQ(result.foldersListed, 1u + 12 + 144 + 1728 + 20736);
    for (std::size_t i = 1; i < progress.shown.size(); ++i)
        EXPECT_LE(progress.shown[i - 1], progress.shown[i]);
    for (unsigned long long shown : progress.shown) EXPECT_LE(shown, result.foldersListed);
}

#ifdef _WIN32
// Windows refuses plain paths past 260 code units and trims a trailing dot
// or space from names; \\?\ paths are taken as they stand. Wine applies
// neither rule to plain paths, so a long or dotted tree lists there either
// way: this shows what the system is handed.
TEST(SystemFolderReader, HandsTheSystemExtendedLengthPaths) {
    testing::TempDir dir;
    const auto root = dir.Folder("r");
    dir.Folder("r/sub");
    const std::unique_ptr<FolderReader> reader = MakeSystemFolderReader(ReaderSettings{});
    std::vector<FolderLevel> levels(2);
    SystemError error = 0;
    ASSERT_TRUE(reader->OpenFolder(testing::FolderPath(root), levels[0], error)) << error;
    ASSERT_EQ(levels[0].subfolders.size(), 1u);
    ASSERT_TRUE(reader->OpenSubfolder(levels, 0, levels[0].subfolders[0], levels[1], error))
        << error;
    for (const FolderLevel& level : levels) {
        const std::u16string& path = level.systemPath;
        EXPECT_EQ(path.substr(0, 4), u"\\\\?\\") << Printable(path);
        EXPECT_EQ(path.find(u"\\\\", 4), std::u16string::npos) << Printable(path);
    }
    EXPECT_EQ(levels[1].systemPath.substr(levels[1].systemPath.size() - 4), u"\\sub");
    for (FolderLevel& level : levels) reader->Close(level);
}
#endif

} // namespace
} // namespace velmora
