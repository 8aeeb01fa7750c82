// The output file as the export sees it: created (or truncated), written,
// closed, with every failure reported.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// A system error code: errno on POSIX, GetLastError() on Windows. 0 = none.
using SystemError = unsigned long;

class OutputFile {
public:
    virtual ~OutputFile() = default;
    // True when all n bytes were written. A file that holds the document
    // until Close may throw std::bad_alloc.
    virtual bool Write(const char* data, std::size_t n, SystemError& error) = 0;
    // True when the file was closed with everything written. Called once.
    virtual bool Close(SystemError& error) = 0;
};

// Creates path, or truncates it when it exists. Null when it cannot be
// created; the file is then unchanged and error says why.
using OutputFileOpener = std::unique_ptr<OutputFile> (*)(std::u16string_view path,
                                                         SystemError& error);

std::unique_ptr<OutputFile> OpenSystemOutputFile(std::u16string_view path, SystemError& error);

// Writes a new file beside path and puts it in path's place only when every
// byte is written and closed, so that a failure leaves an existing file as
// it was and no part-written file behind. Until then the new file is open
// to its writer alone; just before it takes the old file's place it gets
// the old file's owner, group, mode and extended attributes (on Windows,
// its security), or a new file's mode and permissions. Through a link the
// file the link leads to is replaced, or made, and the link kept.
//
// A file that may not be written in place is refused as
// OpenSystemOutputFile refuses it, at the open and again just before the
// replacement. Some files are written in place instead, and only once the
// whole document is there, so that nothing is truncated before then: a
// file with other names (hard links), which all keep pointing at it, a
// file in a folder where no new file may be made, and another user's file
// in a sticky folder, which only its owner may replace. The document is
// then held in memory until Close, and a write that fails there leaves a
// part-written file. What is not a regular file (a device, a pipe) is
// written in place as the bytes come.
std::unique_ptr<OutputFile> OpenReplacingOutputFile(std::u16string_view path, SystemError& error);

// Removes the new file of a replacing write that is under way (one per
// process: a second one open at the same time is not covered), so that a
// process ended by a signal or a console event leaves nothing behind. Safe
// to call from a signal handler (it only reads a fixed buffer and calls
// unlink, or DeleteFileW), at any time, from any thread.
void RemovePendingTemporaryFile();

// The process's standard output; the path is not used.
std::unique_ptr<OutputFile> OpenStandardOutput(std::u16string_view path, SystemError& error);

// The system's own words for an error code, as UTF-8.
std::string SystemErrorText(SystemError error);

} // namespace velmora
