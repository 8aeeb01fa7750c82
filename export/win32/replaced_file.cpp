// The replacing write's system calls on Windows: the new file made beside
// the target (shared with no one, owner-only when it replaces one), flushed,
// given the old file's security descriptor, and moved over it with
// ReplaceFileW; or deleted.
#include "replacing_output.h"
#include "win32/output_backend.h"

namespace velmora::win32 {

PendingName<wchar_t, kLongestPath> Pending;

namespace {

// The longest name a folder entry may have, in UTF-16 code units.
constexpr std::size_t kLongestName = 255;

bool ContinuesUtf16(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

class Win32Replacement final : public ReplacementFile {
public:
    explicit Win32Replacement(std::wstring target) : target_(std::move(target)), temp_(Pending) {}
    // Never put in place (memory ran out on the way): removed.
    ~Win32Replacement() override { Remove(); }
    Win32Replacement(const Win32Replacement&) = delete;
    Win32Replacement& operator=(const Win32Replacement&) = delete;

    // Creates the new file beside the target, open to its writer alone
    // until it is complete: shared with no one but for deleting (so that a
    // console event's handler can remove it while it is open), and, when it
    // replaces a file, with a DACL for its user alone. One for a new name
    // has from the start the permissions a file made there gets, which are
    // the ones it ends with: those of a file the window program makes
    // there (under Wine, which keeps a Unix mode, the mode 0666 less the
    // umask, which no DACL set afterwards would give back).
    bool Create(bool replaced, SystemError& error) {
        OwnerOnlySecurity security;
        SECURITY_ATTRIBUTES* const attributes = replaced ? security.Attributes() : nullptr;
        ownerOnly_ = attributes != nullptr;
        const std::size_t slash = target_.find_last_of(L"\\/");
        const std::size_t folderEnd = slash == std::wstring::npos ? 0 : slash + 1;
        // The console handler runs on a thread of its own: it waits while
        // the state says the file is being made, so that a file that exists
        // is always one it finds.
        return temp_.Make(
            GetTickCount64() * 1000003ULL + GetCurrentProcessId(),
            [&](unsigned long long n) {
                return TemporaryName<wchar_t>(target_, folderEnd, kLongestName, kLongestPath - 1, n,
                                              ContinuesUtf16);
            },
            [&](const std::wstring& name) {
                file_.Reset(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, attributes,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
                if (file_) return Attempt::Made;
                error = GetLastError();
                return error == ERROR_FILE_EXISTS ? Attempt::NameTaken : Attempt::Failed;
            });
    }

    bool Write(const char* data, std::size_t n, SystemError& error) override {
        return WriteAll(file_.Get(), data, n, error);
    }

    bool Sync(SystemError& error) override {
        return FlushFileBuffers(file_.Get()) || Failed(error);
    }

    // The refusals of an in-place write (read-only, held open by a program
    // that shares no writing): the one open that would be made to write.
    Target Check(SystemError& error) override {
        if (GetFileAttributesW(target_.c_str()) == INVALID_FILE_ATTRIBUTES) return Target::Missing;
        const UniqueFile old(CreateFileW(target_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (old) return Target::Replaced;
        error = GetLastError();
        return Target::Refused;
    }

    void TakeOver(bool replaced) override {
        TakeSecurity(temp_.Name(), target_, replaced, ownerOnly_);
    }

    bool CloseFile(SystemError& error) override {
        return CloseHandle(file_.Release()) || Failed(error);
    }

    bool Replace(bool replaced, SystemError& error) override {
        const std::wstring& temp = temp_.Name();
        const BOOL moved = replaced
                               ? ReplaceFileW(target_.c_str(), temp.c_str(), nullptr,
                                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                               : MoveFileExW(temp.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH);
        if (!moved) return Failed(error);
        temp_.Forget();
        return true;
    }

    void Remove() override {
        file_.Reset();
        if (temp_.Exists()) DeleteFileW(temp_.Name().c_str());
        temp_.Forget();
    }

private:
    static bool Failed(SystemError& error) {
        error = GetLastError();
        return false;
    }

    const std::wstring target_;
    UniqueFile file_;
    TemporaryFile<wchar_t, kLongestPath> temp_;
    bool ownerOnly_ = false; // made with the DACL for its user alone
};

} // namespace

std::unique_ptr<OutputFile> OpenReplacement(const std::wstring& target, bool replaced,
                                            SystemError& error) {
    auto file = std::make_unique<Win32Replacement>(target);
    if (!file->Create(replaced, error)) return nullptr;
    return std::make_unique<ReplacingOutput>(std::move(file));
}

} // namespace velmora::win32
