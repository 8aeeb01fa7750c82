// The work handed between the walk's threads: the stretches that wait, the
// seats and who is asked, and the counts of threads (shared_work.h).
#include "shared_work.h"

#include <algorithm>

namespace velmora {

namespace {

using Clock = WalkClock;

// The least work (in folders) that the thread walking the earliest stretch
// is asked to hand on from; with less, the one with the most is asked. A
// stretch this big takes milliseconds, against the tens of microseconds
// that handing it on costs.
constexpr std::uint64_t kWorthHanding = 1000;

} // namespace

SharedWork::SharedWork(unsigned jobs, unsigned mostJobs)
    : base_(jobs), most_(std::max(jobs, mostJobs)), target_(jobs) {}

void SharedWork::CountFirst() {
    MutexLock lock(mutex_);
    workers_ = 1;
}

bool SharedWork::Starting() {
    MutexLock lock(mutex_);
    if (failed_ || finished_) return false;
    ++workers_;
    return true;
}

void SharedWork::NotStarted() {
    // No more threads to be had: those running share the work.
    MutexLock lock(mutex_);
    --workers_;
    most_.store(workers_);
    target_ = std::min(target_, workers_);
    wake_.NotifyAll();
}

void SharedWork::WaitForThreads(std::chrono::milliseconds most) {
    const Clock::time_point until = Clock::now() + most;
    MutexLock lock(mutex_);
    while (idle_ + 1 < workers_)
        if (!wake_.WaitUntil(mutex_, until)) break;
}

void SharedWork::Publish(std::unique_ptr<Task> task) {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(task));
    AskEarliest();
    wake_.NotifyOne();
}

std::unique_ptr<Task> SharedWork::Take(bool leader, WalkCount* shown) {
    MutexLock lock(mutex_);
    if (!leader && idle_ + 2 == workers_) wake_.NotifyAll(); // the last one is there
    for (;;) {
        if (failed_ || finished_) return nullptr;
        const bool park = !leader && workers_ - parked_ > target_;
        if (!park && !queue_.empty()) {
            // The earliest stretch: the document is written in order.
            auto earliest =
                std::min_element(queue_.begin(), queue_.end(),
                                 [](const auto& a, const auto& b) { return a->place < b->place; });
            std::unique_ptr<Task> task = std::move(*earliest);
            queue_.erase(earliest);
            AskEarliest();
            return task;
        }
        if (idle_ + 1 == workers_ && queue_.empty()) {
            FinishLocked();
            return nullptr;
        }
        ++idle_;
        idleWaits_.fetch_add(1, std::memory_order_relaxed);
        if (park) ++parked_;
        AskEarliest();
        // A wake meant for a thread that takes work goes on to another.
        if (park && !queue_.empty()) wake_.NotifyOne();
        if (park) {
            unparked_.Wait(mutex_);
        } else if (WaitOrProgress(wake_, leader ? shown : nullptr)) {
            lock.Unlock();
            try {
                shown->ShowWhenDue(Clock::now());
            } catch (...) {
                // It still waits as far as the count goes: set that right.
                lock.Lock();
                --idle_;
                throw;
            }
            lock.Lock();
        }
        --idle_;
        if (park) --parked_;
    }
}

bool SharedWork::StepAside(WalkCount* shown) {
    MutexLock lock(mutex_);
    if (workers_ <= 1 && !failed_ && !finished_) return false;
    --workers_;
    // Threads that parked while it still counted walk now.
    unparked_.NotifyAll();
    if (idle_ == workers_ && queue_.empty()) FinishLocked();
    while (!failed_ && !finished_) {
        if (!WaitOrProgress(over_, shown)) continue;
        lock.Unlock();
        shown->ShowWhenDue(Clock::now());
        lock.Lock();
    }
    return true;
}

bool SharedWork::WaitOrProgress(CondVar& wake, WalkCount* shown) {
    if (shown == nullptr || !shown->Shown()) {
        wake.Wait(mutex_);
        return false;
    }
    return !wake.WaitUntil(mutex_, shown->Due());
}

void SharedWork::Sit(Seat& seat, const Place& place) {
    MutexLock lock(mutex_);
    active_.push_back(Sitting{&seat, &place});
    AskEarliest();
}

void SharedWork::Stand(Seat& seat) {
    MutexLock lock(mutex_);
    opening_ = false;
    active_.erase(std::find_if(active_.begin(), active_.end(),
                               [&seat](const Sitting& s) { return s.seat == &seat; }));
    AskEarliest();
}

void SharedWork::ShareableChanged() {
    MutexLock lock(mutex_);
    AskEarliest();
}

void SharedWork::Fail() {
    MutexLock lock(mutex_);
    failed_ = true;
    wake_.NotifyAll();
    unparked_.NotifyAll();
    over_.NotifyAll();
}

void SharedWork::CloseWaitingFolders() {
    MutexLock lock(mutex_);
    for (std::unique_ptr<Task>& task : queue_) task->base.fd.Reset();
}

SharedWork::Threads SharedWork::Now() {
    MutexLock lock(mutex_);
    return Threads{static_cast<unsigned>(active_.size()), target_};
}

unsigned SharedWork::RaiseTarget(unsigned target) {
    MutexLock lock(mutex_);
    if (failed_ || finished_ || target <= target_) return 0;
    target_ = target;
    unparked_.NotifyAll();
    return workers_ < target_ ? target_ - workers_ : 0;
}

void SharedWork::HalveTarget() {
    MutexLock lock(mutex_);
    target_ = std::max(base_, target_ / 2);
}

// Asks the thread that walks the earliest stretch and may have work to hand
// on, when threads wait for work that is not there.
//
// At the opening, before any stretch has ended, the estimates say little:
// each counts the folders of a subfolder its thread has only begun, so one
// that ran ahead deep into a part far from the start of the document seems
// to hold the most, and a first cut made there left the thread at the
// document's start alone with a tenth or more of the tree while the others
// walked far ahead, their text waiting (half of the document of 1,111,110
// folders out at 77% of the run in some runs, at 55% in others). The first
// cut is made from the earliest stretch that has anything to hand on.
void SharedWork::AskEarliest() {
    const std::size_t free = idle_ - parked_;
    const bool wanted = free > queue_.size();
    wanted_.store(wanted, std::memory_order_relaxed);
    wanting_.store(wanted ? static_cast<unsigned>(free - queue_.size()) : 0,
                   std::memory_order_relaxed);
    const Sitting* first = nullptr;    // the earliest with anything to hand on
    const Sitting* earliest = nullptr; // the earliest with enough
    const Sitting* biggest = nullptr;
    if (wanted)
        for (const Sitting& s : active_) {
            if (!s.seat->mayShare.load(std::memory_order_relaxed)) continue;
            const std::uint64_t share = s.seat->share.load(std::memory_order_relaxed);
            if (first == nullptr || *s.place < *first->place) first = &s;
            if (share >= kWorthHanding && (earliest == nullptr || *s.place < *earliest->place))
                earliest = &s;
            if (biggest == nullptr || share > biggest->seat->share.load(std::memory_order_relaxed))
                biggest = &s;
        }
    if (opening_)
        earliest = first;
    else if (earliest == nullptr)
        earliest = biggest;
    asked_.store(earliest != nullptr ? earliest->seat : nullptr, std::memory_order_relaxed);
}

void SharedWork::FinishLocked() {
    finished_ = true;
    wake_.NotifyAll();
    unparked_.NotifyAll();
    over_.NotifyAll();
}

} // namespace velmora
