// The walk among its threads: the threads started, the first stretch handed
// out, each thread's share walked with a reader of its own, every thread
// ended (walk.h).
#include "walk.h"

#include "streamed_document.h"

#include <algorithm>
#include <new>

namespace velmora {

namespace {

// How long the walk waits for its threads to start before it begins.
constexpr auto kStartAtMost = std::chrono::milliseconds(50);

} // namespace

Walk::Walk(const TreeOptions& options, const ReaderSettings& settings, ReaderFactory makeReader,
           WalkProgress* progress, StreamedDocument& document, unsigned jobs, unsigned mostJobs,
           ProcessTimesSource& times)
    : settings_(settings), makeReader_(makeReader), count_(progress), work_(jobs, mostJobs),
      growth_(jobs, times), context_{options, work_, lanes_, document, count_, *this, false, {}} {}

void Walk::Run(FolderReader& reader, std::unique_ptr<Task> first) {
    work_.CountFirst();
    // Where the threads own their tables, this one only watches them: as
    // many start as walk.
    const bool watching = settings_.ownTable;
    Start(watching ? work_.Base() : work_.Base() - 1);
    work_.WaitForThreads(kStartAtMost);
    try {
        if (first) work_.Publish(std::move(first));
    } catch (const std::bad_alloc&) {
        Fail();
    }
    if (!watching || !work_.StepAside(&count_)) Work(&reader, true);
    threads_.End();
}

void Walk::Regulate(WalkClock::time_point now) {
    const ThreadGrowth::Decision decision =
        growth_.Look(now, lanes_.Scarce(), work_.Most(), [this] {
            const SharedWork::Threads threads = work_.Now();
            ThreadGrowth::Walking walking;
            walking.walking = threads.walking;
            walking.target = threads.target;
            walking.most = work_.Most();
            walking.idleWaits = work_.IdleWaits();
            walking.listed = count_.Listed();
            return walking;
        });
    if (decision.kind == ThreadGrowth::Decision::Kind::Grow)
        Start(work_.RaiseTarget(decision.target));
    else if (decision.kind == ThreadGrowth::Decision::Kind::Halve)
        work_.HalveTarget();
}

void Walk::Start(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        if (!work_.Starting()) return;
        if (!threads_.Start([this] { Work(nullptr, false); })) {
            // A thread that cannot be had is no failure: the count is taken back and the walk goes
            // on with the threads it has.
            work_.NotStarted();
            return;
        }
    }
}

// Threads may be waiting for a lane as well as for work, so both parts are told.
void Walk::Fail() {
    work_.Fail();
    lanes_.Stop();
}

// An exception that left a thread's function would end the process, so running out of memory
// becomes the walk's failure here, even while the reader is being made.
void Walk::Work(FolderReader* given, bool leader) {
    try {
        if (given != nullptr) {
            WalkWith(*given, leader);
            return;
        }
        const std::unique_ptr<FolderReader> own = makeReader_(settings_);
        const ReaderThread thread(*own);
        WalkWith(*own, leader);
    } catch (const std::bad_alloc&) {
        Fail();
    }
}

void Walk::WalkWith(FolderReader& reader, bool leader) {
    Walker walker(context_, reader, leader);
    while (std::unique_ptr<Task> task = work_.Take(leader, &count_)) walker.Run(*task);
}

} // namespace velmora
