// What the Windows output files share among their rooms: reads and writes
// at offsets, who may read the new file and what the old one's security
// descriptor was (file_security.cpp), the replacing file
// (replaced_file.cpp), the in-place target (in_place_target.cpp) and the
// scratch file (scratch_file.cpp). output_file.cpp chooses among them.
#pragma once

#include "output_file.h"
#include "pending_name.h"

#include "win32/handles.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::win32 {

// The temporary file that a console event removes; room for the longest
// \\?\ path.
inline constexpr std::size_t kLongestPath = 32768;
extern PendingName<wchar_t, kLongestPath> Pending;

// Writes or reads n bytes at at, whatever the file position; each call
// names its own offset, so calls from different threads do not move each
// other's.
bool TransferAt(HANDLE file, std::uint64_t at, char* data, std::size_t n, bool write,
                SystemError& error);

bool EndFileAt(HANDLE file, std::uint64_t size);

// WriteFile until all n bytes are out, at the file's position.
bool WriteAll(HANDLE file, const char* data, std::size_t n, SystemError& error);

// A security descriptor that lets this process's user alone open the file,
// with nothing inherited from the folder: the new file is private until it
// takes its place.
class OwnerOnlySecurity {
public:
    // Null when the user cannot be told; the file then gets the folder's
    // permissions, which the finished file gets too.
    SECURITY_ATTRIBUTES* Attributes();

private:
    alignas(void*) BYTE user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE acl_[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    SECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_;
};

// The new file temp gives up its owner-only DACL for what it will have in
// its place: target's security descriptor (replaced), or the permissions a
// file made there gets (a new name, for a file made owner-only).
void TakeSecurity(const std::wstring& temp, const std::wstring& target, bool replaced,
                  bool ownerOnly);

// A file written as the bytes come: a device, a pipe, the window
// program's truncated file; or standard output, which is left open.
std::unique_ptr<OutputFile> StreamOutput(UniqueFile file);
std::unique_ptr<OutputFile> BorrowedOutput(HANDLE file);

// The replacing write of target (replaced: a file stands there now), its
// new file made; null with error when it cannot be made.
std::unique_ptr<OutputFile> OpenReplacement(const std::wstring& target, bool replaced,
                                            SystemError& error);

// The file, open for writing since it was chosen, written in place once
// the whole document is held.
std::unique_ptr<OutputFile> WrittenInPlace(UniqueFile file, const std::wstring& path);

} // namespace velmora::win32
