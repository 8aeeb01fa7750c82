// The scratch file on Windows: in the user's own temporary folder, shared
// with no one, deleted by the system when its one handle is closed (also
// when the process dies), sparse where the file system allows, so that its
// room goes back as it is read.
#include "win32/output_backend.h"

#include <winioctl.h>

namespace velmora {

namespace {

using win32::UniqueFile;

class Win32ScratchFile final : public ScratchFile {
public:
    Win32ScratchFile(UniqueFile file, bool sparse) : file_(std::move(file)), sparse_(sparse) {}

    bool Write(std::uint64_t at, const char* data, std::size_t n, SystemError& error) override {
        return win32::TransferAt(file_.Get(), at, const_cast<char*>(data), n, true, error);
    }

    bool Read(std::uint64_t at, char* data, std::size_t n, SystemError& error) override {
        return win32::TransferAt(file_.Get(), at, data, n, false, error);
    }

    // A sparse file deallocates the zeroed range; one that is not, or a
    // file system that cannot (Wine's), only has its room used again.
    bool GiveBack(std::uint64_t at, std::uint64_t n) override {
        if (!sparse_) return false;
        FILE_ZERO_DATA_INFORMATION zero;
        zero.FileOffset.QuadPart = static_cast<LONGLONG>(at);
        zero.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(at + n);
        DWORD returned = 0;
        if (DeviceIoControl(file_.Get(), FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0,
                            &returned, nullptr))
            return true;
        sparse_ = false;
        return false;
    }

    bool Cut(std::uint64_t size) override { return win32::EndFileAt(file_.Get(), size); }

private:
    const UniqueFile file_;
    bool sparse_;
};

} // namespace

// In the user's own temporary folder, shared with no one, and deleted by
// the system when its one handle is closed, also when the process dies.
std::unique_ptr<ScratchFile> OpenScratchFile(std::u16string_view, ScratchPlace,
                                             std::u16string& folder, SystemError& error) {
    wchar_t in[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, in);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(in, L"vlm", 0, name) == 0) {
        error = GetLastError();
        return nullptr;
    }
    UniqueFile file(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file) {
        error = GetLastError();
        DeleteFileW(name);
        return nullptr;
    }
    DWORD returned = 0;
    const bool sparse = DeviceIoControl(file.Get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                                        &returned, nullptr) != FALSE;
    folder.assign(in, in + n);
    return std::make_unique<Win32ScratchFile>(std::move(file), sparse);
}

} // namespace velmora
