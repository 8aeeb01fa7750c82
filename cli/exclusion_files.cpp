/*
 * Loads lists of patterns from a file or standard input, and explains why a pattern written as a
 * full path cannot match below FOLDER. ReadExclusionFile takes the bytes through ReadBytes and
 * Decode, then cuts the text into numbered lines and stops at the first bad one. NeverMatchesBelow
 * works on text: RootLength and PartsOf cut the pattern and FOLDER into a root and parts, which
 * are then compared one by one. Both report through why, but with opposite results: the reader
 * returns false on a fault, the check returns true.
 */
#include "exclusion_files.h"

#include "byte_names.h"
#include "folder_reader.h"
#include "ignore_files.h"
#include "messages.h"

#include <algorithm>

#ifdef _WIN32
#include "win32/handles.h"

#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmora {

namespace {

#ifdef _WIN32
constexpr char16_t kSeparator = u'\\';
#else
constexpr char16_t kSeparator = u'/';
#endif

// At most the bound of the file (of standard input for -), as it stands. A
// file opened here is closed however the reading ends, running out of
// memory included.
bool ReadBytes(std::u16string_view path, std::string& bytes, SystemError& error) {
    const bool input = path == u"-";
#ifdef _WIN32
    win32::UniqueFile owned;
    // Stays empty for standard input, which is not this function's to close.
    if (!input)
        owned.Reset(CreateFileW(std::wstring(path.begin(), path.end()).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    const HANDLE file = input ? GetStdHandle(STD_INPUT_HANDLE) : owned.Get();
    // GetStdHandle gives null when the process has no standard input, and CreateFileW gives
    // INVALID_HANDLE_VALUE when it fails, so both are tested.
    if (file == INVALID_HANDLE_VALUE || file == nullptr) {
        error = GetLastError();
        return false;
    }
    return ReadAtMost(file, kMostExclusionFileBytes, bytes, error);
#else
    FolderHandle owned;
    if (!input) owned.Reset(open(EncodeName(path).c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = input ? 0 : owned.Get();
    if (fd < 0) {
        error = static_cast<SystemError>(errno);
        return false;
    }
    return ReadAtMost(fd, kMostExclusionFileBytes, bytes, error);
#endif
}

// Whether the text holds a surrogate without its pair.
bool HasLoneSurrogate(std::u16string_view text) {
    // NextCodePoint moves i on, past both halves of a pair, so a surrogate that comes back is one
    // that stood alone.
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = NextCodePoint(text, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// The file's text as the patterns are given, the same on every system;
// fault says why it is no such text.
bool Decode(const std::string& bytes, std::u16string& text, const char*& fault) {
    // Through unsigned char, because a plain char may be signed and 0xFE would then compare as a
    // negative number.
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
        fault = "is UTF-16 big-endian: save it as UTF-8, or as UTF-16 little-endian";
        return false;
    }
    if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
        if (bytes.size() % 2 != 0) {
            fault = "is UTF-16 with an odd number of bytes";
            return false;
        }
        // Starts after the two bytes of the mark and puts the low byte first: 3B 04 gives 0x043B.
        // The even size tested above keeps i + 1 within the bytes.
        for (std::size_t i = 2; i < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(byte(i) | byte(i + 1) << 8));
#ifndef _WIN32
        // Names here are bytes: a lone surrogate stands for none of them.
        if (HasLoneSurrogate(text)) {
            fault = "is UTF-16 with a surrogate that has no pair";
            return false;
        }
#endif
        return true;
    }
    std::string_view utf8(bytes);
    // Left in, the byte order mark would become part of the first line, and its pattern would
    // match nothing as meant.
    if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
    // Bytes that are not UTF-8 pass on POSIX, where a name may hold them too; only Windows refuses
    // them below.
    text = DecodeName(utf8);
#ifdef _WIN32
    // A byte that is not UTF-8 decodes to a lone surrogate, which valid
    // UTF-8 never gives; names here are UTF-16, with no bytes to stand for.
    if (HasLoneSurrogate(text)) {
        fault = "is not UTF-8 or UTF-16 text";
        return false;
    }
#endif
    return true;
}

// The views point into path, which must outlive them. Empty parts and . are dropped, and .. takes
// away the part before it, by the text alone with no link looked up: a/./b/../c gives a and c. A
// .. with nothing to take away stays, so ../x gives .. and x.
std::vector<std::u16string_view> PartsOf(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    // The last turn may start at path.size(), where substr still gives an empty part; end + 1 then
    // passes the size and ends the loop.
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.size();
        for (std::size_t i = at; i < path.size(); ++i) {
            if (path[i] == u'/' || path[i] == kSeparator) {
                end = i;
                break;
            }
        }
        const std::u16string_view part = path.substr(at, end - at);
        if (!part.empty() && part != u".") {
            if (part == u".." && !parts.empty() && parts.back() != u"..")
                parts.pop_back();
            else
                parts.push_back(part);
        }
        at = end + 1;
    }
    return parts;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
#ifdef _WIN32
    // TRUE ignores case, so d:\data and D:\Data count as one folder.
    return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()),
                                static_cast<int>(a.size()),
                                reinterpret_cast<const wchar_t*>(b.data()),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
#else
    return a == b;
#endif
}

// A part that stands for itself, no wildcard in it (nor an escape, which
// is how a pattern says it does mean a folder below FOLDER of that name).
bool Literal(std::u16string_view part) {
#ifdef _WIN32
    // A backslash need not be looked for: it separates on Windows, so PartsOf has already cut
    // there.
    return part.find_first_of(u"*?[") == std::u16string_view::npos;
#else
    return part.find_first_of(u"*?[\\") == std::u16string_view::npos;
#endif
}

std::u16string Joined(const std::vector<std::u16string_view>& parts, std::size_t from) {
    std::u16string text;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) text.push_back(kSeparator);
        text.append(parts[i]);
    }
    return text;
}

// FOLDER as the system finds it from the current folder, its root (a drive
// or \\server\share on Windows, / elsewhere) left out of its parts.
std::u16string FullPath(std::u16string_view folder) {
#ifdef _WIN32
    const std::wstring given(folder.begin(), folder.end());
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        // When the buffer is too small, the result is the size needed with the closing null; when
        // it fits, the length without it. So n below the buffer's size means success, and
        // otherwise the loop asks again with n characters.
        const DWORD n =
            GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return std::u16string(folder);
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    return std::u16string(full.begin(), full.end());
#else
    // The text may still hold . and .., which PartsOf takes out later.
    if (!folder.empty() && folder[0] == u'/') return std::u16string(folder);
    std::string here(4096, '\0');
    // ERANGE means the buffer was too small, so it doubles; on another error the folder is used as
    // given.
    while (getcwd(here.data(), here.size()) == nullptr) {
        if (errno != ERANGE) return std::u16string(folder);
        here.resize(here.size() * 2);
    }
    here.resize(here.find('\0'));
    return DecodeName(here) + u"/" + std::u16string(folder);
#endif
}

// The root of a full path, and where its parts start: C: (or \\?\C:), or
// \\server\share (or \\?\UNC\server\share) on Windows, / elsewhere.
std::size_t RootLength(std::u16string_view path, std::u16string& root) {
#ifdef _WIN32
    // The prefixed and the plain spelling of a path give the same root, so they compare as equal:
    // C:\x returns 2 and \\?\C:\x returns 6, both with the root C:.
    std::size_t at = 0;
    if (path.substr(0, 4) == u"\\\\?\\" || path.substr(0, 4) == u"//?/") at = 4;
    const std::u16string_view rest = path.substr(at);
    const auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    if (rest.size() >= 2 && rest[1] == u':') {
        root = rest.substr(0, 2);
        return at + 2;
    }
    std::size_t server = 0;
    if (at == 4 && rest.size() >= 4 && SameName(rest.substr(0, 3), u"UNC") && separator(rest[3]))
        server = 4;
    else if (at == 0 && rest.size() >= 2 && separator(rest[0]) && separator(rest[1]))
        server = 2;
    else
        return at;
    // \\server\share: two parts more.
    std::size_t end = server;
    // For \\srv\share\dir, end goes from 2 to 5, steps over the separator to 6, then stops at 11,
    // before \dir. The root is \\srv\share.
    for (int parts = 0; parts < 2 && end < rest.size(); ++parts) {
        while (end < rest.size() && !separator(rest[end])) ++end;
        if (parts == 0 && end < rest.size()) ++end;
    }
    root = u"\\\\";
    // Slashes become backslashes, so that //srv/share compares equal to \\srv\share.
    for (std::size_t i = server; i < end; ++i) root.push_back(separator(rest[i]) ? u'\\' : rest[i]);
    return at + end;
#else
    (void)root;
    // The root's text stays empty here; 0 tells the caller that the path is relative.
    return !path.empty() && path[0] == u'/' ? 1 : 0;
#endif
}

} // namespace

