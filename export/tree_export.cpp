// The walk of a whole tree, its work shared among threads at every level,
// with the document written as its prefix is complete.
//
// Each thread walks depth first, as the window program's walk does, and
// writes the members it meets into a piece of the document of its own.
// When other threads wait for work, the thread walking the earliest stretch
// of the document that still holds enough work hands them parts of the
// shallowest folder on its path that has subfolders to go (the biggest part
// of its work it has not begun), and leaves a hole in its own piece where
// those members will stand. So work is shared however the tree's weight
// lies, each folder is opened once, and the threads gather where the
// document is being written.
//
// The pieces are written in document order as soon as their text is there
// (streamed_document.h), so the memory a walk takes does not grow with the
// tree.
//
// When the threads spend their time waiting on the file system rather than
// on the processor (a network share), more of them walk, up to a bound the
// open-file limit allows, and fewer again when they do not.
#include "tree_export.h"

#include "buffered_writer.h"
#include "byte_names.h"
#include "member_text.h"
#include "paths.h"
#include "process_limits.h"
#include "streamed_document.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
// Folders counted before the shared count (and the clock) is looked at.
constexpr unsigned long long kCountEvery = 64;
constexpr NameUnit kSeparator = static_cast<NameUnit>(kPathSeparator);

// The least work (in folders) that the thread walking the earliest stretch
// is asked to hand on from; with less, the one with the most is asked. A
// stretch this big takes milliseconds, against the tens of microseconds
// that handing it on costs.
constexpr std::uint64_t kWorthHanding = 1000;

// How long the walk waits for its threads to start before it begins.
constexpr auto kStartAtMost = std::chrono::milliseconds(50);
// How often the walk looks at how its threads spend their time.
constexpr auto kLookEvery = std::chrono::milliseconds(20);

// The place of a stretch of the walk in the document: the indices of the
// subfolders on the path down to it, the last one that of its first
// subfolder. Compared as sequences, earlier places come first.
using Place = std::vector<std::uint32_t>;

// The thread of a reader, bracketed: the export's first thread for the
// whole export, each other one for its share of the walk.
class ReaderThread {
public:
    explicit ReaderThread(FolderReader& reader) : reader_(reader) { reader_.BeginThread(); }
    ~ReaderThread() { reader_.EndThread(); }
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

private:
    FolderReader& reader_;
};

// ---------------------------------------------------------------------------
// The walk.

// A stretch of the walk: the rest of one folder's subfolders.
struct Task {
    Piece* piece = nullptr;
    FolderLevel base;
    Name basePath;          // base's path, for messages
    unsigned baseDepth = 0; // levels from the root down to base
    Place place;
    // The identities of base's ancestors, where known: a link that leads
    // to one of them is a cycle.
    std::vector<FolderIdentity> ancestors;
};

// A walking thread's place among those that walk, for the choice of who
// hands work on.
struct Seat {
    const Place* place = nullptr; // of the stretch it walks
    // Set by its thread whenever it changes: it has a folder with
    // subfolders to go that it could hand on.
    std::atomic<bool> mayShare{false};
    // About how many folders the work it could hand on holds.
    std::atomic<std::uint64_t> share{0};
};

class Walk {
public:
    Walk(const TreeOptions& options, const ReaderSettings& settings, ReaderFactory makeReader,
         WalkProgress* progress, StreamedDocument& document, unsigned jobs, unsigned mostJobs)
        : options_(options), settings_(settings), makeReader_(makeReader), progress_(progress),
          document_(document), base_(jobs), most_(std::max(jobs, mostJobs)), target_(jobs) {}

