// The count of folders listed, shown on a terminal while the walk runs and
// cleared at the end, so that a long export shows it is alive.
#pragma once

#include "tree_export.h"

#include <cstdio>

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

} // namespace velmora
