/*
 * Keeps a folder count on one terminal line and decides whether it may appear. ProgressStream
 * returns null when the document would share standard error's terminal; Show and Clear then do
 * nothing. Clear depends on the width Show last stored.
 */
#include "progress.h"

#include "output_file.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include "byte_names.h"

#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora {

void ProgressLine::Show(unsigned long long foldersListed) {
    if (stream_ == nullptr) return;
    // The stored width counts the carriage return too: a count of 7 gives 33 for 32 visible
    // characters. A failed print gives a negative width, which Clear skips.
    width_ = std::fprintf(stream_, "\rvelmora-export: %llu folders listed", foldersListed);
    std::fflush(stream_);
}

void ProgressLine::Clear() {
    if (stream_ == nullptr || width_ <= 0) return;
    // Spaces rather than an escape sequence: every console understands them.
    std::fprintf(stream_, "\r%*s\r", width_, "");
    std::fflush(stream_);
    // A second Clear, such as the destructor's, now writes nothing.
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
    return true;
#else
    struct stat sa, sb;
    // An unreadable descriptor counts as the same terminal, so the progress line is withheld.
    if (fstat(fileno(a), &sa) != 0 || fstat(fileno(b), &sb) != 0) return true;
    return sa.st_rdev == sb.st_rdev;
#endif
}

bool DocumentOnTerminal(std::u16string_view output) {
    if (output == u"-") return SameTerminal(stdout, stderr);
#ifdef _WIN32
    std::u16string name(output);
    for (char16_t& c : name)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (name.rfind(u"\\\\.\\", 0) == 0) name.erase(0, 4);
    return (name == u"CON" || name == u"CONOUT$") && IsTerminal(stderr);
#else
    struct stat st, terminal;
    const int handed = HandedDescriptor(output);
    // An OUTPUT that does not exist yet fails here and counts as no terminal.
    if (handed >= 0 ? fstat(handed, &st) != 0 : stat(EncodeName(output).c_str(), &st) != 0)
        return false;
    if (!S_ISCHR(st.st_mode)) return false;
    if (fstat(fileno(stderr), &terminal) == 0 && terminal.st_rdev == st.st_rdev) return true;
    // /dev/tty has a device number of its own, so it needs this second comparison.
    return stat("/dev/tty", &terminal) == 0 && terminal.st_rdev == st.st_rdev;
#endif
}

std::FILE* ProgressStream(bool quiet, std::u16string_view output) {
    if (quiet || !IsTerminal(stderr) || DocumentOnTerminal(output)) return nullptr;
    return stderr;
}

} // namespace velmora
