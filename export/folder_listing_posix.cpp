// Folder listing on POSIX systems. Each listing is read whole when it is
// opened. The folders of the first levels stay open until their listing is
// closed, so that a child is opened relative to its parent and the system
// need not look its whole path up again; deeper folders are closed at once,
// so that no open-file limit cuts a deep walk short.
//
// Memory grows with the walk's depth, not with its square: the paths of the
// open folders are prefixes of one shared path, and each slot keeps only the
// entries of its own folder.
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
constexpr std::size_t kScratchSize = 64 * 1024;
constexpr std::size_t kHeldLevels = 128;
constexpr std::size_t kNone = SIZE_MAX;

struct Slot {
    bool open = false;
    int fd = -1;  // the open folder, for its children
    std::unique_ptr<char[]> records;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::size_t next = 0;             // offset of the record NextEntry delivers
    std::size_t current = kNone;      // offset of the current record
    std::size_t namedCurrent = kNone; // the record whose name is in name
    std::u16string name;              // the current entry's name, decoded

    // The folder's path: a prefix of the listing's shared path, while
    // pathValid says that nothing has overwritten it.
    bool pathValid = false;
    std::size_t textLength = 0;
    std::size_t bytesLength = 0;

    // The folder's identity, looked up only when a cycle is possible.
    bool identityKnown = false;
    bool identityValid = false;
    dev_t device = 0;
    ino_t inode = 0;
    // Reached through a link (or an entry of unknown type): only then can it
    // be a folder of the current path again.
    bool mayRepeat = false;
    // What stat said of the current entry, for the child opened from it.
    std::size_t statedCurrent = kNone;
    dev_t statedDevice = 0;
    ino_t statedInode = 0;

    // Room for at least `more` bytes after what has been read.
    void Reserve(std::size_t more) {
        if (capacity - used >= more) return;
        std::size_t grown = capacity == 0 ? 1024 : capacity * 2;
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
    const char* Name(std::size_t at) const { return records.get() + at + kNameAt; }
};

// Reads every entry of the open folder fd into the slot; a read error ends
// the listing early and what was read is kept. The system fills one large
// buffer shared by all slots, and each slot keeps only what its folder holds.
void ReadEntries(int fd, Slot& s, char* scratch) {
#ifdef __linux__
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, scratch, kScratchSize);
        if (n <= 0) break;
        s.Reserve(static_cast<std::size_t>(n));
        std::memcpy(s.records.get() + s.used, scratch, static_cast<std::size_t>(n));
        s.used += static_cast<std::size_t>(n);
    }
#else
    (void)scratch;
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
    ~PosixFolderListing() override {
        for (std::size_t i = 0; i < slots_.size(); ++i) CloseListing(i);
    }

    int OpenListing(std::size_t slot, std::u16string_view folderPath,
                    std::u16string_view /*pattern: the walk always lists every entry*/) override {
        Slot& s = At(slot);
        CloseListing(slot);
        s.used = 0;
        s.next = 0;
        s.current = kNone;
        s.namedCurrent = kNone;
        s.statedCurrent = kNone;
        const Slot* parent = SetPath(slot, folderPath) ? slots_[slot - 1].get() : nullptr;

        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        int fd;
        do {
            fd = parent != nullptr && parent->fd >= 0
                     ? openat(parent->fd, parent->Name(parent->current), kFlags)
                     : open(Bytes(s).c_str(), kFlags);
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
        if (s.mayRepeat) Identify(s, fd);

        if (!scratch_) scratch_.reset(new char[kScratchSize]);
        ReadEntries(fd, s, scratch_.get());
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
        int stated = -1;
        if (s->fd >= 0) {
            stated = fstatat(s->fd, s->Name(s->current), &st, 0);
        } else if (s->pathValid) {
            scratchPath_.assign(Bytes(*s));
            if (scratchPath_.back() != '/') scratchPath_.push_back('/');
            scratchPath_.append(s->Name(s->current));
            stated = stat(scratchPath_.c_str(), &st);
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
    // The slot's path as bytes (valid while s.pathValid).
    const std::string& Bytes(const Slot& s) {
        bytesView_.assign(pathBytes_, 0, s.bytesLength);
        return bytesView_;
    }

    // Looks the folder's identity up once: through fd when it is open.
    bool Identify(Slot& s, int fd) {
        if (!s.identityKnown) {
            struct stat st {};
            s.identityKnown = true;
            s.identityValid =
                fd >= 0 ? fstat(fd, &st) == 0 : s.pathValid && stat(Bytes(s).c_str(), &st) == 0;
            s.device = st.st_dev;
            s.inode = st.st_ino;
        }
        return s.identityValid;
    }

    // The slot, when it holds a listing with a current entry.
    Slot* WithEntry(std::size_t slot) {
        if (slot >= slots_.size()) return nullptr;
        Slot* s = slots_[slot].get();
        return s->open && s->current != kNone ? s : nullptr;
    }

    // Makes the folder's path the shared path. A walk opens each folder as
    // its parent's path, a separator and the parent's current entry: then
    // the bytes are at hand and need not be encoded again, and the result
    // is true. Slots below this one no longer have their path.
    bool SetPath(std::size_t slot, std::u16string_view path) {
        for (std::size_t i = slot + 1; i < slots_.size(); ++i) slots_[i]->pathValid = false;
        Slot& s = *slots_[slot];
        if (slot > 0) {
            const Slot& parent = *slots_[slot - 1];
            const std::size_t n = parent.textLength;
            if (parent.pathValid && n > 0 && parent.open && parent.current != kNone &&
                parent.namedCurrent == parent.current &&
                path.size() == n + 1 + parent.name.size() && path[n] == kPathSeparator &&
                std::memcmp(path.data(), pathText_.data(), n * sizeof(char16_t)) == 0 &&
                std::memcmp(path.data() + n + 1, parent.name.data(),
                            parent.name.size() * sizeof(char16_t)) == 0) {
                pathText_.resize(n);
                pathText_.push_back(kPathSeparator);
                pathText_.append(parent.name);
                pathBytes_.resize(parent.bytesLength);
                pathBytes_.push_back('/');
                pathBytes_.append(parent.Name(parent.current));
                s.textLength = pathText_.size();
                s.bytesLength = pathBytes_.size();
                s.pathValid = true;
                return true;
            }
        }
        // Any other path: the folders above lose theirs.
        for (std::size_t i = 0; i < slot; ++i) slots_[i]->pathValid = false;
        pathText_.assign(path);
        pathBytes_.clear();
        AppendEncodedName(pathBytes_, path);
        if (pathBytes_.empty()) pathBytes_.push_back('.');
        s.textLength = pathText_.size();
        s.bytesLength = pathBytes_.size();
        s.pathValid = true;
        return false;
    }

    // Slots live on the heap so that growing the table never moves one whose
    // name a caller still holds.
    Slot& At(std::size_t slot) {
        while (slots_.size() <= slot) slots_.push_back(std::make_unique<Slot>());
        return *slots_[slot];
    }

    std::vector<std::unique_ptr<Slot>> slots_;
    std::u16string pathText_;  // the path of the folder opened last
    std::string pathBytes_;    // the same path as bytes
    std::string bytesView_;    // a slot's path, NUL-terminated, for the system
    std::string scratchPath_;  // a slot's path and an entry's name, for stat
    std::unique_ptr<char[]> scratch_;
};

} // namespace

std::unique_ptr<FolderListing> MakeSystemFolderListing() {
    return std::make_unique<PosixFolderListing>();
}

} // namespace velmora
