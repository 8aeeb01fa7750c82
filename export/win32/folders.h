// What the window program's listing and the companion's reader share on
// Windows: the directory search and a folder's identity. Each keeps its own
// paths (plain ones up to 260 code units for the listing, \\?\ ones for the
// reader) and hands them over as they are.
#pragma once

#include "folder_reader.h"
#include "win32/handles.h"

#include <windows.h>

#include <string>
#include <string_view>

namespace velmora::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 text is UTF-16");

inline const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// path becomes folder, a backslash unless folder ends with one, and name
// (a subfolder's, or a search's pattern).
void JoinPath(std::u16string& path, std::u16string_view folder, std::u16string_view name);

// One folder's entries as the directory search gives them, in its order.
class FolderSearch {
public:
    // Starts the search of spec and holds the first entry for Next. A
    // folder without any entry (the root of an empty drive) counts as
    // searched and gives none; any other failure is false, with the error.
    bool Start(const std::u16string& spec, DWORD& error);
    // Makes the next entry current: the first call gives the one that Start
    // found. False at the end, on a read error, and with no search held.
    bool Next();
    // The read error of the last Next that gave false (0: the entries ran
    // out, or there were none).
    DWORD Error() const { return error_; }
    void End() { find_.Reset(); }

    // The current entry, after Next gave true.
    const WIN32_FIND_DATAW& Entry() const { return data_; }
    std::u16string_view EntryName() const;
    bool EntryIsFolder() const { return (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    bool EntryIsReparsePoint() const {
        return (data_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    }

private:
    UniqueFind find_;
    bool firstPending_ = false;
    DWORD error_ = 0;
    WIN32_FIND_DATAW data_{};
};

// The identity of the folder at path (false when the system cannot tell).
bool IdentityAt(const std::u16string& path, FolderIdentity& out);

} // namespace velmora::win32
