// The process's limits and times on POSIX systems: the open-file limit
// (RLIMIT_NOFILE) against the descriptors open now (/proc/self/fd where
// there is one), a thread's own descriptor table, and getrusage's processor
// time and voluntary switches.
#include "paths.h"
#include "process_limits.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/syscall.h>
#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

bool MeansOutOfDescriptors(SystemError error) { return error == EMFILE || error == ENFILE; }

bool ReadProcessTimes(ProcessTimes& times) {
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    times.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // Voluntary switches: a thread gave the processor up to wait.
    times.waits = static_cast<unsigned long long>(usage.ru_nvcsw);
    times.waitsKnown = true;
    return true;
}

unsigned WalksWithinOpenFileLimit() {
    // The standard streams and the output besides; a folder, the subfolder
    // opened from it and one reopened on the way to it for each walk.
    constexpr rlim_t kOthers = 4, kEach = 3;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= kOthers + kEach) return 1;
    if (limit.rlim_cur == RLIM_INFINITY) return UINT_MAX;
    return static_cast<unsigned>(std::min<rlim_t>((limit.rlim_cur - kOthers) / kEach, UINT_MAX));
}

// ThreadSanitizer keeps one table of descriptors for the whole process: the
// same number open in two threads' own tables looks to it like a race on
// one descriptor. Its build walks in the shared table.
#if defined(__SANITIZE_THREAD__)
#define VELMORA_ONE_TABLE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_ONE_TABLE 1
#endif
#endif

bool ThreadsMayOwnTables() {
#if defined(__linux__) && !defined(VELMORA_ONE_TABLE)
    return true;
#else
    return false;
#endif
}

std::size_t OwnTableOpenBudget() {
    // The standard streams, the root, an anchor and one for the moment.
    constexpr rlim_t kOthers = 6;
    constexpr std::size_t kMostUseful = 1024;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    if (limit.rlim_cur == RLIM_INFINITY) return kMostUseful;
    if (limit.rlim_cur <= kOthers + 2) return 2;
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur - kOthers, kMostUseful));
}

// close_range's CLOSE_RANGE_UNSHARE (Linux 5.9), else unshare(CLONE_FILES)
// and the rest closed.
bool TakeOwnDescriptorTable(int kept) {
#ifdef __linux__
    // The stretches around what is kept, from 3 up.
    std::vector<std::pair<unsigned, unsigned>> gaps;
    unsigned from = 3;
    if (kept > 3) gaps.emplace_back(from, static_cast<unsigned>(kept) - 1);
    if (kept >= 3) from = static_cast<unsigned>(kept) + 1;
    gaps.emplace_back(from, ~0u);
    const auto closeGaps = [&gaps](unsigned firstFlags) {
        for (std::size_t i = 0; i < gaps.size(); ++i)
            if (syscall(SYS_close_range, gaps[i].first, gaps[i].second, i == 0 ? firstFlags : 0u) !=
                0)
                return false;
        return true;
    };
#ifdef CLOSE_RANGE_UNSHARE
    if (closeGaps(CLOSE_RANGE_UNSHARE)) return true;
#endif
    if (unshare(CLONE_FILES) != 0) return false;
    // The copies of the shared table's descriptors: by number where
    // close_range is missing, as this thread's /proc entry lists them.
    if (closeGaps(0)) return true;
    if (DIR* fds = opendir("/proc/thread-self/fd")) {
        std::vector<int> others;
        while (const dirent* e = readdir(fds)) {
            const int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != dirfd(fds) && fd != kept) others.push_back(fd);
        }
        closedir(fds);
        for (const int fd : others) close(fd);
    }
    return true;
#else
    (void)kept;
    return false;
#endif
}

OpenFileShare ShareOpenFiles(unsigned jobs) {
    // Beyond this a reader gains nothing: the folders it closes are opened
    // again only where a deep folder has several subfolders.
    constexpr std::size_t kMostUseful = 1024;
    // The least a walk needs: a folder, the subfolder opened from it, and
    // the output.
    constexpr std::size_t kLeast = 3;
    // Descriptors left for the output, its temporary twin and the system's
    // own needs, where there are enough.
    constexpr std::size_t kReserve = 8;
    struct rlimit limit {};
    std::size_t allowed = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        allowed = static_cast<std::size_t>(limit.rlim_cur);
    else if (limit.rlim_cur == RLIM_INFINITY)
        allowed = SIZE_MAX / 2;
    // Only descriptors numbered below the limit take a place a new one
    // could have: one inherited at 255 does not count under a limit of 64.
    std::size_t inUse = 3;
    if (DIR* fds = opendir("/proc/self/fd")) {
        inUse = 0;
        const int own = dirfd(fds);
        while (const dirent* e = readdir(fds)) {
            if (IsDotName(std::string_view(e->d_name))) continue;
            const long fd = std::strtol(e->d_name, nullptr, 10);
            if (fd != own && static_cast<std::size_t>(fd) < allowed) ++inUse;
        }
        closedir(fds);
    }
    OpenFileShare share;
    const std::size_t free = allowed > inUse ? allowed - inUse : 0;
    if (free < kLeast) {
        share.tooFew = true;
        share.limit = allowed;
        share.needed = inUse + kLeast;
        return share;
    }
    const std::size_t available = free > 2 * kReserve ? free - kReserve : free - 1;
    // Each reader needs its anchor, a folder and the subfolder being opened;
    // a walk handed from one reader to another holds one more while it waits.
    share.jobs =
        static_cast<unsigned>(std::clamp<std::size_t>(available / 3, 1, jobs == 0 ? 1 : jobs));
    share.openBudget = std::clamp<std::size_t>(available / share.jobs, 3, kMostUseful + 1) - 1;
    return share;
}

} // namespace velmora
