// velmora-export [OPTIONS] FOLDER [OUTPUT]: the folder tree export from a
// shell, for scripts. The document is the window program's; the walk is
// shared among threads, and the output replaces OUTPUT only when it is whole.
#include "command_line.h"
#include "ending_signals.h"
#include "messages.h"
#include "options.h"
#include "paths.h"
#include "progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace velmora {
namespace {

// The exit statuses, as --help tells them.
constexpr int kWritten = 0;
constexpr int kNotWritten = 1;
constexpr int kUsageError = 2;
constexpr int kIncomplete = 3;

// Memory ran out while the options were read: too little even for a
// message of its own, so its words as they stand.
int OutOfMemoryInTheOptions() {
    std::fputs("velmora-export: out of memory\n", stderr);
    return kUsageError;
}

int Say(const std::string& text, int status) {
    std::fputs(text.c_str(), stderr);
    return status;
}

// Help and version text that did not reach standard output (a full disk, a
// closed descriptor) is a failure like a document that did not: the
// buffered text is written out here, where the error can still be told.
int Shown() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return kWritten;
    return Say(NotShownText(std::strerror(errno)), kNotWritten);
}

// Why FOLDER cannot be walked, in the system's words but for a file named
// as FOLDER: Windows calls that "The directory name is invalid", which
// does not tell a user that the path is no folder.
std::string FolderErrorText(SystemError error) {
#ifdef _WIN32
    constexpr SystemError kErrorDirectory = 267; // ERROR_DIRECTORY
    if (error == kErrorDirectory) return "Not a folder";
#endif
    return SystemErrorText(error);
}

// The line on the terminal while an export runs, and its OUTPUT as the user
// named it, for the notice of a lock that is in the way.
ProgressLine* g_progress = nullptr;
std::u16string g_output;

void TellLockWait(const LockHolder& holder, long long boundMs) {
    if (g_progress != nullptr) g_progress->Clear();
    std::fputs(LockWaitText(g_output, holder, boundMs).c_str(), stderr);
}

// FOLDER - is no folder: a folder of that name is named with the current
// folder before it, as the system writes a path.
#ifdef _WIN32
constexpr const char* kDashIsNoFolder =
    "standard input is not a folder (name a folder called - as .\\-)";
#else
constexpr const char* kDashIsNoFolder =
    "standard input is not a folder (name a folder called - as ./-)";
#endif

int Run(std::vector<std::u16string> args) {
    CompanionOptions options;
    options.tree.jobs = DefaultJobs();
    options.tree.mostJobs = kMostDefaultJobs;
    options.tree.keepUnlisted = kUnlistedShown;
    std::string why;
    try {
        switch (ParseArguments(std::move(args), options, why)) {
        case Parsed::Help:
            std::fputs(HelpText().c_str(), stdout);
            return Shown();
        case Parsed::Version:
            std::puts("velmora-export " VELMORA_VERSION);
            return Shown();
        case Parsed::UsageError:
            return Say(UsageErrorText(why), kUsageError);
        case Parsed::Run:
            break;
        }
    } catch (const std::bad_alloc&) {
        return OutOfMemoryInTheOptions();
    }

#ifdef _WIN32
    // "Copy as path" quotes the path; a Windows name cannot hold a quotation
    // mark, so the quoted text can never be a folder as it stands.
    options.folder = std::u16string(WithoutEnclosingQuotes(options.folder));
    if (options.folder.empty()) return Say(UsageErrorText("FOLDER is empty"), kUsageError);
#endif
    if (options.folder == u"-")
        return Say(NotAFolderText(options.folder, kDashIsNoFolder), kNotWritten);

    SettleOutputOnEndingSignals();
    std::u16string folderPath = options.folder;
    if (folderPath.back() != kPathSeparator) folderPath.push_back(kPathSeparator);
    const bool toStandardOutput = options.output == u"-";
    const OutputFileOpener open = toStandardOutput ? &OpenStandardOutput : &OpenReplacingOutputFile;

    // Told even with --quiet: a script that waits should say what for.
    OutputLockWait = LockWait{options.lockWaitMs, &TellLockWait};
    g_output = options.output;
    TreeExportResult result;
    {
        ProgressLine line(ProgressStream(options.quiet, options.output));
        g_progress = &line;
        result = ExportTree(folderPath, options.output, options.tree, open, &line);
        g_progress = nullptr;
    }
    switch (result.outcome) {
    case TreeOutcome::NoFolder:
        return Say(NotAFolderText(options.folder, FolderErrorText(result.folderError)),
                   kNotWritten);
    case TreeOutcome::TooFewFiles:
        return Say(TooFewFilesText(result), kNotWritten);
    case TreeOutcome::NotWritten:
    case TreeOutcome::OutOfMemory:
        return Say(NotWrittenText(options.output, result.output), kNotWritten);
    case TreeOutcome::Written:
        break;
    }
    if (result.unlistedCount == 0) return kWritten;
    return options.quiet ? kIncomplete : Say(UnlistedText(result), kIncomplete);
}

} // namespace
} // namespace velmora

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> args;
    try {
        args = velmora::ArgumentsAsTyped(argc, argv);
    } catch (const std::bad_alloc&) {
        return velmora::OutOfMemoryInTheOptions();
    }
    return velmora::Run(std::move(args));
}
#else
#include "byte_names.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // One arena: the walking threads' text is freed by the thread that
    // writes it out, and with an arena per thread what was freed stays
    // spread over all of them, so the peak would grow with the tree.
    mallopt(M_ARENA_MAX, 1);
#endif
    std::vector<std::u16string> args;
    try {
        for (int i = 1; i < argc; ++i) args.push_back(velmora::DecodeName(argv[i]));
    } catch (const std::bad_alloc&) {
        return velmora::OutOfMemoryInTheOptions();
    }
    return velmora::Run(std::move(args));
}
#endif
