// A folder's ignore files on Windows, by the folder's extended-length path.
#include "ignore_files.h"

#include "win32/folders.h"
#include "win32/handles.h"

#include <windows.h>

namespace velmora {

namespace {

// The file's text, or none when there is no such file to read: gone since
// the folder was listed, a folder, or a link (git follows none).
bool ReadIgnoreFile(const std::u16string& folderPath, std::u16string_view name, bool followLinks,
                    std::string& text, SystemError& error) {
    std::u16string path;
    win32::JoinPath(path, folderPath, name);
    // Closed however the reading ends, running out of memory included.
    const win32::UniqueFile file(CreateFileW(
        win32::Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING,
        FILE_FLAG_SEQUENTIAL_SCAN | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
    if (!file) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
        error = e;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.Get(), &info)) {
        error = GetLastError();
        return false;
    }
    const DWORD notRead = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return (info.dwFileAttributes & notRead) != 0 ||
           ReadAtMost(file.Get(), kMostIgnoreFileBytes, text, error);
}

} // namespace

bool ReadAtMost(void* handle, std::size_t most, std::string& text, SystemError& error) {
    text.clear();
    char buffer[16384];
    for (;;) {
        // One byte beyond the bound tells that there is more.
        const std::size_t room = most - text.size() + 1;
        DWORD got = 0;
        if (!ReadFile(handle, buffer,
                      static_cast<DWORD>(room < sizeof buffer ? room : sizeof buffer), &got,
                      nullptr)) {
            // A pipe whose writer is done ends so.
            if (GetLastError() == ERROR_BROKEN_PIPE) return true;
            error = GetLastError();
            return false;
        }
        if (got == 0) return true;
        text.append(buffer, got);
        if (text.size() > most) {
            error = kMoreThanRead;
            return false;
        }
    }
}

void ReadIgnoreFiles(const std::u16string& folderPath, IgnoreFiles& files) {
    SystemError error = 0;
    if (files.listed && !ReadIgnoreFile(folderPath, u".gitignore", false, files.gitignore, error)) {
        files.error = error;
        files.failed = kGitignoreName;
        return;
    }
    if (files.repository &&
        !ReadIgnoreFile(folderPath, u".git\\info\\exclude", true, files.exclude, error)) {
        files.error = error;
        files.failed = kExcludeFileName;
    }
}

} // namespace velmora
