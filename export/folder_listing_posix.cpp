// Folder listing on POSIX systems. Each listing is read whole when it is
// opened. The folders of the first levels stay open until their listing is
// closed, so that a child is opened relative to its parent and the system
// need not look its whole path up again; deeper folders are closed at once,
// so that no open-file limit cuts a deep walk short.
#include "byte_names.h"
#include "folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

namespace {

// A listing is kept as records laid out like the kernel's linux_dirent64:
// inode (8 bytes), offset (8), record length (2), type (1), name, NUL.
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kTypeAt = 18;
constexpr std::size_t kNameAt = 19;
constexpr std::size_t kFirstRead = 64 * 1024;
constexpr std::size_t kHeldLevels = 128;

struct Slot {
    bool open = false;
    int fd = -1;                       // the open folder, for its children
    std::unique_ptr<char[]> records;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::size_t next = 0;              // offset of the record NextEntry delivers
    std::size_t current = SIZE_MAX;    // offset of the current record
    std::size_t namedCurrent = SIZE_MAX;  // the record whose name is in name
    std::u16string text;               // the folder path as given
    std::string bytes;                 // the folder path as the system's bytes
    // The folder's identity, looked up only when a cycle is possible.
    bool identityKnown = false;
    bool identityValid = false;
    dev_t device = 0;
    ino_t inode = 0;
    // Reached through a link (or an entry of unknown type): only then can it
    // be a folder of the current path again.
    bool mayRepeat = false;
    // What stat said of the current entry, for the child opened from it.
    std::size_t statedCurrent = SIZE_MAX;
    dev_t statedDevice = 0;
    ino_t statedInode = 0;
    std::u16string name;               // the current entry's name, decoded
    std::string entryPath;             // scratch for stat

    // Room for at least `more` bytes after what has been read.
    void Reserve(std::size_t more) {
        if (capacity - used >= more) return;
        std::size_t grown = capacity == 0 ? kFirstRead : capacity * 2;
        while (grown - used < more) grown *= 2;
        std::unique_ptr<char[]> bigger(new char[grown]);
        if (used > 0) std::memcpy(bigger.get(), records.get(), used);
        records = std::move(bigger);
        capacity = grown;
    }

    std::uint16_t RecordLength(std::size_t at) const {
        std::uint16_t n;
        std::memcpy(&n, records.get() + at + kLengthAt, sizeof n);
        return n;
    }
    unsigned char Type(std::size_t at) const {
        return static_cast<unsigned char>(records[at + kTypeAt]);
    }
    std::string_view Name(std::size_t at) const { return records.get() + at + kNameAt; }
};

// Reads every entry of the open folder fd into the slot; a read error ends
// the listing early and what was read is kept.
void ReadEntries(int fd, Slot& s) {
#ifdef __linux__
    for (;;) {
        s.Reserve(kFirstRead / 2);
        const long n = syscall(SYS_getdents64, fd, s.records.get() + s.used, s.capacity - s.used);
        if (n <= 0) break;
        s.used += static_cast<std::size_t>(n);
    }
#else
    DIR* dir = fdopendir(dup(fd));
    if (dir == nullptr) return;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir);
        if (e == nullptr) break;
        const std::size_t nameLength = std::strlen(e->d_name);
        const std::size_t length = (kNameAt + nameLength + 1 + 7) & ~std::size_t{7};
        s.Reserve(length);
        char* r = s.records.get() + s.used;
        std::memset(r, 0, kNameAt);
        const auto length16 = static_cast<std::uint16_t>(length);
        std::memcpy(r + kLengthAt, &length16, sizeof length16);
        r[kTypeAt] = static_cast<char>(e->d_type);
        std::memcpy(r + kNameAt, e->d_name, nameLength + 1);
        s.used += length;
    }
    closedir(dir);
#endif
}

