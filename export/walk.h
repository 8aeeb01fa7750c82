// One walk of a tree among threads, as each of its threads meets it: the
// rooms they share (the work handed between them, the descriptor lanes, the
// growth of their number, the thread set), the folders counted, and the
// walk's end when memory runs out. Run brings them together: it starts the
// threads, hands the first stretch out, walks with them (or, where each
// thread walks in a descriptor table of its own, watches them) and ends
// them. Each thread's own walk is a Walker (walker.h), which sees of the
// walk only its WalkerContext.
#pragma once

#include "descriptor_lanes.h"
#include "shared_work.h"
#include "thread_growth.h"
#include "walk_count.h"
#include "walk_options.h"
#include "walk_threads.h"
#include "walker.h"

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

class Walk final : private WalkGrowth {
public:
    Walk(const TreeOptions& options, const ReaderSettings& settings, ReaderFactory makeReader,
         WalkProgress* progress, StreamedDocument& document, unsigned jobs, unsigned mostJobs,
         ProcessTimesSource& times);
    // A walk left by an exception other than running out of memory (that
    // one is caught) stops its threads before the thread set waits for them.
    ~Walk() { Fail(); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Runs the stretch and every one handed on from it to its end: more
    // threads, as many as the work asks for, and the calling thread with
    // its own reader, unless the threads walk in descriptor tables of their
    // own (ReaderSettings::ownTable): it then hands the first stretch out
    // and watches, so that no walking thread shares the process's table,
    // which holds the output. The walk begins once the threads are there to
    // share it, so that its first parts are cut for all of them, not for
    // the first few that happened to start. Every thread is joined before
    // it returns.
    void Run(FolderReader& reader, std::unique_ptr<Task> first);

    // Memory ran out.
    bool RanOutOfMemory() const { return work_.Failed(); }
    void Count(unsigned long long folders) { count_.Add(folders); }
    unsigned long long Listed() const { return count_.Listed(); }
    void SetRoot(const FolderLevel& root) {
        context_.rootKnown = root.identityKnown;
        context_.root = root.identity;
    }

private:
    void Regulate(WalkClock::time_point now) override;
    // A thread's share of the walk, with the reader given (the first
    // thread's) or one of its own, running out of memory included: the
    // walk then fails as a whole and every thread stops.
    void Work(FolderReader* given, bool leader);
    void WalkWith(FolderReader& reader, bool leader);
    // Starts n more threads; fewer when the system has no more to give, and
    // none once the walk is over.
    void Start(unsigned n);
    void Fail();

    const ReaderSettings settings_;
    const ReaderFactory makeReader_;
    WalkCount count_;
    SharedWork work_;
    DescriptorLanes lanes_;
    ThreadGrowth growth_;
    WalkerContext context_;
    // Last, so that it is the first to go: its threads use the rest.
    WalkThreads threads_;
};

} // namespace velmora
