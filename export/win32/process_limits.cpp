// The process's limits and times on Windows: handles are not counted
// against a limit of the process, and GetProcessTimes gives the processor
// time, with no count of waits.
#include "process_limits.h"

#include <windows.h>

#include <climits>
#include <cstdint>

namespace velmora {

// Handles are not counted against a limit of the process.
bool MeansOutOfDescriptors(SystemError) { return false; }
unsigned WalksWithinOpenFileLimit() { return UINT_MAX; }

// Windows tells no count of waits: the processor time alone decides.
bool ReadProcessTimes(ProcessTimes& times) {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return false;
    const auto seconds = [](const FILETIME& t) {
        return static_cast<double>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) *
               1e-7;
    };
    times.cpuSeconds = seconds(kernel) + seconds(user);
    times.waitsKnown = false;
    return true;
}

OpenFileShare ShareOpenFiles(unsigned jobs) {
    // Searches are closed as soon as a folder is read: no handle is held.
    return OpenFileShare{jobs == 0 ? 1 : jobs, SIZE_MAX};
}

// Handles are the process's; nothing is held open between folders anyway.
bool ThreadsMayOwnTables() { return false; }

bool TakeOwnDescriptorTable(int) { return false; }

std::size_t OwnTableOpenBudget() { return SIZE_MAX; }

} // namespace velmora
