/*
 * Builds the document by splitting the walk at the first level: the calling thread lists the
 * root's subfolders, workers take them by index from a shared counter and write each into its own
 * text, and the caller joins the texts in listing order. The workers share one Walk, where atomics
 * carry the counters and the out-of-memory flag and the mutex guards only the count of running
 * threads. The trees must be complete before a worker starts, and the threads joined before the
 * texts are read.
 */
#include "parallel_export.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora {

namespace {

constexpr std::u16string_view kEveryEntry = u"*.*";

// Counts the folders opened, for the progress line; forwards the rest.
class CountingListing final : public FolderListing {
public:
    CountingListing(std::unique_ptr<FolderListing> inner, std::atomic<unsigned long long>& count)
        : inner_(std::move(inner)), count_(count) {}
    int OpenListing(std::size_t slot, std::u16string_view path, std::u16string_view pattern) override {
        const int opened = inner_->OpenListing(slot, path, pattern);
        // A failed open counts nothing. Relaxed order is enough, as the number is only shown and
        // no other data depends on it.
        if (opened) count_.fetch_add(1, std::memory_order_relaxed);
        return opened;
    }
    int NextEntry(std::size_t slot) override { return inner_->NextEntry(slot); }
    bool EntryIsFolder(std::size_t slot) override { return inner_->EntryIsFolder(slot); }
    std::u16string_view EntryName(std::size_t slot) override { return inner_->EntryName(slot); }
    void CloseListing(std::size_t slot) override { inner_->CloseListing(slot); }
    bool OpenFolderRepeatsAncestor(std::size_t slot) override {
        return inner_->OpenFolderRepeatsAncestor(slot);
    }
    void BeginWalk() override { inner_->BeginWalk(); }
    void EndWalk() override { inner_->EndWalk(); }
    FolderListing& inner() { return *inner_; }

private:
    std::unique_ptr<FolderListing> inner_;
    std::atomic<unsigned long long>& count_;
};

// Written by one worker alone, since each index is handed out once, so it needs no lock.
struct Subtree {
    std::u16string name;
    std::u16string text;  // the member: key, colon, the object
};

// The member for one first-level subfolder, as the single walk writes it.
void WalkSubtree(FolderListing& listing, std::u16string_view root, Subtree& tree,
                 std::u16string& path) {
    tree.text.push_back(u'"');
    AppendJsonStringBody(tree.text, tree.name);
    tree.text.append(u"\" : {");
    path.assign(root);
    path.push_back(kPathSeparator);
    path.append(tree.name);
    // The repeat check needs the folder open. A folder that cannot be opened, or that repeats an
    // ancestor, keeps its key with an empty object, as in "a" : {}.
    if (listing.OpenListing(1, path, kEveryEntry)) {
        const bool repeats = listing.OpenFolderRepeatsAncestor(1);
        listing.CloseListing(1);
        if (!repeats) AppendFolderMembers(tree.text, listing, path, 1);
    }
    tree.text.push_back(u'}');
}

struct Walk {
    std::u16string_view root;
    ListingFactory makeListing;
    std::vector<Subtree> trees;
    // Runs past the end when the work is done: with 3 trees and 2 workers, 0 to 2 are handed out,
    // then 3 and 4 end the two loops.
    std::atomic<std::size_t> next{0};
    std::atomic<unsigned long long> folders{0};
    std::atomic<bool> outOfMemory{false};
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = 0;

