// Folders on POSIX systems. Each folder is read whole when it is opened
// (getdents64 on Linux, readdir elsewhere) through one buffer per reader.
// Every folder below an anchor is opened relative to its parent's open
// descriptor, so no path the system is handed grows with the depth of the
// tree. A reader holds at most its budget of descriptors besides its
// anchors; to stay within it, it closes the folders that have no subfolder
// left to open first, then the shallowest, and opens a closed folder again,
// component by component, from its nearest open ancestor when a subfolder
// of it is wanted. Running out of descriptors all the same (the limit was
// lowered, or the system's table is full) makes room or waits, and never
// counts as a folder that cannot be listed.
#include "byte_names.h"
#include "folder_reader.h"
#include "member_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace velmora {

namespace {

constexpr std::size_t kScratchSize = 64 * 1024;
constexpr int kReadFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#ifdef O_PATH
// Enough to open what lies below and to look at it; needs no read access.
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kPassFlags = kReadFlags;
#endif
// How long to wait, in all, for descriptors that other threads hold.
constexpr int kWaits = 2000;
constexpr auto kWait = std::chrono::milliseconds(1);

bool OutOfDescriptors(int e) { return e == EMFILE || e == ENFILE; }

FolderIdentity IdentityOf(const struct stat& st) {
    return FolderIdentity{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino)};
}

// The subfolders in code-unit order of their UTF-16 names, for output that
// compares equal across systems whatever order they list in.
void SortSubfolders(FolderLevel& level) {
    std::vector<std::pair<std::u16string, Subfolder>> keyed;
    keyed.reserve(level.subfolders.size());
    for (const Subfolder& s : level.subfolders) keyed.emplace_back(DecodeName(level.NameOf(s)), s);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) level.subfolders[i] = keyed[i].second;
}

class PosixFolderReader final : public FolderReader {
public:
    explicit PosixFolderReader(const ReaderSettings& settings) : settings_(settings) {
        if (settings_.openBudget < 2) settings_.openBudget = 2;
    }

    bool OpenFolder(std::u16string_view path, FolderLevel& level, SystemError& error) override {
        Close(level);
        level.Clear();
        level.anchor = true;
        pathBytes_.clear();
        AppendEncodedName(pathBytes_, path);
        if (pathBytes_.empty()) pathBytes_.push_back('.');
        int fd = Retrying([&] { return open(pathBytes_.c_str(), kReadFlags); });
        if (fd < 0 && errno == ENAMETOOLONG) fd = OpenByComponents();
        if (fd < 0) {
            error = static_cast<SystemError>(errno);
            return false;
        }
        level.fd.reset(fd);
        return Read(level, error);
    }

    bool OpenSubfolder(std::vector<FolderLevel>& levels, std::size_t parent, const Subfolder& sub,
                       FolderLevel& child, SystemError& error) override {
        Close(child);
        child.Clear();
        const int parentFd = EnsureOpen(levels, parent, error);
        if (parentFd < 0) return false;
        const char* name = levels[parent].CNameOf(sub);
        const int fd =
            OpenBelow(levels, parent, [&] { return openat(parentFd, name, kReadFlags); });
        if (fd < 0) {
            error = static_cast<SystemError>(errno);
            return false;
        }
        // Owned by the level before anything can fail.
        child.fd.reset(fd);
        ++held_;
        child.name.assign(levels[parent].NameOf(sub));
        child.throughLink = sub.throughLink;
        child.identityKnown = sub.identityKnown;
        child.identity = sub.identity;
        return Read(child, error);
    }

    bool Identify(std::vector<FolderLevel>& levels, std::size_t at) override {
        FolderLevel& level = levels[at];
        if (level.identityKnown) return true;
        struct stat st;
        if (!level.fd.open() || fstat(level.fd.get(), &st) != 0) return false;
        level.identity = IdentityOf(st);
        level.identityKnown = true;
        return true;
    }

    void Close(FolderLevel& level) override {
        if (!level.fd.open()) return;
        level.fd.reset();
        if (!level.anchor) --held_;
    }

    bool HandOver(std::vector<FolderLevel>& levels, std::size_t at, std::size_t first,
                  FolderLevel& to, SystemError& error) override {
        const int fd = EnsureOpen(levels, at, error);
        if (fd < 0) return false;
        Identify(levels, at);
        FolderHandle copy;
        copy.reset(OpenBelow(levels, at, [&] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }));
        if (!copy.open()) {
            error = static_cast<SystemError>(errno);
            return false;
        }
        to.HoldRestOf(levels[at], first);
        to.fd = std::move(copy);
        return true;
    }

