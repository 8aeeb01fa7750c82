// The output file as the export sees it: created (or truncated), written,
// closed, with every failure reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// A system error code: errno on POSIX, GetLastError() on Windows. 0 = none.
using SystemError = unsigned long;

// Where writing a document failed, and the system's reason.
enum class OutputStage { None, Create, Write, Close, Memory };
struct OutputFailure {
    OutputStage stage = OutputStage::None;
    SystemError error = 0;
};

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
// then held in a scratch file until Close, and a write that fails there leaves a
// part-written file. What is not a regular file (a device, a pipe) is
// written in place as the bytes come.
std::unique_ptr<OutputFile> OpenReplacingOutputFile(std::u16string_view path, SystemError& error);

// Removes the new file of a replacing write that is under way (one per
// process: a second one open at the same time is not covered), so that a
// process ended by a signal or a console event leaves nothing behind. Safe
// to call from a signal handler (it only reads a fixed buffer and calls
// unlink, or DeleteFileW), at any time, from any thread; while the file is
// being made it waits for its name (the thread making it holds its signals
// meanwhile).
void RemovePendingTemporaryFile();

// A file for bytes that must wait before they are written: no name that
// anyone can open leads to it, only its owner may read it, and it goes
// when it is closed or the process ends, however it ends.
class ScratchFile {
public:
    virtual ~ScratchFile() = default;
    // Appends n bytes at its end; at says where they start. Appends come
    // one at a time.
    virtual bool Append(const char* data, std::size_t n, std::uint64_t& at, SystemError& error) = 0;
    // Reads n bytes from at, also while another thread appends.
    virtual bool Read(std::uint64_t at, char* data, std::size_t n, SystemError& error) = 0;
};

// Made in the folder of nearPath where one may be (the disk that will hold
// the document anyway), else in the system's temporary folder.
std::unique_ptr<ScratchFile> OpenScratchFile(std::u16string_view nearPath, SystemError& error);

// Bytes held until the file they are for may be written: in a scratch file,
// made at the first of them, so that a whole document costs no memory.
class HeldBytes {
public:
    explicit HeldBytes(std::u16string nearPath) : near_(std::move(nearPath)) {}
    bool Append(const char* data, std::size_t n, SystemError& error);
    // Hands every byte, in order, to write(data, n, error) -> bool.
    template <typename Write> bool CopyTo(Write write, SystemError& error) {
        char buffer[16 * 1024];
        for (std::uint64_t at = 0; at < size_;) {
            const std::size_t n =
                static_cast<std::size_t>(size_ - at < sizeof buffer ? size_ - at : sizeof buffer);
            if (!scratch_->Read(at, buffer, n, error) || !write(buffer, n, error)) return false;
            at += n;
        }
        return true;
    }

private:
    std::u16string near_;
    std::unique_ptr<ScratchFile> scratch_;
    std::uint64_t size_ = 0;
};

// The process's standard output; the path is not used.
std::unique_ptr<OutputFile> OpenStandardOutput(std::u16string_view path, SystemError& error);

// The system's own words for an error code, as UTF-8.
std::string SystemErrorText(SystemError error);

} // namespace velmora
