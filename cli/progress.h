// A folder listing that counts the folders it opens and shows the count on
// a terminal, a few times a second, without slowing the walk.
#pragma once

#include "folder_listing.h"

#include <chrono>
#include <cstdio>

namespace velmora {

// The one line on the terminal: the count, drawn over itself, and spaces
// over it at the end.
class ProgressLine {
public:
    explicit ProgressLine(std::FILE* stream) : stream_(stream) {}
    void Show(unsigned long long folders);
    void Clear();

private:
    std::FILE* stream_;
    int width_ = 0;
};

class ProgressListing final : public FolderListing {
public:
    // stream is the terminal to draw on; null shows nothing.
    ProgressListing(FolderListing& inner, std::FILE* stream)
        : inner_(inner), stream_(stream), line_(stream) {}

    int OpenListing(std::size_t slot, std::u16string_view folderPath,
                    std::u16string_view pattern) override;
    int NextEntry(std::size_t slot) override { return inner_.NextEntry(slot); }
    bool EntryIsFolder(std::size_t slot) override { return inner_.EntryIsFolder(slot); }
    std::u16string_view EntryName(std::size_t slot) override { return inner_.EntryName(slot); }
    void CloseListing(std::size_t slot) override { inner_.CloseListing(slot); }
    bool OpenFolderRepeatsAncestor(std::size_t slot) override {
        return inner_.OpenFolderRepeatsAncestor(slot);
    }
    void BeginWalk() override;
    void EndWalk() override;

    unsigned long long folders() const { return folders_; }

private:
    FolderListing& inner_;
    std::FILE* stream_;
    ProgressLine line_;
    unsigned long long folders_ = 0;
    std::chrono::steady_clock::time_point next_{};
};

// True when the stream is a terminal (a console on Windows).
bool IsTerminal(std::FILE* stream);

} // namespace velmora
