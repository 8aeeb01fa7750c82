// Folders on POSIX systems. Each folder is read whole when it is opened
// (getdents64 on Linux, readdir elsewhere) through one buffer per reader.
// Every folder below an anchor is opened relative to its parent's open
// descriptor, so no path the system is handed grows with the depth of the
// tree. A reader holds at most its budget of descriptors besides its
// anchors; to stay within it, it closes the folders that have no subfolder
// left to open first, then the shallowest, and opens a closed folder again,
// component by component, from its nearest open ancestor when a subfolder
// of it is wanted (an anchor given up when descriptors ran out is opened
// again by its path). Either way a folder opened again must be the one
// that was read, or it counts as gone. Running out of descriptors with
// nothing of its own left to close is the walk's to answer.
//
// Where the walk's threads each have a descriptor table of their own
// (Linux), a reader's thread takes its table when it begins, keeping only
// the standard streams and the walk's root: the output and whatever the
// first thread held are not its to hold. Handed work then arrives as a
// path below the root, opened again beneath it (no link followed on the
// way where links are not followed) and checked to be the folder read.
//
// With links not followed, a subfolder on a file system that keeps link
// counts (ext2/3/4, XFS, tmpfs) whose count is two, on its parent's device,
// has no subfolders: one statx tells it, and it is never opened.
#include "byte_names.h"
#include "folder_reader.h"
#include "link_counts.h"
#include "paths.h"
#include "process_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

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
// How far up from a root on the proc file system its own process entry is
// looked for (/proc/PID/task/TID/fd is four levels below /proc).
constexpr int kOwnProcessHeight = 8;

FolderIdentity IdentityOf(const struct stat& st) {
    return FolderIdentity{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino)};
}

bool IdentityAt(const char* path, FolderIdentity& out) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    out = IdentityOf(st);
    return true;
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

