// velmora-export [OPTIONS] FOLDER OUTPUT: the folder tree export from a
// shell, for scripts. The document is the window program's; the walk is
// shared among threads, and the output replaces OUTPUT only when it is whole.
#include "ending_signals.h"
#include "options.h"
#include "paths.h"
#include "progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace velmora {
namespace {

constexpr char kUsage[] = "usage: velmora-export [OPTIONS] [--] FOLDER OUTPUT\n";

constexpr char kAbout[] =
    "\n"
    "Writes the folder hierarchy below FOLDER to the file OUTPUT as one JSON\n"
    "document: the folder's path is the only key, and each subfolder is a key\n"
    "whose value holds that folder's own subfolders. Files are not listed.\n"
    "The document is plain ASCII: characters above 127 are written as \\uXXXX.\n"
    "OUTPUT is replaced only once the whole document is written; until then an\n"
    "existing file keeps its content. OUTPUT - writes to standard output.\n"
    "\n";

constexpr char kExitStatus[] =
    "\n"
    "Exit status:\n"
    "  0  the document was written, every folder listed\n"
    "  1  nothing was written: FOLDER cannot be opened and listed, too few\n"
    "     open files are allowed, or OUTPUT could not be written (an existing\n"
    "     OUTPUT is left as it was)\n"
    "  2  usage error\n"
    "  3  the document was written, but some folders could not be listed: they\n"
    "     stand in it as {} (or hold what could be read), and each is named on\n"
    "     standard error\n";

enum Exit { kWritten = 0, kNotWritten = 1, kUsageError = 2, kIncomplete = 3 };

// The folders named on standard error; the rest are counted.
constexpr std::size_t kUnlistedShown = 20;

int UsageError(const std::string& why) {
    std::fprintf(stderr, "velmora-export: %s\n%s", why.c_str(), kUsage);
    return kUsageError;
}

// Help and version text that did not reach standard output (a full disk, a
// closed descriptor) is a failure like a document that did not: the
// buffered text is written out here, where the error can still be told.
int Shown() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return kWritten;
    const int error = errno;
    std::fprintf(stderr, "velmora-export: cannot write standard output: %s\n",
                 std::strerror(error));
    return kNotWritten;
}

int NotAFolder(std::u16string_view folder, const std::string& reason) {
    std::fprintf(stderr, "velmora-export: cannot export '%s': %s\n", MessageText(folder).c_str(),
                 reason.c_str());
    return kNotWritten;
}

int NotWritten(std::u16string_view output, const TreeExportResult& result) {
    const char* what = "cannot write";
    std::string reason;
    switch (result.output.stage) {
    case OutputStage::Create:
        what = "cannot create";
        reason = SystemErrorText(result.output.error);
        break;
    case OutputStage::Memory:
        reason = "out of memory";
        break;
    case OutputStage::Close:
        what = "cannot finish";
        reason = SystemErrorText(result.output.error);
        break;
    default:
        reason = SystemErrorText(result.output.error);
        break;
    }
    std::string name = "standard output";
    if (output != u"-") {
        name.assign(1, '\'');
        name += MessageText(output);
        name.push_back('\'');
    }
    std::fprintf(stderr, "Error write file!\nvelmora-export: %s %s: %s\n", what, name.c_str(),
                 reason.c_str());
    return kNotWritten;
}

std::string NameText(const Name& name) {
#ifdef _WIN32
    return MessageText(name);
#else
    return name;
#endif
}

int Incomplete(const TreeExportResult& result, bool quiet) {
    if (!quiet) {
        for (const UnlistedFolder& f : result.unlisted)
            std::fprintf(stderr, "velmora-export: cannot list '%s': %s\n", NameText(f.path).c_str(),
                         SystemErrorText(f.error).c_str());
        if (result.unlistedCount > result.unlisted.size())
            std::fprintf(stderr, "velmora-export: %llu more folders could not be listed\n",
                         result.unlistedCount - result.unlisted.size());
        std::fprintf(stderr, "velmora-export: written, but %llu folder%s could not be listed\n",
                     result.unlistedCount, result.unlistedCount == 1 ? "" : "s");
    }
    return kIncomplete;
}

int Run(std::vector<std::u16string> args) {
    CompanionOptions options;
    options.tree.jobs = DefaultJobs();
    options.tree.mostJobs = kMostDefaultJobs;
    options.tree.keepUnlisted = kUnlistedShown;
    std::string why;
    switch (ParseArguments(std::move(args), options, why)) {
    case Parsed::Help:
        std::printf("%s%s%s%s", kUsage, kAbout, OptionsHelp().c_str(), kExitStatus);
        return Shown();
    case Parsed::Version:
        std::puts("velmora-export " VELMORA_VERSION);
        return Shown();
    case Parsed::UsageError:
        return UsageError(why);
    case Parsed::Run:
        break;
    }

#ifdef _WIN32
    // "Copy as path" quotes the path; a Windows name cannot hold a quotation
    // mark, so the quoted text can never be a folder as it stands.
    options.folder = std::u16string(WithoutEnclosingQuotes(options.folder));
    if (options.folder.empty()) return UsageError("FOLDER is empty");
#endif
    if (options.folder == u"-")
        return NotAFolder(options.folder,
                          "standard input is not a folder (name a folder called - as ./-)");

    RemoveTemporaryFileOnEndingSignals();
    std::u16string folderPath = options.folder;
    if (folderPath.back() != kPathSeparator) folderPath.push_back(kPathSeparator);
    const OutputFileOpener open =
        options.output == u"-" ? &OpenStandardOutput : &OpenReplacingOutputFile;

    TreeExportResult result;
    {
        ProgressLine line(!options.quiet && IsTerminal(stderr) ? stderr : nullptr);
        result = ExportTree(folderPath, options.output, options.tree, open, &line);
    }
    switch (result.outcome) {
    case TreeOutcome::NoFolder:
        return NotAFolder(options.folder, SystemErrorText(result.folderError));
    case TreeOutcome::TooFewFiles:
        std::fprintf(stderr,
                     "velmora-export: too few open files: the limit is %zu, and a walk needs "
                     "at least %zu (ulimit -n %zu)\n",
                     result.openFileLimit, result.openFilesNeeded, result.openFilesNeeded);
        return kNotWritten;
    case TreeOutcome::NotWritten:
    case TreeOutcome::OutOfMemory:
        return NotWritten(options.output, result);
    case TreeOutcome::Written:
        break;
    }
    return result.unlistedCount == 0 ? kWritten : Incomplete(result, options.quiet);
}

} // namespace
} // namespace velmora

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> args;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* a = argv[i];
        args.emplace_back(a, a + std::char_traits<wchar_t>::length(a));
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
    for (int i = 1; i < argc; ++i) args.push_back(velmora::DecodeName(argv[i]));
    return velmora::Run(std::move(args));
}
#endif
