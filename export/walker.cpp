// One thread's walk of its stretches, and the cutting of its work when it
// is asked to hand some on (walker.h).
#include "walker.h"

#include "member_text.h"
#include "paths.h"
#include "process_limits.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace velmora {

namespace {

// Folders counted before the shared count (and the clock) is looked at.
constexpr unsigned long long kCountEvery = 64;
constexpr NameUnit kSeparator = static_cast<NameUnit>(kPathSeparator);

// A thread's seat among those that walk, and its lane, held for one
// stretch: given up however the stretch ends, running out of memory
// included, so that no thread chooses a seat whose walker is gone.
class Sitting {
public:
    Sitting(WalkerContext& walk, Seat& seat, const Place& place, bool& inLane)
        : walk_(walk), seat_(seat), inLane_(inLane) {
        walk_.work.Sit(seat_, place);
        try {
            walk_.lanes.Enter(inLane_);
        } catch (...) {
            walk_.work.Stand(seat_);
            throw;
        }
    }
    ~Sitting() {
        seat_.mayShare.store(false, std::memory_order_relaxed);
        walk_.work.Stand(seat_);
        walk_.lanes.Leave(inLane_);
    }
    Sitting(const Sitting&) = delete;
    Sitting& operator=(const Sitting&) = delete;

private:
    WalkerContext& walk_;
    Seat& seat_;
    bool& inLane_;
};

} // namespace

Walker::Walker(WalkerContext& walk, FolderReader& reader, bool leader)
    : walk_(walk), work_(walk.work), document_(walk.document), reader_(reader),
      showsProgress_(leader && walk.count.Shown()), alone_(walk.work.Most() <= 1),
      exclusions_(walk.options.exclusions), ignoring_(walk.options.gitignore),
      excluding_(!exclusions_.Empty() || ignoring_),
      excludingPaths_(exclusions_.MatchesPaths() || ignoring_) {
    text_.reserve(kChunk + kChunkSlack);
}

Walker::~Walker() {
    for (FolderLevel& level : levels_) reader_.Close(level);
    walk_.count.Add(counted_);
}

void Walker::Run(Task& task) {
    task_ = &task;
    piece_ = task.piece;
    Grow(1);
    for (std::vector<Piece*>& handed : handedOn_) handed.clear();
    std::swap(levels_[0], task.base);
    sizes_[0] = Sizes{opened_, 0, 0};
    if (excludingPaths_) {
        relative_ = task.relativePath;
        relativeEnds_[0] = relative_.size();
    }
    if (ignoring_) {
        ignore_.Start(task.ignore);
        EnterRules(0);
    }
    size_ = 1;
    shareFrom_ = 0;
    onPath_.clear();
    identified_ = 0;
    for (const FolderIdentity& a : task.ancestors) ++onPath_[a];
    const Sitting sitting(walk_, seat_, task.place, inLane_);
    WalkTask(task);
    // Also after a failure: the pieces are only freed once written.
    document_.Finish(*piece_, text_);
}

