// Folder listing on POSIX systems. Each listing is read whole when it is
// opened and the folder is closed again at once: a deep walk then holds one
// descriptor, not one per level, and no open-file limit cuts it short.
#include "byte_names.h"
#include "folder_listing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

namespace {

struct Entry {
    std::size_t nameOffset;
    std::size_t nameLength;
    unsigned char type;  // d_type
};

struct Slot {
    bool open = false;
    std::size_t next = 0;   // index of the entry delivered by the next NextEntry
    std::string folder;     // the folder path as bytes
    std::string names;      // every entry's name, back to back
    std::vector<Entry> entries;
    dev_t device = 0;
    ino_t inode = 0;
    std::u16string name;    // the current entry's name, decoded
    std::string entryPath;  // scratch for stat
};

class PosixFolderListing final : public FolderListing {
public:
    int OpenListing(std::size_t slot, std::u16string_view folderPath,
                    std::u16string_view /*pattern: the walk always lists every entry*/) override {
        Slot& s = At(slot);
        s.open = false;
        s.next = 0;
        s.names.clear();
        s.entries.clear();
        s.folder.clear();
        AppendEncodedName(s.folder, folderPath);
        if (s.folder.empty()) s.folder.push_back('.');

        DIR* dir = opendir(s.folder.c_str());
        if (dir == nullptr) return 0;
        struct stat st;
        if (fstat(dirfd(dir), &st) == 0) {
            s.device = st.st_dev;
            s.inode = st.st_ino;
        } else {
            s.device = 0;
            s.inode = 0;
        }
        // A read error ends the listing early; what was read is kept.
        for (;;) {
            errno = 0;
            const dirent* e = readdir(dir);
            if (e == nullptr) break;
            const std::string_view name(e->d_name);
            s.entries.push_back(Entry{s.names.size(), name.size(), e->d_type});
            s.names.append(name);
        }
        closedir(dir);
        s.open = true;
        return 1;
    }

    int NextEntry(std::size_t slot) override {
        if (slot >= slots_.size()) return 0;
        Slot& s = *slots_[slot];
        if (!s.open || s.next >= s.entries.size()) return 0;
        ++s.next;
        return 1;
    }

    bool EntryIsFolder(std::size_t slot) override {
        Slot* s = WithEntry(slot);
        if (s == nullptr) return false;
        const Entry& e = s->entries[s->next - 1];
        if (e.type == DT_DIR) return true;
        if (e.type != DT_LNK && e.type != DT_UNKNOWN) return false;
        // Links count as what they lead to; some file systems report no type.
        s->entryPath.assign(s->folder);
        if (s->entryPath.back() != '/') s->entryPath.push_back('/');
        s->entryPath.append(s->names, e.nameOffset, e.nameLength);
        struct stat st;
        return stat(s->entryPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::u16string_view EntryName(std::size_t slot) override {
        Slot* s = WithEntry(slot);
        if (s == nullptr) return {};
        const Entry& e = s->entries[s->next - 1];
        s->name.clear();
        AppendDecodedName(s->name, std::string_view(s->names).substr(e.nameOffset, e.nameLength));
        return s->name;
    }

    void CloseListing(std::size_t slot) override {
        if (slot < slots_.size()) slots_[slot]->open = false;
    }

    bool OpenFolderRepeatsAncestor(std::size_t slot) override {
        const Slot& s = *slots_[slot];
        if (s.device == 0 && s.inode == 0) return false;
        for (std::size_t i = 0; i < slot; ++i) {
            const Slot& a = *slots_[i];
            if (a.open && a.device == s.device && a.inode == s.inode) return true;
        }
        return false;
    }

private:
    // The slot, when it holds a listing with a current entry.
    Slot* WithEntry(std::size_t slot) {
        if (slot >= slots_.size()) return nullptr;
        Slot* s = slots_[slot].get();
        return s->open && s->next > 0 ? s : nullptr;
    }

    // Slots live on the heap so that growing the table never moves one whose
    // name a caller still holds.
    Slot& At(std::size_t slot) {
        while (slots_.size() <= slot) slots_.push_back(std::make_unique<Slot>());
        return *slots_[slot];
    }

    std::vector<std::unique_ptr<Slot>> slots_;
};

} // namespace

std::unique_ptr<FolderListing> MakeSystemFolderListing() {
    return std::make_unique<PosixFolderListing>();
}

} // namespace velmora
