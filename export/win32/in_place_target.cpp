// The in-place target on Windows: the file chosen at the open, locked with
// LockFileEx, its room reserved as its allocation size, written at offsets.
// The console handler runs on a thread of its own, so the copying thread
// has nothing to hold.
#include "in_place_output.h"
#include "win32/output_backend.h"

namespace velmora::win32 {

namespace {

// The volume a file or folder is on; false when it cannot be told.
bool VolumeOf(HANDLE file, DWORD& serial) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    serial = info.dwVolumeSerialNumber;
    return true;
}

class Win32InPlaceTarget final : public InPlaceTarget {
public:
    explicit Win32InPlaceTarget(UniqueFile file) : file_(std::move(file)) {}
    ~Win32InPlaceTarget() override {
        SystemError ignored = 0;
        if (file_) Close(ignored);
    }
    Win32InPlaceTarget(const Win32InPlaceTarget&) = delete;
    Win32InPlaceTarget& operator=(const Win32InPlaceTarget&) = delete;

    // A lock of the whole file, which other writers into it meet too. A
    // file system without locks is written unlocked.
    Lock TryLock(SystemError&) override {
        OVERLAPPED whole{};
        if (LockFileEx(file_.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                       MAXDWORD, MAXDWORD, &whole)) {
            locked_ = true;
            return Lock::Taken;
        }
        return GetLastError() == ERROR_LOCK_VIOLATION ? Lock::Busy : Lock::Taken;
    }

    bool WaitForLock(SystemError&) override {
        OVERLAPPED whole{};
        locked_ = LockFileEx(file_.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
        return true;
    }

    // Windows does not tell who holds a lock.
    LockHolder Holder() const override { return {}; }

    bool Look(SystemError& error) override {
        return GetFileInformationByHandleEx(file_.Get(), FileStandardInfo, &info_, sizeof info_) ||
               Failed(error);
    }

    std::uint64_t Size() const override {
        return static_cast<std::uint64_t>(info_.EndOfFile.QuadPart);
    }

    bool Shares(const std::u16string& folder) const override {
        const std::wstring name(folder.begin(), folder.end());
        const UniqueFile there(
            CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        DWORD mine = 0, its = 0;
        return there && VolumeOf(file_.Get(), mine) && VolumeOf(there.Get(), its) && mine == its;
    }

    bool SizeAllowed(std::uint64_t, SystemError&) override { return true; }

    // The allocation size; Wine cannot set it.
    Room Reserve(std::uint64_t size, SystemError& error) override {
        if (size <= Size() || size <= static_cast<std::uint64_t>(info_.AllocationSize.QuadPart))
            return Room::Reserved;
        FILE_ALLOCATION_INFO room;
        room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        if (SetFileInformationByHandle(file_.Get(), FileAllocationInfo, &room, sizeof room))
            return Room::Reserved;
        const DWORD why = GetLastError();
        if (why == ERROR_CALL_NOT_IMPLEMENTED || why == ERROR_NOT_SUPPORTED ||
            why == ERROR_INVALID_PARAMETER || why == ERROR_INVALID_FUNCTION)
            return Room::CannotReserve;
        error = why;
        return why == ERROR_DISK_FULL || why == ERROR_HANDLE_DISK_FULL ? Room::NoRoom
                                                                       : Room::Failed;
    }

    bool FillHoles(std::uint64_t, SystemError&) override { return true; }

    bool WriteAt(std::uint64_t at, const char* data, std::size_t n, SystemError& error) override {
        return TransferAt(file_.Get(), at, const_cast<char*>(data), n, true, error);
    }

    bool EndAt(std::uint64_t size, SystemError& error) override {
        return EndFileAt(file_.Get(), size) || Failed(error);
    }

    void BeginCopy() override {}
    void EndCopy() override {}
    SystemError Ending() const override { return ERROR_OPERATION_ABORTED; }

    bool Flush(SystemError& error) override {
        return FlushFileBuffers(file_.Get()) || Failed(error);
    }

    bool Close(SystemError& error) override {
        if (locked_) {
            OVERLAPPED whole{};
            UnlockFileEx(file_.Get(), 0, MAXDWORD, MAXDWORD, &whole);
            locked_ = false;
        }
        return CloseHandle(file_.Release()) || Failed(error);
    }

private:
    static bool Failed(SystemError& error) {
        error = GetLastError();
        return false;
    }

    UniqueFile file_;
    bool locked_ = false;
    FILE_STANDARD_INFO info_{};
};

} // namespace

std::unique_ptr<OutputFile> WrittenInPlace(UniqueFile file, const std::wstring& path) {
    return std::make_unique<InPlaceOutput>(std::make_unique<Win32InPlaceTarget>(std::move(file)),
                                           std::u16string(path.begin(), path.end()));
}

} // namespace velmora::win32
