// Folder paths as users give them and as Windows is handed them, and the
// names in a listing that no walk enters.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The separator that the walks insert between a folder path and a name.
#ifdef _WIN32
inline constexpr char16_t kPathSeparator = u'\\';
#else
inline constexpr char16_t kPathSeparator = u'/';
#endif

// "." and ".." name the folder itself and its parent: never walked.
template <typename Char> bool IsDotName(std::basic_string_view<Char> name) {
    return (name.size() == 1 && name[0] == Char('.')) ||
           (name.size() == 2 && name[0] == Char('.') && name[1] == Char('.'));
}

// The text without one pair of quotation marks around the whole of it, as
// Windows' "Copy as path" writes a path; any other text unchanged. A Windows
// name cannot hold a quotation mark, so such text never names a folder as it
// stands.
constexpr std::u16string_view WithoutEnclosingQuotes(std::u16string_view text) {
    if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"')
        return text.substr(1, text.size() - 2);
    return text;
}

// The root of the current drive as a user names it on Windows: a
// backslash, or a slash with the backslash appended to a path that ends
// without one. Joined as every other root is, its subfolders would start
// with two separators, which Windows reads as the start of a network path,
// so it stands for "\\" alone. Elsewhere no path is such a root.
constexpr bool NamesCurrentDriveRoot(std::u16string_view folderPath) {
#ifdef _WIN32
    return folderPath == u"\\" || folderPath == u"/\\";
#else
    (void)folderPath;
    return false;
#endif
}
inline constexpr std::u16string_view kCurrentDriveRoot = u"\\";

// True for a Windows path that starts with \\?\ or \\.\: the system takes
// the rest as it stands, without folding separators or trimming names.
template <typename Char> bool HasVerbatimPrefix(std::basic_string_view<Char> path) {
    return path.size() >= 4 && path[0] == Char('\\') && path[1] == Char('\\') &&
           (path[2] == Char('?') || path[2] == Char('.')) && path[3] == Char('\\');
}

// A full Windows path in the form that lifts the 260-unit limit and takes
// every name as it is (a name may end in a dot or a space): \\?\ before a
// drive path, \\?\UNC\ instead of the two backslashes of a network path. A
// path that has such a prefix already is returned as it is.
std::u16string ExtendedLengthPath(std::u16string_view fullPath);

// In a path with a verbatim prefix, each run of backslashes after the prefix
// becomes one, as the system does for other paths: a folder path that ends
// with a backslash and a name joined to it with another stay one path.
template <typename Char> void FoldVerbatimSeparators(std::basic_string<Char>& path) {
    if (!HasVerbatimPrefix(std::basic_string_view<Char>(path))) return;
    std::size_t out = 4;
    for (std::size_t in = 4; in < path.size(); ++in) {
        if (path[in] == Char('\\') && path[out - 1] == Char('\\')) continue;
        path[out++] = path[in];
    }
    path.resize(out);
}

} // namespace velmora