// Patterns are added to lines without clearing it. On false, those of the lines before the bad one
// may already be there, so the caller must not take lines as complete.
bool ReadExclusionFile(std::u16string_view path, std::vector<PatternLine>& lines,
                       std::string& why) {
    const std::string file = QuotedText(path);
    std::string bytes;
    SystemError error = 0;
    if (!ReadBytes(path, bytes, error)) {
        if (error == kMoreThanRead)
            why = "the exclusion file " + file + " is larger than " +
                  std::to_string(kMostExclusionFileBytes / 1024 / 1024) +
                  " MiB: no list of patterns needs so much";
        else
            why = "cannot read the exclusion file " + file + ": " + SystemErrorText(error);
        return false;
    }
    std::u16string text;
    const char* fault = nullptr;
    if (!Decode(bytes, text, fault)) {
        why = "the exclusion file " + file + " " + fault;
        return false;
    }
    std::size_t number = 0;
    // A last line without a newline ends at text.size(), and a newline at the very end adds no
    // empty line after it.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find(u'\n', at), text.size());
        std::u16string_view line(text.data() + at, end - at);
        at = end + 1;
        // Blank lines and comments count too, so the number is the one an editor shows.
        ++number;
        const std::string where = " (" + file + ", line " + std::to_string(number) + ")";
        const std::string lineOf =
            "line " + std::to_string(number) + " of the exclusion file " + file;
        // Tested before comments are skipped, so that a file in the wrong encoding is told at once
        // and not passed over line by line.
        if (line.find(u'\0') != std::u16string_view::npos) {
            why = lineOf +
                  " holds a NUL character, which no name holds (UTF-16 without its byte order "
                  "mark?)";
            return false;
        }
        // Only the carriage return of a CRLF ending goes. Other blanks stay part of the pattern,
        // and a # after a space starts no comment.
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        if (line.find_first_not_of(u" \t") == std::u16string_view::npos || line[0] == u'#')
            continue;
        if (line.size() > kMostPatternCharacters) {
            why = lineOf + " is longer than " + std::to_string(kMostPatternCharacters) +
                  " characters, which no pattern needs";
            return false;
        }
        if (line[0] == u'!') {
            why = "bad pattern " + QuotedText(line) +
                  ": a ! first re-includes in a .gitignore, which --gitignore reads; here it "
#ifdef _WIN32
                  "would be part of the name (give such a name with -e)"
#else
                  "would be part of the name (write \\! for that)"
#endif
                  + where;
            return false;
        }
        // Copied, because line points into text, which ends with this call.
        lines.push_back(PatternLine{std::u16string(line), number});
    }
    return true;
}

