/*
 * Keeps a one-line folder count on a terminal by returning to the line's start and rewriting it,
 * and blanks it by its remembered width. ProgressStream picks standard error or null, and a null
 * stream turns showing and clearing into no-ops.
 */
#include "progress.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora {

void ProgressLine::Show(unsigned long long foldersListed) {
    if (stream_ == nullptr) return;
    width_ = std::fprintf(stream_, "\rvelmora-export: %llu folders listed", foldersListed);
    std::fflush(stream_);
}

void ProgressLine::Clear() {
    // Also covers a failed print, whose width is negative.
    if (stream_ == nullptr || width_ <= 0) return;
    // Spaces rather than an escape sequence: every console understands them.
    std::fprintf(stream_, "\r%*s\r", width_, "");
    std::fflush(stream_);
    width_ = 0;
}

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != FALSE;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

bool SameTerminal(std::FILE* a, std::FILE* b) {
    if (!IsTerminal(a) || !IsTerminal(b)) return false;
#ifdef _WIN32
    // A Windows process has at most one console.
    return true;
#else
    struct stat sa, sb;
    // When in doubt the terminals count as the same, which keeps progress out of the document.
    if (fstat(fileno(a), &sa) != 0 || fstat(fileno(b), &sb) != 0) return true;
    return sa.st_rdev == sb.st_rdev;
#endif
}

std::FILE* ProgressStream(bool quiet, bool documentToStandardOutput) {
    if (quiet || !IsTerminal(stderr)) return nullptr;
    if (documentToStandardOutput && SameTerminal(stdout, stderr)) return nullptr;
    return stderr;
}

} // namespace velmora