class PosixFolderListing final : public FolderListing {
public:
    int OpenListing(std::size_t slot, std::u16string_view folderPath,
                    std::u16string_view /*pattern: the walk always lists every entry*/) override {
        Slot& s = At(slot);
        CloseListing(slot);
        s.used = 0;
        s.next = 0;
        s.current = SIZE_MAX;
        s.namedCurrent = SIZE_MAX;
        const bool child = SetPath(slot, folderPath);
        const Slot* parent = child ? slots_[slot - 1].get() : nullptr;

        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        int fd;
        do {
            fd = parent != nullptr && parent->fd >= 0
                     ? openat(parent->fd, parent->Name(parent->current).data(), kFlags)
                     : open(s.bytes.c_str(), kFlags);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return 0;
        s.identityKnown = false;
        s.mayRepeat = true;
        if (parent != nullptr) {
            // A folder entered through a plain directory entry lies below
            // its parent and cannot be one of its ancestors.
            const unsigned char type = parent->Type(parent->current);
            s.mayRepeat = type == DT_LNK || type == DT_UNKNOWN;
            if (s.mayRepeat && parent->statedCurrent == parent->current) {
                s.identityKnown = s.identityValid = true;
                s.device = parent->statedDevice;
                s.inode = parent->statedInode;
            }
        }
        if (s.mayRepeat && !s.identityKnown) Identify(s, fd);
        ReadEntries(fd, s);
        if (slot < kHeldLevels) {
            s.fd = fd;
        } else {
            close(fd);
        }
        s.open = true;
        return 1;
    }

    int NextEntry(std::size_t slot) override {
        if (slot >= slots_.size()) return 0;
        Slot& s = *slots_[slot];
        if (!s.open || s.next >= s.used) return 0;
        s.current = s.next;
        s.next += s.RecordLength(s.next);
        return 1;
    }

    bool EntryIsFolder(std::size_t slot) override {
        Slot* s = WithEntry(slot);
        if (s == nullptr) return false;
        const unsigned char type = s->Type(s->current);
        if (type == DT_DIR) return true;
        if (type != DT_LNK && type != DT_UNKNOWN) return false;
        // Links count as what they lead to; some file systems report no type.
        struct stat st;
        int stated;
        if (s->fd >= 0) {
            stated = fstatat(s->fd, s->Name(s->current).data(), &st, 0);
        } else {
            s->entryPath.assign(s->bytes);
            if (s->entryPath.back() != '/') s->entryPath.push_back('/');
            s->entryPath.append(s->Name(s->current));
            stated = stat(s->entryPath.c_str(), &st);
        }
        if (stated != 0 || !S_ISDIR(st.st_mode)) return false;
        s->statedCurrent = s->current;
        s->statedDevice = st.st_dev;
        s->statedInode = st.st_ino;
        return true;
    }

    std::u16string_view EntryName(std::size_t slot) override {
        Slot* s = WithEntry(slot);
        if (s == nullptr) return {};
        if (s->namedCurrent != s->current) {
            s->name.clear();
            AppendDecodedName(s->name, s->Name(s->current));
            s->namedCurrent = s->current;
        }
        return s->name;
    }

    void CloseListing(std::size_t slot) override {
        if (slot >= slots_.size()) return;
        Slot& s = *slots_[slot];
        s.open = false;
        if (s.fd >= 0) close(s.fd);
        s.fd = -1;
    }

    bool OpenFolderRepeatsAncestor(std::size_t slot) override {
        if (slot >= slots_.size()) return false;
        Slot& s = *slots_[slot];
        if (!s.open || !s.mayRepeat || !Identify(s, s.fd)) return false;
        for (std::size_t i = 0; i < slot; ++i) {
            Slot& a = *slots_[i];
            if (a.open && Identify(a, a.fd) && a.device == s.device && a.inode == s.inode)
                return true;
        }
        return false;
    }

private:
    // Looks the folder's identity up once: through fd when it is open.
    static bool Identify(Slot& s, int fd) {
        if (!s.identityKnown) {
            struct stat st;
            s.identityKnown = true;
            s.identityValid = (fd >= 0 ? fstat(fd, &st) : stat(s.bytes.c_str(), &st)) == 0;
            s.device = st.st_dev;
            s.inode = st.st_ino;
        }
        return s.identityValid;
    }

    // The slot, when it holds a listing with a current entry.
    Slot* WithEntry(std::size_t slot) {
        if (slot >= slots_.size()) return nullptr;
        Slot* s = slots_[slot].get();
        return s->open && s->current != SIZE_MAX ? s : nullptr;
    }

    // The folder's bytes. A walk opens each folder as its parent's path, a
    // separator and the parent's current entry: those bytes are at hand, so
    // the path need not be encoded again.
    // True when the folder is the parent's current entry.
    bool SetPath(std::size_t slot, std::u16string_view path) {
        Slot& s = *slots_[slot];
        s.text.assign(path);
        if (slot > 0) {
            const Slot& parent = *slots_[slot - 1];
            const std::size_t n = parent.text.size();
            if (n > 0 && parent.open && parent.current != SIZE_MAX && parent.namedCurrent == parent.current &&
                path.size() == n + 1 + parent.name.size() && path[n] == kPathSeparator &&
                std::memcmp(path.data(), parent.text.data(), n * sizeof(char16_t)) == 0 &&
                std::memcmp(path.data() + n + 1, parent.name.data(),
                            parent.name.size() * sizeof(char16_t)) == 0) {
                s.bytes.assign(parent.bytes);
                s.bytes.push_back('/');
                s.bytes.append(parent.Name(parent.current));
                return true;
            }
        }
        s.bytes.clear();
        AppendEncodedName(s.bytes, path);
        if (s.bytes.empty()) s.bytes.push_back('.');
        return false;
    }

    // Slots live on the heap so that growing the table never moves one whose
    // name a caller still holds.
    Slot& At(std::size_t slot) {
        while (slots_.size() <= slot) slots_.push_back(std::make_unique<Slot>());
        return *slots_[slot];
    }

    std::vector<std::unique_ptr<Slot>> slots_;

public:
    ~PosixFolderListing() override {
        for (std::size_t i = 0; i < slots_.size(); ++i) CloseListing(i);
    }
};

} // namespace

std::unique_ptr<FolderListing> MakeSystemFolderListing() {
    return std::make_unique<PosixFolderListing>();
}

} // namespace velmora
