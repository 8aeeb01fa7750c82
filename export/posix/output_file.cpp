// The output file on POSIX systems: written in place (created or truncated),
// written beside the old file and renamed over it, or standard output.
#include "byte_names.h"
#include "in_place_output.h"
#include "output_file.h"
#include "pending_name.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace velmora {

namespace {

// The links followed from OUTPUT to the file it names, as many as the
// system follows in one path.
constexpr int kMostLinks = 40;

// The temporary file that a signal handler removes.
PendingName<char, PATH_MAX> Pending;

// Where a write goes when no offset is named: the file's own position.
constexpr std::uint64_t kAtPosition = UINT64_MAX;

// write(2), or pwrite(2) at `at`, until every byte is out. A short write is
// not a failure by itself; the next call tells.
bool WriteAll(int fd, const char* data, std::size_t n, SystemError& error,
              std::uint64_t at = kAtPosition) {
    while (n > 0) {
        const ssize_t written =
            at == kAtPosition ? write(fd, data, n) : pwrite(fd, data, n, static_cast<off_t>(at));
        if (written < 0) {
            if (errno == EINTR) continue;
            error = static_cast<SystemError>(errno);
            return false;
        }
        if (written == 0) {
            error = ENOSPC;
            return false;
        }
        data += written;
        n -= static_cast<std::size_t>(written);
        if (at != kAtPosition) at += static_cast<std::uint64_t>(written);
    }
    return true;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

SystemError LastError() { return static_cast<SystemError>(errno); }

// Every signal that can be held waits, in the calling thread, while this
// lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

class PosixOutputFile final : public OutputFile {
public:
    PosixOutputFile() = default;
    PosixOutputFile(const PosixOutputFile&) = delete;
    PosixOutputFile& operator=(const PosixOutputFile&) = delete;
    ~PosixOutputFile() override {
        if (fd_ >= 0) close(fd_);
    }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        return WriteAll(fd_, data, n, error);
    }

    bool Close(SystemError& error) override {
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) {
            error = LastError();
            return false;
        }
        return true;
    }

    void Attach(int fd) { fd_ = fd; }

private:
    int fd_ = -1;
};

// Whether the file at path could be opened for writing in place: the
// refusal a rename would not give (it ignores the file's own mode).
bool MayWriteInPlace(const char* path, SystemError& error) {
    // Non-blocking, so that nothing waits here; only regular files are probed.
    const int fd = OpenRetrying(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = LastError();
        return false;
    }
    close(fd);
    return true;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows links from path to the name they end at, which need not exist.
// A relative link is read from the link's own folder, as the system reads
// it; ".." is left to the system too, so a folder reached through a link
// is left the way the system would leave it.
bool FollowLinks(std::string& path, SystemError& error) {
    std::string target(PATH_MAX, '\0');
    for (int links = 0;; ++links) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return true;
            error = LastError();
            return false;
        }
        if (!S_ISLNK(st.st_mode)) return true;
        if (links == kMostLinks) {
            error = ELOOP;
            return false;
        }
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0) {
            error = LastError();
            return false;
        }
        if (n == 0 || static_cast<std::size_t>(n) == target.size()) {
            error = n == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        const std::string_view to(target.data(), static_cast<std::size_t>(n));
        path = to.front() == '/' ? std::string(to) : FolderOf(path) + std::string(to);
    }
}

