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
    // True when all n bytes were written.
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
// it was and no part-written file behind. A file that may not be written in
// place is refused as OpenSystemOutputFile refuses it, before and again just
// before the replacement. What is not a regular file (a device, a pipe) is
// written in place.
std::unique_ptr<OutputFile> OpenReplacingOutputFile(std::u16string_view path, SystemError& error);

// The process's standard output; the path is not used.
std::unique_ptr<OutputFile> OpenStandardOutput(std::u16string_view path, SystemError& error);

// The system's own words for an error code, as UTF-8.
std::string SystemErrorText(SystemError error);

} // namespace velmora