void Walker::WalkTask(const Task& task) {
    while (size_ > 0) {
        if (walk_.lanes.Scarce() && !inLane_) {
            CloseAll();
            walk_.lanes.Retreat(inLane_);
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
        if (excluding_ && Excluded(top, sub)) continue;
        AppendMemberOpening(text_, top.NameOf(sub));
        if (!Enters(task, sub)) {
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
        if (ignoring_) EnterRules(size_);
        sizes_[size_] = Sizes{opened_++, 0, 0};
        ++size_;
        UpdateShareable();
        if (work_.Asked(seat_)) ShareAll();
    }
}

bool Walker::Enters(const Task& task, Subfolder& sub) {
    // Its level below the root: at the deepest level written, it stands
    // empty, unlisted; and so does a link out of the walker's own /proc
    // entries.
    if (task.baseDepth + size_ >= walk_.options.maxDepth || sub.leftEmpty) return false;
    // A folder its file system says has no subfolders is complete as {}:
    // counted, never opened (links not followed only: a folder counted so
    // may still hold links to folders).
    if (!walk_.options.followLinks && reader_.HasNoSubfolders(levels_, size_ - 1, sub)) {
        Counted();
        return false;
    }
    // A folder of another device (when asked) is decided on before it is
    // opened, and so is a link back up its own path (written once, empty,
    // so that the walk ends).
    if (walk_.options.oneFileSystem && reader_.IdentifySubfolder(levels_, size_ - 1, sub) &&
        walk_.OnAnotherDevice(true, sub.identity))
        return false;
    if (sub.throughLink && sub.identityKnown && OnPath(sub.identity, size_)) return false;
    return true;
}

// Whether the subfolder of the folder on top is left out. Its path is made
// in place of the last one matched, and stays as the path of the level it
// becomes when it is entered.
bool Walker::Excluded(const FolderLevel& parent, const Subfolder& sub) {
    const NameView name = parent.NameOf(sub);
    if (!excludingPaths_) return exclusions_.Excludes(name, {});
    relative_.resize(relativeEnds_[size_ - 1]);
    if (!relative_.empty()) relative_.push_back(kExclusionSeparator);
    relative_.append(name);
    relativeEnds_[size_] = relative_.size();
    return exclusions_.Excludes(name, relative_) ||
           (ignoring_ && ignore_.Ignores(size_ - 1, relative_));
}

// The rules of git's ignore files in force in levels_[at], just entered. A
// file that could not be read is named as the folder would be: the folder
// stands empty, since which of its subfolders it leaves out is not known.
void Walker::EnterRules(std::size_t at) {
    const IgnoreFiles& files = levels_[at].ignoreFiles;
    if (files.error != 0)
        Note(PathOf(at, Name(files.failed.begin(), files.failed.end())), files.error);
    ignore_.Enter(at, files, NameView(relative_).substr(0, relativeEnds_[at]));
}

// Tells the work when this thread gains or loses work it could hand on,
// while threads wait for work.
void Walker::UpdateShareable() {
    // With no other thread to be had, nobody ever asks.
    if (alone_) return;
    const std::size_t at = Shareable();
    const bool may = at != kNothing;
    const std::uint64_t share = may ? Estimate(at) : 0;
    if (share != seat_.share.load(std::memory_order_relaxed))
        seat_.share.store(share, std::memory_order_relaxed);
    if (may == seat_.mayShare.load(std::memory_order_relaxed)) return;
    seat_.mayShare.store(may, std::memory_order_relaxed);
    // The work asks again only where the answer may change: the one asked
    // has nothing left, or nobody was asked.
    if (work_.Wanted() && work_.AskedNobodyOr(may ? nullptr : &seat_)) work_.ShareableChanged();
}

// Opens the subfolder of the folder on top. Out of descriptors with none of
// its own left to give up, a thread lets every one go and waits for a lane;
// in a lane, it waits for the others to let theirs go.
bool Walker::Open(const Subfolder& sub, FolderLevel& child, SystemError& error) {
    for (;;) {
        if (reader_.OpenSubfolder(levels_, size_ - 1, sub, child, error)) return true;
        if (!MeansOutOfDescriptors(error) || walk_.Failed()) return false;
        if (!inLane_) walk_.BecomeScarce();
        const DescriptorLanes::Squeeze next =
            inLane_ ? walk_.lanes.WaitForDescriptors() : DescriptorLanes::Squeeze::Retreat;
        if (next == DescriptorLanes::Squeeze::GiveUp) return false;
        if (next == DescriptorLanes::Squeeze::Retreat) {
            CloseAll();
            walk_.lanes.Retreat(inLane_);
        }
    }
}

// Every level lets its descriptor go; each can be opened again from the
// levels above it, and the anchor by its path, as the same folder.
void Walker::CloseAll() {
    for (std::size_t i = 0; i <= size_ && i < levels_.size(); ++i) {
        reader_.Identify(levels_, i);
        reader_.Close(levels_[i]);
    }
}

void Walker::Grow(std::size_t n) {
    if (levels_.size() < n) {
        levels_.resize(n);
        handedOn_.resize(n);
        inOnPath_.resize(n);
        sizes_.resize(n);
        if (excludingPaths_) relativeEnds_.resize(n);
    }
}

// The folder on top is done: its members end, and so does its own member in
// its parent's object.
void Walker::Leave() {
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
    // The parts handed on stand after this folder's own members, the part
    // handed on last first: each was cut from the back of what remained
    // after the one before.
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

void Walker::Counted() {
    // The clock only where it is needed: a walk that cannot grow looks at it
    // only for the progress, and only every kCountEvery folders.
    if (walk_.MayGrow()) walk_.growth.Regulate(WalkClock::now());
    if (++counted_ < kCountEvery) return;
    walk_.count.Add(counted_);
    counted_ = 0;
    if (showsProgress_) walk_.count.ShowWhenDue(WalkClock::now());
}

// The path of levels_[at], and of its subfolder `name` when one is given.
Name Walker::PathOf(std::size_t at, NameView name) const {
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
void Walker::Note(Name path, SystemError error) {
    const std::uint64_t at = piece_->sealed + text_.size();
    document_.Note(*piece_, at, std::move(path), error);
}

// Whether a folder of this identity stands on the path above levels_[depth]
// (the task's ancestors included). The levels' identities are looked up
// once each, as far down as a question reaches, so that any number of links
// costs what plain folders cost.
bool Walker::OnPath(const FolderIdentity& id, std::size_t depth) {
    for (; identified_ < depth; ++identified_) {
        inOnPath_[identified_] = reader_.Identify(levels_, identified_);
        if (inOnPath_[identified_]) ++onPath_[levels_[identified_].identity];
    }
    return onPath_.count(id) != 0;
}

// Whether levels_[at] is one of the folders on its own path.
bool Walker::Repeats(std::size_t at) {
    return reader_.Identify(levels_, at) && OnPath(levels_[at].identity, at);
}

// Hands work on as long as threads wait for it and this one is asked, from
// the shallowest folder it can: the back half to one thread, since that work
// lies farthest from the frontier and the walk comes to it last, and the
// front half in equal parts to the others that wait, the first part kept, so
// that none gets a sliver that sends it back for more at once.
void Walker::ShareAll() {
    if (walk_.lanes.Scarce()) return;
    while (work_.Asked(seat_)) {
        const std::size_t at = Shareable();
        if (at == kNothing) break;
        const std::size_t left = levels_[at].end - levels_[at].next;
        bool handed = Share(at, levels_[at].end - (left - left / 2));
        const std::size_t front = levels_[at].end - levels_[at].next;
        const std::size_t parts = std::min<std::size_t>(work_.Waiting(), front);
        const std::size_t size = std::max<std::size_t>(1, front / (parts + 1));
        for (std::size_t i = 0; i < parts && work_.Asked(seat_); ++i)
            if (Share(at, levels_[at].end - size)) handed = true;
        if (!handed) break;
    }
    UpdateShareable();
}

// About how many folders the subfolders of levels_[at] still to go hold: as
// many as its finished subfolders held each, on average, or at least as many
// as the one being walked holds so far.
std::uint64_t Walker::Estimate(std::size_t at) const {
    const Sizes& s = sizes_[at];
    const std::uint64_t each =
        s.finished > 0 ? s.folders / s.finished : opened_ - sizes_[at + 1].openedBefore;
    return each * (levels_[at].end - levels_[at].next);
}

// The shallowest folder on the path that still has subfolders to go (the
// biggest part of this thread's work it has not begun), or kNothing. Below
// shareFrom_ no level has subfolders left: they only lose them.
std::size_t Walker::Shareable() {
    std::size_t at = shareFrom_;
    while (at + 1 < size_ && levels_[at].next >= levels_[at].end) ++at;
    shareFrom_ = at;
    return at + 1 < size_ ? at : kNothing;
}

// Hands the subfolders [first, end) of levels_[at] to a thread that waits;
// they are written where this folder's own members end.
bool Walker::Share(std::size_t at, std::size_t first) {
    FolderLevel& level = levels_[at];
    if (first <= level.next || first >= level.end) first = level.next;
    if (first >= level.end) return false;
    auto task = std::make_unique<Task>();
    SystemError error = 0;
    // A folder that cannot be handed on is walked here.
    if (!reader_.HandOver(levels_, at, first, task->base, error)) return false;
    task->basePath = PathOf(at, {});
    task->baseDepth = task_->baseDepth + static_cast<unsigned>(at);
    if (excludingPaths_) task->relativePath.assign(relative_, 0, relativeEnds_[at]);
    if (ignoring_) task->ignore = ignore_.At(at);
    task->ancestors = task_->ancestors;
    for (std::size_t i = 0; i < at; ++i)
        if (reader_.Identify(levels_, i)) task->ancestors.push_back(levels_[i].identity);
    // Its place: this stretch's path, the subfolders walked on the way down
    // to the folder, and the first subfolder handed on. The stretch's own
    // first subfolder has the index its place ends with.
    const std::uint32_t offset = task_->place.back();
    task->place.assign(task_->place.begin(), task_->place.end() - 1);
    for (std::size_t i = 0; i < at; ++i)
        task->place.push_back(static_cast<std::uint32_t>(levels_[i].next - 1) +
                              (i == 0 ? offset : 0));
    task->place.push_back(static_cast<std::uint32_t>(first) + (at == 0 ? offset : 0));
    task->piece = document_.NewPiece();
    level.end = first;
    handedOn_[at].push_back(task->piece);
    work_.Publish(std::move(task));
    return true;
}

} // namespace velmora