// The mode bits the process's umask clears, read where other threads
// cannot see it change: umask() sets it to read it.
mode_t CurrentUmask() {
    const int fd = OpenRetrying("/proc/self/status", O_RDONLY);
    if (fd >= 0) {
        char text[1024];
        ssize_t n;
        do {
            n = read(fd, text, sizeof text - 1);
        } while (n < 0 && errno == EINTR);
        close(fd);
        if (n > 0) {
            text[n] = '\0';
            if (const char* line = std::strstr(text, "\nUmask:")) {
                mode_t mask = 0;
                const char* c = line + 7;
                while (*c == '\t' || *c == ' ') ++c;
                if (*c >= '0' && *c <= '7') {
                    for (; *c >= '0' && *c <= '7'; ++c) mask = mask * 8 + mode_t(*c - '0');
                    return mask & 0777;
                }
            }
        }
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// The permission bits a default ACL gives a new file in the folder, which
// then takes the place of the umask: the owner's, the mask's (or the
// group's, without a mask) and others'. -1 when the folder has none.
long DefaultAclMode(const std::string& folder) {
    // The system's layout of a POSIX ACL in its extended attribute: a
    // 32-bit version (2), then entries of a 16-bit tag, 16-bit permissions
    // and a 32-bit id, in the machine's byte order.
    enum : std::uint16_t { kUserObj = 0x01, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20 };
    const char* name = folder.empty() ? "." : folder.c_str();
    const ssize_t size = getxattr(name, "system.posix_acl_default", nullptr, 0);
    if (size < 4) return -1;
    std::string acl(static_cast<std::size_t>(size), '\0');
    const ssize_t n = getxattr(name, "system.posix_acl_default", acl.data(), acl.size());
    if (n < 4) return -1;
    long user = -1, group = -1, mask = -1, other = -1;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(n); at += 8) {
        std::uint16_t tag, perm;
        std::memcpy(&tag, acl.data() + at, 2);
        std::memcpy(&perm, acl.data() + at + 2, 2);
        const long bits = perm & 7;
        if (tag == kUserObj) user = bits;
        if (tag == kGroupObj) group = bits;
        if (tag == kMask) mask = bits;
        if (tag == kOther) other = bits;
    }
    if (user < 0 || group < 0 || other < 0) return -1;
    return user << 6 | (mask >= 0 ? mask : group) << 3 | other;
}

// Copies every extended attribute of the file at path that this process
// may set onto fd: user attributes and the access ACL, and, where the
// process is allowed (root), the security and trusted ones. Best effort.
void CopyExtendedAttributes(const char* path, int fd) {
    const ssize_t listSize = llistxattr(path, nullptr, 0);
    if (listSize <= 0) return;
    std::string names(static_cast<std::size_t>(listSize), '\0');
    const ssize_t n = llistxattr(path, names.data(), names.size());
    if (n <= 0) return;
    std::string value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        const ssize_t size = lgetxattr(path, name, nullptr, 0);
        if (size < 0) continue;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = lgetxattr(path, name, value.data(), value.size());
        if (got < 0) continue;
        fsetxattr(fd, name, value.data(), static_cast<std::size_t>(got), 0);
    }
}

