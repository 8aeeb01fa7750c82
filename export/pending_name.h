// The name of the one temporary file that a signal or console handler
// removes when the process is ended mid-write: a fixed buffer, since the
// handler may not allocate, and a state that says what the buffer holds.
// Both output file backends keep theirs here, in their own characters.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace velmora {

template <class Char, std::size_t Capacity> class PendingName {
public:
    // Takes the slot for a file about to be made, if no other write holds
    // it and a name of this length fits. Until Made or Release, a handler
    // that looks waits.
    bool Begin(std::size_t length) {
        if (length >= Capacity) return false;
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kMaking);
    }

    // The name the next attempt makes, while the slot is taken.
    void Name(const std::basic_string<Char>& name) {
        name.copy(name_, name.size());
        name_[name.size()] = Char();
    }

    // The file of the last Name exists.
    void Made() { state_.store(kSet); }
    void Release() { state_.store(kFree); }

    // For the handler: the file's name, or nullptr. A file being made is
    // waited for, since it is named as soon as it exists; a thread that
    // makes one never runs the handler meanwhile (its signals are held; a
    // console handler has a thread of its own).
    const Char* Wait() const {
        int state = state_.load();
        while (state == kMaking) state = state_.load();
        return state == kSet ? name_ : nullptr;
    }

private:
    enum : int { kFree, kMaking, kSet };
    static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

    Char name_[Capacity] = {};
    std::atomic<int> state_{kFree};
};

} // namespace velmora
