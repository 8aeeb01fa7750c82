// The work the walking threads hand one another. It owns the stretches that
// wait to be walked (taken earliest first: the document is written in
// order), the seats of the threads walking one and which of them is asked to
// hand work on when others wait (the earliest stretch that holds enough, or
// at the opening the earliest at all), and the count of threads (started,
// idle, parked beyond the target) by which the walk knows it is over. One
// lock guards all of it; what threads read without it is said where it is
// kept.
#pragma once

#include "folder_reader.h"
#include "locks.h"
#include "streamed_document.h"
#include "walk_count.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora {

struct IgnoreFrame;

// The place of a stretch of the walk in the document: the indices of the
// subfolders on the path down to it, the last one that of its first
// subfolder. Compared as sequences, earlier places come first.
using Place = std::vector<std::uint32_t>;

// A stretch of the walk: the rest of one folder's subfolders.
struct Task {
    Piece* piece = nullptr;
    FolderLevel base;
    Name basePath;          // base's path, for messages
    unsigned baseDepth = 0; // levels from the root down to base
    // base's path below the root, its parts joined by kExclusionSeparator,
    // when the exclusions match paths (empty otherwise, and for the root).
    Name relativePath;
    Place place;
    // The identities of base's ancestors, where known: a link that leads
    // to one of them is a cycle.
    std::vector<FolderIdentity> ancestors;
    // The rules of git's ignore files in force at base, when the walk
    // honours them (ignore_rules.h).
    std::shared_ptr<const IgnoreFrame> ignore;
};

// A walking thread's part in the choice of who hands work on. Its thread
// sets both whenever they change; the work reads them, under its lock, when
// it chooses. A value read a moment late only asks a thread that has just
// run out of work to hand on (it hands nothing, and tells the work when it
// has none, which asks again) or passes over one that has just gained some
// (it tells the work, which asks again): relaxed order is enough.
struct Seat {
    // It has a folder with subfolders to go that it could hand on.
    std::atomic<bool> mayShare{false};
    // About how many folders the work it could hand on holds.
    std::atomic<std::uint64_t> share{0};
};

class SharedWork {
public:
    // The walk begins with `jobs` threads and walks with at least as many;
    // it may grow to mostJobs.
    SharedWork(unsigned jobs, unsigned mostJobs);
    SharedWork(const SharedWork&) = delete;
    SharedWork& operator=(const SharedWork&) = delete;

    // The threads. The first one is counted from the start; each other one
    // is counted before it runs (Starting), so that the walk is not taken
    // for finished while it starts. No thread is counted once the walk is
    // over (false), and one that could not be started is let go again.
    void CountFirst() EXCLUDES(mutex_);
    bool Starting() EXCLUDES(mutex_);
    void NotStarted() EXCLUDES(mutex_);
    // Waits, at most `most`, until every thread started waits for work, so
    // that the first parts are cut for all of them.
    void WaitForThreads(std::chrono::milliseconds most) EXCLUDES(mutex_);

    // A stretch to be walked; a waiting thread takes it.
    void Publish(std::unique_ptr<Task> task) EXCLUDES(mutex_);
    // The earliest stretch waiting, once there is one; nothing when the walk
    // is over (every stretch walked, or it failed). A thread beyond the
    // target parks until it is wanted again; the first thread never parks,
    // and shows the progress (`shown`, when given) while it waits.
    std::unique_ptr<Task> Take(bool leader, WalkCount* shown) EXCLUDES(mutex_);
    // The first thread leaves the walking to the threads started (once it
    // has handed out the first stretch) and waits for the walk's end,
    // showing the progress (`shown`, when given): true once the walk is
    // over, false at once when no other thread walks (it then walks).
    bool StepAside(WalkCount* shown) EXCLUDES(mutex_);

    // A thread begins walking a stretch at `place`, or ends it. Every
    // stretch begun is ended, however it ends: a seat that is gone must not
    // be chosen.
    void Sit(Seat& seat, const Place& place) EXCLUDES(mutex_);
    void Stand(Seat& seat) EXCLUDES(mutex_);
    // A seat's thread gained work to hand on, or lost it: another may be the
    // one to ask.
    void ShareableChanged() EXCLUDES(mutex_);

