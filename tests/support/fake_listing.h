// An in-memory folder listing for tests: folders are keyed by the exact path
// the walk builds, each with its entries in listing order. Every opening is
// recorded as "slot: search string", as the Windows search sees it.
#pragma once

#include "folder_listing.h"
#include "printable.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::testing {

struct FakeEntry {
    std::u16string name;
    bool folder = true;
};

class FakeListing final : public FolderListing {
public:
    // Entries of a folder; a folder not added cannot be opened.
    void Add(std::u16string path, std::vector<FakeEntry> entries) {
        folders_[std::move(path)] = std::move(entries);
    }
    // The folder at path repeats the folder at ancestorPath (a link back up).
    void SameFolder(std::u16string path, std::u16string ancestorPath) {
        sameAs_[std::move(path)] = std::move(ancestorPath);
    }
    // NextEntry reports a read error after this many entries of path.
    void FailAfter(std::u16string path, std::size_t entries) {
        failAfter_[std::move(path)] = entries;
    }

    int OpenListing(std::size_t slot, std::u16string_view folderPath,
                    std::u16string_view pattern) override {
        std::u16string spec(folderPath);
        if (!spec.empty() && spec.back() != u'\\') spec.push_back(u'\\');
        spec.append(pattern);
        opened.push_back(std::to_string(slot) + ": " + Printable(spec));

        Slot& s = At(slot);
        if (s.open) ++doubleOpens;
        s = Slot{};
        const auto it = folders_.find(std::u16string(folderPath));
        if (it == folders_.end()) return 0;
        s.open = true;
        s.path = it->first;
        s.entries = &it->second;
        const auto fail = failAfter_.find(s.path);
        s.limit = fail == failAfter_.end() ? s.entries->size()
                                           : std::min(fail->second, s.entries->size());
        return 1;
    }
    int NextEntry(std::size_t slot) override {
        if (slot >= slots_.size() || !slots_[slot].open) return 0;
        Slot& s = slots_[slot];
        if (s.next >= s.limit) return 0;
        ++s.next;
        return 1;
    }
    bool EntryIsFolder(std::size_t slot) override { return Current(slot).folder; }
    std::u16string_view EntryName(std::size_t slot) override { return Current(slot).name; }
    void CloseListing(std::size_t slot) override {
        if (slot < slots_.size()) slots_[slot].open = false;
    }
    bool OpenFolderRepeatsAncestor(std::size_t slot) override {
        const auto it = sameAs_.find(slots_[slot].path);
        if (it == sameAs_.end()) return false;
        for (std::size_t i = 0; i < slot; ++i)
            if (slots_[i].open && slots_[i].path == it->second) return true;
        return false;
    }

    // The tree as a reader of whole folders sees it.
    const std::vector<FakeEntry>* EntriesOf(const std::u16string& path) const {
        const auto it = folders_.find(path);
        return it == folders_.end() ? nullptr : &it->second;
    }
    // The folder that path leads to when it is a link, else null.
    const std::u16string* LinkTargetOf(const std::u16string& path) const {
        const auto it = sameAs_.find(path);
        return it == sameAs_.end() ? nullptr : &it->second;
    }
    // How many entries of path can be read before the error, if there is one.
    std::size_t ReadableEntries(const std::u16string& path, std::size_t all) const {
        const auto it = failAfter_.find(path);
        return it == failAfter_.end() ? all : std::min(it->second, all);
    }

    std::size_t OpenSlots() const {
        std::size_t n = 0;
        for (const Slot& s : slots_) n += s.open ? 1 : 0;
        return n;
    }

    std::vector<std::string> opened; // "slot: search string", in order
    int doubleOpens = 0;             // openings of a slot still open

private:
    struct Slot {
        bool open = false;
        std::u16string path;
        const std::vector<FakeEntry>* entries = nullptr;
        std::size_t next = 0;
        std::size_t limit = 0;
    };
    Slot& At(std::size_t slot) {
        if (slots_.size() <= slot) slots_.resize(slot + 1);
        return slots_[slot];
    }
    const FakeEntry& Current(std::size_t slot) const {
        const Slot& s = slots_.at(slot);
        return s.entries->at(s.next - 1);
    }

    // By path, hashed, as in FakeTree.
    std::unordered_map<std::u16string, std::vector<FakeEntry>> folders_;
    std::unordered_map<std::u16string, std::u16string> sameAs_;
    std::unordered_map<std::u16string, std::size_t> failAfter_;
    std::vector<Slot> slots_;
};

} // namespace velmora::testing
