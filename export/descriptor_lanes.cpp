// The descriptor lanes of a walk, for when descriptors run out in its
// middle (descriptor_lanes.h).
#include "descriptor_lanes.h"

#include <algorithm>
#include <chrono>

namespace velmora {

namespace {

// How long a thread in a lane waits for the others to let descriptors go
// before it tries again.
constexpr auto kRetryAfter = std::chrono::milliseconds(20);

} // namespace

bool DescriptorLanes::BecomeScarce() {
    MutexLock lock(mutex_);
    if (scarce_) return false;
    scarce_ = true;
    lanes_ = walksWithinLimit_();
    return true;
}

void DescriptorLanes::Enter(bool& inLane) {
    MutexLock lock(mutex_);
    if (scarce_) {
        WaitForLane();
        inLane = true;
    } else {
        ++outside_;
    }
}

void DescriptorLanes::Leave(bool& inLane) {
    MutexLock lock(mutex_);
    LetGo(inLane);
}

void DescriptorLanes::Retreat(bool& inLane) {
    MutexLock lock(mutex_);
    LetGo(inLane);
    WaitForLane();
    inLane = true;
}

DescriptorLanes::Squeeze DescriptorLanes::WaitForDescriptors() {
    MutexLock lock(mutex_);
    if (outside_ > 0) {
        released_.WaitFor(mutex_, kRetryAfter);
        return Squeeze::Retry;
    }
    if (inLanes_ > 1) {
        lanes_ = std::max(1u, lanes_ - 1);
        return Squeeze::Retreat;
    }
    return Squeeze::GiveUp;
}

void DescriptorLanes::Stop() {
    MutexLock lock(mutex_);
    stopped_ = true;
    lane_.NotifyAll();
}

DescriptorLanes::Counts DescriptorLanes::Now() {
    MutexLock lock(mutex_);
    return Counts{lanes_, inLanes_, outside_};
}

void DescriptorLanes::WaitForLane() {
    while (inLanes_ >= lanes_ && !stopped_) lane_.Wait(mutex_);
    ++inLanes_;
}

void DescriptorLanes::LetGo(bool& inLane) {
    if (inLane) {
        --inLanes_;
        lane_.NotifyOne();
    } else {
        --outside_;
    }
    released_.NotifyAll();
    inLane = false;
}

} // namespace velmora