private:
    // Calls open until it gives an answer other than an interruption.
    template <typename Open> static int Retrying(Open open) {
        int fd;
        do fd = open();
        while (fd < 0 && errno == EINTR);
        return fd;
    }

    // Opens something while levels[0 .. spare) are not in use: out of
    // descriptors, it closes one of those, or waits for other threads to let
    // some go.
    template <typename Open>
    int OpenBelow(std::vector<FolderLevel>& levels, std::size_t spare, Open open) {
        MakeRoom(levels, spare);
        for (int waits = 0;;) {
            const int fd = Retrying(open);
            if (fd >= 0 || !OutOfDescriptors(errno)) return fd;
            if (EvictOne(levels, spare)) continue;
            if (waits++ == kWaits) {
                errno = EMFILE;
                return -1;
            }
            std::this_thread::sleep_for(kWait);
        }
    }

    void MakeRoom(std::vector<FolderLevel>& levels, std::size_t spare) {
        while (held_ >= settings_.openBudget && EvictOne(levels, spare)) {}
    }

    // Closes one open folder of levels[0 .. spare) that is not an anchor:
    // one with nothing left to open if there is such, else the shallowest.
    // Its identity is kept, for the cycle test of the folders below it.
    bool EvictOne(std::vector<FolderLevel>& levels, std::size_t spare) {
        const std::size_t last = std::min(spare, levels.size());
        std::size_t victim = last;
        for (std::size_t i = 0; i < last; ++i) {
            const FolderLevel& l = levels[i];
            if (l.anchor || !l.fd.open()) continue;
            if (l.next >= l.end) {
                victim = i;
                break;
            }
            if (victim == last) victim = i;
        }
        if (victim == last) return false;
        Identify(levels, victim);
        Close(levels[victim]);
        return true;
    }

    // The open descriptor of levels[at], opening it again from its nearest
    // open ancestor when it was closed to make room.
    int EnsureOpen(std::vector<FolderLevel>& levels, std::size_t at, SystemError& error) {
        if (levels[at].fd.open()) return levels[at].fd.get();
        std::size_t from = at;
        while (from > 0 && !levels[from].fd.open()) --from;
        if (!levels[from].fd.open()) {
            error = EBADF;
            return -1;
        }
        for (std::size_t m = from + 1; m <= at; ++m) {
            const int dir = levels[m - 1].fd.get();
            const char* name = levels[m].name.c_str();
            const int fd = OpenBelow(levels, m - 1, [&] { return openat(dir, name, kPassFlags); });
            if (fd < 0) {
                error = static_cast<SystemError>(errno);
                return -1;
            }
            ++held_;
            levels[m].fd.reset(fd);
            // Something else now stands where it stood: its subfolders are
            // not the ones that were read.
            struct stat st;
            if (levels[m].identityKnown && fstat(fd, &st) == 0 &&
                IdentityOf(st) != levels[m].identity) {
                Close(levels[m]);
                error = ESTALE;
                return -1;
            }
        }
        return levels[at].fd.get();
    }

    // A path too long for the system, opened one component at a time.
    int OpenByComponents() {
        std::size_t at = 0;
        FolderHandle dir; // none: the working folder
        if (pathBytes_[0] == '/') {
            dir.reset(Retrying([] { return open("/", kPassFlags); }));
            if (!dir.open()) return -1;
            at = 1;
        }
        std::string component;
        while (at < pathBytes_.size()) {
            const std::size_t slash = std::min(pathBytes_.find('/', at), pathBytes_.size());
            component.assign(pathBytes_, at, slash - at);
            at = slash + 1;
            if (component.empty()) continue;
            const bool last = at >= pathBytes_.size();
            const int from = dir.open() ? dir.get() : AT_FDCWD;
            const int fd = Retrying(
                [&] { return openat(from, component.c_str(), last ? kReadFlags : kPassFlags); });
            if (fd < 0) {
                const int saved = errno;
                dir.reset();
                errno = saved;
                return -1;
            }
            dir.reset(fd);
        }
        if (!dir.open()) return Retrying([] { return open(".", kReadFlags); });
        return dir.release();
    }

    // Reads every entry of the level's open folder into it. A read error ends
    // the listing early; what was read is kept and the error noted. A
    // folder without subfolders lets its descriptor go at once.
    bool Read(FolderLevel& level, SystemError& error) {
        const int fd = level.fd.get();
        if (settings_.oneFileSystem && !level.identityKnown) {
            struct stat st;
            if (fstat(fd, &st) == 0) {
                level.identity = IdentityOf(st);
                level.identityKnown = true;
            }
        }
        if (!scratch_) scratch_.reset(new char[kScratchSize]);
#ifdef __linux__
        for (;;) {
            const long n = syscall(SYS_getdents64, fd, scratch_.get(), kScratchSize);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) level.readError = static_cast<SystemError>(errno);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
                const char* record = scratch_.get() + at;
                std::uint16_t length;
                std::memcpy(&length, record + 16, sizeof length);
                at += length;
                Keep(fd, level, record + 19, static_cast<unsigned char>(record[18]));
            }
        }