    // Runs the stretch and every one handed on from it to its end: the
    // calling thread with its own reader, and more threads, as many as the
    // work asks for. The walk begins once the threads are there to share
    // it, so that its first parts are cut for all of them, not for the
    // first few that happened to start.
    void Run(FolderReader& reader, std::unique_ptr<Task> first) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers_ = 1;
        }
        Start(base_ - 1);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, kStartAtMost, [this] { return idle_ + 1 >= workers_; });
        }
        // Whatever happens now, the threads are joined before the walk goes.
        try {
            if (first) Publish(std::move(first));
        } catch (const std::bad_alloc&) {
            Fail();
        }
        Work(&reader, true);
        std::lock_guard<std::mutex> lock(threadsMutex_);
        for (std::thread& t : threads_) t.join();
    }

    void Publish(std::unique_ptr<Task> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
        AskEarliest();
        wake_.notify_one();
    }

    // True while a thread waits for work and none is waiting for it.
    bool Wanted() const { return wanted_.load(std::memory_order_relaxed); }
    // How many threads wait for work beyond what is waiting for them.
    unsigned Waiting() const { return wanting_.load(std::memory_order_relaxed); }
    // True when this seat's thread is the one asked to hand work on: the
    // one that walks the earliest stretch with work to hand on.
    bool Asked(const Seat& seat) const {
        return Wanted() && asked_.load(std::memory_order_relaxed) == &seat;
    }
    bool Failed() const { return failed_.load(std::memory_order_relaxed) || document_.Failed(); }

    void BeginTask(Seat& seat, const Place& place, bool& inLane) {
        std::unique_lock<std::mutex> lock(mutex_);
        seat.place = &place;
        active_.push_back(&seat);
        if (scarce_) {
            WaitForLane(lock);
            inLane = true;
        } else {
            ++outside_;
        }
        AskEarliest();
    }
    void EndTask(Seat& seat, bool& inLane) {
        std::lock_guard<std::mutex> lock(mutex_);
        active_.erase(std::find(active_.begin(), active_.end(), &seat));
        LetGo(inLane);
        AskEarliest();
    }
    // Whether the one asked is this seat, or nobody.
    bool AskedNobodyOr(const Seat* seat) const {
        const Seat* asked = asked_.load(std::memory_order_relaxed);
        return asked == nullptr || asked == seat;
    }
    // A seat's thread gained work to hand on, or lost it: another may be the
    // one to ask.
    void ShareableChanged() {
        std::lock_guard<std::mutex> lock(mutex_);
        AskEarliest();
    }

    // Descriptors ran out in the middle of the walk (its open-file limit
    // was lowered, or the system's table is full): from then on only as
    // many threads walk as the limit leaves room for, each in a lane, the
    // others having let go of every descriptor, so that the walk goes on
    // with fewer threads instead of waiting or leaving folders out.
    bool Scarce() const { return scarce_.load(std::memory_order_relaxed); }
    void BecomeScarce() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (scarce_) return;
        scarce_ = true;
        lanes_ = WalksWithinOpenFileLimit();
        // A waiting stretch is opened again by its path when it is taken.
        for (std::unique_ptr<Task>& task : queue_) task->base.fd.Reset();
    }
    // The thread has let go of every descriptor: it waits for a lane.
    void Retreat(bool& inLane) {
        std::unique_lock<std::mutex> lock(mutex_);
        LetGo(inLane);
        WaitForLane(lock);
        inLane = true;
    }
    enum class Squeeze { Retry, Retreat, GiveUp };
    // A thread in a lane found no descriptor: it tries again once a thread
    // outside the lanes has let go of some, or gives its lane up when others
    // are taken; alone, with nobody else holding any, there is nothing to
    // wait for.
    Squeeze WaitForDescriptors() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (outside_ > 0) {
            released_.wait_for(lock, std::chrono::milliseconds(20));
            return Squeeze::Retry;
        }
        if (inLanes_ > 1) {
            lanes_ = std::max(1u, lanes_ - 1);
            return Squeeze::Retreat;
        }
        return Squeeze::GiveUp;
    }

    // Looks, every kLookEvery, at how the walking threads spent their time
    // since the last look: mostly waiting on the system (little processor
    // time, and each of them blocked) lets twice as many walk, up to the
    // bound; mostly on the processor, or not blocked, halves them again,
    // down to where the walk began.
    void Regulate(Clock::time_point now) {
        // Threads that wait for a lane wait for descriptors, not for the
        // file system: more of them would only wait too.
        if (most_.load() <= base_ || Scarce() || now.time_since_epoch().count() < nextLook_.load())
            return;
        std::unique_lock<std::mutex> looking(looking_, std::try_to_lock);
        if (!looking || now.time_since_epoch().count() < nextLook_.load()) return;
        nextLook_.store((now + kLookEvery).time_since_epoch().count());
        ProcessTimes times;
        if (!ReadProcessTimes(times)) return;
        const bool first = !looked_;
        const ProcessTimes before = last_;
        const Clock::time_point then = lastAt_;
        last_ = times;
        lastAt_ = now;
        looked_ = true;
        if (first) return;
        unsigned walking, target;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            walking = static_cast<unsigned>(active_.size());
            target = target_;
        }
        if (walking == 0) return;
        const double wall = std::chrono::duration<double>(now - then).count();
        const double busy = (times.cpuSeconds - before.cpuSeconds) / (wall * walking);
        // The waits of threads with no work to do, for work, are not the
        // file system's.
        const unsigned long long idleWaits = idleWaits_.load(std::memory_order_relaxed);
        const unsigned long long ownWaits = idleWaits - lastIdleWaits_;
        lastIdleWaits_ = idleWaits;
        const unsigned long long all = times.waits - before.waits;
        const unsigned long long waits = all > ownWaits ? all - ownWaits : 0;
        const unsigned long long listed = Listed();
        const unsigned long long folders = listed - lastListed_;
        lastListed_ = listed;
        // Waits on the file system come once or more for every folder
        // listed. A walk held up by the processor (a machine busy with
        // other programs) waits too, on its locks, but far less often than
        // it lists a folder: more threads would only make it wait more.
        const bool blocked = !times.waitsKnown || (waits >= 2ULL * walking && waits > folders);
        const unsigned most = most_.load();
        if (busy < 0.5 && blocked && target < most && walking >= target) {
            Grow(std::min(most, target * 2));
        } else if (target > base_ && (busy > 0.85 || (times.waitsKnown && waits * 4 < walking))) {
            std::lock_guard<std::mutex> lock(mutex_);
            target_ = std::max(base_, target_ / 2);
        }
    }

    void Count(unsigned long long folders) {
        listed_.fetch_add(folders, std::memory_order_relaxed);
    }
    unsigned long long Listed() const { return listed_.load(std::memory_order_relaxed); }

    const TreeOptions& options() const { return options_; }
    WalkProgress* progress() const { return progress_; }
    StreamedDocument& document() { return document_; }

    void SetRoot(const FolderLevel& root) {
        rootKnown_ = root.identityKnown;
        root_ = root.identity;
    }
    // True when the folder lies on another device than the root.
    bool OnAnotherDevice(bool identityKnown, const FolderIdentity& identity) const {
        return options_.oneFileSystem && rootKnown_ && identityKnown &&
               identity.device != root_.device;
    }