// Calls open until it gives an answer other than an interruption.
template <typename Open> int Retrying(Open open) {
    int fd;
    do fd = open();
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A path too long for the system, opened one component at a time from
// `start` (or the working folder); each with passFlags, the last with
// lastFlags.
int OpenByComponents(int start, const std::string& path, int passFlags, int lastFlags) {
    std::size_t at = 0;
    FolderHandle dir; // none: start
    if (!path.empty() && path[0] == '/') {
        dir.Reset(Retrying([] { return open("/", kPassFlags); }));
        if (!dir) return -1;
        at = 1;
    }
    std::string component;
    while (at < path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        component.assign(path, at, slash - at);
        at = slash + 1;
        if (component.empty()) continue;
        const bool last = at >= path.size();
        const int from = dir ? dir.Get() : start;
        const int fd =
            Retrying([&] { return openat(from, component.c_str(), last ? lastFlags : passFlags); });
        if (fd < 0) {
            const int saved = errno;
            dir.Reset();
            errno = saved;
            return -1;
        }
        dir.Reset(fd);
    }
    if (!dir) return Retrying([&] { return openat(start, ".", lastFlags); });
    return dir.Release();
}

int OpenPath(const std::string& path, int flags) {
    const int fd = Retrying([&] { return open(path.c_str(), flags); });
    if (fd < 0 && errno == ENAMETOOLONG) return OpenByComponents(AT_FDCWD, path, kPassFlags, flags);
    return fd;
}

class PosixFolderReader final : public FolderReader {
public:
    explicit PosixFolderReader(const ReaderSettings& settings)
        : settings_(settings), noFollow_(settings.followLinks ? 0 : O_NOFOLLOW) {
        if (settings_.openBudget < 2) settings_.openBudget = 2;
        // The walker's own entries in /proc, as seen from this reader's
        // thread: the process's folder and the thread's own.
        ownKnown_ = IdentityAt("/proc/self", ownProcess_);
        if (!IdentityAt("/proc/thread-self", ownThread_)) ownThread_ = ownProcess_;
    }

    void BeginThread() override {
        if (!settings_.ownTable || !TakeOwnDescriptorTable(settings_.walkRoot)) return;
        ownTable_ = true;
        settings_.openBudget = OwnTableOpenBudget();
    }

    bool ShareRootWithThreads(FolderLevel& root, ReaderSettings& settings) override {
        if (!ThreadsMayOwnTables() || !root.fd || !root.identityKnown) return false;
        // The root level itself is opened again beneath it, like any
        // handed work, by whichever thread takes it.
        walkRoot_ = std::move(root.fd);
        root.reopenPath.assign(1, '.');
        settings_.walkRoot = settings.walkRoot = walkRoot_.Get();
        settings.ownTable = true;
        return true;
    }

    bool HasNoSubfolders(std::vector<FolderLevel>& levels, std::size_t parent,
                         Subfolder& sub) override {
        const FolderLevel& p = levels[parent];
        if (!settings_.trustLinkCounts || !p.countsSubfolders || !p.identityKnown ||
            sub.throughLink)
            return false;
        SystemError error = 0;
        const int parentFd = EnsureOpen(levels, parent, error);
        bool twoLinks = false;
        if (parentFd < 0 || !StatFolder(parentFd, p.CNameOf(sub), sub.identity, twoLinks))
            return false;
        sub.identityKnown = true;
        return twoLinks && sub.identity.device == p.identity.device;
    }

    bool OpenFolder(std::u16string_view path, FolderLevel& level, SystemError& error) override {
        Close(level);
        level.Clear();
        level.anchor = true;
        AppendEncodedName(level.reopenPath, path);
        if (level.reopenPath.empty()) level.reopenPath.push_back('.');
        const int fd = OpenPath(level.reopenPath, kReadFlags);
        if (fd < 0) {
            error = static_cast<SystemError>(errno);
            return false;
        }
        level.fd.Reset(fd);
        // Known from the start: an anchor given up for want of descriptors
        // must be the same folder when it is opened again.
        struct stat st;
        if (fstat(fd, &st) == 0) {
            level.identity = IdentityOf(st);
            level.identityKnown = true;
            level.ownProcess = BelowOwnProcess(fd, level.identity);
        }
        level.countsSubfolders = settings_.trustLinkCounts && CountsSubfolders(fd);
        return Read(level, error) && ReadIgnoreFiles(level, nullptr, 0, error);
    }

    bool OpenSubfolder(std::vector<FolderLevel>& levels, std::size_t parent, const Subfolder& sub,
                       FolderLevel& child, SystemError& error) override {
        Close(child);
        child.Clear();
        const int parentFd = EnsureOpen(levels, parent, error);
        if (parentFd < 0) return false;
        const char* name = levels[parent].CNameOf(sub);
        // Without following links, a folder that became a link after it was
        // listed is not entered: what lies outside stays outside.
        const int flags = kReadFlags | (sub.throughLink ? 0 : noFollow_);
        const int fd = OpenBelow(levels, parent, [&] { return openat(parentFd, name, flags); });
        if (fd < 0) {
            error = static_cast<SystemError>(errno);
            return false;
        }
        // Owned by the level before anything can fail.
        child.fd.Reset(fd);
        ++held_;
        lowestOpen_ = std::min(lowestOpen_, parent + 1);
        child.name.assign(levels[parent].NameOf(sub));
        child.throughLink = sub.throughLink;
        child.ownProcess = levels[parent].ownProcess;
        if (sub.throughLink || sub.maybeOwnProcess) {
            // What was opened, not what the link led to when it was listed:
            // the cycle test and the /proc rule look at this.
            struct stat st;
            if (fstat(fd, &st) == 0) {
                child.identity = IdentityOf(st);
                child.identityKnown = true;
            }
        } else if (sub.identityKnown) {
            child.identity = sub.identity;
            child.identityKnown = true;
        }
        if (child.identityKnown && IsOwnProcess(child.identity)) child.ownProcess = true;
        if (settings_.trustLinkCounts) {
            // Its parent's file system, unless it is a mount point.
            const FolderLevel& p = levels[parent];
            child.countsSubfolders =
                child.identityKnown && p.identityKnown && child.identity.device == p.identity.device
                    ? p.countsSubfolders
                    : CountsSubfolders(fd);
        }
        return Read(child, error) && ReadIgnoreFiles(child, &levels, parent + 1, error);
    }

    bool Identify(std::vector<FolderLevel>& levels, std::size_t at) override {
        FolderLevel& level = levels[at];
        if (level.identityKnown) return true;
        struct stat st;
        if (!level.fd || fstat(level.fd.Get(), &st) != 0) return false;
        level.identity = IdentityOf(st);
        level.identityKnown = true;
        return true;
    }

    bool IdentifySubfolder(std::vector<FolderLevel>& levels, std::size_t parent,
                           Subfolder& sub) override {
        if (sub.identityKnown) return true;
        SystemError error = 0;
        const int parentFd = EnsureOpen(levels, parent, error);
        if (parentFd < 0) return false;
        // A mount point answers for the folder mounted on it.
        struct stat st;
        if (fstatat(parentFd, levels[parent].CNameOf(sub), &st,
                    sub.throughLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        sub.identity = IdentityOf(st);
        sub.identityKnown = true;
        return true;
    }

    void Close(FolderLevel& level) override {
        if (!level.fd) return;
        level.fd.Reset();
        if (!level.anchor) --held_;
    }

    bool HandOver(std::vector<FolderLevel>& levels, std::size_t at, std::size_t first,
                  FolderLevel& to, SystemError& error) override {
        const int fd = EnsureOpen(levels, at, error);
        if (fd < 0) return false;
        Identify(levels, at);
        if (settings_.walkRoot >= 0) {
            // No descriptor of this table means anything in the taker's: it
            // opens the folder again beneath the root and checks that it is
            // the one read. Below the walker's own /proc entry a path means
            // another folder from each thread (thread-self): walked here.
            if (!levels[at].identityKnown || levels[at].ownProcess) return false;
            to.HoldRestOf(levels[at], first);
            to.reopenPath = PathBelowAnchor(levels, at);
            return true;
        }
        FolderHandle copy;
        copy.Reset(OpenBelow(levels, at, [&] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }));
        if (!copy) {
            error = static_cast<SystemError>(errno);
            return false;
        }
        to.HoldRestOf(levels[at], first);
        to.fd = std::move(copy);
        to.reopenPath = PathBelowAnchor(levels, at);
        return true;
    }

private:
    // The path of levels[at], from its anchor's.
    static Name PathBelowAnchor(const std::vector<FolderLevel>& levels, std::size_t at) {
        Name path = levels[0].reopenPath;
        for (std::size_t i = 1; i <= at; ++i) {
            if (path.back() != '/') path.push_back('/');
            path.append(levels[i].name);
        }
        return path;
    }

    // An anchor's path, beneath the walk's root where there is one: with
    // links not followed, a link anywhere on the way is not taken (openat2's
    // RESOLVE_NO_SYMLINKS where the system has it, else O_NOFOLLOW one
    // component at a time when the path is too long, else at its end); the
    // folder's identity, checked afterwards, is the guarantee either way.
    int OpenAnchorPath(const std::string& path) {
        if (settings_.walkRoot < 0) return OpenPath(path, kPassFlags);
        const int root = settings_.walkRoot;
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
        if (noFollow_ != 0 && !noOpenat2_) {
            struct open_how how {};
            how.flags = static_cast<std::uint64_t>(kPassFlags);
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
            const int fd = Retrying([&] {
                return static_cast<int>(syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
            });
            if (fd >= 0 || (errno != ENOSYS && errno != ENAMETOOLONG)) return fd;
            if (errno == ENOSYS) noOpenat2_ = true;
        }
#endif
        const int flags = kPassFlags | noFollow_;
        const int fd = Retrying([&] { return openat(root, path.c_str(), flags); });
        if (fd < 0 && errno == ENAMETOOLONG) return OpenByComponents(root, path, flags, flags);
        return fd;
    }

    bool IsOwnProcess(const FolderIdentity& identity) const {
        return ownKnown_ && (identity == ownProcess_ || identity == ownThread_);
    }

    // Whether a root on the proc file system lies in the walker's own
    // entry there (/proc/self/task, say), looked for up its parents.
    bool BelowOwnProcess(int fd, const FolderIdentity& identity) const {
        if (!ownKnown_ || identity.device != ownProcess_.device) return false;
        if (IsOwnProcess(identity)) return true;
        FolderHandle here;
        FolderIdentity previous = identity;
        for (int up = 0; up < kOwnProcessHeight; ++up) {
            const int from = here ? here.Get() : fd;
            FolderHandle parent;
            parent.Reset(Retrying([&] { return openat(from, "..", kPassFlags); }));
            struct stat st;
            if (!parent || fstat(parent.Get(), &st) != 0) return false;
            const FolderIdentity id = IdentityOf(st);
            if (id == previous) return false; // the top of the file system
            if (IsOwnProcess(id)) return true;
            previous = id;
            here = std::move(parent);
        }
        return false;
    }

    // Opens something while levels[0 .. spare) are not in use: out of
    // descriptors, it closes one of those. With none to close, the error
    // stands, for the walk to answer.
    template <typename Open>
    int OpenBelow(std::vector<FolderLevel>& levels, std::size_t spare, Open open) {
        MakeRoom(levels, spare);
        for (;;) {
            const int fd = Retrying(open);
            if (fd >= 0 || !MeansOutOfDescriptors(static_cast<SystemError>(errno))) return fd;
            const int saved = errno;
            if (!EvictOne(levels, spare, true)) {
                errno = saved;
                return -1;
            }
            // In a table of its own, nothing but this reader fills it: the
            // limit was lowered, and the budget follows it down.
            if (ownTable_ && saved == EMFILE)
                settings_.openBudget = std::max<std::size_t>(2, held_);
        }
    }

    void MakeRoom(std::vector<FolderLevel>& levels, std::size_t spare) {
        while (held_ >= settings_.openBudget && EvictOne(levels, spare, false)) {}
    }

    // Closes one open folder of levels[0 .. spare): one with nothing left
    // to open if there is such, else the shallowest; an anchor only when
    // descriptors have run out (it can be opened again by its path). Its
    // identity is kept, for the cycle test of the folders below it and for
    // opening it again.
    bool EvictOne(std::vector<FolderLevel>& levels, std::size_t spare, bool evenAnchors) {
        const std::size_t last = std::min(spare, levels.size());
        // Below lowestOpen_ every level that is no anchor is closed.
        while (lowestOpen_ < last && (levels[lowestOpen_].anchor || !levels[lowestOpen_].fd))
            ++lowestOpen_;
        std::size_t victim = last;
        for (std::size_t i = lowestOpen_; i < last; ++i) {
            const FolderLevel& l = levels[i];
            if (l.anchor || !l.fd) continue;
            if (l.next >= l.end) {
                victim = i;
                break;
            }
            if (victim == last) victim = i;
        }
        if (victim == last && evenAnchors) {
            for (std::size_t i = 0; i < last && victim == last; ++i)
                if (levels[i].anchor && levels[i].fd && !levels[i].reopenPath.empty() &&
                    Identify(levels, i))
                    victim = i;
        }
        if (victim == last) return false;
        Identify(levels, victim);
        Close(levels[victim]);
        return true;
    }

    // The open descriptor of levels[at], opening it again from its nearest
    // open ancestor (or its anchor's path) when it was closed.
    int EnsureOpen(std::vector<FolderLevel>& levels, std::size_t at, SystemError& error) {
        if (levels[at].fd) return levels[at].fd.Get();
        std::size_t from = at;
        while (from > 0 && !levels[from].anchor && !levels[from].fd) --from;
        if (!levels[from].fd && !ReopenAnchor(levels, from, error)) return -1;
        lowestOpen_ = std::min(lowestOpen_, from + 1);
        for (std::size_t m = from + 1; m <= at; ++m) {
            const int dir = levels[m - 1].fd.Get();
            const char* name = levels[m].name.c_str();
            const int flags = kPassFlags | (levels[m].throughLink ? 0 : noFollow_);
            const int fd = OpenBelow(levels, m - 1, [&] { return openat(dir, name, flags); });
            if (fd < 0) {
                error = static_cast<SystemError>(errno);
                return -1;
            }
            ++held_;
            levels[m].fd.Reset(fd);
            if (!SameAsRead(levels[m], error)) return -1;
        }
        return levels[at].fd.Get();
    }

    bool ReopenAnchor(std::vector<FolderLevel>& levels, std::size_t at, SystemError& error) {
        FolderLevel& anchor = levels[at];
        if (!anchor.anchor || anchor.reopenPath.empty()) {
            error = EBADF;
            return false;
        }
        const int fd = OpenAnchorPath(anchor.reopenPath);
        if (fd < 0) {
            error = static_cast<SystemError>(errno);
            return false;
        }
        anchor.fd.Reset(fd);
        return SameAsRead(anchor, error);
    }

    // Something else now standing where a folder stood: its subfolders are
    // not the ones that were read.
    bool SameAsRead(FolderLevel& level, SystemError& error) {
        struct stat st;
        if (level.identityKnown && fstat(level.fd.Get(), &st) == 0 &&
            IdentityOf(st) != level.identity) {
            Close(level);
            error = ESTALE;
            return false;
        }
        return true;
    }

    // Reads every entry of the level's open folder into it. A read error
    // ends the listing early: what was read is kept and the error noted; one
    // before anything was read means the folder cannot be listed. A folder
    // without subfolders lets its descriptor go at once.
    bool Read(FolderLevel& level, SystemError& error) {
        const int fd = level.fd.Get();
        if (!scratch_) scratch_.reset(new char[kScratchSize]);
#ifdef __linux__
        for (bool first = true;; first = false) {
            const long n = syscall(SYS_getdents64, fd, scratch_.get(), kScratchSize);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && first) return Unreadable(level, error);
            if (n < 0) level.readError = static_cast<SystemError>(errno);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
                const char* record = scratch_.get() + at;
                std::uint64_t number;
                std::uint16_t length;
                std::memcpy(&number, record, sizeof number);
                std::memcpy(&length, record + 16, sizeof length);
                at += length;
                Keep(fd, level, record + 19, static_cast<unsigned char>(record[18]), number);
            }
        }
#else
        const int copy = dup(fd);
        DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
        if (dir == nullptr) {
            if (copy >= 0) close(copy);
            return Unreadable(level, error);
        }
        for (bool first = true;; first = false) {
            errno = 0;
            const dirent* e = readdir(dir);
            if (e == nullptr) {
                if (errno != 0 && first) {
                    const int saved = errno;
                    closedir(dir);
                    errno = saved;
                    return Unreadable(level, error);
                }
                if (errno != 0) level.readError = static_cast<SystemError>(errno);
                break;
            }
            Keep(fd, level, e->d_name, e->d_type, static_cast<std::uint64_t>(e->d_ino));
        }
        closedir(dir);
#endif
        if (settings_.sort) SortSubfolders(level);
        level.end = level.subfolders.size();
        if (level.end == 0) Close(level);
        return true;
    }

    // The ignore files its listing noted, read while it is open, and only
    // when it has subfolders for them to judge. Each takes a descriptor
    // more for a moment: out of them, the levels above (levels[0 .. spare))
    // give theirs up first; with none to give, the folder counts as not
    // opened, for the walk to answer. One that cannot be read leaves the
    // folder without subfolders.
    bool ReadIgnoreFiles(FolderLevel& level, std::vector<FolderLevel>* levels, std::size_t spare,
                         SystemError& error) {
        IgnoreFiles& files = level.ignoreFiles;
        if (level.end == 0 || !files.Any()) return true;
        for (;;) {
            files.error = 0;
            velmora::ReadIgnoreFiles(level.fd.Get(), files);
            if (!MeansOutOfDescriptors(files.error) || levels == nullptr ||
                !EvictOne(*levels, spare, true))
                break;
        }
        if (MeansOutOfDescriptors(files.error)) {
            error = files.error;
            Close(level);
            return false;
        }
        if (files.error != 0) {
            level.subfolders.clear();
            level.end = 0;
            Close(level);
        }
        return true;
    }

    bool Unreadable(FolderLevel& level, SystemError& error) {
        error = static_cast<SystemError>(errno);
        Close(level);
        return false;
    }

    // Keeps the entry when it is a folder, or a link to one where links
    // are followed; files and the dot entries go.
    void Keep(int fd, FolderLevel& level, const char* name, unsigned char type,
              std::uint64_t number) {
        if (settings_.ignoreFiles && name[0] == '.')
            NoteIgnoreEntry(level.ignoreFiles, NameView(name),
                            type == DT_REG || type == DT_UNKNOWN);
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
                // The links of the walker's own /proc entry lead to the
                // folders it holds open, which change as it walks.
                s.leftEmpty = level.ownProcess;
            }
        }
        if (!s.throughLink && ownKnown_ && number == ownProcess_.file) s.maybeOwnProcess = true;
        level.AddName(view, s);
        level.subfolders.push_back(s);
    }

    ReaderSettings settings_;
    const int noFollow_;
    FolderHandle walkRoot_; // the root kept for the threads (ShareRootWithThreads)
    bool ownTable_ = false; // this reader's thread has a descriptor table of its own
    bool noOpenat2_ = false;
    std::size_t held_ = 0;       // open descriptors of levels that are not anchors
    std::size_t lowestOpen_ = 0; // no level below it that is no anchor is open
    std::unique_ptr<char[]> scratch_;
    bool ownKnown_ = false;
    FolderIdentity ownProcess_; // /proc/PID of this process
    FolderIdentity ownThread_;  // /proc/PID/task/TID of this reader's thread
};

} // namespace

void DescriptorTraits::Close(int fd) noexcept { close(fd); }

std::unique_ptr<FolderReader> MakeSystemFolderReader(const ReaderSettings& settings) {
    return std::make_unique<PosixFolderReader>(settings);
}

} // namespace velmora
