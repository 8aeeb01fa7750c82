// The walk of a whole tree, its work shared among threads at every level.
//
// Each thread walks depth first, as the window program's walk does, and
// writes the members it meets into a piece of the document of its own.
// When another thread waits for work, a walking thread hands it the rest of
// the shallowest folder on its path that still has subfolders to go (the
// biggest part of its work it has not begun), and leaves a hole in its own
// piece where that folder's remaining members will stand. So work is shared
// however the tree's weight lies, each folder is opened once, and waiting
// work is only made for threads that wait, which keeps memory bounded.
// At the end the pieces are written in order, each into its hole: the
// document of the single walk.
#include "tree_export.h"

#include "buffered_writer.h"
#include "byte_names.h"
#include "member_text.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Part of the document: the members that one thread wrote for one stretch
// of the walk, the places where stretches handed on go, and the folders in
// it that could not be listed.
struct Piece {
    std::string text;
    struct Hole {
        std::size_t at;
        const Piece* piece;
    };
    std::vector<Hole> holes; // in order of position
    struct Note {
        std::size_t at;
        UnlistedFolder folder;
    };
    std::vector<Note> notes; // the first ones, in order of position
    unsigned long long unlisted = 0;
};

// A stretch of the walk: the rest of one folder's subfolders.
struct Task {
    Piece* piece = nullptr;
    FolderLevel base;
    Name basePath;          // base's path, for messages
    unsigned baseDepth = 0; // levels from the root down to base
    // The identities of base's ancestors, where known: a link that leads
    // to one of them is a cycle.
    std::vector<FolderIdentity> ancestors;
};

class Walk {
public:
    Walk(const TreeOptions& options, const ReaderSettings& settings, ReaderFactory makeReader,
         WalkProgress* progress, unsigned workers)
        : options_(options), settings_(settings), makeReader_(makeReader), progress_(progress),
          workers_(workers) {}

    // Runs every task to its end: the calling thread with its own reader,
    // and workers - 1 more threads.
    void Run(FolderReader& reader) {
        std::vector<std::thread> threads;
        threads.reserve(workers_ - 1); // so that starting a thread is all that can fail
        for (unsigned i = 1; i < workers_; ++i) {
            bool started = true;
            try {
                threads.emplace_back([this] { Work(nullptr, false); });
            } catch (const std::system_error&) {
                started = false;
            } catch (const std::bad_alloc&) {
                started = false;
            }
            if (!started) {
                // No more threads to be had: those running share the work.
                std::lock_guard<std::mutex> lock(mutex_);
                workers_ = static_cast<unsigned>(threads.size()) + 1;
                wake_.notify_all();
                break;
            }
        }
        Work(&reader, true);
        for (std::thread& t : threads) t.join();
    }

    Piece* NewPiece() {
        std::lock_guard<std::mutex> lock(mutex_);
        pieces_.push_back(std::make_unique<Piece>());
        return pieces_.back().get();
    }
    const Piece& RootPiece() const { return *pieces_.front(); }

    void Publish(std::unique_ptr<Task> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
        wanted_.store(idle_ > queue_.size(), std::memory_order_relaxed);
        wake_.notify_one();
    }