private:
    // A thread's share of the walk, with the reader given (the first
    // thread's) or one of its own.
    void Work(FolderReader* given, bool leader);
    void WalkWith(FolderReader& reader, bool leader);

    // Starts n more threads; fewer when the system has no more to give.
    void Start(unsigned n) {
        std::lock_guard<std::mutex> starting(threadsMutex_);
        for (unsigned i = 0; i < n; ++i) {
            {
                // Counted before it runs, so that the walk is not taken
                // for finished while it starts.
                std::lock_guard<std::mutex> lock(mutex_);
                ++workers_;
            }
            bool started = true;
            try {
                threads_.reserve(threads_.size() + 1);
                threads_.emplace_back([this] { Work(nullptr, false); });
            } catch (const std::system_error&) {
                started = false;
            } catch (const std::bad_alloc&) {
                started = false;
            }
            if (!started) {
                // No more threads to be had: those running share the work.
                std::lock_guard<std::mutex> lock(mutex_);
                --workers_;
                most_.store(workers_);
                target_ = std::min(target_, workers_);
                wake_.notify_all();
                return;
            }
        }
    }

    void Grow(unsigned target) {
        unsigned start = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (target <= target_) return;
            target_ = target;
            if (workers_ < target_) start = target_ - workers_;
            parked_cv_.notify_all();
        }
        Start(start);
    }

    std::unique_ptr<Task> Take(bool leader) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!leader && idle_ + 2 == workers_) wake_.notify_all(); // the last one is there
        auto next = Clock::now() + kProgressEvery;
        for (;;) {
            if (failed_ || finished_) return nullptr;
            // The first thread shows the progress: it never parks.
            const bool park = !leader && workers_ - parked_ > target_;
            if (!park && !queue_.empty()) {
                // The earliest stretch: the document is written in order.
                auto earliest = std::min_element(
                    queue_.begin(), queue_.end(),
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
            ++idleWaits_;
            if (park) ++parked_;
            AskEarliest();
            // A wake meant for a thread that takes work goes on to another.
            if (park && !queue_.empty()) wake_.notify_one();
            if (park) {
                parked_cv_.wait(lock);
            } else if (leader && progress_ != nullptr) {
                if (wake_.wait_until(lock, next) == std::cv_status::timeout) {
                    lock.unlock();
                    progress_->Show(Listed());
                    lock.lock();
                    next = Clock::now() + kProgressEvery;
                }
            } else {
                wake_.wait(lock);
            }
            --idle_;
            if (park) --parked_;
        }
    }

    // Asks the thread that walks the earliest stretch and may have work to
    // hand on, when threads wait for work that is not there.
    void AskEarliest() {
        const std::size_t free = idle_ - parked_;
        const bool wanted = free > queue_.size();
        wanted_.store(wanted, std::memory_order_relaxed);
        wanting_.store(wanted ? static_cast<unsigned>(free - queue_.size()) : 0,
                       std::memory_order_relaxed);
        Seat* earliest = nullptr;
        Seat* biggest = nullptr;
        if (wanted)
            for (Seat* s : active_) {
                if (!s->mayShare.load(std::memory_order_relaxed)) continue;
                const std::uint64_t share = s->share.load(std::memory_order_relaxed);
                if (share >= kWorthHanding && (earliest == nullptr || *s->place < *earliest->place))
                    earliest = s;
                if (biggest == nullptr || share > biggest->share.load(std::memory_order_relaxed))
                    biggest = s;
            }
        if (earliest == nullptr) earliest = biggest;
        asked_.store(earliest, std::memory_order_relaxed);
    }

    void FinishLocked() {
        finished_ = true;
        wake_.notify_all();
        parked_cv_.notify_all();
    }

    void Fail() {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        wake_.notify_all();
        parked_cv_.notify_all();
        lane_.notify_all();
    }

    void WaitForLane(std::unique_lock<std::mutex>& lock) {
        lane_.wait(lock, [this] { return inLanes_ < lanes_ || failed_; });
        ++inLanes_;
    }
    void LetGo(bool& inLane) {
        if (inLane) {
            --inLanes_;
            lane_.notify_one();
        } else {
            --outside_;
        }
        released_.notify_all();
        inLane = false;
    }

    const TreeOptions& options_;
    const ReaderSettings settings_;
    const ReaderFactory makeReader_;
    WalkProgress* const progress_;
    StreamedDocument& document_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<Task>> queue_;
    std::vector<Seat*> active_;  // the threads walking a stretch
    unsigned workers_ = 0;       // threads started
    unsigned idle_ = 0;          // of them waiting in Take, parked ones included
    unsigned parked_ = 0;        // waiting because more walk than the target
    const unsigned base_;        // threads the walk began with, and walks with at least
    std::atomic<unsigned> most_; // threads it may grow to
    unsigned target_;            // threads that may walk now
    std::condition_variable parked_cv_;
    bool finished_ = false;
    std::atomic<bool> wanted_{false};
    std::atomic<unsigned> wanting_{0};
    std::atomic<Seat*> asked_{nullptr};
    std::atomic<bool> failed_{false};
    std::atomic<unsigned long long> listed_{0};
    bool rootKnown_ = false;
    FolderIdentity root_;

    std::atomic<bool> scarce_{false};
    unsigned outside_ = 0; // threads walking outside the lanes
    unsigned lanes_ = 1;
    unsigned inLanes_ = 0;
    std::condition_variable lane_;     // a lane is free
    std::condition_variable released_; // a thread let descriptors go

    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;

    std::mutex looking_;
    std::atomic<Clock::rep> nextLook_{0};
    std::atomic<unsigned long long> idleWaits_{0}; // times a thread waited for work
    unsigned long long lastIdleWaits_ = 0;
    unsigned long long lastListed_ = 0;
    bool looked_ = false;
    ProcessTimes last_;
    Clock::time_point lastAt_;
};

