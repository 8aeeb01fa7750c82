// What the POSIX output files share among their rooms: the system calls
// as they are retried and checked, where OUTPUT leads (links followed, the
// caller's descriptors told apart), who may read the new file and what the
// old one's owner, mode and attributes were (file_owner.cpp), the replacing
// file (replaced_file.cpp), the in-place target (in_place_target.cpp) and
// the scratch file (scratch_file.cpp). output_file.cpp chooses among them.
#pragma once

#include "output_file.h"
#include "pending_name.h"
#include "unique_handle.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::posix {

// A descriptor of the output's own, closed when its owner goes.
struct OutputDescriptorTraits {
    static int None() noexcept { return -1; }
    static void Close(int fd) noexcept { close(fd); }
};
using UniqueFd = UniqueHandle<int, OutputDescriptorTraits>;

// The temporary file that a signal handler removes.
extern PendingName<char, PATH_MAX> Pending;

// Where a write goes when no offset is named: the file's own position.
inline constexpr std::uint64_t kAtPosition = UINT64_MAX;

// write(2), or pwrite(2) at `at`, until every byte is out. A short write is
// not a failure by itself; the next call tells.
bool WriteAll(int fd, const char* data, std::size_t n, SystemError& error,
              std::uint64_t at = kAtPosition);

// open(2), close-on-exec, again after EINTR.
int OpenRetrying(const char* path, int flags, mode_t mode = 0);

inline SystemError LastError() { return static_cast<SystemError>(errno); }

// The folder part of path, with its slash; "" for a bare name.
std::string FolderOf(const std::string& path);

inline bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every signal that can be held waits, in the calling thread, while this
// lives.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// Where OUTPUT leads, its links followed as the system follows them: a
// name (which need not exist), a descriptor the caller handed over, or a
// link of /proc (another process's descriptor), which only the system can
// follow: its text is no name.
struct OutputPlace {
    enum class Kind { Name, Handed, Through } kind = Kind::Name;
    std::string path;
    int descriptor = -1;
};
bool FindOutput(std::string path, OutputPlace& place, SystemError& error);

// A file written as the bytes come: a device, a pipe, the window program's
// truncated file; or a descriptor handed over, which is left open.
std::unique_ptr<OutputFile> StreamOutput(UniqueFd fd);
std::unique_ptr<OutputFile> HandedOutput(int fd);

// Owner and group together, or else the group alone (a member of the old
// file's group may give it that group); then the mode, since a change of
// owner clears the set-id bits; then the extended attributes of the file
// at path that this process may set, since the access ACL holds the group
// bits as its mask. Best effort.
void TakeOverOwnerAndMode(int fd, const struct stat& old, const char* path);

// The mode a file made in folder would have had: 0666 less the umask, or
// what the folder's default ACL gives. The entries that ACL gave the new
// file are kept; only the mode limited them.
void TakeNewFileMode(int fd, const std::string& folder, mode_t umask);

// The mode bits the process's umask clears.
mode_t CurrentUmask();

// Whether a sticky folder (a shared one, such as /tmp) keeps this process
// from renaming over the file: only the file's owner, the folder's owner
// and root may.
bool StickyFolderKeepsTheFile(const std::string& target, const struct stat& file);

// The replacing write of target (replaced: a file stands there now), its
// new file made; null with error when it cannot be made.
std::unique_ptr<OutputFile> OpenReplacement(const std::string& target, SystemError& error);

// The file fd, open for writing since it was chosen, written in place once
// the whole document is held.
std::unique_ptr<OutputFile> WrittenInPlace(UniqueFd fd, const std::string& path);

} // namespace velmora::posix
