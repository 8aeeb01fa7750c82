// One walk of a tree among threads, as each of its threads meets it: the
// rooms they share (the work handed between them, the descriptor lanes, the
// growth of their number, the thread set), the folders counted, and the
// walk's end when memory runs out. Run brings them together: it starts the
// threads, hands the first stretch out, walks with them and ends them. Each
// thread's own walk is a Walker (walker.h).
#pragma once

#include "descriptor_lanes.h"
#include "shared_work.h"
#include "thread_growth.h"
#include "tree_export.h"
#include "walk_threads.h"

#include <atomic>
#include <memory>

namespace velmora {

class StreamedDocument;

// The thread of a reader, bracketed: the export's first thread for the
// whole export, each other one for its share of the walk.
class ReaderThread {
public:
    explicit ReaderThread(FolderReader& reader) : reader_(reader) { reader_.BeginThread(); }
    ~ReaderThread() { reader_.EndThread(); }
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

private:
    FolderReader& reader_;
};

class Walk {
public:
    Walk(const TreeOptions& options, const ReaderSettings& settings, ReaderFactory makeReader,
         WalkProgress* progress, StreamedDocument& document, unsigned jobs, unsigned mostJobs,
         ProcessTimesSource& times);
    // A walk left by an exception other than running out of memory (that
    // one is caught) stops its threads before the thread set waits for them.
    ~Walk() { Fail(); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Runs the stretch and every one handed on from it to its end: the
    // calling thread with its own reader, and more threads, as many as the
    // work asks for. The walk begins once the threads are there to share
    // it, so that its first parts are cut for all of them, not for the
    // first few that happened to start. Every thread is joined before it
    // returns.
    void Run(FolderReader& reader, std::unique_ptr<Task> first);

    SharedWork& work() { return work_; }
    DescriptorLanes& lanes() { return lanes_; }

    // Memory ran out, or the output failed: the walk has nothing left to do.
    bool Failed() const;
    // Memory ran out.
    bool RanOutOfMemory() const { return work_.Failed(); }
    // Descriptors ran out in the middle of the walk (descriptor_lanes.h).
    void BecomeScarce();

    // Whether more threads than the walk began with may ever walk: only
    // then does a thread look at how they spend their time.
    bool MayGrow() const { return work_.Most() > work_.Base(); }
    // A look, when one is due, and its decision carried out.
    void Regulate(WalkClock::time_point now);

    void Count(unsigned long long folders) {
        listed_.fetch_add(folders, std::memory_order_relaxed);
    }
    // Folders listed so far; read for the progress and the growth, where
    // a count a moment old serves as well.
    unsigned long long Listed() const { return listed_.load(std::memory_order_relaxed); }

    const TreeOptions& options() const { return options_; }
    WalkProgress* progress() const { return progress_; }
    StreamedDocument& document() { return document_; }

    void SetRoot(const FolderLevel& root) {
        rootKnown_ = root.identityKnown;
        root_ = root.identity;
    }
    // True when the folder lies on another device than the root.
    bool OnAnotherDevice(bool identityKnown, const FolderIdentity& identity) const {
        return options_.oneFileSystem && rootKnown_ && identityKnown &&
               identity.device != root_.device;
    }

private:
    // A thread's share of the walk, with the reader given (the first
    // thread's) or one of its own, running out of memory included: the
    // walk then fails as a whole and every thread stops.
    void Work(FolderReader* given, bool leader);
    void WalkWith(FolderReader& reader, bool leader);
    // Starts n more threads; fewer when the system has no more to give, and
    // none once the walk is over.
    void Start(unsigned n);
    void Fail();

    const TreeOptions& options_;
    const ReaderSettings settings_;
    const ReaderFactory makeReader_;
    WalkProgress* const progress_;
    StreamedDocument& document_;
    bool rootKnown_ = false;
    FolderIdentity root_;
    std::atomic<unsigned long long> listed_{0};

    SharedWork work_;
    DescriptorLanes lanes_;
    ThreadGrowth growth_;
    // Last, so that it is the first to go: its threads use the rest.
    WalkThreads threads_;
};

} // namespace velmora
