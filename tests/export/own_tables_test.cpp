// The POSIX walk's threads in descriptor tables of their own, on real
// folders: what a thread's table holds, handed work opened again as the
// folder that was read or not at all, the open-file limit as each table's,
// and folders with no subfolders told by their link counts, unopened.
#ifndef _WIN32
#include "folder_reader.h"
#include "process_limits.h"
#include "recording_file.h"
#include "test_files.h"
#include "tree_export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora {
namespace {

using testing::FolderPath;
using testing::OpenRecording;
using testing::Recorded;
using testing::Recording;
using testing::TempDir;
using testing::Text;
namespace fs = std::filesystem;

// The descriptors open in the calling thread's table, but for the one that
// lists them.
std::set<int> ThreadDescriptors() {
    std::set<int> fds;
    // /proc/thread-self names the thread that asks; /proc/self would list the main thread's table
    // from whichever thread this runs on. Where the folder cannot be opened the set comes back
    // empty, which no caller can mistake for a table holding the standard streams.
    DIR* dir = opendir("/proc/thread-self/fd");
    if (dir == nullptr) return fds;
    // The dot entries are dropped by their first character, since atoi would read them as 0 and
    // report descriptor 0 as open whether or not it is.
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir))
            fds.insert(std::atoi(e->d_name));
    closedir(dir);
    return fds;
}

// Runs fn on a thread of its own, to its end.
template <typename Fn> void OnAThread(Fn fn) { std::thread(fn).join(); }

