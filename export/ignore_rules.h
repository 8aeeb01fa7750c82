// git's ignore rules as they judge folders (gitignore(5)): the lines of a
// .gitignore or of .git/info/exclude, and the rules in force in each folder
// of a walk.
//
// A line is a pattern matched as git matches it: on the bytes of the path,
// a \ making the character after it plain (trailing spaces, a leading # or
// ! escaped so), [:alpha:] and its kin known in sets; a line that is no
// pattern (a [ without its ], a lone \ at its end) matches nothing, as in
// git. A pattern with a / at its start or in its middle is matched against
// the path below its file's folder, one without against the name at any
// depth below it; a trailing / changes nothing, since only folders are
// judged. The last line that matches decides: a ! line keeps what an
// earlier one left out. A folder's own .gitignore comes before those of the
// folders above it, and those before .git/info/exclude; a folder that holds
// .git is a repository of its own, judged by its own files alone. What a
// rule leaves out is never opened, so nothing below it comes back, as in git.
#pragma once

#include "folder_reader.h"
#include "glob.h"
#include "ignore_files.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace velmora {

class IgnoreRules {
public:
    enum class Verdict { None, Ignored, Kept };

    // Takes the lines of a file's text.
    void Read(std::string_view text);
    bool Empty() const { return rules_.empty(); }
    // The verdict of the last rule that matches the path (below the file's
    // folder, its parts joined by /).
    Verdict Judge(std::string_view path) const;

private:
    struct Rule {
        Glob<char> pattern;
        bool kept = false; // a ! rule
    };
    std::vector<Rule> rules_;
};

// The rules in force in one folder: its own files' and, after them, those
// of the folder above it (none above a repository's top). Never changed once
// made, and shared by the folders below it and the work handed to other
// threads.
struct IgnoreFrame {
    std::shared_ptr<const IgnoreFrame> above;
    // Where the path below the file's folder starts, in the path below the
    // walk's root (as bytes of UTF-8 on Windows).
    std::size_t start = 0;
    IgnoreRules rules;
};
using IgnoreStack = std::shared_ptr<const IgnoreFrame>;

// One walker's rules, per level of its path. A level that adds no rules
// shares its parent's without taking a reference: the levels above it hold
// them as long as it stands.
class IgnoreLevels {
public:
    // The first level of a stretch, and the rules in force there.
    void Start(IgnoreStack stack);
    // Level `at` was entered (a subfolder of level at - 1, or the stretch's
    // first, which only the root's listing gives files); path is its own
    // path below the root.
    void Enter(std::size_t at, const IgnoreFiles& files, NameView path);
    // Whether a subfolder of level `at`, of that path below the root, is
    // left out.
    bool Ignores(std::size_t at, NameView path);
    // The rules in force at level `at`, for a stretch handed on from it.
    IgnoreStack At(std::size_t at) const;

private:
    struct Level {
        const IgnoreFrame* top = nullptr;
        IgnoreStack own; // set where this level added rules
    };
    void Grow(std::size_t n);
    std::string_view Bytes(NameView path);

    std::vector<Level> levels_;
    std::string bytes_; // a path as UTF-8, on Windows
};

} // namespace velmora
