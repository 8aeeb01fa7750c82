// velmora-export FOLDER OUTPUT: the export of the window program, from a shell.
#include "byte_names.h"
#include "export.h"
#include "parallel_export.h"
#include "progress.h"

#include <cstdio>
#include <string>
#include <vector>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace {

constexpr char kUsage[] = "usage: velmora-export [--jobs N] [--] FOLDER OUTPUT\n";

constexpr char kHelp[] =
    "\n"
    "Writes the folder hierarchy below FOLDER to the file OUTPUT as one JSON\n"
    "document: the folder's path is the only key, and each subfolder is a key\n"
    "whose value holds that folder's own subfolders. Files are not listed.\n"
    "The document is plain ASCII: characters above 127 are written as \\uXXXX.\n"
    "OUTPUT is written exactly as named; an existing file is replaced.\n"
    "\n"
    "  --jobs N   walk the first-level subfolders on N threads at once\n"
    "             (1 to 256; default 1); the document is the same\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the file was written, 1 when it could not be created\n"
    "or written, 2 for a usage error.\n";

enum Exit { kWritten = 0, kNotWritten = 1, kUsageError = 2 };

int UsageError(const char* why) {
    std::fprintf(stderr, "velmora-export: %s\n%s", why, kUsage);
    return kUsageError;
}

// Text for messages: the bytes the user gave on POSIX, UTF-8 on Windows.
std::string Printable(std::u16string_view text) {
#ifdef _WIN32
    std::string out;
    velmora::AppendUtf8(out, text);
    return out;
#else
    return velmora::EncodeName(text);
#endif
}

// A count of threads: digits only, 1 to 256.
bool ParseJobs(std::u16string_view text, unsigned& jobs) {
    if (text.empty() || text.size() > 3) return false;
    unsigned n = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        n = n * 10 + static_cast<unsigned>(c - u'0');
    }
    if (n < 1 || n > 256) return false;
    jobs = n;
    return true;
}

void ShowProgress(unsigned long long folders, void* line) {
    static_cast<velmora::ProgressLine*>(line)->Show(folders);
}

int Run(std::vector<std::u16string> args) {
    std::vector<std::u16string> operands;
    bool optionsEnded = false;
    unsigned jobs = 1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::u16string& arg = args[i];
        if (!optionsEnded && arg.size() > 1 && arg[0] == u'-') {
            if (arg == u"--jobs" || arg.rfind(u"--jobs=", 0) == 0) {
                std::u16string_view value;
                if (arg == u"--jobs") {
                    if (i + 1 == args.size()) return UsageError("--jobs needs a count");
                    value = args[++i];
                } else {
                    value = std::u16string_view(arg).substr(7);
                }
                if (!ParseJobs(value, jobs)) {
                    const std::string why = "--jobs takes a count from 1 to 256, not '" +
                                            Printable(value) + "'";
                    return UsageError(why.c_str());
                }
            } else if (arg == u"--") {
                optionsEnded = true;
            } else if (arg == u"--help" || arg == u"-h") {
                std::fputs(kUsage, stdout);
                std::fputs(kHelp, stdout);
                return kWritten;
            } else if (arg == u"--version") {
                std::puts("velmora-export " VELMORA_VERSION);
                return kWritten;
            } else {
                std::string why = "unknown option '" + Printable(arg) + "'";
                return UsageError(why.c_str());
            }
            continue;
        }
        operands.push_back(std::move(arg));
    }
    if (operands.size() < 2) return UsageError("FOLDER and OUTPUT are both needed");
    if (operands.size() > 2) return UsageError("too many arguments");
    if (operands[0].empty()) return UsageError("FOLDER is empty");
    if (operands[1].empty()) return UsageError("OUTPUT is empty");

    std::u16string folderPath = std::move(operands[0]);
    if (folderPath.back() != velmora::kPathSeparator) folderPath.push_back(velmora::kPathSeparator);
    const std::u16string& outputPath = operands[1];

    std::FILE* terminal = velmora::IsTerminal(stderr) ? stderr : nullptr;
    int written;
    if (jobs > 1) {
        velmora::ProgressLine line(terminal);
        written = velmora::ExportFolderTreeInParallel(folderPath, outputPath, jobs,
                                                      &velmora::MakeSystemFolderListing,
                                                      &velmora::OpenSystemOutputFile,
                                                      &ShowProgress, &line);
        line.Clear();
    } else {
        const std::unique_ptr<velmora::FolderListing> system = velmora::MakeSystemFolderListing();
        velmora::ProgressListing listing(*system, terminal);
        written = velmora::ExportFolderTree(folderPath, outputPath, listing,
                                            &velmora::OpenSystemOutputFile,
                                            velmora::KeepDocument::No);
    }
    if (written) return kWritten;

    const velmora::OutputFailure failure = velmora::LastOutputFailure;
    const char* what = "cannot write";
    std::string reason;
    switch (failure.stage) {
    case velmora::OutputStage::Create:
        what = "cannot create";
        reason = velmora::SystemErrorText(failure.error);
        break;
    case velmora::OutputStage::Memory:
        reason = "out of memory";
        break;
    case velmora::OutputStage::Close:
        what = "cannot finish";
        reason = velmora::SystemErrorText(failure.error);
        break;
    default:
        reason = velmora::SystemErrorText(failure.error);
        break;
    }
    std::fprintf(stderr, "Error write file!\nvelmora-export: %s '%s': %s\n", what,
                 Printable(outputPath).c_str(), reason.c_str());
    return kNotWritten;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::u16string> args;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* a = argv[i];
        args.emplace_back(a, a + std::char_traits<wchar_t>::length(a));
    }
    return Run(std::move(args));
}
#else
int main(int argc, char** argv) {
    std::vector<std::u16string> args;
    for (int i = 1; i < argc; ++i) args.push_back(velmora::DecodeName(argv[i]));
    return Run(std::move(args));
}
#endif
