// Folder listing on Windows, over the directory search calls.
#include "folder_listing.h"
#include "paths.h"

#include "wow64_redirection.h"

#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

namespace {

struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool operator==(const FileIdentity& o) const {
        return volume == o.volume && indexHigh == o.indexHigh && indexLow == o.indexLow;
    }
};

struct Slot {
    HANDLE find = INVALID_HANDLE_VALUE; // none for a folder without entries
    bool open = false;
    bool firstPending = false; // the entry of FindFirstFileExW not yet delivered
    bool delivered = false;    // data holds a current entry
    WIN32_FIND_DATAW data{};
    std::wstring folder; // for the identity, looked up only when needed
    bool identityKnown = false;
    bool identityValid = false;
    FileIdentity identity;
    // Reached through a reparse point, or from anywhere but the parent's
    // current entry: only then can it be a folder of the current path again.
    bool mayRepeat = true;
    std::u16string name;
};

class Win32FolderListing final : public FolderListing {
public:
    ~Win32FolderListing() override {
        for (std::size_t i = 0; i < slots_.size(); ++i) CloseListing(i);
        EndWalk();
    }

    int OpenListing(std::size_t slot, std::u16string_view folderPath,
                    std::u16string_view pattern) override {
        spec_.assign(folderPath.begin(), folderPath.end());
        if (!spec_.empty() && spec_.back() != L'\\') spec_.push_back(L'\\');
        spec_.append(pattern.begin(), pattern.end());
        // A root typed with \\?\ is taken verbatim by the system, so the
        // separator the walk adds after a root that ends with one would stay
        // doubled and name nothing.
        FoldVerbatimSeparators(spec_);

        Slot& s = At(slot);
        CloseListing(slot);
        HANDLE find = FindFirstFileExW(spec_.c_str(), FindExInfoBasic, &s.data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER) {
            // Systems before Windows 7 know neither the basic level nor the
            // large fetch; the plain search gives the same entries.
            find = FindFirstFileW(spec_.c_str(), &s.data);
        }
        if (find == INVALID_HANDLE_VALUE) {
            // A folder without any entry (the root of an empty drive).
            if (GetLastError() != ERROR_FILE_NOT_FOUND) return 0;
            s.firstPending = false;
        } else {
            s.firstPending = true;
        }
        s.find = find;
        s.open = true;
        s.delivered = false;
        s.folder.assign(folderPath.begin(), folderPath.end());
        FoldVerbatimSeparators(s.folder);
        s.identityKnown = false;
        s.mayRepeat = true;
        if (slot > 0) {
            const Slot* parent = WithEntry(slot - 1);
            if (parent != nullptr && IsChild(s.folder, parent->folder, parent->data.cFileName))
                s.mayRepeat = (parent->data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        }
        return 1;
    }

    int NextEntry(std::size_t slot) override {
        if (slot >= slots_.size()) return 0;
        Slot& s = *slots_[slot];
        if (!s.open || s.find == INVALID_HANDLE_VALUE) return 0;
        if (s.firstPending) {
            s.firstPending = false;
            s.delivered = true;
            return 1;
        }
        s.delivered = FindNextFileW(s.find, &s.data) != FALSE;
        return s.delivered ? 1 : 0;
    }

    bool EntryIsFolder(std::size_t slot) override {
        const Slot* s = WithEntry(slot);
        return s != nullptr && (s->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    std::u16string_view EntryName(std::size_t slot) override {
        Slot* s = WithEntry(slot);
        if (s == nullptr) return {};
        const wchar_t* name = s->data.cFileName;
        s->name.assign(name, name + wcsnlen(name, MAX_PATH));
        return s->name;
    }

    void CloseListing(std::size_t slot) override {
        if (slot >= slots_.size()) return;
        Slot& s = *slots_[slot];
        if (s.find != INVALID_HANDLE_VALUE) FindClose(s.find);
        s.find = INVALID_HANDLE_VALUE;
        s.open = false;
        s.delivered = false;
    }

    // Only a reparse point (junction or symbolic link) can lead back up the
    // tree, so identities are looked up only below one; the ancestors' are
    // then looked up once each and kept while their listing stays open.
    bool OpenFolderRepeatsAncestor(std::size_t slot) override {
        if (slot == 0 || slot >= slots_.size()) return false;
        if (!slots_[slot]->open || !slots_[slot]->mayRepeat) return false;
        const FileIdentity* self = Identity(*slots_[slot]);
        if (self == nullptr) return false;
        for (std::size_t i = 0; i < slot; ++i) {
            Slot& a = *slots_[i];
            if (!a.open) continue;
            const FileIdentity* id = Identity(a);
            if (id != nullptr && *id == *self) return true;
        }
        return false;
    }

    // A 32-bit program on 64-bit Windows would otherwise list SysWOW64 where
    // the user chose System32.
    void BeginWalk() override { redirection_.TurnOff(); }
    void EndWalk() override { redirection_.Restore(); }

private:
    // path is folder, a backslash and name.
    static bool IsChild(const std::wstring& path, const std::wstring& folder, const wchar_t* name) {
        const std::size_t n = folder.size();
        const std::size_t length = wcsnlen(name, MAX_PATH);
        return path.size() == n + 1 + length && path.compare(0, n, folder) == 0 &&
               path[n] == L'\\' && path.compare(n + 1, length, name, length) == 0;
    }

    Slot* WithEntry(std::size_t slot) {
        if (slot >= slots_.size()) return nullptr;
        Slot* s = slots_[slot].get();
        return s->open && s->delivered ? s : nullptr;
    }

    static const FileIdentity* Identity(Slot& s) {
        if (!s.identityKnown) {
            s.identityKnown = true;
            s.identityValid = false;
            HANDLE h = CreateFileW(s.folder.c_str(), 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                BY_HANDLE_FILE_INFORMATION info;
                if (GetFileInformationByHandle(h, &info)) {
                    s.identity = FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh,
                                              info.nFileIndexLow};
                    s.identityValid = true;
                }
                CloseHandle(h);
            }
        }
        return s.identityValid ? &s.identity : nullptr;
    }

    // Slots live on the heap so that growing the table never moves one whose
    // name a caller still holds.
    Slot& At(std::size_t slot) {
        while (slots_.size() <= slot) slots_.push_back(std::make_unique<Slot>());
        return *slots_[slot];
    }

    std::vector<std::unique_ptr<Slot>> slots_;
    std::wstring spec_;
    Wow64Redirection redirection_;
};

} // namespace

std::unique_ptr<FolderListing> MakeSystemFolderListing() {
    return std::make_unique<Win32FolderListing>();
}

} // namespace velmora