bool NamesADriveOrServer(std::u16string_view pattern) {
#ifdef _WIN32
    const auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    // Two characters decide: C:\x and C:x both pass, and so do \\srv\share and \\?\C:\x.
    return (pattern.size() >= 2 && pattern[1] == u':') ||
           (pattern.size() >= 2 && separator(pattern[0]) && separator(pattern[1]));
#else
    (void)pattern;
    return false;
#endif
}

// True for /build as well, which is no fault in itself: NeverMatchesBelow goes on to compare it
// with FOLDER's path.
bool StartsFromARoot(std::u16string_view pattern) {
    return NamesADriveOrServer(pattern) ||
           (!pattern.empty() && (pattern[0] == u'/' || pattern[0] == kSeparator));
}

bool NeverMatchesBelow(std::u16string_view pattern, std::u16string_view folder, std::string& why) {
    if (!StartsFromARoot(pattern)) return false;
    std::u16string patternRoot;
    const std::size_t rootEnd = RootLength(pattern, patternRoot);
    const bool rooted = NamesADriveOrServer(pattern);
    const std::vector<std::u16string_view> parts = PartsOf(pattern.substr(rootEnd));
    // FOLDER's path from its root, as the system finds it, and (for one
    // given relative to the current folder) as given.
    const std::u16string full = FullPath(folder);
    std::u16string folderRoot;
    const std::vector<std::u16string_view> fullParts =
        PartsOf(std::u16string_view(full).substr(RootLength(full, folderRoot)));
    std::vector<std::u16string_view> givenParts;
    std::u16string givenRoot;
    // For FOLDER given as src, /src/gen is then caught as well as the full path.
    if (RootLength(folder, givenRoot) == 0) givenParts = PartsOf(folder);
    const std::vector<std::u16string_view>* own = nullptr;
    using Parts = std::vector<std::u16string_view>;
    for (const Parts* candidate : {&fullParts, static_cast<const Parts*>(&givenParts)}) {
        // An empty candidate (FOLDER is / or .) would match every pattern, so it is passed over.
        // The size test keeps parts[i] in range below. A pattern with a drive or server can only
        // match the full path, and only under the same root.
        bool below = !candidate->empty() && parts.size() >= candidate->size() &&
                     (!rooted || (candidate == &fullParts && SameName(patternRoot, folderRoot)));
        for (std::size_t i = 0; below && i < candidate->size(); ++i)
            below = Literal(parts[i]) && SameName(parts[i], (*candidate)[i]);
        if (below) {
            own = candidate;
            break;
        }
    }
    if (own != nullptr && parts.size() == own->size()) {
        why = "it names FOLDER itself, which is never left out";
        return true;
    }
    const std::u16string rest =
        std::u16string(1, kSeparator) + Joined(parts, own == nullptr ? 0 : own->size());
    // Refused whatever FOLDER is. With FOLDER D:\data, D:\data\tmp brings the advice \tmp, and
    // E:\tmp the advice tmp, at any depth.
    if (rooted) {
        why = std::string("patterns are paths below FOLDER, ") +
              (patternRoot.size() == 2 && patternRoot[1] == u':' ? "never on a drive"
                                                                 : "never a network path");
        if (own != nullptr)
            why += ": write " + QuotedText(rest);
        else if (!parts.empty())
            why += ": write " + QuotedText(Joined(parts, 0)) + " for one at any depth below it";
        return true;
    }
    // An ordinary pattern such as /build, which starts with neither form of FOLDER's path.
    if (own == nullptr) return false;
    // Shows the form that matched: the full path with its root, or the relative one without.
    const std::u16string shown =
        (own == &fullParts ? folderRoot + std::u16string(1, kSeparator) : std::u16string()) +
        Joined(*own, 0);
    why = "patterns are paths below FOLDER, and this one starts with FOLDER's own path " +
          QuotedText(shown) + ": write " + QuotedText(rest);
    return true;
}

} // namespace velmora
