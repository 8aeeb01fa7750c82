// The companion's command line: options from one table (which also writes
// their help), long and short, short ones bundled as getopt takes them
// (-xq, -j4, -j 4); then FOLDER and OUTPUT, which may be left out: the
// document then goes to standard output.
#pragma once

#include "tree_export.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

struct CompanionOptions {
    TreeOptions tree;
    bool quiet = false;
    // How long an OUTPUT written in place waits for another process's lock
    // on it, in milliseconds; negative: as long as it takes.
    long long lockWaitMs = -1;
    std::u16string folder;
    std::u16string output; // "-": standard output
    // The patterns that start from a root, with where each was given, held
    // against FOLDER once it is known (exclusion_files.h).
    std::vector<std::pair<std::u16string, std::string>> rooted;
};

enum class Parsed { Run, Help, Version, UsageError };

// Fills options from the arguments (the program's name not among them).
// On a usage error, why says what is wrong; running out of memory while
// they are read (an exclusion file, a pattern) is one, "out of memory".
Parsed ParseArguments(std::vector<std::u16string> args, CompanionOptions& options,
                      std::string& why);

// The whole of --help: usage, what the program does, the options, the exit
// statuses.
std::string HelpText();

// Threads for the walk when --jobs is not given: the processors this
// process may run on, up to the number beyond which a walk gets no faster.
unsigned DefaultJobs();
inline constexpr unsigned kMaxJobs = 256;
// Threads a walk without --jobs may grow to while they wait on the file
// system: 64 took a 2 ms share to 0.026x of one thread (bench/README.md).
inline constexpr unsigned kMostDefaultJobs = 128;

// The folders that could not be listed that are named on standard error
// unless --all-unlisted asks for every one; the rest are counted.
inline constexpr std::size_t kUnlistedShown = 20;

} // namespace velmora
