// What the companion takes of the user's patterns beyond each one's own
// syntax (exclusions.h): the lines of an exclusion file, read within bounds
// and in the same encodings on every system, and the patterns that could
// never match because they name where FOLDER itself is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// No list of folders to leave out needs more; past them a file is refused,
// with why, instead of being read into memory without end.
inline constexpr std::size_t kMostExclusionFileBytes = 1024 * 1024;
inline constexpr std::size_t kMostPatternCharacters = 4096;

struct PatternLine {
    std::u16string text;
    std::size_t number = 0; // from 1
};

// The patterns of the file (of standard input for -): one a line; blank
// lines (spaces and tabs alone too) and those that start with # left out; a
// CR before a line's end dropped (a file written on Windows); nothing else
// trimmed, since a name may start or end with spaces. The text is UTF-8,
// with a byte order mark or none, or UTF-16 with its mark, as Notepad saves
// it; on POSIX a byte that is not UTF-8 stands for itself, as in a name,
// and on Windows it makes the file refused. False, with why, when the file
// cannot be read, is too large, holds a line too long or a NUL character
// (which no name holds: UTF-16 without its mark, say), or a line that
// starts with ! (which only a .gitignore's rules mean).
bool ReadExclusionFile(std::u16string_view path, std::vector<PatternLine>& lines, std::string& why);

// Whether a pattern that starts with a separator (or, on Windows, with a
// drive or \\server) is one that can never match below FOLDER: why, and
// what was likely meant, when it is.
bool NeverMatchesBelow(std::u16string_view pattern, std::u16string_view folder, std::string& why);

// Whether the pattern is one NeverMatchesBelow must see once FOLDER is known.
bool StartsFromARoot(std::u16string_view pattern);
// Whether it names a drive or a network path, which no pattern below FOLDER
// can match (on Windows; never elsewhere).
bool NamesADriveOrServer(std::u16string_view pattern);

} // namespace velmora
