// Slot-addressed access to folder listings: one slot per level of the walk,
// so a parent's listing stays open while its children are listed.
#pragma once

#include "paths.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace velmora {

class FolderListing {
public:
    virtual ~FolderListing() = default;

    // Nonzero when the listing of folderPath is open on slot (an existing
    // listing on that slot is closed first). A folder without any entry
    // counts as open and delivers nothing.
    virtual int OpenListing(std::size_t slot, std::u16string_view folderPath,
                            std::u16string_view pattern) = 0;
    // Nonzero when an entry has become current; zero when exhausted, on a
    // read error, or when the slot holds no listing.
    virtual int NextEntry(std::size_t slot) = 0;
    virtual bool EntryIsFolder(std::size_t slot) = 0;
    // The current entry's full name. Valid until the next call on the slot.
    virtual std::u16string_view EntryName(std::size_t slot) = 0;
    virtual void CloseListing(std::size_t slot) = 0;

    // True when the folder open on slot is the same folder (file identity)
    // as one open on a lower slot: entering it again would never end.
    virtual bool OpenFolderRepeatsAncestor(std::size_t slot) {
        (void)slot;
        return false;
    }

    // Brackets one whole walk (the Windows backend turns off WOW64 file
    // system redirection in between).
    virtual void BeginWalk() {}
    virtual void EndWalk() {}
};

// A listing that hands every call on to another one; a listing that does
// something on the side overrides only what it needs.
class ForwardingListing : public FolderListing {
public:
    explicit ForwardingListing(FolderListing& inner) : inner_(inner) {}

    int OpenListing(std::size_t slot, std::u16string_view folderPath,
                    std::u16string_view pattern) override {
        return inner_.OpenListing(slot, folderPath, pattern);
    }
    int NextEntry(std::size_t slot) override { return inner_.NextEntry(slot); }
    bool EntryIsFolder(std::size_t slot) override { return inner_.EntryIsFolder(slot); }
    std::u16string_view EntryName(std::size_t slot) override { return inner_.EntryName(slot); }
    void CloseListing(std::size_t slot) override { inner_.CloseListing(slot); }
    bool OpenFolderRepeatsAncestor(std::size_t slot) override {
        return inner_.OpenFolderRepeatsAncestor(slot);
    }
    void BeginWalk() override { inner_.BeginWalk(); }
    void EndWalk() override { inner_.EndWalk(); }

protected:
    FolderListing& inner() { return inner_; }

private:
    FolderListing& inner_;
};

// BeginWalk and EndWalk around one scope.
class WalkBracket {
public:
    explicit WalkBracket(FolderListing& listing) : listing_(listing) { listing_.BeginWalk(); }
    ~WalkBracket() { listing_.EndWalk(); }
    WalkBracket(const WalkBracket&) = delete;
    WalkBracket& operator=(const WalkBracket&) = delete;

private:
    FolderListing& listing_;
};

// The listing of the platform this was built for.
std::unique_ptr<FolderListing> MakeSystemFolderListing();

} // namespace velmora
