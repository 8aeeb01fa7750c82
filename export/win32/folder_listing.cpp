// Folder listing on Windows, over the directory search calls.
#include "folder_listing.h"
#include "paths.h"

#include "win32/folders.h"
#include "win32/wow64_redirection.h"

#include <memory>
#include <string>
#include <vector>

namespace velmora {

namespace {

using win32::FolderSearch;

struct Slot {
    bool open = false;
    FolderSearch search;    // holds no search for a folder without entries
    bool delivered = false; // the search holds a current entry
    std::u16string folder;  // for the identity, looked up only when needed
    bool identityKnown = false;
    bool identityValid = false;
    FolderIdentity identity;
    // Reached through a reparse point, or from anywhere but the parent's
    // current entry: only then can it be a folder of the current path again.
    bool mayRepeat = true;
};

class Win32FolderListing final : public FolderListing {
public:
    ~Win32FolderListing() override {
        for (std::size_t i = 0; i < slots_.size(); ++i) CloseListing(i);
        EndWalk();
    }

    int OpenListing(std::size_t slot, std::u16string_view folderPath,
                    std::u16string_view pattern) override {
        win32::JoinPath(spec_, folderPath, pattern);
        // A root typed with \\?\ is taken verbatim by the system, so the
        // separator the walk adds after a root that ends with one would stay
        // doubled and name nothing.
        FoldVerbatimSeparators(spec_);

        Slot& s = At(slot);
        CloseListing(slot);
        DWORD error = 0;
        if (!s.search.Start(spec_, error)) return 0;
        s.open = true;
        s.delivered = false;
        s.folder.assign(folderPath);
        FoldVerbatimSeparators(s.folder);
        s.identityKnown = false;
        s.mayRepeat = true;
        if (slot > 0) {
            const Slot* parent = WithEntry(slot - 1);
            if (parent != nullptr && IsChild(s.folder, parent->folder, parent->search.EntryName()))
                s.mayRepeat = parent->search.EntryIsReparsePoint();
        }
        return 1;
    }

    int NextEntry(std::size_t slot) override {
        if (slot >= slots_.size()) return 0;
        Slot& s = *slots_[slot];
        if (!s.open) return 0;
        s.delivered = s.search.Next();
        return s.delivered ? 1 : 0;
    }

    bool EntryIsFolder(std::size_t slot) override {
        const Slot* s = WithEntry(slot);
        return s != nullptr && s->search.EntryIsFolder();
    }

    std::u16string_view EntryName(std::size_t slot) override {
        const Slot* s = WithEntry(slot);
        return s == nullptr ? std::u16string_view() : s->search.EntryName();
    }

    void CloseListing(std::size_t slot) override {
        if (slot >= slots_.size()) return;
        Slot& s = *slots_[slot];
        s.search.End();
        s.open = false;
        s.delivered = false;
    }

    // Only a reparse point (junction or symbolic link) can lead back up the
    // tree, so identities are looked up only below one; the ancestors' are
    // then looked up once each and kept while their listing stays open.
    bool OpenFolderRepeatsAncestor(std::size_t slot) override {
        if (slot == 0 || slot >= slots_.size()) return false;
        if (!slots_[slot]->open || !slots_[slot]->mayRepeat) return false;
        const FolderIdentity* self = Identity(*slots_[slot]);
        if (self == nullptr) return false;
        for (std::size_t i = 0; i < slot; ++i) {
            Slot& a = *slots_[i];
            if (!a.open) continue;
            const FolderIdentity* id = Identity(a);
            if (id != nullptr && *id == *self) return true;
        }
        return false;
    }

    // A 32-bit program on 64-bit Windows would otherwise list SysWOW64 where
    // the user chose System32.
    void BeginWalk() override { redirection_.TurnOff(); }
    void EndWalk() override { redirection_.Restore(); }

private:
    // path is folder, a backslash and name.
    static bool IsChild(std::u16string_view path, std::u16string_view folder,
                        std::u16string_view name) {
        const std::size_t n = folder.size();
        return path.size() == n + 1 + name.size() && path.substr(0, n) == folder &&
               path[n] == u'\\' && path.substr(n + 1) == name;
    }

    Slot* WithEntry(std::size_t slot) {
        if (slot >= slots_.size()) return nullptr;
        Slot* s = slots_[slot].get();
        return s->open && s->delivered ? s : nullptr;
    }

    static const FolderIdentity* Identity(Slot& s) {
        if (!s.identityKnown) {
            s.identityKnown = true;
            s.identityValid = win32::IdentityAt(s.folder, s.identity);
        }
        return s.identityValid ? &s.identity : nullptr;
    }

    // Slots live on the heap so that growing the table never moves one whose
    // name a caller still holds.
    Slot& At(std::size_t slot) {
        while (slots_.size() <= slot) slots_.push_back(std::make_unique<Slot>());
        return *slots_[slot];
    }

    std::vector<std::unique_ptr<Slot>> slots_;
    std::u16string spec_;
    Wow64Redirection redirection_;
};

} // namespace

std::unique_ptr<FolderListing> MakeSystemFolderListing() {
    return std::make_unique<Win32FolderListing>();
}

} // namespace velmora
