#include "win32/folders.h"

#include <cwchar>

namespace velmora::win32 {

void JoinPath(std::u16string& path, std::u16string_view folder, std::u16string_view name) {
    path.reserve(folder.size() + 1 + name.size());
    path.assign(folder);
    if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
    path.append(name);
}

bool FolderSearch::Start(const std::u16string& spec, DWORD& error) {
    // Closed first, so that no FindClose comes between the search and its
    // GetLastError; owned from the call that makes it, so that nothing
    // thrown afterwards leaves it open.
    find_.Reset();
    find_.Reset(FindFirstFileExW(Wide(spec), FindExInfoBasic, &data_, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!find_ && GetLastError() == ERROR_INVALID_PARAMETER) {
        // Systems before Windows 7 know neither the basic level nor the
        // large fetch; the plain search gives the same entries.
        find_.Reset(FindFirstFileW(Wide(spec), &data_));
    }
    error_ = 0;
    firstPending_ = static_cast<bool>(find_);
    if (find_) return true;
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return true;
    error = e;
    return false;
}

bool FolderSearch::Next() {
    if (!find_) return false;
    if (firstPending_) {
        firstPending_ = false;
        return true;
    }
    if (FindNextFileW(find_.Get(), &data_)) return true;
    const DWORD e = GetLastError();
    error_ = e == ERROR_NO_MORE_FILES ? 0 : e;
    return false;
}

std::u16string_view FolderSearch::EntryName() const {
    return std::u16string_view(reinterpret_cast<const char16_t*>(data_.cFileName),
                               wcsnlen(data_.cFileName, MAX_PATH));
}

bool IdentityAt(const std::u16string& path, FolderIdentity& out) {
    // No access asked for: the handle is for GetFileInformationByHandle
    // alone, and backup semantics let CreateFileW open a folder.
    const UniqueFile folder(
        CreateFileW(Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(folder.Get(), &info)) return false;
    out = FolderIdentity{info.dwVolumeSerialNumber,
                         (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return true;
}

} // namespace velmora::win32
