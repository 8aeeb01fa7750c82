// An output file in memory for tests: it keeps every byte and the size of
// each Write call, and fails where a test asks it to (its creation, a
// write, the close), with the system error a real file would give.
#pragma once

#include "output_file.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

// What the recording file saw, and where it fails; program-wide because an
// opener is a plain function. One file is written at a time. The errors are
// ENOSPC, EIO and EACCES on Linux; on Windows, numbers the tests compare.
struct Recording {
    bool opened = false;    // created: the opener was called and gave a file
    bool closed = false;    // finished: a replacing file would take OUTPUT's place
    bool abandoned = false; // let go unfinished
    std::string bytes;
    std::vector<std::size_t> writeSizes; // of each Write call that succeeded
    // The Write call of this index fails, and every one after it, as on a
    // full disk (-1: none).
    int failWriteAt = -1;
    bool failClose = false;
    bool refuseCreate = false;
};

inline Recording& Recorded() {
    static Recording recording;
    return recording;
}

class RecordingFile final : public OutputFile {
public:
    bool Write(const char* data, std::size_t n, SystemError& error) override {
        Recording& r = Recorded();
        if (r.failWriteAt >= 0 && r.writeSizes.size() >= static_cast<std::size_t>(r.failWriteAt)) {
            error = 28;
            return false;
        }
        r.bytes.append(data, n);
        r.writeSizes.push_back(n);
        return true;
    }
    bool Close(SystemError& error) override {
        Recording& r = Recorded();
        r.closed = true;
        if (r.failClose) error = 5;
        return !r.failClose;
    }
    void Abandon() override { Recorded().abandoned = true; }
};

inline std::unique_ptr<OutputFile> OpenRecording(std::u16string_view, SystemError& error) {
    Recording& r = Recorded();
    if (r.refuseCreate) {
        error = 13;
        return nullptr;
    }
    r.opened = true;
    return std::make_unique<RecordingFile>();
}

} // namespace velmora::testing
