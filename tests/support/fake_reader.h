// A reader of whole folders over a FakeListing's tree, for the tree export:
// the same folders, links, failing listings and paths as the slot walk sees,
// so the two walks can be held side by side. Every opening is counted per
// path, across all the readers of one walk.
#pragma once

#include "byte_names.h"
#include "fake_listing.h"
#include "folder_reader.h"
#include "member_text.h"
#include "paths.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace velmora::testing {

struct FakeTree {
    FakeListing tree;
    std::unordered_set<std::u16string> missing; // not there at all (the root, say)

    std::mutex mutex;
    // By path, hashed: a deep tree's paths share long beginnings, which an
    // ordered map would compare again at every step of each lookup.
    std::unordered_map<std::u16string, int> opens; // per path
    std::unordered_map<int, int> opensByReader;    // by the number each reader was made
    std::unordered_map<std::u16string, std::uint64_t> ids;
    // By folder path: what a reader that honours git's ignore files finds
    // of them there, as the system's readers give it.
    std::unordered_map<std::u16string, IgnoreFiles> ignoreFiles;
    int readersMade = 0;
    // Memory runs out at this opening (counted from 1; 0: never): of all
    // readers, or only of the reader made failMemoryInReader-th (the first
    // is the first thread's) when that is not 0. With failInStartedThread,
    // that reader is the first one of a started thread to open a folder,
    // and until one has, the first reader waits at each opening, at most
    // kAwaitingStarted, for one to: a walk whose threads start late is not
    // walked by the first one alone before they are there. (That wait has a
    // bound: the first thread hands work on only between its openings, so
    // an endless wait could keep from the others the work they wait for.)
    int failMemoryAt = 0;
    int failMemoryInReader = 0;
    bool failInStartedThread = false;
    static constexpr std::chrono::milliseconds kAwaitingStarted{1};
    // The reader memory ran out in (0: none yet).
    int failedInReader = 0;
    // A thread whose reader ran out of memory is held as its share of the
    // walk ends, as a thread the system set aside there would be, until
    // letFailedGo: the walk's other threads go on meanwhile.
    bool holdFailedThread = false;
    bool letFailedGo = false;
    // Openings by the first reader, and threads other than the first that
    // have ended their share of the walk.
    int firstReaderOpens = 0;
    int threadsEnded = 0;
    // Notified whenever failedInReader, failMemoryInReader, letFailedGo or
    // threadsEnded changes.
    std::condition_variable changed;
    // Each opening takes this long, as on a slow disk.
    std::chrono::microseconds openDelay{0};
    // Its folders' link counts tell those with no subfolders, as on ext4:
    // where the readers' settings trust them, such a folder is told empty
    // without an opening (counted in leaves).
    bool countsLinks = false;
    std::unordered_map<std::u16string, int> leaves;
    // The readers of the walk's other threads are to walk as in descriptor
    // tables of their own: the first thread then only watches.
    bool ownTables = false;

    void Reset(FakeListing t) {
        tree = std::move(t);
        missing.clear();
        opens.clear();
        opensByReader.clear();
        ids.clear();
        ignoreFiles.clear();
        readersMade = 0;
        failMemoryAt = 0;
        failMemoryInReader = 0;
        failInStartedThread = false;
        failedInReader = 0;
        holdFailedThread = false;
        letFailedGo = false;
        firstReaderOpens = 0;
        threadsEnded = 0;
        openDelay = {};
        countsLinks = ownTables = false;
        leaves.clear();
    }
    int TotalOpens() const {
        int n = 0;
        for (const auto& [path, count] : opens) n += count;
        return n;
    }
};

// The tree the readers made by MakeFakeReader read.
inline FakeTree& CurrentFakeTree() {
    static FakeTree tree;
    return tree;
}

// A name as the walk keeps it, from its text: its bytes on POSIX.
inline Name NativeName(std::u16string_view name) {
#ifdef _WIN32
    return Name(name);
#else
    return EncodeName(name);
#endif
}

class FakeReader final : public FolderReader {
public:
    FakeReader(FakeTree& tree, int number, const ReaderSettings& settings)
        : tree_(tree), number_(number), settings_(settings) {}

    void EndThread() override {
        std::unique_lock<std::mutex> lock(tree_.mutex);
        if (failed_ && tree_.holdFailedThread)
            tree_.changed.wait(lock, [this] { return tree_.letFailedGo; });
        if (number_ == 1) return;
        ++tree_.threadsEnded;
        tree_.changed.notify_all();
    }

    bool OpenFolder(std::u16string_view path, FolderLevel& level, SystemError& error) override {
        level.Clear();
        if (!Read(std::u16string(path), level, error)) return false;
        level.anchor = true;
        return true;
    }

    bool OpenSubfolder(std::vector<FolderLevel>& levels, std::size_t parent, const Subfolder& sub,
                       FolderLevel& child, SystemError& error) override {
        std::u16string path = levels[parent].systemPath;
        path.push_back(kPathSeparator);
        AppendName(path, levels[parent].NameOf(sub));
        child.Clear();
        child.name = levels[parent].NameOf(sub);
        return Read(path, child, error);
    }

