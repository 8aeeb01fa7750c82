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

// The system's own words for an error code, as UTF-8.
std::string SystemErrorText(SystemError error);

} // namespace velmora
