// The folders a walk leaves out, by the user's patterns. A pattern without
// a separator matches a folder's name at any depth; one with a separator
// matches its path below the walk's root, part by part: the path's last
// parts, or all of them when the pattern starts with a separator. Within a
// part, * stands for any run of characters, ? for one, [...] for one of a
// set ([!...] or [^...]: one not in it); a part ** stands for any number
// of parts (none included; at the end, one or more), as in a .gitignore.
// The patterns are checked and compiled once, as they are added, so that a
// walk only matches (glob.h).
//
// Names are matched as the system compares them: on POSIX their bytes
// exactly (a character is a UTF-8 sequence, or a byte that starts none),
// and a backslash makes the character after it plain; on Windows without
// regard to case, with \ a separator as / is and no escape.
#pragma once

#include "folder_reader.h"
#include "glob.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class NameCase { Exact, Ignored };

#ifdef _WIN32
inline constexpr NameCase kSystemNameCase = NameCase::Ignored;
#else
inline constexpr NameCase kSystemNameCase = NameCase::Exact;
#endif

// The separator between the parts of the path a path pattern is matched
// against (neither system allows it in a name).
inline constexpr NameUnit kExclusionSeparator = NameUnit('/');

class Exclusions {
public:
    Exclusions() = default;
    explicit Exclusions(NameCase nameCase) : case_(nameCase) {}

    // Adds the pattern as the user gave it; false, with why, when it is
    // none (empty, a set without its ], a range that runs backwards, a
    // trailing escape, a . or .. part).
    bool Add(std::u16string_view pattern, std::string& why);

    bool Empty() const { return patterns_.empty(); }
    // Some pattern is matched against the path, which then must be given.
    bool MatchesPaths() const { return matchesPaths_; }

    // Whether the folder `name` is left out; `path` is its path below the
    // root (its ancestors' names and its own, joined by
    // kExclusionSeparator), needed only when MatchesPaths().
    bool Excludes(NameView name, NameView path) const;

private:
    std::vector<Glob<NameUnit>> patterns_;
    NameCase case_ = kSystemNameCase;
    bool matchesPaths_ = false;
};

} // namespace velmora