    bool Identify(std::vector<FolderLevel>& levels, std::size_t at) override {
        return levels[at].identityKnown;
    }

    void Close(FolderLevel&) override {}

    bool ShareRootWithThreads(FolderLevel&, ReaderSettings& settings) override {
        if (!tree_.ownTables) return false;
        settings.ownTable = true;
        return true;
    }

    // A folder (no link) that can be listed and holds no folder; one that
    // cannot be listed has a count all the same, but not one that tells.
    bool HasNoSubfolders(std::vector<FolderLevel>& levels, std::size_t parent,
                         Subfolder& sub) override {
        if (!tree_.countsLinks || !settings_.trustLinkCounts) return false;
        std::u16string path = levels[parent].systemPath;
        path.push_back(kPathSeparator);
        AppendName(path, levels[parent].NameOf(sub));
        std::lock_guard<std::mutex> lock(tree_.mutex);
        const std::vector<FakeEntry>* entries = tree_.tree.EntriesOf(path);
        if (entries == nullptr || tree_.missing.count(path) != 0 ||
            tree_.tree.LinkTargetOf(path) != nullptr)
            return false;
        for (const FakeEntry& e : *entries)
            if (e.folder && !IsDotName(std::u16string_view(e.name))) return false;
        ++tree_.leaves[path];
        return true;
    }

    bool HandOver(std::vector<FolderLevel>& levels, std::size_t at, std::size_t first,
                  FolderLevel& to, SystemError&) override {
        const FolderLevel& from = levels[at];
        to.HoldRestOf(from, first);
        to.systemPath = from.systemPath;
        return true;
    }

private:
    static void AppendName(std::u16string& path, NameView name) {
#ifdef _WIN32
        path.append(name);
#else
        AppendDecodedName(path, name);
#endif
    }

    // A folder's identity: the path it leads to, numbered.
    std::uint64_t IdentityOf(const std::u16string& path) {
        const auto it = tree_.ids.find(path);
        if (it != tree_.ids.end()) return it->second;
        const std::uint64_t id = tree_.ids.size() + 1;
        return tree_.ids[path] = id;
    }

    bool Read(const std::u16string& path, FolderLevel& level, SystemError& error) {
        if (tree_.openDelay.count() > 0) std::this_thread::sleep_for(tree_.openDelay);
        std::unique_lock<std::mutex> lock(tree_.mutex);
        if (tree_.failInStartedThread && tree_.failMemoryInReader == 0) {
            if (number_ == 1) {
                tree_.changed.wait_for(lock, FakeTree::kAwaitingStarted,
                                       [this] { return tree_.failMemoryInReader != 0; });
            } else {
                tree_.failMemoryInReader = number_;
                tree_.changed.notify_all();
            }
        }
        ++tree_.opens[path];
        ++tree_.opensByReader[number_];
        ++opened_;
        if (number_ == 1) ++tree_.firstReaderOpens;
        if (tree_.failMemoryAt != 0 &&
            (tree_.failMemoryInReader == 0
                 ? !tree_.failInStartedThread && tree_.TotalOpens() == tree_.failMemoryAt
                 : tree_.failMemoryInReader == number_ && opened_ == tree_.failMemoryAt)) {
            failed_ = true;
            tree_.failedInReader = number_;
            tree_.changed.notify_all();
            throw std::bad_alloc();
        }
        if (tree_.missing.count(path) != 0) {
            error = ENOENT;
            return false;
        }
        const std::vector<FakeEntry>* entries = tree_.tree.EntriesOf(path);
        if (entries == nullptr) {
            error = EACCES;
            return false;
        }
        const std::u16string* target = tree_.tree.LinkTargetOf(path);
        level.systemPath = path;
        level.throughLink = target != nullptr;
        level.identityKnown = true;
        level.identity.file = IdentityOf(target != nullptr ? *target : path);
        const std::size_t readable = tree_.tree.ReadableEntries(path, entries->size());
        if (readable < entries->size()) level.readError = EIO;
        for (std::size_t i = 0; i < readable; ++i) {
            const FakeEntry& e = (*entries)[i];
            if (!e.folder || IsDotName(std::u16string_view(e.name))) continue;
            Subfolder s;
            level.AddName(NativeName(e.name), s);
            level.subfolders.push_back(s);
        }
        level.end = level.subfolders.size();
        // Read only for a folder with subfolders; one that could not be
        // read leaves the folder without them.
        const auto files = tree_.ignoreFiles.find(path);
        if (settings_.ignoreFiles && level.end > 0 && files != tree_.ignoreFiles.end()) {
            level.ignoreFiles = files->second;
            if (level.ignoreFiles.error != 0) level.end = 0;
        }
        return true;
    }

    FakeTree& tree_;
    const int number_; // in the order made, from 1
    const ReaderSettings settings_;
    int opened_ = 0;
    bool failed_ = false;
};

inline std::unique_ptr<FolderReader> MakeFakeReader(const ReaderSettings& settings) {
    FakeTree& tree = CurrentFakeTree();
    int number;
    {
        std::lock_guard<std::mutex> lock(tree.mutex);
        number = ++tree.readersMade;
    }
    return std::make_unique<FakeReader>(tree, number, settings);
}

} // namespace velmora::testing