struct IdentityHash {
    std::size_t operator()(const FolderIdentity& id) const {
        return static_cast<std::size_t>((id.file * 0x9E3779B97F4A7C15ULL) ^ id.device);
    }
};

// One thread's walking: the open path of the task at hand, one level per
// folder, reused from task to task so that a walk allocates only when it
// first reaches a new depth.
class Walker {
public:
    Walker(Walk& walk, FolderReader& reader, bool leader)
        : walk_(walk), document_(walk.document()), reader_(reader),
          progress_(leader ? walk.progress() : nullptr) {
        text_.reserve(kChunk + kChunkSlack);
    }
    ~Walker() {
        for (FolderLevel& level : levels_) reader_.Close(level);
        walk_.Count(counted_);
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    void Run(Task& task) {
        task_ = &task;
        piece_ = task.piece;
        Grow(1);
        for (std::vector<Piece*>& handed : handedOn_) handed.clear();
        std::swap(levels_[0], task.base);
        sizes_[0] = Sizes{opened_, 0, 0};
        size_ = 1;
        shareFrom_ = 0;
        onPath_.clear();
        identified_ = 0;
        for (const FolderIdentity& a : task.ancestors) ++onPath_[a];
        walk_.BeginTask(seat_, task.place, inLane_);
        WalkTask(task);
        // Also after a failure: the pieces are only freed once written.
        document_.Finish(*piece_, text_);
        seat_.mayShare.store(false, std::memory_order_relaxed);
        walk_.EndTask(seat_, inLane_);
    }

private:
    void WalkTask(const Task& task) {
        const TreeOptions& options = walk_.options();
        while (size_ > 0) {
            if (walk_.Scarce() && !inLane_) {
                CloseAll();
                walk_.Retreat(inLane_);
            }
            if (walk_.Failed()) return;
            Grow(size_ + 1);
            FolderLevel& top = levels_[size_ - 1];
            if (top.next >= top.end) {
                Leave();
                continue;
            }
            if (text_.size() >= kChunk) document_.Seal(*piece_, text_);
            Subfolder& sub = top.subfolders[top.next++];
            AppendMemberOpening(text_, top.NameOf(sub));
            // The subfolder's level below the root: at the deepest level
            // written, it stands empty, unlisted.
            if (task.baseDepth + size_ >= options.maxDepth || sub.leftEmpty) {
                AppendMemberClosing(text_);
                continue;
            }
            // A folder of another device (when asked) is decided on before
            // it is opened, and so is a link back up its own path (written
            // once, empty, so that the walk ends).
            if (options.oneFileSystem && reader_.IdentifySubfolder(levels_, size_ - 1, sub) &&
                walk_.OnAnotherDevice(true, sub.identity)) {
                AppendMemberClosing(text_);
                continue;
            }
            if (sub.throughLink && sub.identityKnown && OnPath(sub.identity, size_)) {
                AppendMemberClosing(text_);
                continue;
            }
            FolderLevel& child = levels_[size_];
            SystemError error = 0;
            if (!Open(sub, child, error)) {
                Note(PathOf(size_ - 1, levels_[size_ - 1].NameOf(sub)), error);
                AppendMemberClosing(text_);
                continue;
            }
            Counted();
            // What was opened may differ from what was listed.
            if ((child.throughLink && Repeats(size_)) ||
                walk_.OnAnotherDevice(child.identityKnown, child.identity)) {
                reader_.Close(child);
                AppendMemberClosing(text_);
                continue;
            }
            if (child.readError != 0) Note(PathOf(size_, {}), child.readError);
            sizes_[size_] = Sizes{opened_++, 0, 0};
            ++size_;
            UpdateShareable();
            if (walk_.Asked(seat_)) ShareAll();
        }
    }

    // Tells the walk when this thread gains or loses work it could hand on,
    // while threads wait for work.
    void UpdateShareable() {
        const std::size_t at = Shareable();
        const bool may = at != kNothing;
        const std::uint64_t share = may ? Estimate(at) : 0;
        if (share != seat_.share.load(std::memory_order_relaxed))
            seat_.share.store(share, std::memory_order_relaxed);
        if (may == seat_.mayShare.load(std::memory_order_relaxed)) return;
        seat_.mayShare.store(may, std::memory_order_relaxed);
        // The walk asks again only where the answer may change: the one
        // asked has nothing left, or nobody was asked.
        if (walk_.Wanted() && walk_.AskedNobodyOr(may ? nullptr : &seat_)) walk_.ShareableChanged();
    }

    // Opens the subfolder of the folder on top. Out of descriptors with
    // none of its own left to give up, a thread lets every one go and waits
    // for a lane; in a lane, it waits for the others to let theirs go.
    bool Open(const Subfolder& sub, FolderLevel& child, SystemError& error) {
        for (;;) {
            if (reader_.OpenSubfolder(levels_, size_ - 1, sub, child, error)) return true;
            if (!MeansOutOfDescriptors(error) || walk_.Failed()) return false;
            if (!inLane_) walk_.BecomeScarce();
            const Walk::Squeeze next =
                inLane_ ? walk_.WaitForDescriptors() : Walk::Squeeze::Retreat;
            if (next == Walk::Squeeze::GiveUp) return false;
            if (next == Walk::Squeeze::Retreat) {
                CloseAll();
                walk_.Retreat(inLane_);
            }
        }
    }

    // Every level lets its descriptor go; each can be opened again from the
    // levels above it, and the anchor by its path, as the same folder.
    void CloseAll() {
        for (std::size_t i = 0; i <= size_ && i < levels_.size(); ++i) {
            reader_.Identify(levels_, i);
            reader_.Close(levels_[i]);
        }
    }

    void Grow(std::size_t n) {
        if (levels_.size() < n) {
            levels_.resize(n);
            handedOn_.resize(n);
            inOnPath_.resize(n);
            sizes_.resize(n);
        }
    }

    // The folder on top is done: its members end, and so does its own member
    // in its parent's object.
    void Leave() {
        reader_.Close(levels_[--size_]);
        if (size_ > 0) {
            sizes_[size_ - 1].folders += opened_ - sizes_[size_].openedBefore;
            ++sizes_[size_ - 1].finished;
        }
        if (size_ < identified_) {
            if (inOnPath_[size_]) {
                const auto it = onPath_.find(levels_[size_].identity);
                if (--it->second == 0) onPath_.erase(it);
            }
            identified_ = size_;
        }
        shareFrom_ = std::min(shareFrom_, size_);
        // The parts handed on stand after this folder's own members, the
        // part handed on last first: each was cut from the back of what
        // remained after the one before.
        std::vector<Piece*>& handed = handedOn_[size_];
        if (!handed.empty()) {
            DropTrailingComma(text_);
            std::reverse(handed.begin(), handed.end());
            document_.Holes(*piece_, text_, handed);
            handed.clear();
        }
        LeaveFolder(text_, size_ > 0);
        UpdateShareable();
    }

    void Counted() {
        const auto now = Clock::now();
        walk_.Regulate(now);
        if (++counted_ < kCountEvery) return;
        walk_.Count(counted_);
        counted_ = 0;
        if (progress_ != nullptr && now >= nextProgress_) {
            progress_->Show(walk_.Listed());
            nextProgress_ = now + kProgressEvery;
        }
    }

    // The path of levels_[at], and of its subfolder `name` when one is given.
    Name PathOf(std::size_t at, NameView name) const {
        Name path = task_->basePath;
        const auto join = [&path](NameView part) {
            if (path.empty() || path.back() != kSeparator) path.push_back(kSeparator);
            path.append(part);
        };
        for (std::size_t i = 1; i <= at; ++i) join(levels_[i].name);
        if (!name.empty()) join(name);
        return path;
    }

    // The folder is told where its member stands, between its key and its
    // closing brace.
    void Note(Name path, SystemError error) {
        const std::uint64_t at = piece_->sealed + text_.size();
        document_.Note(*piece_, at, std::move(path), error);
    }

    // Whether a folder of this identity stands on the path above levels_[depth]
    // (the task's ancestors included). The levels' identities are looked up
    // once each, as far down as a question reaches, so that any number of
    // links costs what plain folders cost.
    bool OnPath(const FolderIdentity& id, std::size_t depth) {
        for (; identified_ < depth; ++identified_) {
            inOnPath_[identified_] = reader_.Identify(levels_, identified_);
            if (inOnPath_[identified_]) ++onPath_[levels_[identified_].identity];
        }
        return onPath_.count(id) != 0;
    }

    // Whether levels_[at] is one of the folders on its own path.
    bool Repeats(std::size_t at) {
        return reader_.Identify(levels_, at) && OnPath(levels_[at].identity, at);
    }

    // Hands work on as long as threads wait for it and this one is asked,
    // from the shallowest folder it can: the back half to one thread, since
    // that work lies farthest from the frontier and the walk comes to it
    // last, and the front half in equal parts to the others that wait, the
    // first part kept, so that none gets a sliver that sends it back for
    // more at once.
    void ShareAll() {
        if (walk_.Scarce()) return;
        while (walk_.Asked(seat_)) {
            const std::size_t at = Shareable();
            if (at == kNothing) break;
            const std::size_t left = levels_[at].end - levels_[at].next;
            bool handed = Share(at, levels_[at].end - (left - left / 2));
            const std::size_t front = levels_[at].end - levels_[at].next;
            const std::size_t parts = std::min<std::size_t>(walk_.Waiting(), front);
            const std::size_t size = std::max<std::size_t>(1, front / (parts + 1));
            for (std::size_t i = 0; i < parts && walk_.Asked(seat_); ++i)
                if (Share(at, levels_[at].end - size)) handed = true;
            if (!handed) break;
        }
        UpdateShareable();
    }

    // About how many folders the subfolders of levels_[at] still to go hold:
    // as many as its finished subfolders held each, on average, or at least
    // as many as the one being walked holds so far.
    std::uint64_t Estimate(std::size_t at) const {
        const Sizes& s = sizes_[at];
        const std::uint64_t each =
            s.finished > 0 ? s.folders / s.finished : opened_ - sizes_[at + 1].openedBefore;
        return each * (levels_[at].end - levels_[at].next);
    }

    static constexpr std::size_t kNothing = SIZE_MAX;

    // The shallowest folder on the path that still has subfolders to go
    // (the biggest part of this thread's work it has not begun), or
    // kNothing. Below shareFrom_ no level has subfolders left: they only
    // lose them.
    std::size_t Shareable() {
        std::size_t at = shareFrom_;
        while (at + 1 < size_ && levels_[at].next >= levels_[at].end) ++at;
        shareFrom_ = at;
        return at + 1 < size_ ? at : kNothing;
    }

    // Hands the subfolders [first, end) of levels_[at] to a thread that
    // waits; they are written where this folder's own members end.
    bool Share(std::size_t at, std::size_t first) {
        FolderLevel& level = levels_[at];
        if (first <= level.next || first >= level.end) first = level.next;
        if (first >= level.end) return false;
        auto task = std::make_unique<Task>();
        SystemError error = 0;
        // A folder that cannot be handed on is walked here.
        if (!reader_.HandOver(levels_, at, first, task->base, error)) return false;
        task->basePath = PathOf(at, {});
        task->baseDepth = task_->baseDepth + static_cast<unsigned>(at);
        task->ancestors = task_->ancestors;
        for (std::size_t i = 0; i < at; ++i)
            if (reader_.Identify(levels_, i)) task->ancestors.push_back(levels_[i].identity);
        // Its place: this stretch's path, the subfolders walked on the way
        // down to the folder, and the first subfolder handed on. The
        // stretch's own first subfolder has the index its place ends with.
        const std::uint32_t offset = task_->place.back();
        task->place.assign(task_->place.begin(), task_->place.end() - 1);
        for (std::size_t i = 0; i < at; ++i)
            task->place.push_back(static_cast<std::uint32_t>(levels_[i].next - 1) +
                                  (i == 0 ? offset : 0));
        task->place.push_back(static_cast<std::uint32_t>(first) + (at == 0 ? offset : 0));
        task->piece = document_.NewPiece();
        level.end = first;
        handedOn_[at].push_back(task->piece);
        walk_.Publish(std::move(task));
        return true;
    }

    Walk& walk_;
    StreamedDocument& document_;
    FolderReader& reader_;
    WalkProgress* const progress_;
    Task* task_ = nullptr;
    Piece* piece_ = nullptr;
    std::string text_; // the piece's text not yet sealed
    Seat seat_;
    std::vector<FolderLevel> levels_;
    // Per level: the pieces its handed-on parts went to, in handing order.
    std::vector<std::vector<Piece*>> handedOn_;
    std::size_t size_ = 0;
    std::size_t shareFrom_ = 0;
    // The identities of the path, for the cycle test: levels_[0 ..
    // identified_) have been looked up, those of them with inOnPath_ set
    // are in onPath_, with the task's ancestors.
    std::unordered_map<FolderIdentity, unsigned, IdentityHash> onPath_;
    std::vector<char> inOnPath_;
    std::size_t identified_ = 0;
    // Per level, for the estimate of the work it holds: the count of
    // folders opened when it was entered, and how many its finished
    // subfolders held.
    struct Sizes {
        std::uint64_t openedBefore = 0;
        std::uint64_t folders = 0;
        std::uint64_t finished = 0;
    };
    std::vector<Sizes> sizes_;
    std::uint64_t opened_ = 0; // folders opened by this thread
    bool inLane_ = false;      // walking in a lane while descriptors are scarce
    unsigned long long counted_ = 0;
    Clock::time_point nextProgress_ = Clock::now() + kProgressEvery;
};

// A thread's part of the walk, running out of memory included: the walk
// then fails as a whole and every thread stops.
void Walk::Work(FolderReader* given, bool leader) {
    try {
        if (given != nullptr) {
            WalkWith(*given, leader);
            return;
        }
        const std::unique_ptr<FolderReader> own = makeReader_(settings_);
        const ReaderThread thread(*own);
        WalkWith(*own, leader);
    } catch (const std::bad_alloc&) {
        Fail();
    }
}

void Walk::WalkWith(FolderReader& reader, bool leader) {
    Walker walker(*this, reader, leader);
    while (std::unique_ptr<Task> task = Take(leader)) walker.Run(*task);
}

Name NativePath(std::u16string_view path) {
#ifdef _WIN32
    return Name(path);
#else
    return EncodeName(path);
#endif
}

TreeExportResult OutOfMemory() {
    TreeExportResult result;
    result.outcome = TreeOutcome::OutOfMemory;
    result.output = OutputFailure{OutputStage::Memory, 0};
    return result;
}

// The first step: the walk of the opened root, written into the document
// as it goes. False when memory ran out.
bool WalkTree(FolderReader& reader, std::unique_ptr<Task> root, StreamedDocument& document,
              const TreeOptions& options, const ReaderSettings& settings,
              const OpenFileShare& share, ReaderFactory makeReader, WalkProgress* progress,
              TreeExportResult& result) {
    const unsigned jobs = std::min(std::max(options.jobs, 1u), share.jobs);
    Walk walk(options, settings, makeReader, progress, document, jobs,
              std::min(std::max(options.mostJobs, jobs), share.jobs));
    root->piece = document.NewPiece();
    walk.Count(1);
    walk.SetRoot(root->base);
    if (root->base.readError != 0)
        document.Note(*root->piece, 0, root->basePath, root->base.readError);
    if (options.maxDepth == 0) {
        reader.Close(root->base);
        std::string none;
        document.Finish(*root->piece, none);
        root.reset();
    }
    walk.Run(reader, std::move(root));
    result.foldersListed = walk.Listed();
    return !walk.Failed() || document.Failed();
}

// The second: the document's lines around what the walk writes, and the
// file closed. False when the walk ran out of memory: the file is then left
// unfinished, so that a replacing file never takes OUTPUT's place.
template <typename WalkInto> bool WriteTree(BufferedWriter& writer, std::u16string_view folderPath,
                                            StreamedDocument& document, TreeExportResult& result,
                                            WalkInto walk) {
    std::string rootKey;
    AppendRootKey(rootKey, folderPath);
    OpenDocumentLines(writer) && writer.Put(rootKey);
    document.Start();
    if (!walk()) return false;
    // What the writing thread has left is written now; it may run out of
    // memory there too. A document that is not whole is never reported
    // written.
    const bool whole = document.Complete();
    if (document.OutOfMemory()) return false;
    if (!whole && !document.Failed() && result.output.stage == OutputStage::None)
        result.output = OutputFailure{OutputStage::Write, 0};
    if (result.output.stage == OutputStage::None)
        writer.Put(std::string_view(&kRootClosing, 1)) && CloseDocumentLines(writer);
    const OutputFailure failure = writer.Finish();
    if (result.output.stage == OutputStage::None) result.output = failure;
    return true;
}

} // namespace

