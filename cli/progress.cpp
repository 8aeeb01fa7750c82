#include "progress.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmora {

namespace {
constexpr auto kRefresh = std::chrono::milliseconds(250);
// The clock is read only every so many folders; listing one takes far less
// than a refresh interval.
constexpr unsigned long long kClockEvery = 64;
} // namespace

int ProgressListing::OpenListing(std::size_t slot, std::u16string_view folderPath,
                                 std::u16string_view pattern) {
    const int opened = inner_.OpenListing(slot, folderPath, pattern);
    if (opened && ++folders_ % kClockEvery == 0 && stream_ != nullptr &&
        std::chrono::steady_clock::now() >= next_) {
        line_.Show(folders_);
        next_ = std::chrono::steady_clock::now() + kRefresh;
    }
    return opened;
}

void ProgressListing::BeginWalk() {
    inner_.BeginWalk();
    next_ = std::chrono::steady_clock::now() + kRefresh;
}

void ProgressListing::EndWalk() {
    inner_.EndWalk();
    line_.Clear();
}

void ProgressLine::Show(unsigned long long folders) {
    if (stream_ == nullptr) return;
    width_ = std::fprintf(stream_, "\rvelmora-export: %llu folders listed", folders);
    std::fflush(stream_);
}

void ProgressLine::Clear() {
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

} // namespace velmora
