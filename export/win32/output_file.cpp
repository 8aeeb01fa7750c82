// The output file on Windows: written in place (created or truncated),
// written beside the old file and moved over it, or standard output.
#include "in_place_output.h"
#include "output_file.h"
#include "pending_name.h"

#include "win32/handles.h"

#include <windows.h>

#include <aclapi.h>
#include <winioctl.h>

#include <memory>
#include <string>
#include <string_view>

namespace velmora {

namespace {

using win32::UniqueFile;
using win32::UniqueKernelHandle;
using win32::UniqueLocal;

// The longest name a folder entry may have, in UTF-16 code units.
constexpr std::size_t kLongestName = 255;

// The temporary file that a console event removes; room for the longest
// \\?\ path.
PendingName<wchar_t, 32768> Pending;

// Writes or reads n bytes at at, whatever the file position; each call
// names its own offset, so calls from different threads do not move each
// other's.
bool TransferAt(HANDLE file, std::uint64_t at, char* data, std::size_t n, bool write,
                SystemError& error) {
    for (std::size_t done = 0; done < n;) {
        const DWORD chunk = static_cast<DWORD>(n - done > 0x40000000u ? 0x40000000u : n - done);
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

class Win32OutputFile final : public OutputFile {
public:
    void Attach(UniqueFile file) {
        file_ = file.Get();
        owned_ = std::move(file);
    }
    // Standard output stays open: the process's, not the file's.
    void Borrow(HANDLE file) { file_ = file; }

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
        file_ = INVALID_HANDLE_VALUE;
        if (!owned_) return true;
        if (!CloseHandle(owned_.Release())) {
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
    UniqueFile owned_; // file_, unless borrowed
};

// The refusals of an in-place write (read-only, held open by a program that
// shares no writing, a folder): the one open that would be made to write.
// Says too whether the file is on a disk and how many names it has.
bool MayWriteInPlace(const std::wstring& path, bool& diskFile, DWORD& links, SystemError& error) {
    const UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = GetLastError();
        return false;
    }
    diskFile = GetFileType(file.Get()) == FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION info;
    links = diskFile && GetFileInformationByHandle(file.Get(), &info) ? info.nNumberOfLinks : 1;
    return true;
}

bool ContinuesUtf16(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A security descriptor that lets this process's user alone open the file,
// with nothing inherited from the folder: the new file is private until it
// takes its place. Reading, writing and deleting it, which is all its
// writer does; no right to run it, which Wine would show as execute bits
// (it shows the entry as the user's and the group's bits: 0640 under a
// umask of 022).
class OwnerOnlySecurity {
public:
    // Null when the user cannot be told; the file then gets the folder's
    // permissions, which the finished file gets too.
    SECURITY_ATTRIBUTES* Attributes() {
        HANDLE opened = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return nullptr;
        const UniqueKernelHandle token(opened);
        DWORD size = 0;
        if (!GetTokenInformation(token.Get(), TokenUser, user_, sizeof user_, &size))
            return nullptr;
        const PSID sid = reinterpret_cast<TOKEN_USER*>(user_)->User.Sid;
        ACL* acl = reinterpret_cast<ACL*>(acl_);
        if (!InitializeAcl(acl, sizeof acl_, ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE,
                                 sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return nullptr;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return &attributes_;
    }

private:
    alignas(void*) BYTE user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE acl_[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    SECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_;
};

// The existing file of an in-place write, as Windows opens and writes it.
// The console handler runs on a thread of its own, so the copying thread
// has nothing to hold.
class Win32InPlaceTarget final : public InPlaceTarget {
public:
    explicit Win32InPlaceTarget(std::wstring path) : path_(std::move(path)) {}
    ~Win32InPlaceTarget() override {
        SystemError ignored = 0;
        if (file_) Close(ignored);
    }

    bool Open(SystemError& error) override {
        // OPEN_EXISTING: it keeps its bytes until the new ones fit (and a
        // hidden or system file needs no attributes named).
        file_.Reset(CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr));
        if (!file_) return Failed(error);
        // A lock of the whole file, which other writers into it meet too.
        OVERLAPPED whole{};
        locked_ = LockFileEx(file_.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
        regular_ = GetFileType(file_.Get()) == FILE_TYPE_DISK;
        if (regular_ &&
            !GetFileInformationByHandleEx(file_.Get(), FileStandardInfo, &info_, sizeof info_))
            return Failed(error);
        return true;
    }

    std::uint64_t Size() const override {
        return static_cast<std::uint64_t>(info_.EndOfFile.QuadPart);
    }
    bool Regular() const override { return regular_; }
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
        return Room::Failed;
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

    const std::wstring path_;
    UniqueFile file_;
    bool locked_ = false;
    bool regular_ = true;
    FILE_STANDARD_INFO info_{};
};

std::unique_ptr<OutputFile> WrittenInPlace(std::wstring target) {
    std::u16string path(target.begin(), target.end());
    return std::make_unique<InPlaceOutput>(std::make_unique<Win32InPlaceTarget>(std::move(target)),
                                           std::move(path));
}

class ReplacingOutputFile final : public OutputFile {
public:
    explicit ReplacingOutputFile(std::wstring target)
        : target_(std::move(target)), temp_(Pending) {}
    ReplacingOutputFile(const ReplacingOutputFile&) = delete;
    ReplacingOutputFile& operator=(const ReplacingOutputFile&) = delete;
    ~ReplacingOutputFile() override { Discard(); }

    // Creates the new file beside the target, open to its writer alone
    // until it is complete: shared with no one but for deleting (so that a
    // console event's handler can remove it while it is open), and, when it
    // replaces a file, with a DACL for its user alone. One for a new name
    // has from the start the permissions a file made there gets, which are
    // the ones it ends with: those of a file the window program makes
    // there (under Wine, which keeps a Unix mode, the mode 0666 less the
    // umask, which no DACL set afterwards would give back).
    bool Create(bool replacing, SystemError& error) {
        OwnerOnlySecurity security;
        SECURITY_ATTRIBUTES* const attributes = replacing ? security.Attributes() : nullptr;
        ownerOnly_ = attributes != nullptr;
        const std::size_t slash = target_.find_last_of(L"\\/");
        const std::size_t folderEnd = slash == std::wstring::npos ? 0 : slash + 1;
        UniqueFile file;
        // The console handler runs on a thread of its own: it waits while
        // the state says the file is being made, so that a file that exists
        // is always one it finds.
        const bool made = temp_.Make(
            GetTickCount64() * 1000003ULL + GetCurrentProcessId(),
            [&](unsigned long long n) {
                return TemporaryName<wchar_t>(target_, folderEnd, kLongestName, n, ContinuesUtf16);
            },
            [&](const std::wstring& name) {
                file.Reset(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, attributes,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
                if (file) return Attempt::Made;
                error = GetLastError();
                return error == ERROR_FILE_EXISTS ? Attempt::NameTaken : Attempt::Failed;
            });
        if (!made) return false;
        file_.Attach(std::move(file));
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
        // What the new file replaces, as it is now: the walk may have taken
        // long, and the old file may have changed or gone meanwhile.
        const bool exists = GetFileAttributesW(target_.c_str()) != INVALID_FILE_ATTRIBUTES;
        bool diskFile = true;
        DWORD links = 1;
        if (exists && !MayWriteInPlace(target_, diskFile, links, error)) {
            Discard();
            return false;
        }
        TakePermissions(exists);
        const std::wstring& temp = temp_.Name();
        const BOOL moved = exists
                               ? ReplaceFileW(target_.c_str(), temp.c_str(), nullptr,
                                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                               : MoveFileExW(temp.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH);
        if (!moved) {
            error = GetLastError();
            Discard();
            return false;
        }
        temp_.Forget();
        return true;
    }

private:
    // The new file's owner-only DACL gives way to the one it will have in
    // its place: the old file's, with its protection from inheritance (and
    // its inherited entries made anew), or, for a name that was taken when
    // the file was made and is free now, an empty DACL, unprotected, which
    // is the folder's inherited entries alone. ReplaceFileW also brings the
    // old file's security on Windows, but not under Wine, which would leave
    // the owner-only one. A file made for a new name has its permissions.
    void TakePermissions(bool replacing) {
        if (!replacing && !ownerOnly_) return;
        ACL empty;
        PACL dacl = &empty;
        SECURITY_INFORMATION inherit = UNPROTECTED_DACL_SECURITY_INFORMATION;
        UniqueLocal old;
        if (replacing) {
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            if (GetNamedSecurityInfoW(target_.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &dacl, nullptr,
                                      &descriptor) != ERROR_SUCCESS)
                return;
            // dacl points into it.
            old.Reset(descriptor);
            SECURITY_DESCRIPTOR_CONTROL control = 0;
            DWORD revision = 0;
            if (GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                (control & SE_DACL_PROTECTED) != 0)
                inherit = PROTECTED_DACL_SECURITY_INFORMATION;
        } else if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
            return;
        }
        std::wstring temp = temp_.Name();
        SetNamedSecurityInfoW(temp.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inherit,
                              nullptr, nullptr, dacl, nullptr);
    }

    void Discard() {
        SystemError ignored = 0;
        file_.Close(ignored);
        if (temp_.Exists()) DeleteFileW(temp_.Name().c_str());
        temp_.Forget();
    }

    Win32OutputFile file_;
    std::wstring target_;
    TemporaryFile<wchar_t, 32768> temp_;
    bool ownerOnly_ = false; // made with the DACL for its user alone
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

std::unique_ptr<OutputFile> OpenReplacingOutputFile(std::u16string_view path, SystemError& error) {
    std::wstring name(path.begin(), path.end());
    const DWORD attributes = GetFileAttributesW(name.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    DWORD links = 1;
    if (exists) {
        bool diskFile = true;
        if (!MayWriteInPlace(name, diskFile, links, error)) return nullptr;
        // A device (NUL, a console) has no place to take.
        if (!diskFile) return OpenSystemOutputFile(path, error);
    }
    // Every name of the file keeps pointing at the new document.
    if (links > 1) return WrittenInPlace(std::move(name));
    auto file = std::make_unique<ReplacingOutputFile>(name);
    if (file->Create(exists, error)) return file;
    // A file that may be written in a folder that takes no new file.
    if (exists && error == ERROR_ACCESS_DENIED) return WrittenInPlace(std::move(name));
    return nullptr;
}

void SettlePendingOutput() {
    while (InPlaceCopies.Any()) Sleep(1);
    if (const wchar_t* name = Pending.Wait()) DeleteFileW(name);
}

namespace {

class Win32ScratchFile final : public ScratchFile {
public:
    Win32ScratchFile(UniqueFile file, bool sparse) : file_(std::move(file)), sparse_(sparse) {}

    bool Write(std::uint64_t at, const char* data, std::size_t n, SystemError& error) override {
        return TransferAt(file_.Get(), at, const_cast<char*>(data), n, true, error);
    }

    bool Read(std::uint64_t at, char* data, std::size_t n, SystemError& error) override {
        return TransferAt(file_.Get(), at, data, n, false, error);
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

    bool Cut(std::uint64_t size) override { return EndFileAt(file_.Get(), size); }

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

std::unique_ptr<OutputFile> OpenStandardOutput(std::u16string_view, SystemError& error) {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        error = h == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
        return nullptr;
    }
    auto file = std::make_unique<Win32OutputFile>();
    // Bytes as they are: WriteFile on the handle makes no CR LF of LF.
    file->Borrow(h);
    return file;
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