    // Each worker makes its own listing, so slots are not shared between threads. An exception
    // leaving a thread would end the process, so running out of memory becomes a flag, which also
    // stops the other workers before their next subtree.
    void Work() {
        try {
            CountingListing listing(makeListing(), folders);
            listing.BeginWalk();
            // The root stays open on slot 0, so that a link back to it is
            // seen as one; it was counted already.
            const bool rootOpen = listing.inner().OpenListing(0, root, kEveryEntry) != 0;
            std::u16string path;
            for (std::size_t i; !outOfMemory && (i = next.fetch_add(1)) < trees.size();)
                WalkSubtree(listing, root, trees[i], path);
            if (rootOpen) listing.CloseListing(0);
            listing.EndWalk();
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    }
};

// The first-level subfolders, in listing order.
void ListRoot(Walk& walk) {
    // A root that cannot be opened leaves the trees empty.
    CountingListing listing(walk.makeListing(), walk.folders);
    listing.BeginWalk();
    if (listing.OpenListing(0, walk.root, kEveryEntry)) {
        while (listing.NextEntry(0)) {
            if (!listing.EntryIsFolder(0)) continue;
            const std::u16string_view name = listing.EntryName(0);
            if (name == u"." || name == u"..") continue;
            walk.trees.push_back(Subtree{std::u16string(name), {}});
        }
        listing.CloseListing(0);
    }
    listing.EndWalk();
}

void RunWorkers(Walk& walk, unsigned jobs, ProgressTick tick, void* tickContext) {
    // More threads than subtrees would find no work: 8 jobs over 3 subfolders start 3.
    const std::size_t wanted = std::min<std::size_t>(jobs, walk.trees.size());
    std::vector<std::thread> threads;
    threads.reserve(wanted);  // so that starting a thread is all that can fail
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            {
                // Counted before the thread starts; otherwise a quick worker could lower the count
                // below zero, or the wait below could end too early.
                std::lock_guard<std::mutex> lock(walk.mutex);
                ++walk.running;
            }
            threads.emplace_back([&walk] {
                walk.Work();
                std::lock_guard<std::mutex> lock(walk.mutex);
                --walk.running;
                walk.finished.notify_all();
            });
        } catch (const std::system_error&) {
            // No more threads to be had: those running share the work.
            std::lock_guard<std::mutex> lock(walk.mutex);
            --walk.running;
            break;
        }
    }
    // Reached with no subfolders, or when not even one thread could start; the calling thread then
    // does the walk, without ticks.
    if (threads.empty()) {
        walk.Work();
        return;
    }
    std::unique_lock<std::mutex> lock(walk.mutex);
    while (!walk.finished.wait_for(lock, std::chrono::milliseconds(250),
                                   [&walk] { return walk.running == 0; })) {
        if (tick != nullptr) {
            // Ticks run unlocked, so a slow one does not hold up workers that are finishing.
            lock.unlock();
            tick(walk.folders.load(std::memory_order_relaxed), tickContext);
            lock.lock();
        }
    }
    lock.unlock();
    for (std::thread& t : threads) t.join();
}

} // namespace

int ExportFolderTreeInParallel(std::u16string_view folderPath, std::u16string_view outputPath,
                               unsigned jobs, ListingFactory makeListing, OutputFileOpener open,
                               ProgressTick tick, void* tickContext) {
    try {
        DocumentText.clear();
        AppendRootKey(DocumentText, folderPath);
        Walk walk;
        walk.root = folderPath;
        walk.makeListing = makeListing;
        ListRoot(walk);
        RunWorkers(walk, jobs == 0 ? 1 : jobs, tick, tickContext);
        // Thrown again here, after the joins, so both kinds of memory failure end in the one
        // handler below.
        if (walk.outOfMemory) throw std::bad_alloc();
        for (std::size_t i = 0; i < walk.trees.size(); ++i) {
            if (i > 0) DocumentText.push_back(u',');
            DocumentText.append(walk.trees[i].text);
            // Swapping frees the text at once, where clear() could keep its memory while the
            // document grows.
            std::u16string().swap(walk.trees[i].text);
        }
    } catch (const std::bad_alloc&) {
        // Nothing has been written to the output at this point.
        std::u16string().swap(DocumentText);
        std::u16string().swap(EscapedText);
        LastOutputFailure = OutputFailure{OutputStage::Memory, 0};
        return 0;
    }
    return WriteJsonFileFromDocument(outputPath, open);
}

} // namespace velmora
