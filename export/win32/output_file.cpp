// The output file on Windows: written in place (created or truncated),
// written beside the old file and moved over it, or standard output.
#include "output_file.h"
#include "pending_name.h"

#include "win32/handles.h"

#include <windows.h>

#include <aclapi.h>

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
// "." + base + "." + nine digits + ".tmp": what the temporary name adds.
constexpr std::size_t kTemporaryExtra = 15;

// The temporary file that a console event removes; room for the longest
// \\?\ path.
PendingName<wchar_t, 32768> Pending;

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

// The new file's name beside the target: hidden, and no longer than the
// longest name the target itself may have. The number only has to differ
// from one left by another run.
std::wstring TemporaryName(const std::wstring& target, unsigned long long n) {
    const std::size_t slash = target.find_last_of(L"\\/");
    const std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    std::wstring_view base = std::wstring_view(target).substr(start);
    if (base.size() > kLongestName - kTemporaryExtra) {
        std::size_t keep = kLongestName - kTemporaryExtra;
        // Cut before a character, not between the halves of a surrogate pair.
        if (base[keep] >= 0xDC00 && base[keep] <= 0xDFFF) --keep;
        base = base.substr(0, keep);
    }
    std::wstring digits = std::to_wstring(n % 1000000000ULL);
    digits.insert(0, 9 - digits.size(), L'0');
    std::wstring name = target.substr(0, start);
    name.append(L".").append(base).append(L".").append(digits).append(L".tmp");
    return name;
}

// A security descriptor that lets this process's user alone open the file,
// with nothing inherited from the folder: the new file is private until it
// takes its place.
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
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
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

// The document written into an existing file, after the walk: the bytes are
// held until Close, and the file is truncated only then.
class InPlaceWhenWhole final : public OutputFile {
public:
    explicit InPlaceWhenWhole(std::wstring target)
        : target_(std::move(target)), held_(std::u16string(target_.begin(), target_.end())) {}

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        return held_.Append(data, n, error);
    }

    bool Close(SystemError& error) override {
        const std::unique_ptr<OutputFile> file =
            OpenSystemOutputFile(std::u16string(target_.begin(), target_.end()), error);
        if (!file) return false;
        const bool written =
            held_.CopyTo([&file](const char* data, std::size_t n,
                                 SystemError& e) { return file->Write(data, n, e); },
                         error);
        SystemError closeError = 0;
        const bool closed = file->Close(closeError);
        if (written && !closed) error = closeError;
        return written && closed;
    }

private:
    std::wstring target_;
    HeldBytes held_;
};

class ReplacingOutputFile final : public OutputFile {
public:
    explicit ReplacingOutputFile(std::wstring target) : target_(std::move(target)) {}
    ReplacingOutputFile(const ReplacingOutputFile&) = delete;
    ReplacingOutputFile& operator=(const ReplacingOutputFile&) = delete;
    ~ReplacingOutputFile() override { Discard(); }

