// The system calls the POSIX output files share, and where OUTPUT leads:
// its links followed as the system follows them, the caller's descriptors
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N) told apart from other names,
// and the links of /proc left for the system to follow.
#include "posix/output_backend.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>

namespace velmora::posix {

namespace {

// The links followed from OUTPUT to the file it names, as many as the
// system follows in one path.
constexpr int kMostLinks = 40;

#ifdef __linux__
constexpr long kProcMagic = 0x9fa0; // PROC_SUPER_MAGIC
#endif

// Whether folder is in /proc, whose links (a process's descriptors, its
// cwd) lead to files that their text does not name: "pipe:[1234]", a name
// in another mount namespace, a file since removed, "(deleted)".
bool OnProc(const std::string& folder) {
#ifdef __linux__
    struct statfs fs;
    return statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 &&
           static_cast<long>(fs.f_type) == kProcMagic;
#else
    (void)folder;
    return false;
#endif
}

// The descriptor N that path names in the process's own folder of
// descriptors (/proc/self/fd/N, /proc/thread-self/fd/N, and through them
// /dev/fd/N), or -1.
int DescriptorNamed(const std::string& path) {
    const std::string folder = FolderOf(path);
    const std::string base = path.substr(folder.size());
    if (folder.empty() || base.empty() || base.size() > 9) return -1;
    int n = 0;
    for (const char c : base) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    struct stat here, own;
    if (stat(folder.c_str(), &here) != 0) return -1;
    for (const char* fds : {"/proc/self/fd", "/proc/thread-self/fd"})
        if (stat(fds, &own) == 0 && SameFile(here, own)) return n;
    return -1;
}

} // namespace

bool WriteAll(int fd, const char* data, std::size_t n, SystemError& error, std::uint64_t at) {
    while (n > 0) {
        const ssize_t written =
            at == kAtPosition ? write(fd, data, n) : pwrite(fd, data, n, static_cast<off_t>(at));
        if (written < 0) {
            if (errno == EINTR) continue;
            error = LastError();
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

int OpenRetrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

SignalsHeld::SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

// A relative link is read from the link's own folder, as the system reads
// it; ".." is left to the system too, so a folder reached through a link
// is left the way the system would leave it. A descriptor the process
// opened itself (the walk's, a scratch file's: every one of them closes on
// exec) is none that the caller could have meant.
bool FindOutput(std::string path, OutputPlace& place, SystemError& error) {
    std::string target(PATH_MAX, '\0');
    for (int links = 0;; ++links) {
        const int n = DescriptorNamed(path);
        if (n >= 0) {
            const int flags = fcntl(n, F_GETFD);
            if (flags < 0 || (flags & FD_CLOEXEC) != 0) {
                error = EBADF;
                return false;
            }
            place.kind = OutputPlace::Kind::Handed;
            place.descriptor = n;
            return true;
        }
        place.kind = OutputPlace::Kind::Name;
        place.path = path;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return true;
            error = LastError();
            return false;
        }
        if (!S_ISLNK(st.st_mode)) return true;
        if (OnProc(FolderOf(path))) {
            place.kind = OutputPlace::Kind::Through;
            return true;
        }
        if (links == kMostLinks) {
            error = ELOOP;
            return false;
        }
        const ssize_t got = readlink(path.c_str(), target.data(), target.size());
        if (got < 0) {
            error = LastError();
            return false;
        }
        if (got == 0 || static_cast<std::size_t>(got) == target.size()) {
            error = got == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        const std::string_view to(target.data(), static_cast<std::size_t>(got));
        path = to.front() == '/' ? std::string(to) : FolderOf(path) + std::string(to);
    }
}

} // namespace velmora::posix