#else
        const int copy = dup(fd);
        DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
        if (dir == nullptr) {
            if (copy >= 0) close(copy);
            level.readError = static_cast<SystemError>(errno);
        } else {
            for (;;) {
                errno = 0;
                const dirent* e = readdir(dir);
                if (e == nullptr) {
                    if (errno != 0) level.readError = static_cast<SystemError>(errno);
                    break;
                }
                Keep(fd, level, e->d_name, e->d_type);
            }
            closedir(dir);
        }
#endif
        if (settings_.sort) SortSubfolders(level);
        level.end = level.subfolders.size();
        if (level.end == 0) Close(level);
        (void)error;
        return true;
    }

    // Keeps the entry when it is a folder, or a link to one where links
    // are followed; files and the dot entries go.
    void Keep(int fd, FolderLevel& level, const char* name, unsigned char type) {
        if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) return;
        const NameView view(name);
        if (IsDotName(view)) return;
        Subfolder s;
        if (type != DT_DIR) {
            // A file system that reports no types, or a link: look.
            struct stat st;
            if (type == DT_UNKNOWN) {
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
                if (S_ISLNK(st.st_mode))
                    type = DT_LNK;
                else if (!S_ISDIR(st.st_mode))
                    return;
            }
            if (type == DT_LNK) {
                if (!settings_.followLinks || fstatat(fd, name, &st, 0) != 0 ||
                    !S_ISDIR(st.st_mode))
                    return;
                s.throughLink = true;
                s.identityKnown = true;
                s.identity = IdentityOf(st);
            }
        }
        level.AddName(view, s);
        level.subfolders.push_back(s);
    }

    ReaderSettings settings_;
    std::size_t held_ = 0; // open descriptors of levels that are not anchors
    std::unique_ptr<char[]> scratch_;
    std::string pathBytes_;
};

} // namespace

void FolderHandle::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

std::unique_ptr<FolderReader> MakeSystemFolderReader(const ReaderSettings& settings) {
    return std::make_unique<PosixFolderReader>(settings);
}

bool MeansNoFolder(SystemError error) { return error == ENOENT || error == ENOTDIR; }

OpenFileShare ShareOpenFiles(unsigned jobs) {
    // Beyond this a reader gains nothing: the folders it closes are opened
    // again only where a deep folder has several subfolders.
    constexpr std::size_t kMostUseful = 1024;
    // Descriptors left for the output file, its temporary twin and the
    // system's own needs.
    constexpr std::size_t kReserve = 8;
    struct rlimit limit {};
    std::size_t allowed = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        allowed = static_cast<std::size_t>(limit.rlim_cur);
    else if (limit.rlim_cur == RLIM_INFINITY)
        allowed = SIZE_MAX / 2;
    std::size_t inUse = 3;
    if (DIR* fds = opendir("/proc/self/fd")) {
        inUse = 0;
        while (const dirent* e = readdir(fds))
            if (!IsDotName(std::string_view(e->d_name))) ++inUse;
        closedir(fds);
        if (inUse > 0) --inUse; // the listing's own
    }
    const std::size_t available = allowed > inUse + kReserve ? allowed - inUse - kReserve : 0;
    // Each reader needs its anchor, a folder and the subfolder being opened;
    // a walk handed from one reader to another holds one more while it waits.
    OpenFileShare share;
    share.jobs =
        static_cast<unsigned>(std::clamp<std::size_t>(available / 3, 1, jobs == 0 ? 1 : jobs));
    share.openBudget = std::clamp<std::size_t>(available / share.jobs, 3, kMostUseful + 1) - 1;
    return share;
}

} // namespace velmora