TEST(OwnTables, AThreadsTableHoldsTheStandardStreamsAndTheRootAlone) {
    if (!ThreadsMayOwnTables())
        GTEST_SKIP() << "threads share one descriptor table here (not Linux, or a "
                        "ThreadSanitizer build, which keeps one table for the process)";
    TempDir dir;
    const int root = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // What the first thread holds besides: the output, say.
    const int output = open(dir.File("out", "x").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    ASSERT_GE(output, 0);
    bool own = false;
    std::set<int> held;
    // The thread writes own and held through references. OnAThread joins before it returns, so the
    // checks below read them without a lock.
    OnAThread([&] {
        own = TakeOwnDescriptorTable(root);
        held = ThreadDescriptors();
    });
    // A second way out, apart from the skip at the top: that one asks whether this build and
    // system may do it, this one whether the call just made succeeded.
    if (!own) GTEST_SKIP() << "the system refuses a thread a table of its own here";
    // The root keeps its number in the thread's table. With root at 3 and output at 4, the thread
    // must see 0, 1, 2 and 3, and no 4.
    EXPECT_EQ(held, (std::set<int>{0, 1, 2, root}));
    // Had the thread dropped the output from a table it still shared, the descriptor would be gone
    // here too.
    EXPECT_EQ(ThreadDescriptors().count(output), 1u) << "still the first thread's";
    close(output);
    close(root);
}

// A reader's folders as the walk holds them, for a thread to pick up.
struct Handed {
    std::unique_ptr<FolderReader> reader; // the first thread's: holds the root
    ReaderSettings threads;               // for the readers of the others
    FolderLevel base;                     // a's subfolders, handed on
};

// Plays the first thread's part: opens the root as level 0, lets the other threads' settings share
// it, opens a as level 1 and hands its subfolders over into base. The checks are EXPECT, not
// ASSERT, because ASSERT returns without a value and cannot stand in a function that returns one.
Handed HandOverA(const fs::path& root, bool followLinks) {
    Handed h;
    ReaderSettings settings;
    settings.followLinks = followLinks;
    h.reader = MakeSystemFolderReader(settings);
    h.threads = settings;
    // Both levels exist from the start. The loop below keeps a pointer into levels[0], and
    // levels[1] is passed by reference beside the vector itself, so growing it in between would
    // leave them dangling.
    std::vector<FolderLevel> levels(2);
    SystemError error = 0;
    EXPECT_TRUE(h.reader->OpenFolder(FolderPath(root), levels[0], error)) << error;
    EXPECT_TRUE(h.reader->ShareRootWithThreads(levels[0], h.threads));
    EXPECT_TRUE(h.threads.ownTable);
    const Subfolder* a = nullptr;
    // Looked up by name, since the root also holds outside and a folder's listing comes in no
    // promised order.
    for (const Subfolder& s : levels[0].subfolders)
        if (levels[0].NameOf(s) == "a") a = &s;
    EXPECT_NE(a, nullptr);
    // The pointer is dereferenced next. Returning early leaves base without subfolders, and the
    // caller's check for exactly one then ends the test.
    if (a == nullptr) return h;
    EXPECT_TRUE(h.reader->OpenSubfolder(levels, 0, *a, levels[1], error)) << error;
    EXPECT_TRUE(h.reader->HandOver(levels, 1, 0, h.base, error)) << error;
    // A descriptor is only a number within one table; in another thread's table the same number
    // may be closed or stand for a different file.
    EXPECT_FALSE(h.base.fd) << "no descriptor of this table goes to another";
    return h;
}

TEST(OwnTables, HandedWorkArrivesAsTheFolderReadOrNotAtAll) {
    if (!ThreadsMayOwnTables())
        GTEST_SKIP() << "threads share one descriptor table here (not Linux, or a "
                        "ThreadSanitizer build, which keeps one table for the process)";
    struct Row {
        const char* what;
        void (*change)(const fs::path& root);
        bool followLinks;
        SystemError error; // 0: it opens
    };
    // The old folder is moved aside first, as a link cannot be made under a name in use. The link
    // leads to a folder that also has an inside, so opening by path alone would succeed in the
    // wrong place.
    const auto asLink = [](const fs::path& r) {
        fs::rename(r / "a", r / "a.away");
        fs::create_directory_symlink(r / "outside", r / "a");
    };
    // Here a real folder takes the name, so refusing links is no help: only comparing the folder's
    // identity with the one that was read can tell.
    const auto asAnother = [](const fs::path& r) {
        fs::rename(r / "a", r / "a.away");
        fs::rename(r / "outside", r / "a");
    };
    // ELOOP is expected only where a link stands in the way and links are not followed. Where the
    // name leads to a different folder, the answer is ESTALE, with links followed or not.
    const Row rows[] = {
        {"unchanged", [](const fs::path&) {}, false, 0},
        {"unchanged, links followed", [](const fs::path&) {}, true, 0},
        {"swapped for a link, links not followed", asLink, false, ELOOP},
        {"swapped for a link, links followed", asLink, true, ESTALE},
        {"swapped for another folder", asAnother, false, ESTALE},
        {"swapped for another folder, links followed", asAnother, true, ESTALE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const fs::path root = dir.Folder("r");
        dir.Folder("r/a/inside");
        dir.Folder("r/outside/inside/secret"); // a's shape, and more: seen if entered
        Handed h = HandOverA(root, row.followLinks);
        ASSERT_EQ(h.base.subfolders.size(), 1u);
        // The swap falls between the two threads' work: a has been read and handed over, but the
        // other thread has not yet opened anything.
        row.change(root);

        bool opened = false;
        SystemError error = 0;
        std::string name;
        OnAThread([&] {
            // The reader is made on the thread that uses it, from the shared settings. BeginThread
            // comes before the first opening, and the levels are closed before EndThread.
            const std::unique_ptr<FolderReader> reader = MakeSystemFolderReader(h.threads);
            reader->BeginThread();
            std::vector<FolderLevel> levels(2);
            // The handed level becomes the parent at index 0, where OpenSubfolder looks for it;
            // base gets an empty level in exchange.
            std::swap(levels[0], h.base);
            opened = reader->OpenSubfolder(levels, 0, levels[0].subfolders[0], levels[1], error);
            for (const Subfolder& s : levels[1].subfolders) name.append(levels[1].NameOf(s));
            // Reached in the refused rows as well, so Close has to accept a level whose opening
            // failed.
            reader->Close(levels[1]);
            reader->Close(levels[0]);
            reader->EndThread();
        });
        EXPECT_EQ(opened, row.error == 0);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(name, "") << "a's inside holds nothing; outside's holds secret";
    }
}

// Holds descriptors of /dev/null until the table is full, and lets them go.
class FullTable {
public:
    FullTable() {
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
        // errno still belongs to the open that ended the loop, as nothing runs in between. EMFILE
        // means this table is full; any other error, such as ENFILE for the whole system, does not
        // count.
        full_ = errno == EMFILE;
    }
    ~FullTable() {
        for (const int fd : fds_) close(fd);
    }
    bool full() const { return full_; }

private:
    std::vector<int> fds_;
    bool full_ = false;
};

// The soft open-file limit, lowered for one test and put back.
class LoweredLimit {
public:
    explicit LoweredLimit(rlim_t to) {
        getrlimit(RLIMIT_NOFILE, &old_);
        struct rlimit lowered = old_;
        // Only the soft limit moves. The hard limit stays as it was, so the destructor may raise
        // the soft one again without privileges.
        lowered.rlim_cur = to;
        ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
    bool ok() const { return ok_; }

private:
    struct rlimit old_ {};
    bool ok_ = false;
};

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
// Asked in a nested #if, because a compiler without __has_feature could not parse the call even
// behind a defined() test on the same line.
#define VELMORA_SANITIZED 1
#endif
#endif

TEST(OwnTables, TheOpenFileLimitIsEachTables) {
#ifdef VELMORA_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (UBSan's check of an "
                    "object's type opens a pipe), which a full table leaves none for";
#endif
    if (!ThreadsMayOwnTables())
        GTEST_SKIP() << "threads share one descriptor table here (not Linux, or a "
                        "ThreadSanitizer build, which keeps one table for the process)";
    TempDir dir;
    const fs::path root = dir.Folder("r");
    fs::path deep = root;
    for (int i = 0; i < 12; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    // At 64 the highest descriptor a table can give out is 63. Destruction runs in reverse order:
    // the full table is emptied first, then the limit is restored, and the temporary folder is
    // removed last, when descriptors are to be had again.
    const LoweredLimit limit(64);
    ASSERT_TRUE(limit.ok());
    ReaderSettings settings;
    settings.followLinks = false;
    const std::unique_ptr<FolderReader> first = MakeSystemFolderReader(settings);
    std::vector<FolderLevel> top(1);
    SystemError error = 0;
    // The root is opened and shared while the first thread's table still has room; after FullTable
    // nothing more can be opened in it.
    ASSERT_TRUE(first->OpenFolder(FolderPath(root), top[0], error)) << error;
    ReaderSettings threads = settings;
    ASSERT_TRUE(first->ShareRootWithThreads(top[0], threads));

    // The first thread's table full: a thread sharing it cannot open a
    // folder; one with a table of its own walks the chain to its end.
    const FullTable full;
    ASSERT_TRUE(full.full());
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "a table of its own" : "the shared table");
        ReaderSettings mine = threads;
        mine.ownTable = own;
        std::size_t depth = 0;
        SystemError failed = 0;
        OnAThread([&] {
            const std::unique_ptr<FolderReader> reader = MakeSystemFolderReader(mine);
            reader->BeginThread();
            std::vector<FolderLevel> levels(1);
            // Each round starts from the root's subfolders, beginning at the first. The second
            // round uses top again, so the first must leave it intact.
            levels[0].HoldRestOf(top[0], 0);
            levels[0].reopenPath = ".";
            // depth counts the folders opened so far. Opening d0 makes it 1 and opening d11 makes
            // it 12; that last level has an end of 0, which stops the loop. A failed opening
            // breaks out before the count goes up.
            while (depth < levels.size() && levels[depth].end > 0) {
                // This may move the vector's elements, so the references to parent and child are
                // taken only afterwards.
                levels.emplace_back();
                if (!reader->OpenSubfolder(levels, depth, levels[depth].subfolders[0],
                                           levels[depth + 1], failed))
                    break;
                ++depth;
            }
            for (FolderLevel& l : levels) reader->Close(l);
            reader->EndThread();
        });
        if (own) {
            EXPECT_EQ(depth, 12u) << failed;
        } else {
            EXPECT_EQ(depth, 0u);
            EXPECT_EQ(failed, EMFILE);
        }
    }
}

// Text that waits behind the frontier goes to the scratch file, which the
// walking threads' own tables do not hold: from a thread of the document's,
// in the first thread's table, so that the writer can read it back.
TEST(OwnTables, TextThatWaitsGoesToTheScratchFileOfTheFirstTable) {
    TempDir dir;
    const fs::path root = dir.Folder("r");
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 60; ++j)
            fs::create_directories(root / (std::string(60, 'a') + std::to_string(i)) /
                                   (std::string(60, 'b') + std::to_string(j)));
    std::string reference;
    for (const unsigned jobs : {1u, 8u, 32u}) {
        SCOPED_TRACE(std::to_string(jobs) + " jobs");
        TreeOptions options;
        options.jobs = options.mostJobs = jobs;
        options.sort = true;
        options.heldInMemory = 0; // every chunk that waits, to the scratch file
        const fs::path out = dir / ("out" + std::to_string(jobs) + ".json");
        const TreeExportResult result =
            ExportTree(FolderPath(root), Text(out), options, &OpenReplacingOutputFile);
        ASSERT_EQ(result.outcome, TreeOutcome::Written) << result.output.error;
        // The single-job run comes first and sets the reference; the runs with 8 and 32 jobs must
        // match it byte for byte.
        if (reference.empty()) reference = testing::ReadBytes(out);
        EXPECT_EQ(testing::ReadBytes(out), reference);
    }
    // The 1,440 inner names have at least 61 characters each, 87,840 in all, which already exceeds
    // the 86,400 asked for. It also rules out that the runs agreed on an empty document.
    EXPECT_GT(reference.size(), 24u * 60 * 60) << "a document whose pieces wait";
}

// The system's reader, its openings and the folders it told empty counted.
std::atomic<int> Opened{0};
// Global, because the export is given a plain function that makes readers and has no place for a
// counter; atomic, because several threads may count at once.
std::atomic<int> ToldEmpty{0};

// Passes each call on to a system reader and changes no answer. OpenFolder is left uncounted, so
// the root does not appear in Opened.
class CountingReader final : public FolderReader {
public:
    explicit CountingReader(const ReaderSettings& s) : inner_(MakeSystemFolderReader(s)) {}
    bool OpenFolder(std::u16string_view path, FolderLevel& level, SystemError& error) override {
        return inner_->OpenFolder(path, level, error);
    }
    bool OpenSubfolder(std::vector<FolderLevel>& levels, std::size_t parent, const Subfolder& sub,
                       FolderLevel& child, SystemError& error) override {
        // Counted before the call, so an opening that fails shows up in the total too.
        ++Opened;
        return inner_->OpenSubfolder(levels, parent, sub, child, error);
    }
    bool Identify(std::vector<FolderLevel>& levels, std::size_t at) override {
        return inner_->Identify(levels, at);
    }
    bool IdentifySubfolder(std::vector<FolderLevel>& levels, std::size_t parent,
                           Subfolder& sub) override {
        return inner_->IdentifySubfolder(levels, parent, sub);
    }
    bool HasNoSubfolders(std::vector<FolderLevel>& levels, std::size_t parent,
                         Subfolder& sub) override {
        const bool none = inner_->HasNoSubfolders(levels, parent, sub);
        if (none) ++ToldEmpty;
        return none;
    }
    void Close(FolderLevel& level) override { inner_->Close(level); }
    bool HandOver(std::vector<FolderLevel>& levels, std::size_t at, std::size_t first,
                  FolderLevel& to, SystemError& error) override {
        return inner_->HandOver(levels, at, first, to, error);
    }
    bool ShareRootWithThreads(FolderLevel& root, ReaderSettings& settings) override {
        return inner_->ShareRootWithThreads(root, settings);
    }
    void BeginThread() override { inner_->BeginThread(); }
    void EndThread() override { inner_->EndThread(); }

private:
    std::unique_ptr<FolderReader> inner_;
};

std::unique_ptr<FolderReader> MakeCountingReader(const ReaderSettings& settings) {
    return std::make_unique<CountingReader>(settings);
}

// Where a test tree may be made on each kind of file system at hand.
std::vector<fs::path> TreePlaces() {
    std::vector<fs::path> places = {fs::temp_directory_path()};
    struct statfs shm;
    // The call only asks whether the path exists; the test reads the file system's type itself for
    // each place.
    if (statfs("/dev/shm", &shm) == 0 && access("/dev/shm", W_OK) == 0)
        places.push_back("/dev/shm");
    return places;
}

TEST(OwnTables, EveryWalkOfARealTreeWritesTheSameBytes) {
    for (const fs::path& place : TreePlaces()) {
        struct statfs fsInfo;
        ASSERT_EQ(statfs(place.c_str(), &fsInfo), 0);
        // By Unix custom a folder's link count is 2 plus its subfolders, so 2 means none. Not
        // every file system keeps to this, so the type decides which totals are expected below.
        const bool counts = FileSystemCountsSubfolders(fsInfo.f_type);
        SCOPED_TRACE(place.string() + (counts ? " (its counts tell)" : " (counts not trusted)"));
        const fs::path root = place / ("velmora-walk-" + std::to_string(getpid()));
        int folders = 0, leaves = 0;
        // An uneven tree: a b folder appears only where (i + j) % 4 is not 0. For i = 3, b0 gets
        // three c folders, b1 none and so does not exist, and b2 one. In all there are 8 a, 28 b
        // and 56 c folders.
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < i; ++j)
                for (int k = 0; k < (i + j) % 4; ++k) {
                    const fs::path p = root / ("a" + std::to_string(i)) /
                                       ("b" + std::to_string(j)) / ("c" + std::to_string(k));
                    fs::create_directories(p);
                    // A plain file does not raise its folder's link count, so these folders must
                    // still be told as having no subfolders.
                    std::ofstream(p / "file").put('x');
                }
        // The expected totals are counted from the disk, not from the loops above: 92 folders, 56
        // of them leaves. The iterator does not yield the root itself, hence the 1 added to
        // foldersListed below.
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_directory()) continue;
            ++folders;
            bool any = false;
            for (const fs::directory_entry& e : fs::directory_iterator(it->path()))
                any = any || e.is_directory();
            leaves += any ? 0 : 1;
        }

        std::string reference;
        for (const unsigned jobs : {1u, 2u, 8u})
            for (const bool every : {true, false}) {
                SCOPED_TRACE(std::to_string(jobs) +
                             (every ? " jobs, every folder opened" : " jobs, counts trusted"));
                TreeOptions options;
                options.jobs = options.mostJobs = jobs;
                options.followLinks = false;
                options.openEveryFolder = every;
                // The recording and both counters outlive a run, so they are cleared before each
                // export.
                Recorded() = Recording{};
                Opened = ToldEmpty = 0;
                const TreeExportResult result = ExportTree(
                    FolderPath(root), u"x", options, &OpenRecording, nullptr, &MakeCountingReader);
                ASSERT_EQ(result.outcome, TreeOutcome::Written);
                EXPECT_EQ(result.unlistedCount, 0u);
                EXPECT_EQ(result.foldersListed, static_cast<unsigned long long>(folders) + 1);
                if (reference.empty()) reference = Recorded().bytes;
                EXPECT_EQ(Recorded().bytes, reference);
                const bool told = counts && !every;
                // With counts trusted, the 56 leaves are told empty and the other 36 folders
                // opened. Otherwise none is told and all 92 are opened. The bytes and
                // foldersListed, 93, stay the same either way.
                EXPECT_EQ(ToldEmpty.load(), told ? leaves : 0);
                EXPECT_EQ(Opened.load(), told ? folders - leaves : folders);
            }
        fs::remove_all(root);
    }
}

} // namespace
} // namespace velmora
#endif
