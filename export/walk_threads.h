// The set of threads a walk starts besides the one that runs it: started
// while the walk lasts, never after its end, and every one of them joined
// at the end. The end holds no lock while it waits, so a thread that starts
// another just as the walk ends (it decided to grow the walk) is refused at
// once instead of waiting on the thread that waits for it.
#pragma once

#include "locks.h"

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

class WalkThreads {
public:
    WalkThreads() = default;
    // The walk's threads use what outlives it only: they are joined first.
    ~WalkThreads() { End(); }
    WalkThreads(const WalkThreads&) = delete;
    WalkThreads& operator=(const WalkThreads&) = delete;

    // Starts a thread that runs body. False when the walk has ended, or the
    // system has no more threads (or memory) to give.
    template <typename Body> bool Start(Body body) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (ended_) return false;
        try {
            threads_.reserve(threads_.size() + 1);
            threads_.emplace_back(std::move(body));
        } catch (const std::system_error&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // No thread starts from now on; waits for every one that did.
    void End() EXCLUDES(mutex_) {
        std::vector<std::thread> started;
        {
            MutexLock lock(mutex_);
            ended_ = true;
            started.swap(threads_);
        }
        for (std::thread& t : started) t.join();
    }

    // Whether End has begun: from then on no thread starts.
    bool Ended() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return ended_;
    }

private:
    Mutex mutex_;
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);
    bool ended_ GUARDED_BY(mutex_) = false;
};

} // namespace velmora
