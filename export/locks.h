// The export core's locks, in the form Clang's thread-safety analysis reads
// (thread_annotations.h): the standard mutex of libstdc++ carries no
// annotations, so through it the analysis would see no lock taken. A Mutex
// is taken for a scope by a MutexLock, and a CondVar waits on a Mutex the
// caller holds; each costs what the standard type it wraps costs.
#pragma once

#include "thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds the mutex from its making to its end; Unlock and Lock let it go for
// a while (a write, a call out) and take it again.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.Unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() {
        mutex_.Unlock();
        held_ = false;
    }
    void Lock() ACQUIRE() {
        mutex_.Lock();
        held_ = true;
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

// Waits let the mutex go while they wait and hold it again when they
// return, as the standard condition variable's do; a caller tests its
// condition in a loop around them.
class CondVar {
public:
    void Wait(Mutex& mutex) REQUIRES(mutex) {
        Adopted lock(mutex);
        cv_.wait(lock.lock);
    }
    // False when the time ran out first.
    template <typename Clock, typename Duration>
    bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& until)
        REQUIRES(mutex) {
        Adopted lock(mutex);
        return cv_.wait_until(lock.lock, until) == std::cv_status::no_timeout;
    }
    template <typename Rep, typename Period>
    bool WaitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& time) REQUIRES(mutex) {
        Adopted lock(mutex);
        return cv_.wait_for(lock.lock, time) == std::cv_status::no_timeout;
    }
    void NotifyOne() noexcept { cv_.notify_one(); }
    void NotifyAll() noexcept { cv_.notify_all(); }

private:
    // The caller's hold of the mutex, lent to the wait and given back
    // however the wait ends.
    struct Adopted {
        explicit Adopted(Mutex& mutex) : lock(mutex.mutex_, std::adopt_lock) {}
        ~Adopted() { lock.release(); }
        std::unique_lock<std::mutex> lock;
    };
    std::condition_variable cv_;
};

} // namespace velmora