bool ContinuesUtf8(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The existing file of an in-place write, as POSIX opens and writes it.
class PosixInPlaceTarget final : public InPlaceTarget {
public:
    explicit PosixInPlaceTarget(std::string path) : path_(std::move(path)) {}
    ~PosixInPlaceTarget() override {
        if (fd_ >= 0) close(fd_);
    }
    PosixInPlaceTarget(const PosixInPlaceTarget&) = delete;
    PosixInPlaceTarget& operator=(const PosixInPlaceTarget&) = delete;

    bool Open(SystemError& error) override {
        // Without O_CREAT: a file in a shared sticky folder is then not
        // refused for belonging to another user (fs.protected_regular).
        // Without O_TRUNC: it keeps its bytes until the new ones fit.
        // Non-blocking, so that a pipe made there meanwhile does not wait.
        fd_ = OpenRetrying(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return Failed(error);
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
        if (fstat(fd_, &st_) != 0) return Failed(error);
        if (!Regular()) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        return true;
    }

    std::uint64_t Size() const override { return static_cast<std::uint64_t>(st_.st_size); }
    bool Regular() const override { return S_ISREG(st_.st_mode); }

    bool SizeAllowed(std::uint64_t size, SystemError& error) override {
        struct rlimit limit;
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
            size <= limit.rlim_cur)
            return true;
        error = EFBIG;
        return false;
    }

    Room Reserve(std::uint64_t size, SystemError& error) override {
        if (size == 0) return Room::Reserved;
        int reserved;
        do {
            reserved = fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
        } while (reserved != 0 && errno == EINTR);
        if (reserved == 0) return Room::Reserved;
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return Room::CannotReserve;
        error = LastError();
        return Room::Failed;
    }

    bool FillHoles(std::uint64_t size, SystemError& error) override {
        static const char zeros[64 * 1024] = {};
        for (off_t at = 0; static_cast<std::uint64_t>(at) < size;) {
            const off_t hole = lseek(fd_, at, SEEK_HOLE);
            if (hole < 0 || static_cast<std::uint64_t>(hole) >= size) return true;
            off_t data = lseek(fd_, hole, SEEK_DATA);
            if (data < 0 || static_cast<std::uint64_t>(data) > size)
                data = static_cast<off_t>(size);
            for (off_t z = hole; z < data;) {
                const std::size_t n = static_cast<std::size_t>(
                    data - z < off_t(sizeof zeros) ? data - z : off_t(sizeof zeros));
                if (!WriteAll(fd_, zeros, n, error, static_cast<std::uint64_t>(z))) return false;
                z += static_cast<off_t>(n);
            }
            at = data;
        }
        return true;
    }

    bool WriteAt(std::uint64_t at, const char* data, std::size_t n, SystemError& error) override {
        return WriteAll(fd_, data, n, error, Regular() ? at : kAtPosition);
    }

    bool EndAt(std::uint64_t size, SystemError& error) override {
        while (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            if (errno != EINTR) return Failed(error);
        }
        return true;
    }

    void BeginCopy() override { held_.emplace(); }
    void EndCopy() override { held_.reset(); }

    bool Flush(SystemError& error) override {
        if (fsync(fd_) == 0 || errno == EINVAL) return true;
        return Failed(error);
    }

    bool Close(SystemError& error) override {
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0 || Failed(error);
    }

private:
    static bool Failed(SystemError& error) {
        error = LastError();
        return false;
    }

    const std::string path_;
    int fd_ = -1;
    struct stat st_ {};
    std::optional<SignalsHeld> held_;
};

std::unique_ptr<OutputFile> WrittenInPlace(std::string target) {
    std::u16string path = DecodeName(target);
    return std::make_unique<InPlaceOutput>(std::make_unique<PosixInPlaceTarget>(std::move(target)),
                                           std::move(path));
}

class ReplacingOutputFile final : public OutputFile {
public:
    explicit ReplacingOutputFile(std::string target) : target_(std::move(target)), temp_(Pending) {}
    ReplacingOutputFile(const ReplacingOutputFile&) = delete;
    ReplacingOutputFile& operator=(const ReplacingOutputFile&) = delete;
    ~ReplacingOutputFile() override { Discard(); }

    // Creates the new file beside the target, open to its owner alone until
    // it is complete.
    bool Create(SystemError& error) {
        folder_ = FolderOf(target_);
        if (folder_.empty()) folder_ = ".";
        umask_ = CurrentUmask();
        unsigned long long n = static_cast<unsigned long long>(getpid()) * 1000003ULL +
                               static_cast<unsigned long long>(
                                   std::chrono::steady_clock::now().time_since_epoch().count());
        const std::size_t folderEnd = FolderOf(target_).size();
        // From the moment the file exists its name must be where the handler
        // looks: a signal to this thread waits until it is, and a handler on
        // another thread waits while the state says the file is being made.
        const SignalsHeld held;
        return temp_.Make(
            n,
            [&](unsigned long long number) {
                return TemporaryName<char>(target_, folderEnd, NAME_MAX, number, ContinuesUtf8);
            },
            [&](const std::string& name) {
                fd_ = OpenRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
                if (fd_ >= 0) return Attempt::Made;
                error = LastError();
                return errno == EEXIST ? Attempt::NameTaken : Attempt::Failed;
            });
    }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        if (WriteAll(fd_, data, n, error)) return true;
        writeFailed_ = true;
        writeError_ = error;
        return false;
    }

    bool Close(SystemError& error) override {
        // After a failed write the file is closed too, but never put in place.
        if (writeFailed_) {
            error = writeError_;
            Discard();
            return false;
        }
        // On the disk before the name points at it, so that a crash leaves
        // the old file or the whole new one.
        if (fsync(fd_) != 0 && errno != EINVAL) return Failed(error);
        // What the new file replaces, as it is now: the walk may have taken
        // long, and the old file may have changed or gone meanwhile.
        struct stat old;
        const bool exists = stat(target_.c_str(), &old) == 0;
        if (!exists && errno != ENOENT) return Failed(error);
        if (exists && !MayWriteInPlace(target_.c_str(), error)) {
            Discard();
            return false;
        }
        if (exists)
            TakeOver(old);
        else
            TakeNewFileMode();
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) return Failed(error);
        if (rename(temp_.Name().c_str(), target_.c_str()) != 0) return Failed(error);
        temp_.Forget();
        SyncFolder();
        return true;
    }

