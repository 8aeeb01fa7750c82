// The slot-addressed listing on POSIX systems, over the folder reader: slot
// n holds level n of the walk's path. A folder opened as its parent's
// current entry is opened relative to the parent (so no depth is too great
// and no open-file limit cuts the walk short); any other path is opened as
// it stands. Each folder delivers its subfolders only: files and the dot
// entries are left out when it is read.
#include "byte_names.h"
#include "folder_listing.h"
#include "folder_reader.h"
#include "process_limits.h"

#include <string>
#include <vector>

namespace velmora {

namespace {

constexpr std::size_t kNone = SIZE_MAX;

struct SlotState {
    bool open = false;
    std::size_t current = kNone; // the subfolder delivered last
    std::size_t named = kNone;   // the subfolder whose name is in name
    std::u16string name;
    // The folder's path is path_[0 .. pathLength) while pathValid.
    bool pathValid = false;
    std::size_t pathLength = 0;
};

ReaderSettings ListingSettings() {
    ReaderSettings settings;
    settings.openBudget = ShareOpenFiles(1).openBudget;
    return settings;
}

class PosixFolderListing final : public FolderListing {
public:
    PosixFolderListing() : reader_(MakeSystemFolderReader(ListingSettings())) {}
    ~PosixFolderListing() override {
        for (std::size_t i = 0; i < levels_.size(); ++i) CloseListing(i);
    }

    int OpenListing(std::size_t slot, std::u16string_view folderPath,
                    std::u16string_view /*pattern: every entry is listed*/) override {
        Grow(slot);
        CloseListing(slot);
        SlotState& s = state_[slot];
        s.current = s.named = kNone;
        SystemError error = 0;
        bool opened;
        if (IsChildOfCurrent(slot, folderPath)) {
            const FolderLevel& parent = levels_[slot - 1];
            opened = reader_->OpenSubfolder(levels_, slot - 1,
                                            parent.subfolders[state_[slot - 1].current],
                                            levels_[slot], error);
            path_.resize(state_[slot - 1].pathLength);
            path_.push_back(kPathSeparator);
            path_.append(state_[slot - 1].name);
        } else {
            opened = reader_->OpenFolder(folderPath, levels_[slot], error);
            path_.assign(folderPath);
            // The folders above lose their paths: they are no prefix of it.
            for (std::size_t i = 0; i < slot; ++i) state_[i].pathValid = false;
        }
        for (std::size_t i = slot + 1; i < state_.size(); ++i) state_[i].pathValid = false;
        s.pathValid = true;
        s.pathLength = path_.size();
        s.open = opened;
        return opened ? 1 : 0;
    }

    int NextEntry(std::size_t slot) override {
        if (slot >= levels_.size() || !state_[slot].open) return 0;
        FolderLevel& level = levels_[slot];
        if (level.next >= level.end) return 0;
        state_[slot].current = level.next++;
        return 1;
    }

    bool EntryIsFolder(std::size_t slot) override { return HasEntry(slot); }

    std::u16string_view EntryName(std::size_t slot) override {
        if (!HasEntry(slot)) return {};
        SlotState& s = state_[slot];
        if (s.named != s.current) {
            const FolderLevel& level = levels_[slot];
            s.name.clear();
            AppendDecodedName(s.name, level.NameOf(level.subfolders[s.current]));
            s.named = s.current;
        }
        return s.name;
    }

    void CloseListing(std::size_t slot) override {
        if (slot >= levels_.size()) return;
        reader_->Close(levels_[slot]);
        state_[slot].open = false;
    }

    // Only a folder reached through a link, or opened by a path of its
    // own, can be one of the folders open above it.
    bool OpenFolderRepeatsAncestor(std::size_t slot) override {
        if (slot >= levels_.size() || !state_[slot].open) return false;
        FolderLevel& level = levels_[slot];
        if (!level.throughLink && !level.anchor) return false;
        if (!reader_->Identify(levels_, slot)) return false;
        for (std::size_t i = 0; i < slot; ++i) {
            if (state_[i].open && reader_->Identify(levels_, i) &&
                levels_[i].identity == level.identity)
                return true;
        }
        return false;
    }

private:
    void Grow(std::size_t slot) {
        if (levels_.size() <= slot) {
            // state_ first: memory that runs out in between leaves levels_
            // the shorter, and its size bounds every slot that is looked at.
            state_.resize(slot + 1);
            levels_.resize(slot + 1);
        }
    }

    bool HasEntry(std::size_t slot) const {
        return slot < levels_.size() && state_[slot].open && state_[slot].current != kNone;
    }

    // A walk opens each folder as its parent's path, a separator and the
    // parent's current entry: then the parent's open folder serves.
    bool IsChildOfCurrent(std::size_t slot, std::u16string_view path) {
        if (slot == 0) return false;
        const SlotState& p = state_[slot - 1];
        if (!p.open || !p.pathValid || p.current == kNone) return false;
        const std::u16string_view name = EntryName(slot - 1);
        const std::size_t n = p.pathLength;
        return path.size() == n + 1 + name.size() && path[n] == kPathSeparator &&
               path.compare(0, n, std::u16string_view(path_).substr(0, n)) == 0 &&
               path.compare(n + 1, name.size(), name) == 0;
    }

    std::unique_ptr<FolderReader> reader_;
    std::vector<FolderLevel> levels_;
    std::vector<SlotState> state_;
    std::u16string path_; // the path of the folder opened last
};

} // namespace

std::unique_ptr<FolderListing> MakeSystemFolderListing() {
    return std::make_unique<PosixFolderListing>();
}

} // namespace velmora
