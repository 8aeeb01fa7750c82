// The walk among its threads: the threads started, the first stretch handed
// out, each thread's share walked with a reader of its own, every thread
// ended (walk.h).
#include "walk.h"

#include "streamed_document.h"
#include "walker.h"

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
    : options_(options), settings_(settings), makeReader_(makeReader), progress_(progress),
      document_(document), work_(jobs, mostJobs), growth_(jobs, times) {}

// The calling thread walks too, as the leader, so it is counted first and one thread fewer than
// the base is started: with a base of 4, three. first is null when the depth limit is 0; then
// nothing is published.
void Walk::Run(FolderReader& reader, std::unique_ptr<Task> first) {
    work_.CountFirst();
    Start(work_.Base() - 1);
    work_.WaitForThreads(kStartAtMost);
    try {
        if (first) work_.Publish(std::move(first));
    } catch (const std::bad_alloc&) {
        // Caught here so that Run still reaches End with the threads it has started.
        Fail();
    }
    Work(&reader, true);
    threads_.End();
}

bool Walk::Failed() const { return work_.Failed() || document_.Failed(); }

void Walk::BecomeScarce() {
    // A waiting stretch is opened again by its path when it is taken.
    if (lanes_.BecomeScarce()) work_.CloseWaitingFolders();
}

void Walk::Regulate(WalkClock::time_point now) {
    // The lambda runs only when a look is due and this thread holds the look's lock, so the counts
    // are not gathered at every call. With 4 of 4 threads walking, mostly blocked, and a bound of
    // 16, the decision is to grow to 8.
    const ThreadGrowth::Decision decision =
        growth_.Look(now, lanes_.Scarce(), work_.Most(), [this] {
            const SharedWork::Threads threads = work_.Now();
            ThreadGrowth::Walking walking;
            walking.walking = threads.walking;
            walking.target = threads.target;
            walking.most = work_.Most();
            walking.idleWaits = work_.IdleWaits();
            walking.listed = Listed();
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
    Walker walker(*this, reader, leader);
    const std::function<void()> showProgress = [this] { progress_->Show(Listed()); };
    const std::function<void()> none;
    // Only the leader is given the progress call, which keeps Show to one thread at a time.
    const std::function<void()>& idle = leader && progress_ != nullptr ? showProgress : none;
    while (std::unique_ptr<Task> task = work_.Take(leader, idle)) walker.Run(*task);
}

} // namespace velmora
