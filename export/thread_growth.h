// The growth policy of a walk's threads. Every kLookEvery it looks at how
// the walking threads spent their time since the last look: mostly waiting
// on the system (little processor time, and each of them blocked, once or
// more for every folder listed) lets twice as many walk, up to the bound;
// mostly on the processor, or not blocked, halves them again, down to where
// the walk began. It reads the process's times through a source it is given
// (the system's, or a test's), and decides; the walk starts the threads.
#pragma once

#include "locks.h"
#include "process_limits.h"

#include <atomic>
#include <chrono>

namespace velmora {

using WalkClock = std::chrono::steady_clock;

// How often the walk looks at how its threads spend their time.
inline constexpr auto kLookEvery = std::chrono::milliseconds(20);

// Where the policy reads what the process has spent.
class ProcessTimesSource {
public:
    virtual ~ProcessTimesSource() = default;
    // False when the system cannot tell.
    virtual bool Read(ProcessTimes& times) = 0;
};

class SystemProcessTimes final : public ProcessTimesSource {
public:
    bool Read(ProcessTimes& times) override { return ReadProcessTimes(times); }
};

class ThreadGrowth {
public:
    // base: the threads the walk began with, and walks with at least.
    ThreadGrowth(unsigned base, ProcessTimesSource& source) : base_(base), source_(source) {}
    ThreadGrowth(const ThreadGrowth&) = delete;
    ThreadGrowth& operator=(const ThreadGrowth&) = delete;

    // What the walk is at a look.
    struct Walking {
        unsigned walking = 0;             // threads walking a stretch
        unsigned target = 0;              // threads that may walk now
        unsigned most = 0;                // threads it may grow to
        unsigned long long idleWaits = 0; // times a thread waited for work, so far
        unsigned long long listed = 0;    // folders listed so far
    };
    struct Decision {
        enum class Kind { Keep, Grow, Halve };
        Kind kind = Kind::Keep;
        unsigned target = 0; // with Grow: how many may walk
    };

    // Whether a look may be due: more threads may be had, descriptors are
    // not scarce (threads that wait for a lane wait for descriptors, not
    // for the file system: more of them would only wait too) and kLookEvery
    // has passed. Cheap, without a lock: any thread asks at every folder.
    bool Due(WalkClock::time_point now, unsigned most, bool scarce) const {
        // A look a moment late, or one more thread finding the next one not
        // due yet, is all a stale value costs: relaxed order is enough.
        return most > base_ && !scarce &&
               now.time_since_epoch().count() >= nextLook_.load(std::memory_order_relaxed);
    }

    // Looks, when a look is due and no other thread is looking, at the walk
    // as `walking()` tells it and at the process's times.
    template <typename WalkingNow>
    Decision Look(WalkClock::time_point now, bool scarce, unsigned most, WalkingNow walking)
        EXCLUDES(looking_) {
        if (!Due(now, most, scarce) || !looking_.TryLock()) return {};
        Decision decision;
        try {
            if (now.time_since_epoch().count() >= nextLook_.load(std::memory_order_relaxed)) {
                nextLook_.store((now + kLookEvery).time_since_epoch().count(),
                                std::memory_order_relaxed);
                decision = LookLocked(now, walking());
            }
        } catch (...) {
            looking_.Unlock();
            throw;
        }
        looking_.Unlock();
        return decision;
    }

private:
    Decision LookLocked(WalkClock::time_point now, const Walking& walk) REQUIRES(looking_);

    const unsigned base_;
    ProcessTimesSource& source_;
    Mutex looking_; // one thread looks at a time
    std::atomic<WalkClock::rep> nextLook_{0};
    bool looked_ GUARDED_BY(looking_) = false;
    ProcessTimes last_ GUARDED_BY(looking_);
    WalkClock::time_point lastAt_ GUARDED_BY(looking_);
    unsigned long long lastIdleWaits_ GUARDED_BY(looking_) = 0;
    unsigned long long lastListed_ GUARDED_BY(looking_) = 0;
};

} // namespace velmora