private:
    // Owner and group together, or else the group alone (a member of the
    // old file's group may give it that group); then the mode, since a
    // change of owner clears the set-id bits; then the extended
    // attributes, since the access ACL holds the group bits as its mask.
    void TakeOver(const struct stat& old) {
        struct stat now;
        if (fstat(fd_, &now) != 0) return;
        bool ownerKept = now.st_uid == old.st_uid;
        bool groupKept = now.st_gid == old.st_gid;
        if (!ownerKept || !groupKept) {
            if (fchown(fd_, old.st_uid, old.st_gid) == 0) {
                ownerKept = groupKept = true;
            } else if (!groupKept) {
                groupKept = fchown(fd_, static_cast<uid_t>(-1), old.st_gid) == 0;
            }
        }
        mode_t mode = old.st_mode & 07777;
        // A set-id bit is the old owner's or group's to give, not this one's.
        if (!ownerKept) mode &= ~mode_t(S_ISUID);
        if (!groupKept) mode &= ~mode_t(S_ISGID);
        fchmod(fd_, mode);
        CopyExtendedAttributes(target_.c_str(), fd_);
    }

    // The mode a file made at the target's name would have had: 0666 less
    // the umask, or what the folder's default ACL gives. The entries that
    // ACL gave the new file are kept; only the mode limited them.
    void TakeNewFileMode() {
        const long fromAcl = DefaultAclMode(folder_);
        fchmod(fd_, fromAcl >= 0 ? mode_t(0666 & fromAcl) : mode_t(0666 & ~umask_));
    }

    bool Failed(SystemError& error) {
        error = LastError();
        Discard();
        return false;
    }

    void Discard() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (temp_.Exists()) unlink(temp_.Name().c_str());
        temp_.Forget();
    }

    // The rename itself on the disk; a folder that cannot be synced is no
    // failure of the export. Nothing here may allocate: the file is in
    // place already.
    void SyncFolder() {
        const int fd = OpenRetrying(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        fsync(fd);
        close(fd);
    }

    std::string target_;
    std::string folder_; // the target's
    TemporaryFile<char, PATH_MAX> temp_;
    mode_t umask_ = 022;
    int fd_ = -1;
    bool writeFailed_ = false;
    SystemError writeError_ = 0;
};

// Whether a sticky folder (a shared one, such as /tmp) keeps this process
// from renaming over the file: only the file's owner, the folder's owner
// and root may.
bool StickyFolderKeepsTheFile(const std::string& target, const struct stat& file) {
    const uid_t me = geteuid();
    if (me == 0 || file.st_uid == me) return false;
    const std::string folder = FolderOf(target);
    struct stat st;
    if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return false;
    return (st.st_mode & S_ISVTX) != 0 && st.st_uid != me;
}

std::unique_ptr<OutputFile> OpenInPlace(const std::string& path, SystemError& error) {
    auto file = std::make_unique<PosixOutputFile>();
    const int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        error = LastError();
        return nullptr;
    }
    file->Attach(fd);
    return file;
}

} // namespace

std::unique_ptr<OutputFile> OpenSystemOutputFile(std::u16string_view path, SystemError& error) {
    // Memory first: nothing may fail after the file has been truncated.
    return OpenInPlace(EncodeName(path), error);
}

std::unique_ptr<OutputFile> OpenReplacingOutputFile(std::u16string_view path, SystemError& error) {
    std::string target = EncodeName(path);
    // A link that leads nowhere yet is replaced like any other: the file is
    // made where it leads, whole or not at all.
    if (!FollowLinks(target, error)) return nullptr;
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        error = LastError();
        return nullptr;
    }
    if (exists && !S_ISREG(st.st_mode)) return OpenInPlace(target, error);
    if (exists && !MayWriteInPlace(target.c_str(), error)) return nullptr;
    // Every name of the file keeps pointing at the new document; another
    // user's file in a shared folder may be written but not replaced.
    if (exists && (st.st_nlink > 1 || StickyFolderKeepsTheFile(target, st)))
        return WrittenInPlace(std::move(target));
    auto file = std::make_unique<ReplacingOutputFile>(target);
    if (file->Create(error)) return file;
    // A file that may be written in a folder that takes no new file.
    if (exists && (error == EACCES || error == EPERM)) return WrittenInPlace(std::move(target));
    return nullptr;
}

