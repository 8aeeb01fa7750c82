// The companion's command line: options from one table (which also writes
// their help), then FOLDER and OUTPUT.
#pragma once

#include "tree_export.h"

#include <string>
#include <vector>

namespace velmora {

struct CompanionOptions {
    TreeOptions tree;
    bool quiet = false;
    std::u16string folder;
    std::u16string output;
};

enum class Parsed { Run, Help, Version, UsageError };

// Fills options from the arguments (the program's name not among them).
// On a usage error, why says what is wrong.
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

} // namespace velmora
