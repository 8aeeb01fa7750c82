// Wildcard patterns over the parts of a path, compiled once: within a part,
// * stands for any run of characters, ? for one, [...] for one of a set
// ([!...] or [^...]: one not in it); a part that is only stars (**) stands
// for any number of whole parts, none included, but at the end for one or
// more. A set is read once, into a bitmap of its first 128 characters and
// sorted ranges for the rest, so that a name is matched in steps that grow
// with its length alone: each * takes back only itself, and each character
// is looked up, not read against the set's text again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class CaseFold : std::uint8_t {
    None,   // characters compare as they stand
    Ascii,  // A-Z as a-z only, as git compares where case is ignored
    System, // as Windows' file systems compare names (ASCII elsewhere)
};

// How a pattern's text is read, and how it meets the names.
struct GlobSyntax {
    bool escapes = true;  // a \ makes the character after it stand for itself
    bool classes = false; // [:alpha:] and its kin stand for their ASCII characters in a set
    // A character is one byte, as git compares names; else a UTF-8 sequence
    // (or a byte that starts none) of a byte name, a code point of UTF-16.
    bool bytes = false;
    // A pattern that is none (a [ without its ], ...) is refused, with why;
    // else it is kept and matches nothing, as git keeps it.
    bool strict = true;
    CaseFold fold = CaseFold::None;
};

// Unit: the code unit of the text matched (char: bytes, char16_t: UTF-16).
template <typename Unit> class Glob {
public:
    using View = std::basic_string_view<Unit>;
    static constexpr Unit kSeparator = Unit('/');

    // Compiles the parts of text (separated by kSeparator, each kept as it
    // stands, empty ones too). Anchored: matched against the whole path;
    // else against its last parts. False, with why, when it is none and the
    // syntax is strict.
    bool Compile(View text, bool anchored, const GlobSyntax& syntax, const char*& why);

    // Whether it matches the path: parts joined by kSeparator, the last one
    // the name. A pattern of one part that is not anchored is matched
    // against the name alone (NeedsPath false).
    bool Matches(View path) const;
    bool MatchesName(View name) const { return !never_ && MatchesPart(parts_.back(), name); }
    bool NeedsPath() const { return anchored_ || parts_.size() != 1 || starParts_; }

private:
    enum class Kind : std::uint8_t { Character, Any, Star, Set };
    struct Token {
        Kind kind;
        char32_t value; // the character, or the set's index
    };
    struct Range {
        char32_t low, high;
    };
    struct Set {
        std::uint64_t ascii[2] = {0, 0};
        std::vector<Range> ranges; // from 128 on, sorted, none overlapping
        bool complement = false;
        bool Has(char32_t c) const;
    };
    struct Part {
        bool anyParts = false; // ** : any number of whole parts
        bool plain = false;    // only characters, none folded: compared as it stands
        std::basic_string<Unit> text;
        std::vector<Token> tokens;
    };

    const char* CompilePart(View text, Part& part);
    const char* CompileSet(View text, std::size_t& at, Set& set);
    char32_t Next(View text, std::size_t& at) const;
    bool InSet(const Set& set, char32_t c) const;
    bool Same(char32_t a, char32_t b) const;
    bool MatchesPart(const Part& part, View name) const;
    bool MatchesFromEnd(View path) const;
    bool MatchesWithStarParts(View path) const;

    GlobSyntax syntax_;
    std::vector<Part> parts_;
    std::vector<Set> sets_;
    bool anchored_ = false;
    bool starParts_ = false; // some part is **
    bool never_ = false;     // it is none, kept: it matches nothing
};

extern template class Glob<char>;
extern template class Glob<char16_t>;

} // namespace velmora
