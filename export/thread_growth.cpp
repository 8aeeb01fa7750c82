// The growth policy of a walk's threads: its decision at each look
// (thread_growth.h).
#include "thread_growth.h"

#include <algorithm>

namespace velmora {

ThreadGrowth::Decision ThreadGrowth::LookLocked(WalkClock::time_point now, const Walking& walk) {
    ProcessTimes times;
    if (!source_.Read(times)) return {};
    const bool first = !looked_;
    const ProcessTimes before = last_;
    const WalkClock::time_point then = lastAt_;
    last_ = times;
    lastAt_ = now;
    looked_ = true;
    if (first || walk.walking == 0) return {};
    const double wall = std::chrono::duration<double>(now - then).count();
    const double busy = (times.cpuSeconds - before.cpuSeconds) / (wall * walk.walking);
    // The waits of threads with no work to do, for work, are not the file
    // system's.
    const unsigned long long ownWaits = walk.idleWaits - lastIdleWaits_;
    lastIdleWaits_ = walk.idleWaits;
    const unsigned long long all = times.waits - before.waits;
    const unsigned long long waits = all > ownWaits ? all - ownWaits : 0;
    const unsigned long long folders = walk.listed - lastListed_;
    lastListed_ = walk.listed;
    // Waits on the file system come once or more for every folder listed.
    // A walk held up by the processor (a machine busy with other programs)
    // waits too, on its locks, but far less often than it lists a folder:
    // more threads would only make it wait more.
    const bool blocked = !times.waitsKnown || (waits >= 2ULL * walk.walking && waits > folders);
    Decision decision;
    if (busy < 0.5 && blocked && walk.target < walk.most && walk.walking >= walk.target) {
        decision.kind = Decision::Kind::Grow;
        decision.target = std::min(walk.most, walk.target * 2);
    } else if (walk.target > base_ &&
               (busy > 0.85 || (times.waitsKnown && waits * 4 < walk.walking))) {
        decision.kind = Decision::Kind::Halve;
    }
    return decision;
}

} // namespace velmora
