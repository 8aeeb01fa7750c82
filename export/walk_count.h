// The folders a walk has listed, counted by all its threads, and the walk's
// one clock for showing that count: one thread shows it (the first one as
// it walks and waits, or the one that watches while the others walk), so
// the clock needs no lock.
#pragma once

#include "thread_growth.h"
#include "walk_options.h"

#include <atomic>
#include <chrono>

namespace velmora {

// How often the progress is shown.
inline constexpr auto kProgressEvery = std::chrono::milliseconds(250);

class WalkCount {
public:
    explicit WalkCount(WalkProgress* progress) : progress_(progress) {}
    WalkCount(const WalkCount&) = delete;
    WalkCount& operator=(const WalkCount&) = delete;

    void Add(unsigned long long folders) { listed_.fetch_add(folders, std::memory_order_relaxed); }
    // Folders listed so far; read for the progress and the growth, where a
    // count a moment old serves as well.
    unsigned long long Listed() const { return listed_.load(std::memory_order_relaxed); }

    // Whether there is a progress to show at all.
    bool Shown() const { return progress_ != nullptr; }
    // For the thread that shows it: when it is due next, and the showing.
    WalkClock::time_point Due() const { return due_; }
    void ShowWhenDue(WalkClock::time_point now) {
        if (progress_ == nullptr || now < due_) return;
        progress_->Show(Listed());
        due_ = now + kProgressEvery;
    }

private:
    WalkProgress* const progress_;
    std::atomic<unsigned long long> listed_{0};
    WalkClock::time_point due_ = WalkClock::now() + kProgressEvery;
};

} // namespace velmora
