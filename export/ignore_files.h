// What a folder's listing tells of git's ignore files, and their text, read
// by the folder reader when a walk honours them: a .gitignore among the
// folder's entries (a file, not a link: git does not follow one), and at a
// repository's top (a folder that holds .git) .git/info/exclude. They are
// read while the folder is open, once, and only when it has subfolders for
// their rules to judge; a folder without them costs no call.
#pragma once

#include "output_file.h"

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// More than any hand-written rules file holds; a file beyond it is refused
// rather than read into memory without end.
inline constexpr std::size_t kMostIgnoreFileBytes = 1024 * 1024;

inline constexpr std::string_view kGitignoreName = ".gitignore";
#ifdef _WIN32
inline constexpr std::string_view kExcludeFileName = ".git\\info\\exclude";
#else
inline constexpr std::string_view kExcludeFileName = ".git/info/exclude";
#endif

struct IgnoreFiles {
    bool repository = false; // it holds .git: the top of a repository
    bool listed = false;     // its listing holds a .gitignore that may be a file
    std::string gitignore;
    std::string exclude;
    // Reading one failed (the folder is then written without subfolders,
    // since which of them its rules leave out is not known), and which.
    SystemError error = 0;
    std::string_view failed;

    void Clear() {
        repository = listed = false;
        gitignore.clear();
        exclude.clear();
        error = 0;
        failed = {};
    }
    bool Any() const { return repository || listed; }
};

// Notes an entry of the folder's listing: `mayBeFile` unless it is known to
// be a folder, a link or another kind of file that git does not read.
template <typename Char>
void NoteIgnoreEntry(IgnoreFiles& files, std::basic_string_view<Char> name, bool mayBeFile) {
    const auto is = [&name](std::string_view what) {
        if (name.size() != what.size()) return false;
        for (std::size_t i = 0; i < what.size(); ++i) {
            Char c = name[i];
#ifdef _WIN32
            // The file system finds .GITIGNORE as .gitignore.
            if (c >= Char('A') && c <= Char('Z')) c = Char(c - Char('A') + Char('a'));
#endif
            if (c != Char(what[i])) return false;
        }
        return true;
    };
    if (name.empty() || name[0] != Char('.')) return;
    if (is(".git")) files.repository = true;
    if (mayBeFile && is(kGitignoreName)) files.listed = true;
}

// The error of a file that holds more than is read of it.
#ifdef _WIN32
inline constexpr SystemError kMoreThanRead = 223; // ERROR_FILE_TOO_LARGE
#else
inline constexpr SystemError kMoreThanRead = EFBIG;
#endif

// Reads at most `most` bytes of an open file into text; false with the
// error, which is kMoreThanRead when there is more.
#ifdef _WIN32
bool ReadAtMost(void* handle, std::size_t most, std::string& text, SystemError& error);
// Reads the folder's ignore files, as its listing noted them.
void ReadIgnoreFiles(const std::u16string& folderPath, IgnoreFiles& files);
#else
bool ReadAtMost(int fd, std::size_t most, std::string& text, SystemError& error);
void ReadIgnoreFiles(int folderFd, IgnoreFiles& files);
#endif

} // namespace velmora