TreeExportResult ExportTree(std::u16string_view folderPath, std::u16string_view outputPath,
                            const TreeOptions& options, OutputFileOpener open,
                            WalkProgress* progress, ReaderFactory makeReader) {
    TreeExportResult result;
    try {
        const OpenFileShare share = ShareOpenFiles(std::max(options.jobs, options.mostJobs));
        if (share.tooFew) {
            result.outcome = TreeOutcome::TooFewFiles;
            result.openFileLimit = share.limit;
            result.openFilesNeeded = share.needed;
            return result;
        }
        ReaderSettings settings;
        settings.followLinks = options.followLinks;
        settings.sort = options.sort;
        settings.oneFileSystem = options.oneFileSystem;
        settings.openBudget = share.openBudget;

        const std::unique_ptr<FolderReader> reader = makeReader(settings);
        const ReaderThread thread(*reader);
        auto root = std::make_unique<Task>();
        root->basePath = NativePath(folderPath);
        root->place = Place{0};
        SystemError error = 0;
        if (!reader->OpenFolder(folderPath, root->base, error)) {
            result.outcome = TreeOutcome::NoFolder;
            result.folderError = error;
            return result;
        }
        // The document goes out while the tree is walked.
        const std::unique_ptr<OutputFile> file = open(outputPath, error);
        if (!file) {
            result.outcome = TreeOutcome::NotWritten;
            result.output = OutputFailure{OutputStage::Create, error};
            return result;
        }
        BufferedWriter writer(*file);
        StreamedDocument document(writer, result, options.keepUnlisted, options.heldInMemory,
                                  outputPath);
        const bool walked = WriteTree(writer, folderPath, document, result, [&] {
            return WalkTree(*reader, std::move(root), document, options, settings, share,
                            makeReader, progress, result);
        });
        if (!walked) return OutOfMemory();
        if (result.output.stage != OutputStage::None) result.outcome = TreeOutcome::NotWritten;
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
    return result;
}

} // namespace velmora