    // True while a thread waits for work and none is waiting for it.
    bool Wanted() const { return wanted_.load(std::memory_order_relaxed); }
    bool Failed() const { return failed_.load(std::memory_order_relaxed); }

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
        for (std::unique_ptr<Task>& task : queue_) task->base.fd.reset();
    }
    // A thread begins to walk a stretch, holding descriptors, or, when they
    // are scarce, waits for a lane.
    void BeginWalking(bool& inLane) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (scarce_) {
            WaitForLane(lock);
            inLane = true;
        } else {
            ++outside_;
        }
    }
    // The thread has let go of every descriptor: it waits for a lane.
    void Retreat(bool& inLane) {
        std::unique_lock<std::mutex> lock(mutex_);
        LetGo(inLane);
        WaitForLane(lock);
        inLane = true;
    }
    void EndWalking(bool& inLane) {
        std::lock_guard<std::mutex> lock(mutex_);
        LetGo(inLane);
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

    void Count(unsigned long long folders) {
        listed_.fetch_add(folders, std::memory_order_relaxed);
    }
    unsigned long long Listed() const { return listed_.load(std::memory_order_relaxed); }

    const TreeOptions& options() const { return options_; }
    WalkProgress* progress() const { return progress_; }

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
    void Work(FolderReader* given, bool leader);

    std::unique_ptr<Task> Take(bool leader) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto next = Clock::now() + kProgressEvery;
        for (;;) {
            if (failed_ || finished_) return nullptr;
            if (!queue_.empty()) {
                std::unique_ptr<Task> task = std::move(queue_.back());
                queue_.pop_back();
                wanted_.store(idle_ > queue_.size(), std::memory_order_relaxed);
                return task;
            }
            if (idle_ + 1 == workers_) {
                finished_ = true;
                wake_.notify_all();
                return nullptr;
            }
            ++idle_;
            wanted_.store(true, std::memory_order_relaxed);
            if (leader && progress_ != nullptr) {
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
        }
    }

    void Fail() {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        wake_.notify_all();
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

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<Task>> queue_;
    std::vector<std::unique_ptr<Piece>> pieces_;
    unsigned workers_;
    unsigned idle_ = 0;
    bool finished_ = false;
    std::atomic<bool> wanted_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> scarce_{false};
    unsigned outside_ = 0; // threads walking outside the lanes
    unsigned lanes_ = 1;
    unsigned inLanes_ = 0;
    std::condition_variable lane_;     // a lane is free
    std::condition_variable released_; // a thread let descriptors go
    std::atomic<unsigned long long> listed_{0};
    bool rootKnown_ = false;
    FolderIdentity root_;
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
        : walk_(walk), reader_(reader), progress_(leader ? walk.progress() : nullptr) {}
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
        for (std::vector<const Piece*>& handed : handedOn_) handed.clear();
        std::swap(levels_[0], task.base);
        size_ = 1;
        shareFrom_ = 0;
        onPath_.clear();
        identified_ = 0;
        for (const FolderIdentity& a : task.ancestors) ++onPath_[a];
        walk_.BeginWalking(inLane_);
        WalkTask(task);
        walk_.EndWalking(inLane_);
    }

private:
    void WalkTask(const Task& task) {
        const TreeOptions& options = walk_.options();
        std::string& text = piece_->text;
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
            Subfolder& sub = top.subfolders[top.next++];
            AppendMemberOpening(text, top.NameOf(sub));
            // The subfolder's level below the root: at the deepest level
            // written, it stands empty, unlisted.
            if (task.baseDepth + size_ >= options.maxDepth || sub.leftEmpty) {
                AppendMemberClosing(text);
                continue;
            }
            // A folder of another device (when asked) is decided on before
            // it is opened, and so is a link back up its own path (written
            // once, empty, so that the walk ends).
            if (options.oneFileSystem && reader_.IdentifySubfolder(levels_, size_ - 1, sub) &&
                walk_.OnAnotherDevice(true, sub.identity)) {
                AppendMemberClosing(text);
                continue;
            }
            if (sub.throughLink && sub.identityKnown && OnPath(sub.identity, size_)) {
                AppendMemberClosing(text);
                continue;
            }
            FolderLevel& child = levels_[size_];
            SystemError error = 0;
            if (!Open(sub, child, error)) {
                Note(PathOf(size_ - 1, levels_[size_ - 1].NameOf(sub)), error);
                AppendMemberClosing(text);
                continue;
            }
            Counted();
            // What was opened may differ from what was listed.
            if ((child.throughLink && Repeats(size_)) ||
                walk_.OnAnotherDevice(child.identityKnown, child.identity)) {
                reader_.Close(child);
                AppendMemberClosing(text);
                continue;
            }
            if (child.readError != 0) Note(PathOf(size_, {}), child.readError);
            ++size_;
            if (walk_.Wanted() && !walk_.Scarce()) Share();
        }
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
        }
    }

    // The folder on top is done: its members end, and so does its own member
    // in its parent's object.
    void Leave() {
        std::string& text = piece_->text;
        reader_.Close(levels_[--size_]);
        if (size_ < identified_) {
            if (inOnPath_[size_]) {
                const auto it = onPath_.find(levels_[size_].identity);
                if (--it->second == 0) onPath_.erase(it);
            }
            identified_ = size_;
        }
        shareFrom_ = std::min(shareFrom_, size_);
        DropTrailingComma(text);
        // The part handed on last comes first: each was the front half of
        // what remained after the one before.
        std::vector<const Piece*>& handed = handedOn_[size_];
        for (std::size_t i = handed.size(); i-- > 0;)
            piece_->holes.push_back(Piece::Hole{text.size(), handed[i]});
        handed.clear();
        if (size_ > 0) AppendMemberClosing(text);
    }

    void Counted() {
        if (++counted_ < kCountEvery) return;
        walk_.Count(counted_);
        counted_ = 0;
        if (progress_ != nullptr) {
            const auto now = Clock::now();
            if (now >= nextProgress_) {
                progress_->Show(walk_.Listed());
                nextProgress_ = now + kProgressEvery;
            }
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

    void Note(Name path, SystemError error) {
        ++piece_->unlisted;
        if (piece_->notes.size() < walk_.options().keepUnlisted)
            piece_->notes.push_back(
                Piece::Note{piece_->text.size(), UnlistedFolder{std::move(path), error}});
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

    // Hands the back half of what remains of the shallowest folder on the
    // path that still has subfolders to go to a thread that waits. Halves,
    // so that a wide folder is split among the threads in a few steps
    // instead of being copied whole at each.
    void Share() {
        // Below shareFrom_ no level has subfolders left: they only lose them.
        std::size_t at = shareFrom_;
        while (at + 1 < size_ && levels_[at].next >= levels_[at].end) ++at;
        shareFrom_ = at;
        if (at + 1 >= size_) return;
        FolderLevel& level = levels_[at];
        const std::size_t first = level.next + (level.end - level.next) / 2;
        auto task = std::make_unique<Task>();
        SystemError error = 0;
        // A folder that cannot be handed on is walked here.
        if (!reader_.HandOver(levels_, at, first, task->base, error)) return;
        task->basePath = PathOf(at, {});
        task->baseDepth = task_->baseDepth + static_cast<unsigned>(at);
        task->ancestors = task_->ancestors;
        for (std::size_t i = 0; i < at; ++i)
            if (reader_.Identify(levels_, i)) task->ancestors.push_back(levels_[i].identity);
        task->piece = walk_.NewPiece();
        level.end = first;
        handedOn_[at].push_back(task->piece);
        walk_.Publish(std::move(task));
    }

    Walk& walk_;
    FolderReader& reader_;
    WalkProgress* const progress_;
    Task* task_ = nullptr;
    Piece* piece_ = nullptr;
    std::vector<FolderLevel> levels_;
    // Per level: the pieces its handed-on parts went to, in handing order.
    std::vector<std::vector<const Piece*>> handedOn_;
    std::size_t size_ = 0;
    std::size_t shareFrom_ = 0;
    // The identities of the path, for the cycle test: levels_[0 ..
    // identified_) have been looked up, those of them with inOnPath_ set
    // are in onPath_, with the task's ancestors.
    std::unordered_map<FolderIdentity, unsigned, IdentityHash> onPath_;
    std::vector<char> inOnPath_;
    std::size_t identified_ = 0;
    bool inLane_ = false; // walking in a lane while descriptors are scarce
    unsigned long long counted_ = 0;
    Clock::time_point nextProgress_ = Clock::now() + kProgressEvery;
};

// A thread's part of the walk, running out of memory included: the walk
// then fails as a whole and every thread stops.
void Walk::Work(FolderReader* given, bool leader) {
    try {
        std::unique_ptr<FolderReader> own;
        FolderReader& reader = given != nullptr ? *given : *(own = makeReader_(settings_));
        if (own) reader.BeginThread();
        {
            Walker walker(*this, reader, leader);
            while (std::unique_ptr<Task> task = Take(leader)) walker.Run(*task);
        }
        if (own) reader.EndThread();
    } catch (const std::bad_alloc&) {
        Fail();
    }
}

// Writes the pieces in document order, each into its hole, and gathers the
// first folders that could not be listed, in the same order.
bool WritePieces(const Piece& root, BufferedWriter& writer, TreeExportResult& result,
                 std::size_t keep) {
    struct Frame {
        const Piece* piece;
        std::size_t hole = 0;
        std::size_t note = 0;
        std::size_t at = 0;
    };
    std::vector<Frame> stack{Frame{&root}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Piece& p = *f.piece;
        const std::size_t holeAt = f.hole < p.holes.size() ? p.holes[f.hole].at : p.text.size() + 1;
        if (f.note < p.notes.size() && p.notes[f.note].at <= holeAt) {
            if (result.unlisted.size() < keep) result.unlisted.push_back(p.notes[f.note].folder);
            ++f.note;
            continue;
        }
        const std::string_view text(p.text);
        if (f.hole == p.holes.size()) {
            result.unlistedCount += p.unlisted;
            const bool written = writer.Put(text.substr(f.at));
            stack.pop_back();
            if (!written) return false;
            continue;
        }
        if (!writer.Put(text.substr(f.at, holeAt - f.at))) return false;
        f.at = holeAt;
        const Piece* handed = p.holes[f.hole++].piece;
        if (!handed->text.empty()) {
            if (!writer.Put(",")) return false;
            stack.push_back(Frame{handed});
        }
    }
    return true;
}

Name NativePath(std::u16string_view path) {
#ifdef _WIN32
    return Name(path);
#else
    return EncodeName(path);
#endif
}

} // namespace

TreeExportResult ExportTree(std::u16string_view folderPath, std::u16string_view outputPath,
                            const TreeOptions& options, OutputFileOpener open,
                            WalkProgress* progress, ReaderFactory makeReader) {
    TreeExportResult result;
    try {
        const OpenFileShare share = ShareOpenFiles(options.jobs);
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
        Walk walk(options, settings, makeReader, progress, share.jobs);

        const std::unique_ptr<FolderReader> reader = makeReader(settings);
        reader->BeginThread();
        auto root = std::make_unique<Task>();
        root->piece = walk.NewPiece();
        root->basePath = NativePath(folderPath);
        SystemError error = 0;
        if (!reader->OpenFolder(folderPath, root->base, error)) {
            reader->EndThread();
            result.outcome = TreeOutcome::NoFolder;
            result.folderError = error;
            return result;
        }
        walk.Count(1);
        walk.SetRoot(root->base);
        if (root->base.readError != 0) {
            ++root->piece->unlisted;
            if (options.keepUnlisted > 0)
                root->piece->notes.push_back(
                    Piece::Note{0, UnlistedFolder{root->basePath, root->base.readError}});
        }
        if (options.maxDepth == 0)
            reader->Close(root->base);
        else
            walk.Publish(std::move(root));
        walk.Run(*reader);
        reader->EndThread();
        if (walk.Failed()) throw std::bad_alloc();
        result.foldersListed = walk.Listed();

        std::string rootKey = "\"";
        AppendAsciiJson(rootKey, folderPath);
        rootKey.append("\": {");
        const std::unique_ptr<OutputFile> file = open(outputPath, error);
        if (!file) {
            result.outcome = TreeOutcome::NotWritten;
            result.output = OutputFailure{OutputStage::Create, error};
            return result;
        }
        result.output = WriteDocumentLines(*file, [&](BufferedWriter& w) {
            return w.Put(rootKey) &&
                   WritePieces(walk.RootPiece(), w, result, options.keepUnlisted) && w.Put("}");
        });
        if (result.output.stage != OutputStage::None) result.outcome = TreeOutcome::NotWritten;
    } catch (const std::bad_alloc&) {
        result = TreeExportResult{};
        result.outcome = TreeOutcome::OutOfMemory;
        result.output = OutputFailure{OutputStage::Memory, 0};
    }
    return result;
}

} // namespace velmora
