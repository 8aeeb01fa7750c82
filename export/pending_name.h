// What a signal or console handler that ends the process mid-write looks
// at, and how a replacing write makes its new file: written once for both
// output file backends, each in its own characters. The handler may not
// allocate, so the name lives in a fixed buffer with a state that says
// what the buffer holds; an in-place copy under way is counted, and the
// handler waits for it to end.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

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

// The copies into an OUTPUT written in place that are under way. A handler
// that would end the process first marks the ending, so that no copy
// begins from then on, and then waits until none is under way, so that the
// file is whole when the process ends; a thread that copies never runs the
// handler meanwhile (its signals are held; a console handler has a thread
// of its own). The copy counts itself before it looks at the mark and the
// handler marks before it counts, each step ordered with the other's, so
// one of the two always sees the other.
class CopiesUnderWay {
public:
    // False when the process is ending: the copy must not begin.
    bool Begin() {
        count_.fetch_add(1);
        if (!ending_.load()) return true;
        count_.fetch_sub(1);
        return false;
    }
    void End() { count_.fetch_sub(1); }
    void MarkEnding() { ending_.store(true); }
    bool Any() const { return count_.load() != 0; }
    // The process goes on after all: a test that settles and carries on.
    void Reopen() { ending_.store(false); }

private:
    static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
    static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");
    std::atomic<int> count_{0};
    std::atomic<bool> ending_{false};
};

// "." + base + "." + nine digits + ".tmp": what the temporary name adds.
inline constexpr std::size_t kTemporaryExtra = 15;

// The new file's name beside target, whose first folderEnd characters are
// its folder: hidden, saying whose it is, no longer than longestName (the
// longest name the target itself may have), and the whole path no longer
// than longestPath where the folder leaves room for it. A base that must
// be cut is cut before a character, never inside one: continues(c) says
// that c goes on the character before it (a UTF-8 continuation byte, the
// second half of a surrogate pair). The number only has to differ from one
// left by another run.
template <class Char, class Continues>
std::basic_string<Char> TemporaryName(std::basic_string_view<Char> target, std::size_t folderEnd,
                                      std::size_t longestName, std::size_t longestPath,
                                      unsigned long long n, Continues continues) {
    std::basic_string_view<Char> base = target.substr(folderEnd);
    std::size_t keep = longestName - kTemporaryExtra;
    const std::size_t around = folderEnd + kTemporaryExtra;
    if (around + keep > longestPath) keep = longestPath > around ? longestPath - around : 0;
    if (base.size() > keep) {
        while (keep > 0 && continues(base[keep])) --keep;
        base = base.substr(0, keep);
    }
    Char digits[9];
    n %= 1000000000ULL;
    for (int i = 8; i >= 0; --i, n /= 10) digits[i] = static_cast<Char>('0' + n % 10);
    std::basic_string<Char> name(target.substr(0, folderEnd));
    name.reserve(folderEnd + base.size() + kTemporaryExtra);
    name.push_back(Char('.'));
    name.append(base);
    name.push_back(Char('.'));
    name.append(digits, 9);
    for (const char c : {'.', 't', 'm', 'p'}) name.push_back(Char(c));
    return name;
}

// What one attempt to make the new file under a name came to.
enum class Attempt { Made, NameTaken, Failed };

// The new file of a replacing write: made under a name that no other file
// has, and known to the handler (through slot) from the moment it exists
// until it is in its place or removed. Only the first replacing write of
// the process holds the slot; a second one at the same time is not covered.
template <class Char, std::size_t Capacity> class TemporaryFile {
public:
    explicit TemporaryFile(PendingName<Char, Capacity>& slot) : slot_(slot) {}
    ~TemporaryFile() { Forget(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Tries names made by nameFor(n) for a sequence of numbers that starts
    // at seed, until create(name) makes the file (true) or fails for any
    // reason but the name being taken (false: create has said why). The
    // POSIX caller holds its thread's signals meanwhile.
    template <class NameFor, class Create>
    bool Make(unsigned long long seed, NameFor nameFor, Create create) {
        for (int attempt = 0; attempt < 100;
             ++attempt, seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) {
            name_ = nameFor(seed);
            if (attempt == 0) holdsSlot_ = slot_.Begin(name_.size());
            if (holdsSlot_) slot_.Name(name_);
            const Attempt made = create(name_);
            if (made == Attempt::Made) {
                if (holdsSlot_) slot_.Made();
                return true;
            }
            if (made == Attempt::Failed) break;
        }
        Forget();
        return false;
    }

    const std::basic_string<Char>& Name() const { return name_; }
    bool Exists() const { return !name_.empty(); }

    // The file is in its place, or removed: nothing is left for the handler
    // to remove. The name keeps its memory (clear() does not allocate).
    void Forget() {
        name_.clear();
        if (holdsSlot_) slot_.Release();
        holdsSlot_ = false;
    }

private:
    PendingName<Char, Capacity>& slot_;
    std::basic_string<Char> name_;
    bool holdsSlot_ = false;
};

} // namespace velmora
