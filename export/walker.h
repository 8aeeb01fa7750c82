// One thread's walk: the open path of the stretch at hand, one level per
// folder, walked depth first as the window program's walk goes, its members
// written into the stretch's piece of the document. When other threads wait
// for work and this one is asked, it cuts its work and hands parts of it on:
// from the shallowest folder on its path that has subfolders to go, the back
// half to one thread and the front half in equal parts to the others, each
// part a hole in its own piece. The levels are reused from stretch to
// stretch, so that a walk allocates only when it first reaches a new depth.
#pragma once

#include "descriptor_lanes.h"
#include "exclusions.h"
#include "folder_reader.h"
#include "ignore_rules.h"
#include "shared_work.h"
#include "streamed_document.h"
#include "thread_growth.h"
#include "walk_count.h"
#include "walk_options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {

struct Piece;

// The one decision about its threads that only the walk as a whole carries
// out: a look, when one is due, at how they spend their time, and more of
// them started or fewer let walk.
class WalkGrowth {
public:
    virtual void Regulate(WalkClock::time_point now) = 0;

protected:
    ~WalkGrowth() = default;
};

// What a walker sees of the walk it is one thread of: the rooms all the
// walk's threads share, the root's device, and the walk's growth.
struct WalkerContext {
    const TreeOptions& options;
    SharedWork& work;
    DescriptorLanes& lanes;
    StreamedDocument& document;
    WalkCount& count;
    WalkGrowth& growth;
    bool rootKnown = false;
    FolderIdentity root;

    // Memory ran out, or the output failed: the walk has nothing left to do.
    bool Failed() const { return work.Failed() || document.Failed(); }
    // Whether more threads than the walk began with may ever walk: only
    // then does a thread look at how they spend their time.
    bool MayGrow() const { return work.Most() > work.Base(); }
    // Descriptors ran out in the middle of the walk (descriptor_lanes.h):
    // a waiting stretch is opened again by its path when it is taken.
    void BecomeScarce() {
        if (lanes.BecomeScarce()) work.CloseWaitingFolders();
    }
    // True when the folder lies on another device than the root (when asked).
    bool OnAnotherDevice(bool identityKnown, const FolderIdentity& identity) const {
        return options.oneFileSystem && rootKnown && identityKnown &&
               identity.device != root.device;
    }
};

struct IdentityHash {
    std::size_t operator()(const FolderIdentity& id) const {
        return static_cast<std::size_t>((id.file * 0x9E3779B97F4A7C15ULL) ^ id.device);
    }
};

class Walker {
public:
    // The leader is the walk's first thread: it shows the progress.
    Walker(WalkerContext& walk, FolderReader& reader, bool leader);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Walks the stretch to its end, or until the walk fails; its piece is
    // finished either way, so that it can be written and freed.
    void Run(Task& task);

private:
    void WalkTask(const Task& task);
    // What is decided of a subfolder before it is opened: true when the
    // walk enters it, false when it is written empty (see WalkTask).
    bool Enters(const Task& task, Subfolder& sub);
    bool Excluded(const FolderLevel& parent, const Subfolder& sub);
    void EnterRules(std::size_t at);
    void UpdateShareable();
    bool Open(const Subfolder& sub, FolderLevel& child, SystemError& error);
    void CloseAll();
    void Grow(std::size_t n);
    void Leave();
    void Counted();
    Name PathOf(std::size_t at, NameView name) const;
    void Note(Name path, SystemError error);
    bool OnPath(const FolderIdentity& id, std::size_t depth);
    bool Repeats(std::size_t at);
    void ShareAll();
    std::uint64_t Estimate(std::size_t at) const;
    std::size_t Shareable();
    bool Share(std::size_t at, std::size_t first);

    static constexpr std::size_t kNothing = SIZE_MAX;

    WalkerContext& walk_;
    SharedWork& work_;
    StreamedDocument& document_;
    FolderReader& reader_;
    const bool showsProgress_;
    // The walk may have no other thread, ever (the most it may have only
    // goes down): this one hands nothing on.
    const bool alone_;
    Task* task_ = nullptr;
    Piece* piece_ = nullptr;
    std::string text_; // the piece's text not yet sealed
    Seat seat_;
    const Exclusions& exclusions_;
    const bool ignoring_; // by git's ignore files too
    const bool excluding_;
    const bool excludingPaths_;
    IgnoreLevels ignore_;
    // The path below the root of the folder last matched against the
    // exclusions, and per level the length of its own path in it (kept
    // only when the exclusions match paths).
    Name relative_;
    std::vector<std::size_t> relativeEnds_;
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
};

} // namespace velmora
