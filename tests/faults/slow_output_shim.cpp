// Loaded with LD_PRELOAD into the companion by its fault tests, to hold it
// still at moments of its output's write, or to fail them:
//   VELMORA_TEST_CREATE_DELAY_MS  after an open that creates a new file
//                                 (O_CREAT | O_EXCL) has made it, before
//                                 the program does anything more with it;
//   VELMORA_TEST_SYNC_DELAY_MS    before each fsync: the companion syncs its
//                                 temporary file once, when the whole
//                                 document is in it;
//   VELMORA_TEST_READ_DELAY_MS    before each pread, which the companion
//                                 uses only to read text back from its
//                                 scratch file: an in-place copy is then
//                                 held open for that long per 64 KiB;
//   VELMORA_TEST_READ_ERRNO       each pread fails with this error;
//   VELMORA_TEST_NO_FALLOCATE     fallocate fails with EOPNOTSUPP, as on a
//                                 file system that cannot reserve room;
//   VELMORA_TEST_HOLD_AT          an open or openat of a path whose last
//                                 part is this name (a folder the walk
//                                 opens) waits until the file named by
//   VELMORA_TEST_HOLD_UNTIL       exists, having made that name + ".held"
//                                 to say it waits (60 seconds at most).
// While held, the temporary file stands beside OUTPUT (no wait when a
// variable is unset), for a test to look at it, open it as another user,
// or signal the process.
//
// The shim defines functions that glibc's headers declare with attributes
// of their own; only headers that declare none of them are used.
#include <dlfcn.h>
#include <linux/fcntl.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <class Fn> Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenAtFn = int (*)(int, const char*, int, ...);
using OpenAt2Fn = int (*)(int, const char*, int);
using CloseFn = int (*)(int);

void Wait(const char* variable) {
    const char* text = std::getenv(variable);
    const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    if (ms <= 0) return;
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    // A signal's handler runs in the middle of the wait, as it would in the
    // middle of a slow call; the wait then goes on. The caller's errno is
    // untouched: clock_nanosleep returns its error.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {}
}

// The walk held at the folder named VELMORA_TEST_HOLD_AT until the test
// lets it go.
void HoldAt(const char* path) {
    const char* at = std::getenv("VELMORA_TEST_HOLD_AT");
    const char* until = std::getenv("VELMORA_TEST_HOLD_UNTIL");
    if (at == nullptr || until == nullptr || path == nullptr) return;
    const char* slash = std::strrchr(path, '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : path, at) != 0) return;
    static const auto real = Next<OpenFn>("open");
    static const auto close = Next<CloseFn>("close");
    const int saved = errno;
    char held[4096];
    std::snprintf(held, sizeof held, "%s.held", until);
    const int marker = real(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (marker >= 0) close(marker);
    timespec pause{0, 1000000};
    for (int i = 0; i < 60000; ++i) {
        const int there = real(until, O_RDONLY | O_CLOEXEC);
        if (there >= 0) {
            close(there);
            break;
        }
        nanosleep(&pause, nullptr);
    }
    errno = saved;
}

int Created(int fd, int flags) {
    if (fd >= 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        const int saved = errno;
        Wait("VELMORA_TEST_CREATE_DELAY_MS");
        errno = saved;
    }
    return fd;
}

long Number(const char* variable) {
    const char* text = std::getenv(variable);
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

using FsyncFn = int (*)(int);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using FallocateFn = int (*)(int, int, off_t, off_t);

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = Next<OpenFn>("open");
    unsigned mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, unsigned);
        va_end(args);
    }
    HoldAt(path);
    return Created(real(path, flags, mode), flags);
}

// The same function under its large-file name.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

// What _FORTIFY_SOURCE builds call when the flags are not known at compile
// time; they take no mode, so they never create a file exclusively.
int __open_2(const char* path, int flags) {
    static const auto real = Next<Open2Fn>("__open_2");
    HoldAt(path);
    return real(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
    static const auto real = Next<OpenAtFn>("openat");
    unsigned mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, unsigned);
        va_end(args);
    }
    HoldAt(path);
    return Created(real(dirfd, path, flags, mode), flags);
}

int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

int __openat_2(int dirfd, const char* path, int flags) {
    static const auto real = Next<OpenAt2Fn>("__openat_2");
    HoldAt(path);
    return real(dirfd, path, flags);
}

int fsync(int fd) {
    static const auto real = Next<FsyncFn>("fsync");
    Wait("VELMORA_TEST_SYNC_DELAY_MS");
    return real(fd);
}

ssize_t pread(int fd, void* data, size_t n, off_t at) {
    static const auto real = Next<PreadFn>("pread");
    Wait("VELMORA_TEST_READ_DELAY_MS");
    if (const long error = Number("VELMORA_TEST_READ_ERRNO")) {
        errno = static_cast<int>(error);
        return -1;
    }
    return real(fd, data, n, at);
}

ssize_t pread64(int fd, void* data, size_t n, off_t at) __attribute__((alias("pread")));

int fallocate(int fd, int mode, off_t at, off_t n) {
    static const auto real = Next<FallocateFn>("fallocate");
    if (Number("VELMORA_TEST_NO_FALLOCATE") != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(fd, mode, at, n);
}

int fallocate64(int fd, int mode, off_t at, off_t n) __attribute__((alias("fallocate")));

} // extern "C"
