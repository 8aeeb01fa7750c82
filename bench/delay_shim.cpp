// A slow file system for the benchmark, loaded with LD_PRELOAD: every
// directory read and every open waits a fixed time first, as on a network
// or a cold disk, so a walk is bound by latency rather than by CPU. A
// parallel walk then shows how far it overlaps the waits.
//
// The delay is taken in the program's own calls of getdents64 (the glibc
// wrapper and syscall(SYS_getdents64, ...), which is how velmora-export and
// the floor list a folder) and of open, open64, openat, openat64 and their
// fortified forms. glibc's readdir and opendir call the system directly, not
// through these symbols, so programs that list with them are slowed only in
// part: they are left out of the latency scenario.
//
// Environment:
//   VELMORA_BENCH_DELAY_US      microseconds a call waits (default 500)
//   VELMORA_BENCH_DELAY_REPORT  a file to which "opens N getdents M" is
//                               appended when the program exits, so a run
//                               can show that the delays were taken
//
// The waits sleep (the thread is off the processor, as when it waits for a
// device) with a timer slack of 1 ns, so each lasts the delay and little more.

// The shim defines functions that glibc's headers declare with attributes
// and renames of their own; only headers that declare none of them are used.
#include <dlfcn.h>
#include <linux/fcntl.h> // O_CREAT, O_TMPFILE: the flags that bring a mode
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr long kDefaultDelayUs = 500;

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenAt2Fn = int (*)(int, const char*, int);
using GetdentsFn = ssize_t (*)(int, void*, size_t);
using SyscallFn = long (*)(long, ...);

template <class Fn> Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

long DelayNs() {
    static const long ns = [] {
        const char* text = std::getenv("VELMORA_BENCH_DELAY_US");
        const long us = text != nullptr ? std::strtol(text, nullptr, 10) : kDefaultDelayUs;
        return us > 0 ? us * 1000 : 0;
    }();
    return ns;
}

std::atomic<unsigned long> Opens{0};
std::atomic<unsigned long> Getdents{0};

void Wait() {
    const long ns = DelayNs();
    if (ns == 0) return;
    timespec left{ns / 1000000000, ns % 1000000000};
    // clock_nanosleep returns its error instead of setting errno, so the
    // caller's errno is untouched.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {}
}

void WaitForOpen() {
    Opens.fetch_add(1, std::memory_order_relaxed);
    Wait();
}

void WaitForGetdents() {
    Getdents.fetch_add(1, std::memory_order_relaxed);
    Wait();
}

bool TakesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

__attribute__((constructor)) void Start() {
    // Threads inherit the slack of the thread that creates them.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    DelayNs();
}

__attribute__((destructor)) void Report() {
    const char* path = std::getenv("VELMORA_BENCH_DELAY_REPORT");
    if (path == nullptr || *path == '\0') return;
    char line[96];
    const int n =
        std::snprintf(line, sizeof line, "opens %lu getdents %lu\n", Opens.load(), Getdents.load());
    static const auto open = Next<OpenFn>("open");
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (n > 0) {
        const ssize_t written = write(fd, line, static_cast<size_t>(n));
        (void)written;
    }
    close(fd);
}

} // namespace

extern "C" {

// One definition for each name of open: the wait, then the call it stands
// for. lead is what comes before the flags, and passed the same names, each
// in parentheses. The mode is read only when the flags say one was passed;
// the _2 forms, which _FORTIFY_SOURCE builds call when the flags are not
// known at compile time, take none.
#define VELMORA_UNWRAP(...) __VA_ARGS__
#define VELMORA_DELAYED_OPEN(name, Fn, lead, passed)                                               \
    int name(VELMORA_UNWRAP lead, int flags, ...) {                                                \
        static const auto real = Next<Fn>(#name);                                                  \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        const unsigned mode = TakesMode(flags) ? va_arg(ap, unsigned) : 0;                         \
        va_end(ap);                                                                                \
        WaitForOpen();                                                                             \
        return real(VELMORA_UNWRAP passed, flags, mode);                                           \
    }
#define VELMORA_DELAYED_OPEN_2(name, Fn, lead, passed)                                             \
    int name(VELMORA_UNWRAP lead, int flags) {                                                     \
        static const auto real = Next<Fn>(#name);                                                  \
        WaitForOpen();                                                                             \
        return real(VELMORA_UNWRAP passed, flags);                                                 \
    }

VELMORA_DELAYED_OPEN(open, OpenFn, (const char* path), (path))
VELMORA_DELAYED_OPEN(open64, OpenFn, (const char* path), (path))
VELMORA_DELAYED_OPEN(openat, OpenAtFn, (int dirfd, const char* path), (dirfd, path))
VELMORA_DELAYED_OPEN(openat64, OpenAtFn, (int dirfd, const char* path), (dirfd, path))
VELMORA_DELAYED_OPEN_2(__open_2, Open2Fn, (const char* path), (path))
VELMORA_DELAYED_OPEN_2(__open64_2, Open2Fn, (const char* path), (path))
VELMORA_DELAYED_OPEN_2(__openat_2, OpenAt2Fn, (int dirfd, const char* path), (dirfd, path))
VELMORA_DELAYED_OPEN_2(__openat64_2, OpenAt2Fn, (int dirfd, const char* path), (dirfd, path))

ssize_t getdents64(int fd, void* buffer, size_t length) {
    static const auto real = Next<GetdentsFn>("getdents64");
    WaitForGetdents();
    return real(fd, buffer, length);
}

// The system call numbers are passed on with six arguments whatever the
// call takes: the kernel reads only those it needs.
long syscall(long number, ...) noexcept {
    static const auto real = Next<SyscallFn>("syscall");
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_getdents64) {
        WaitForGetdents();
    } else if (number == SYS_openat) {
        WaitForOpen();
    }
#ifdef SYS_open // not on every architecture
    else if (number == SYS_open) {
        WaitForOpen();
    }
#endif
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

} // extern "C"
