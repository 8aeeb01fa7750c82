// The output file on Windows.
#include "output_file.h"

#include <windows.h>

#include <string>

namespace velmora {

namespace {

class Win32OutputFile final : public OutputFile {
public:
    Win32OutputFile() = default;
    Win32OutputFile(const Win32OutputFile&) = delete;
    Win32OutputFile& operator=(const Win32OutputFile&) = delete;
    ~Win32OutputFile() override {
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    }

    void Attach(HANDLE file) { file_ = file; }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        // A short write is not a failure by itself; the next call tells.
        while (n > 0) {
            const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
            DWORD written = 0;
            if (!WriteFile(file_, data, chunk, &written, nullptr)) {
                error = GetLastError();
                return false;
            }
            if (written == 0) {
                error = ERROR_WRITE_FAULT;
                return false;
            }
            data += written;
            n -= written;
        }
        return true;
    }

    bool Close(SystemError& error) override {
        const HANDLE file = file_;
        file_ = INVALID_HANDLE_VALUE;
        if (!CloseHandle(file)) {
            error = GetLastError();
            return false;
        }
        return true;
    }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

} // namespace

std::unique_ptr<OutputFile> OpenSystemOutputFile(std::u16string_view path, SystemError& error) {
    // Memory first: nothing may fail after the file has been truncated.
    const std::wstring name(path.begin(), path.end());
    auto file = std::make_unique<Win32OutputFile>();

    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD first = GetLastError();
        // CREATE_ALWAYS is refused for an existing hidden or system file
        // unless its attributes are given; truncating keeps them.
        h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                        0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD second = GetLastError();
            // "Not found" from the second attempt only says the file did not
            // exist; the first attempt knows why it could not be made.
            error = (second == ERROR_FILE_NOT_FOUND || second == ERROR_PATH_NOT_FOUND) ? first
                                                                                       : second;
            return nullptr;
        }
    }
    file->Attach(h);
    return file;
}

std::string SystemErrorText(SystemError error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n != 0 && text != nullptr) {
        DWORD len = n;
        while (len > 0 && (text[len - 1] == L'\r' || text[len - 1] == L'\n' ||
                           text[len - 1] == L' ' || text[len - 1] == L'.'))
            --len;
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0,
                                              nullptr, nullptr);
        if (bytes > 0) {
            out.resize(static_cast<std::size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), out.data(), bytes,
                                nullptr, nullptr);
        }
    }
    if (text != nullptr) LocalFree(text);
    if (out.empty()) out = "system error " + std::to_string(error);
    return out;
}

} // namespace velmora