void SettlePendingOutput() {
    while (InPlaceCopies.Any()) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (const char* name = Pending.Wait()) unlink(name);
}

namespace {

class PosixScratchFile final : public ScratchFile {
public:
    explicit PosixScratchFile(int fd) : fd_(fd) {}
    ~PosixScratchFile() override { close(fd_); }
    PosixScratchFile(const PosixScratchFile&) = delete;
    PosixScratchFile& operator=(const PosixScratchFile&) = delete;

    bool Write(std::uint64_t at, const char* data, std::size_t n, SystemError& error) override {
        return WriteAll(fd_, data, n, error, at);
    }

    bool Read(std::uint64_t at, char* data, std::size_t n, SystemError& error) override {
        for (std::size_t done = 0; done < n;) {
            const ssize_t r = pread(fd_, data + done, n - done, static_cast<off_t>(at + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                error = r < 0 ? LastError() : EIO;
                return false;
            }
            done += static_cast<std::size_t>(r);
        }
        return true;
    }

    bool GiveBack(std::uint64_t at, std::uint64_t n) override {
        if (!punches_) return false;
        const int flags = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
        int r;
        do {
            r = fallocate(fd_, flags, static_cast<off_t>(at), static_cast<off_t>(n));
        } while (r != 0 && errno == EINTR);
        // Where the file system cannot, the room is only used again.
        if (r != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) punches_ = false;
        return r == 0;
    }

    bool Cut(std::uint64_t size) override {
        int r;
        do {
            r = ftruncate(fd_, static_cast<off_t>(size));
        } while (r != 0 && errno == EINTR);
        return r == 0;
    }

private:
    const int fd_;
    bool punches_ = true;
};

// A file without a name in folder: made nameless where the system can
// (O_TMPFILE), else made under a unique name and unlinked at once.
int NamelessFileIn(const std::string& folder) {
    const std::string in = folder.empty() ? std::string(".") : folder;
#ifdef O_TMPFILE
    const int fd = OpenRetrying(in.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = in + (in.back() == '/' ? "" : "/") + ".velmora-scratch-XXXXXX";
    const int made = mkostemp(name.data(), O_CLOEXEC);
    if (made >= 0) unlink(name.c_str());
    return made;
}

std::string TemporaryFolder() {
    const char* temporary = std::getenv("TMPDIR");
    return temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
}

// The file system a folder is on; false when it cannot be told.
bool DeviceOf(const std::string& folder, dev_t& device) {
    struct stat st;
    if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return false;
    device = st.st_dev;
    return true;
}

} // namespace

std::unique_ptr<ScratchFile> OpenScratchFile(std::u16string_view outputPath, ScratchPlace place,
                                             std::u16string& folder, SystemError& error) {
    const std::string beside = FolderOf(EncodeName(outputPath));
    const std::string temporary = TemporaryFolder();
    std::string tries[2] = {beside, temporary};
    if (place == ScratchPlace::AwayFromOutput) {
        dev_t output = 0, other = 0;
        if (DeviceOf(beside, output) && DeviceOf(temporary, other) && output != other)
            std::swap(tries[0], tries[1]);
    }
    for (const std::string& in : tries) {
        const int fd = NamelessFileIn(in);
        if (fd < 0) {
            error = LastError();
            continue;
        }
        std::string shown = in.empty() ? std::string(".") : in;
        if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
        folder = DecodeName(shown);
        return std::make_unique<PosixScratchFile>(fd);
    }
    return nullptr;
}

std::unique_ptr<OutputFile> OpenStandardOutput(std::u16string_view, SystemError& error) {
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        error = LastError();
        return nullptr;
    }
    class StandardOutput final : public OutputFile {
    public:
        bool Write(const char* data, std::size_t n, SystemError& error) override {
            return WriteAll(STDOUT_FILENO, data, n, error);
        }
        // Left open for whoever reads on; what was written has been handed over.
        bool Close(SystemError&) override { return true; }
    };
    return std::make_unique<StandardOutput>();
}

std::string SystemErrorText(SystemError error) { return std::strerror(static_cast<int>(error)); }

} // namespace velmora