    // Creates the new file beside the target, open to its owner alone until
    // it is complete. Deleting is shared, so that a console event's handler
    // can remove it while it is open.
    bool Create(SystemError& error) {
        OwnerOnlySecurity security;
        SECURITY_ATTRIBUTES* const attributes = security.Attributes();
        unsigned long long n = GetTickCount64() * 1000003ULL + GetCurrentProcessId();
        UniqueFile file;
        // The console handler runs on a thread of its own: it waits while
        // the state says the file is being made, so that a file that exists
        // is always one it finds.
        for (int attempt = 0; attempt < 100;
             ++attempt, n = n * 6364136223846793005ULL + 1442695040888963407ULL) {
            temp_ = TemporaryName(target_, n);
            if (attempt == 0) pending_ = Pending.Begin(temp_.size());
            if (pending_) Pending.Name(temp_);
            file.Reset(CreateFileW(temp_.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, attributes,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file || GetLastError() != ERROR_FILE_EXISTS) break;
        }
        if (!file) {
            error = GetLastError();
            temp_.clear();
            ReleasePending();
            return false;
        }
        file_.Attach(std::move(file));
        if (pending_) Pending.Made();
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
        const BOOL moved =
            exists ? ReplaceFileW(target_.c_str(), temp_.c_str(), nullptr,
                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                   : MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH);
        if (!moved) {
            error = GetLastError();
            Discard();
            return false;
        }
        ReleasePending();
        temp_.clear();
        return true;
    }

private:
    // The new file's owner-only DACL gives way to the one it will have in
    // its place: the old file's, with its protection from inheritance (and
    // its inherited entries made anew), or for a new name an empty DACL,
    // unprotected, which is the folder's inherited entries alone.
    // ReplaceFileW also brings the old file's security on Windows, but not
    // under Wine, which would leave the owner-only one.
    void TakePermissions(bool replacing) {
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
        SetNamedSecurityInfoW(temp_.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inherit,
                              nullptr, nullptr, dacl, nullptr);
    }

    void Discard() {
        SystemError ignored = 0;
        file_.Close(ignored);
        if (!temp_.empty()) DeleteFileW(temp_.c_str());
        ReleasePending();
        temp_.clear();
    }

    // The first replacing write of the process holds the handler's name
    // until its file is in place or gone.
    void ReleasePending() {
        if (pending_) Pending.Release();
        pending_ = false;
    }

    Win32OutputFile file_;
    std::wstring target_;
    std::wstring temp_;
    bool pending_ = false;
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
    if (links > 1) return std::make_unique<InPlaceWhenWhole>(std::move(name));
    auto file = std::make_unique<ReplacingOutputFile>(name);
    if (file->Create(error)) return file;
    // A file that may be written in a folder that takes no new file.
    if (exists && error == ERROR_ACCESS_DENIED)
        return std::make_unique<InPlaceWhenWhole>(std::move(name));
    return nullptr;
}

void RemovePendingTemporaryFile() {
    if (const wchar_t* name = Pending.Wait()) DeleteFileW(name);
}

namespace {

class Win32ScratchFile final : public ScratchFile {
public:
    explicit Win32ScratchFile(UniqueFile file) : file_(std::move(file)) {}

    bool Append(const char* data, std::size_t n, std::uint64_t& at, SystemError& error) override {
        at = size_;
        if (!Transfer(size_, const_cast<char*>(data), n, true, error)) return false;
        size_ += n;
        return true;
    }

    bool Read(std::uint64_t at, char* data, std::size_t n, SystemError& error) override {
        return Transfer(at, data, n, false, error);
    }

private:
    // Each call names its own offset, so reads and appends from different
    // threads do not move each other's file position.
    bool Transfer(std::uint64_t at, char* data, std::size_t n, bool write, SystemError& error) {
        for (std::size_t done = 0; done < n;) {
            const DWORD chunk = static_cast<DWORD>(n - done > 0x40000000u ? 0x40000000u : n - done);
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(at + done);
            where.OffsetHigh = static_cast<DWORD>((at + done) >> 32);
            DWORD moved = 0;
            const BOOL ok = write ? WriteFile(file_.Get(), data + done, chunk, &moved, &where)
                                  : ReadFile(file_.Get(), data + done, chunk, &moved, &where);
            if (!ok || moved == 0) {
                error = ok ? ERROR_HANDLE_EOF : GetLastError();
                return false;
            }
            done += moved;
        }
        return true;
    }

    const UniqueFile file_;
    std::uint64_t size_ = 0;
};

} // namespace

// In the user's own temporary folder, shared with no one, and deleted by
// the system when its one handle is closed, also when the process dies.
std::unique_ptr<ScratchFile> OpenScratchFile(std::u16string_view, SystemError& error) {
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"vlm", 0, name) == 0) {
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
    return std::make_unique<Win32ScratchFile>(std::move(file));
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
