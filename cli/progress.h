// The count of folders listed, shown on a terminal while the walk runs and
// cleared at the end, so that a long export shows it is alive.
#pragma once

#include "tree_export.h"

#include <cstdio>
#include <string_view>

namespace velmora {

// The one line on the terminal: the count, drawn over itself, and spaces
// over it at the end. A null stream shows nothing.
class ProgressLine final : public WalkProgress {
public:
    explicit ProgressLine(std::FILE* stream) : stream_(stream) {}
    ~ProgressLine() override { Clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Show(unsigned long long foldersListed) override;
    void Clear();

private:
    std::FILE* stream_;
    int width_ = 0;
};

// True when the stream is a terminal (a console on Windows).
bool IsTerminal(std::FILE* stream);

// True when both streams are terminals, and the same one: the same device
// on POSIX; on Windows, where a process has one console, both consoles.
bool SameTerminal(std::FILE* a, std::FILE* b);

// Whether the document goes to the terminal that standard error is: OUTPUT
// - with standard output that terminal; a descriptor handed over
// (/dev/stdout, /dev/fd/N) that is; OUTPUT naming it, or /dev/tty (the
// controlling terminal). On Windows, where a process has one console,
// OUTPUT - on the console, or CON or CONOUT$.
bool DocumentOnTerminal(std::u16string_view output);

// The stream the progress line is drawn on: standard error when it is a
// terminal, unless quiet, or unless the document itself goes to that
// terminal, where the line would be drawn into the document on the screen.
// Null: no progress line.
std::FILE* ProgressStream(bool quiet, std::u16string_view output);

} // namespace velmora
