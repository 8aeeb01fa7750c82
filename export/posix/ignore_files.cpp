// A folder's ignore files on POSIX, opened relative to its open descriptor
// while it is read: no path is built, however deep the folder.
#include "folder_reader.h"
#include "ignore_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

// The file's text, or none when there is no such file to read: gone since
// the folder was listed, a link where links are not followed, or no
// regular file (a folder, a pipe, which opens without waiting and is left).
bool ReadIgnoreFile(int folderFd, const char* name, bool followLinks, std::string& text,
                    SystemError& error) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    // Closed however the reading ends, running out of memory included.
    FolderHandle file;
    do file.Reset(openat(folderFd, name, flags));
    while (!file && errno == EINTR);
    if (!file) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return true;
        error = static_cast<SystemError>(errno);
        return false;
    }
    struct stat st;
    if (fstat(file.Get(), &st) != 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    return !S_ISREG(st.st_mode) || ReadAtMost(file.Get(), kMostIgnoreFileBytes, text, error);
}

} // namespace

bool ReadAtMost(int fd, std::size_t most, std::string& text, SystemError& error) {
    text.clear();
    char buffer[16384];
    for (;;) {
        // One byte beyond the bound tells that there is more.
        const std::size_t room = most - text.size() + 1;
        const ssize_t got = read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = static_cast<SystemError>(errno);
            return false;
        }
        if (got == 0) return true;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > most) {
            error = kMoreThanRead;
            return false;
        }
    }
}

void ReadIgnoreFiles(int folderFd, IgnoreFiles& files) {
    SystemError error = 0;
    if (files.listed && !ReadIgnoreFile(folderFd, ".gitignore", false, files.gitignore, error)) {
        files.error = error;
        files.failed = kGitignoreName;
        return;
    }
    if (files.repository &&
        !ReadIgnoreFile(folderFd, ".git/info/exclude", true, files.exclude, error)) {
        files.error = error;
        files.failed = kExcludeFileName;
    }
}

} // namespace velmora
