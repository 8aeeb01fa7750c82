// The output file on Windows: written in place (created or truncated),
// written beside the old file and moved over it, or standard output.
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
        if (file_ != INVALID_HANDLE_VALUE && owned_) CloseHandle(file_);
    }

    void Attach(HANDLE file, bool owned = true) {
        file_ = file;
        owned_ = owned;
    }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        // A short write is not a failure by itself; the next call tells.
        while (n > 0) {
            // WriteFile takes a DWORD count; 1 GiB pieces stay well inside it
            // and inside what one call may be asked to move.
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
        if (!owned_) return true;
        if (!CloseHandle(file)) {
            error = GetLastError();
            return false;
        }
        return true;
    }

    // On the disk before the file takes another's place.
    bool Flush(SystemError& error) {
        if (FlushFileBuffers(file_)) return true;
        error = GetLastError();
        return false;
    }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool owned_ = true;
};

// The refusals of an in-place write (read-only, held open by a program that
// shares no writing, a folder): the one open that would be made to write.
bool MayWriteInPlace(const std::wstring& path, bool& diskFile, SystemError& error) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    diskFile = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return true;
}

class ReplacingOutputFile final : public OutputFile {
public:
    ReplacingOutputFile(std::wstring target, bool targetExists)
        : target_(std::move(target)), targetExists_(targetExists) {}
    ReplacingOutputFile(const ReplacingOutputFile&) = delete;
    ReplacingOutputFile& operator=(const ReplacingOutputFile&) = delete;
    ~ReplacingOutputFile() override { Discard(); }

    bool Create(SystemError& error) {
        const std::size_t slash = target_.find_last_of(L"\\/");
        const std::wstring folder =
            slash == std::wstring::npos ? std::wstring() : target_.substr(0, slash + 1);
        const std::wstring base = slash == std::wstring::npos ? target_ : target_.substr(slash + 1);
        unsigned long long n = GetTickCount64() * 1000003ULL + GetCurrentProcessId();
        HANDLE h = INVALID_HANDLE_VALUE;
        for (int attempt = 0; attempt < 100;
             ++attempt, n = n * 6364136223846793005ULL + 1442695040888963407ULL) {
            temp_ = folder + L"." + base + L"." + std::to_wstring(n % 1000000000ULL) + L".tmp";
            h = CreateFileW(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
        }
        if (h == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            temp_.clear();
            return false;
        }
        file_.Attach(h);
        return true;
    }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        if (file_.Write(data, n, error)) return true;
        writeFailed_ = true;
        writeError_ = error;
        return false;
    }

    bool Close(SystemError& error) override {
        // After a failed write the file is closed too, but never put in place.
        if (writeFailed_) {
            error = writeError_;
            Discard();
            return false;
        }
        if (!file_.Flush(error) || !file_.Close(error)) {
            Discard();
            return false;
        }
        bool diskFile = true;
        if (targetExists_ && !MayWriteInPlace(target_, diskFile, error)) {
            Discard();
            return false;
        }
        // ReplaceFileW keeps the old file's attributes, security and
        // creation time; a new name is a plain move.
        const BOOL moved =
            targetExists_ ? ReplaceFileW(target_.c_str(), temp_.c_str(), nullptr,
                                         REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                          : MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH);
        if (!moved) {
            error = GetLastError();
            Discard();
            return false;
        }
        temp_.clear();
        return true;
    }

private:
    void Discard() {
        SystemError ignored = 0;
        file_.Close(ignored);
        if (!temp_.empty()) DeleteFileW(temp_.c_str());
        temp_.clear();
    }

    Win32OutputFile file_;
    std::wstring target_;
    bool targetExists_;
    std::wstring temp_;
    bool writeFailed_ = false;
    SystemError writeError_ = 0;
};

} // namespace

std::unique_ptr<OutputFile> OpenSystemOutputFile(std::u16string_view path, SystemError& error) {
    // Memory first: nothing may fail after the file has been truncated.
    const std::wstring name(path.begin(), path.end());
    auto file = std::make_unique<Win32OutputFile>();

    // Read access too, though nothing is read back (the file's format has
    // always been made this way); a file whose rights grant writing alone
    // fails here and is met by the second attempt, which asks for writing
    // alone.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD first = GetLastError();
        // CREATE_ALWAYS is refused for an existing hidden or system file
        // unless its attributes are given; truncating keeps them.
        h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING, 0,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD second = GetLastError();
            // "Not found" from the second attempt only says the file did not
            // exist; the first attempt knows why it could not be made.
            error =
                (second == ERROR_FILE_NOT_FOUND || second == ERROR_PATH_NOT_FOUND) ? first : second;
            return nullptr;
        }
    }
    file->Attach(h);
    return file;
}

std::unique_ptr<OutputFile> OpenReplacingOutputFile(std::u16string_view path, SystemError& error) {
    std::wstring name(path.begin(), path.end());
    const DWORD attributes = GetFileAttributesW(name.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists) {
        bool diskFile = true;
        if (!MayWriteInPlace(name, diskFile, error)) return nullptr;
        // A device (NUL, a console) has no place to take.
        if (!diskFile) return OpenSystemOutputFile(path, error);
    }
    auto file = std::make_unique<ReplacingOutputFile>(std::move(name), exists);
    if (!file->Create(error)) return nullptr;
    return file;
}

std::unique_ptr<OutputFile> OpenStandardOutput(std::u16string_view, SystemError& error) {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        error = h == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
        return nullptr;
    }
    auto file = std::make_unique<Win32OutputFile>();
    // Bytes as they are: WriteFile on the handle makes no CR LF of LF.
    file->Attach(h, false);
    return file;
}

std::string SystemErrorText(SystemError error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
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
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), out.data(), bytes, nullptr,
                                nullptr);
        }
    }
    if (text != nullptr) LocalFree(text);
    if (out.empty()) out = "system error " + std::to_string(error);
    return out;
}

} // namespace velmora
