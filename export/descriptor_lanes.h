// The descriptor lanes of a walk. Descriptors may run out in the middle of
// a walk (its open-file limit was lowered, or the system's table is full):
// from then on only as many threads walk as the limit leaves room for, each
// in a lane, the others having let go of every descriptor, so that the walk
// goes on with fewer threads instead of waiting or leaving folders out. A
// thread in a lane that still finds none waits for those outside to let
// theirs go, or gives its lane up to the others.
#pragma once

#include "locks.h"
#include "process_limits.h"

#include <atomic>

namespace velmora {

class DescriptorLanes {
public:
    // walksWithinLimit: how many lanes the open-file limit leaves room for
    // once descriptors run out (the system's limit; tests give their own).
    explicit DescriptorLanes(unsigned (*walksWithinLimit)() = &WalksWithinOpenFileLimit)
        : walksWithinLimit_(walksWithinLimit) {}
    DescriptorLanes(const DescriptorLanes&) = delete;
    DescriptorLanes& operator=(const DescriptorLanes&) = delete;

    // Read at every folder without the lock: it is set once, under it, and
    // a thread that reads it a moment late meets the lanes at its next
    // folder, or when it opens one and finds no descriptor.
    bool Scarce() const { return scarce_.load(std::memory_order_relaxed); }
    // Descriptors ran out: true for the call that found them plenty until
    // now (the walk then lets the waiting stretches' descriptors go).
    bool BecomeScarce() EXCLUDES(mutex_);

    // A thread begins a stretch: in a lane once descriptors are scarce
    // (waiting for one to be free), else outside them. inLane says which,
    // and Leave, at the stretch's end, lets either go.
    void Enter(bool& inLane) EXCLUDES(mutex_);
    void Leave(bool& inLane) EXCLUDES(mutex_);
    // The thread has let go of every descriptor: it waits for a lane.
    void Retreat(bool& inLane) EXCLUDES(mutex_);

    enum class Squeeze { Retry, Retreat, GiveUp };
    // A thread in a lane found no descriptor: it tries again once a thread
    // outside the lanes has let go of some (or a moment has passed), or
    // gives its lane up when others are taken; alone, with nobody else
    // holding any, there is nothing to wait for.
    Squeeze WaitForDescriptors() EXCLUDES(mutex_);

    // The walk failed: nobody waits for a lane any more.
    void Stop() EXCLUDES(mutex_);

    // For tests: the lanes, the threads in them and those outside.
    struct Counts {
        unsigned lanes;
        unsigned inLanes;
        unsigned outside;
    };
    Counts Now() EXCLUDES(mutex_);

private:
    void WaitForLane() REQUIRES(mutex_);
    void LetGo(bool& inLane) REQUIRES(mutex_);

    unsigned (*const walksWithinLimit_)();
    Mutex mutex_;
    std::atomic<bool> scarce_{false};         // written under mutex_
    unsigned outside_ GUARDED_BY(mutex_) = 0; // threads walking outside the lanes
    unsigned lanes_ GUARDED_BY(mutex_) = 1;
    unsigned inLanes_ GUARDED_BY(mutex_) = 0;
    bool stopped_ GUARDED_BY(mutex_) = false;
    CondVar lane_;     // a lane is free
    CondVar released_; // a thread let descriptors go
};

} // namespace velmora
