// The output file on Windows: which kind OUTPUT gets (written as the bytes
// come, replaced, or written in place), standard output, the calls the
// rooms share, and what a console event settles before the process ends.
#include "in_place_output.h"
#include "output_file.h"
#include "win32/output_backend.h"

#include <string>
#include <string_view>

namespace velmora {

namespace win32 {

namespace {

// WriteFile and ReadFile take a DWORD count; 1 GiB pieces stay well inside
// it and inside what one call may be asked to move.
constexpr DWORD kMostInOneCall = 0x40000000u;

class Win32Stream final : public OutputFile {
public:
    void Attach(UniqueFile file) {
        file_ = file.Get();
        owned_ = std::move(file);
    }
    // Standard output stays open: the process's, not the file's.
    void Borrow(HANDLE file) { file_ = file; }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        return WriteAll(file_, data, n, error);
    }

    bool Close(SystemError& error) override {
        file_ = INVALID_HANDLE_VALUE;
        if (!owned_) return true;
        if (!CloseHandle(owned_.Release())) {
            error = GetLastError();
            return false;
        }
        return true;
    }

    // What reached it stays.
    void Abandon() override {
        file_ = INVALID_HANDLE_VALUE;
        owned_.Reset();
    }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    UniqueFile owned_; // file_, unless borrowed
};

} // namespace

bool TransferAt(HANDLE file, std::uint64_t at, char* data, std::size_t n, bool write,
                SystemError& error) {
    for (std::size_t done = 0; done < n;) {
        const DWORD chunk =
            static_cast<DWORD>(n - done > kMostInOneCall ? kMostInOneCall : n - done);
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at + done);
        where.OffsetHigh = static_cast<DWORD>((at + done) >> 32);
        DWORD moved = 0;
        const BOOL ok = write ? WriteFile(file, data + done, chunk, &moved, &where)
                              : ReadFile(file, data + done, chunk, &moved, &where);
        if (!ok || moved == 0) {
            error = ok ? (write ? ERROR_WRITE_FAULT : ERROR_HANDLE_EOF) : GetLastError();
            return false;
        }
        done += moved;
    }
    return true;
}

bool EndFileAt(HANDLE file, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != FALSE;
}

// A short write is not a failure by itself; the next call tells.
bool WriteAll(HANDLE file, const char* data, std::size_t n, SystemError& error) {
    while (n > 0) {
        const DWORD chunk = n > kMostInOneCall ? kMostInOneCall : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr)) {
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

std::unique_ptr<OutputFile> StreamOutput(UniqueFile file) {
    auto stream = std::make_unique<Win32Stream>();
    stream->Attach(std::move(file));
    return stream;
}

std::unique_ptr<OutputFile> BorrowedOutput(HANDLE file) {
    auto stream = std::make_unique<Win32Stream>();
    stream->Borrow(file);
    return stream;
}

} // namespace win32

using win32::UniqueFile;
using win32::UniqueLocal;

std::unique_ptr<OutputFile> OpenSystemOutputFile(std::u16string_view path, SystemError& error) {
    // Memory first: nothing may fail after the file has been truncated.
    const std::wstring name(path.begin(), path.end());
    auto file = std::make_unique<win32::Win32Stream>();

    // Read access too, though nothing is read back (the file's format has
    // always been made this way); a file whose rights grant writing alone
    // fails here and is met by the second attempt, which asks for writing
    // alone.
    UniqueFile h(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        const DWORD first = GetLastError();
        // CREATE_ALWAYS is refused for an existing hidden or system file
        // unless its attributes are given; truncating keeps them.
        h.Reset(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            TRUNCATE_EXISTING, 0, nullptr));
        if (!h) {
            const DWORD second = GetLastError();
            // "Not found" from the second attempt only says the file did not
            // exist; the first attempt knows why it could not be made.
            error =
                (second == ERROR_FILE_NOT_FOUND || second == ERROR_PATH_NOT_FOUND) ? first : second;
            return nullptr;
        }
    }
    file->Attach(std::move(h));
    return file;
}

// The one open that an in-place write would make decides: it meets the
// refusals (read-only, held open by a program that shares no writing, a
// folder), tells a device (CON, NUL) or a pipe from a file on a disk, and is
// the handle an in-place write keeps. A pipe is opened once: each open takes
// one of its server's instances.
std::unique_ptr<OutputFile> OpenReplacingOutputFile(std::u16string_view path, SystemError& error) {
    const std::wstring name(path.begin(), path.end());
    UniqueFile file(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) return nullptr;
        return win32::OpenReplacement(name, false, error);
    }
    if (GetFileType(file.Get()) != FILE_TYPE_DISK) return win32::StreamOutput(std::move(file));
    BY_HANDLE_FILE_INFORMATION info;
    const DWORD links = GetFileInformationByHandle(file.Get(), &info) ? info.nNumberOfLinks : 1;
    // Every name of the file keeps pointing at the new document.
    if (links > 1) return win32::WrittenInPlace(std::move(file), name);
    if (std::unique_ptr<OutputFile> replacing = win32::OpenReplacement(name, true, error))
        return replacing;
    // A file that may be written in a folder that takes no new file.
    if (error == ERROR_ACCESS_DENIED) return win32::WrittenInPlace(std::move(file), name);
    return nullptr;
}

int HandedDescriptor(std::u16string_view) { return -1; }

void SettlePendingOutput() {
    SettleInPlaceCopies([] { Sleep(1); });
    if (const wchar_t* name = win32::Pending.Wait()) DeleteFileW(name);
}

std::unique_ptr<OutputFile> OpenStandardOutput(std::u16string_view, SystemError& error) {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        error = h == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
        return nullptr;
    }
    // Bytes as they are: WriteFile on the handle makes no CR LF of LF.
    return win32::BorrowedOutput(h);
}

std::string SystemErrorText(SystemError error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const UniqueLocal owned(text);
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
    if (out.empty()) out = "system error " + std::to_string(error);
    return out;
}

} // namespace velmora