    // Read by walking threads at every folder, without the lock: each is
    // written under it whenever what it says changes, and a value read a
    // moment late only has a thread hand work on one folder later, or look
    // once more at a question answered already.
    // True while a thread waits for work and none is waiting for it.
    bool Wanted() const { return wanted_.load(std::memory_order_relaxed); }
    // How many threads wait for work beyond what is waiting for them.
    unsigned Waiting() const { return wanting_.load(std::memory_order_relaxed); }
    // True when this seat's thread is the one asked to hand work on: the
    // one that walks the earliest stretch with enough work to hand on.
    bool Asked(const Seat& seat) const {
        return Wanted() && asked_.load(std::memory_order_relaxed) == &seat;
    }
    // Whether the one asked is this seat, or nobody.
    bool AskedNobodyOr(const Seat* seat) const {
        const Seat* asked = asked_.load(std::memory_order_relaxed);
        return asked == nullptr || asked == seat;
    }

    // Memory ran out: every thread stops (a walking one at its next
    // folder, a waiting one at once).
    void Fail() EXCLUDES(mutex_);
    bool Failed() const { return failed_.load(std::memory_order_relaxed); }

    // The descriptors of the stretches that wait are let go: each is opened
    // again by its path when it is taken.
    void CloseWaitingFolders() EXCLUDES(mutex_);

    // For the growth of the threads: the threads walking a stretch, and how
    // many may walk now; the bounds; how often a thread waited for work.
    struct Threads {
        unsigned walking = 0;
        unsigned target = 0;
    };
    Threads Now() EXCLUDES(mutex_);
    unsigned Base() const { return base_; }
    // Lowered, under the lock, when the system has no more threads to give;
    // read without it before a look, which reads it again.
    unsigned Most() const { return most_.load(std::memory_order_relaxed); }
    unsigned long long IdleWaits() const { return idleWaits_.load(std::memory_order_relaxed); }
    // More threads may walk: how many to start for them (none once the walk
    // is over, or when as many may walk already).
    unsigned RaiseTarget(unsigned target) EXCLUDES(mutex_);
    // Half as many may walk, down to where the walk began.
    void HalveTarget() EXCLUDES(mutex_);

private:
    void AskEarliest() REQUIRES(mutex_);
    void FinishLocked() REQUIRES(mutex_);
    // Waits for wake or, for the thread that shows the progress, until it
    // is due: true then (it is shown with the lock let go).
    bool WaitOrProgress(CondVar& wake, WalkCount* shown) REQUIRES(mutex_);

    // A seat and the place of the stretch its thread walks.
    struct Sitting {
        Seat* seat;
        const Place* place;
    };

    Mutex mutex_;
    CondVar wake_;     // work came, or the walk is over
    CondVar unparked_; // more threads may walk, or the walk is over
    CondVar over_;     // the walk is over (for the first thread, stepped aside)
    std::vector<std::unique_ptr<Task>> queue_ GUARDED_BY(mutex_);
    std::vector<Sitting> active_ GUARDED_BY(mutex_); // the threads walking a stretch
    unsigned workers_ GUARDED_BY(mutex_) = 0;        // threads started
    unsigned idle_ GUARDED_BY(mutex_) = 0;   // of them waiting in Take, parked ones included
    unsigned parked_ GUARDED_BY(mutex_) = 0; // waiting because more walk than the target
    const unsigned base_;                    // threads the walk began with, and walks with at least
    std::atomic<unsigned> most_;             // threads it may grow to
    unsigned target_ GUARDED_BY(mutex_);     // threads that may walk now
    bool finished_ GUARDED_BY(mutex_) = false;
    bool opening_ GUARDED_BY(mutex_) = true; // no stretch has ended yet
    // Written under the lock, read without it (above).
    std::atomic<bool> wanted_{false};
    std::atomic<unsigned> wanting_{0};
    std::atomic<Seat*> asked_{nullptr};
    std::atomic<bool> failed_{false};
    std::atomic<unsigned long long> idleWaits_{0}; // times a thread waited for work
};

} // namespace velmora
