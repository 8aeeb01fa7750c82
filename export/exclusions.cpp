#include "exclusions.h"

#include "byte_names.h"
#include "paths.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {

namespace {

constexpr std::size_t kNone = std::string::npos;
constexpr NameUnit kSeparator = kExclusionSeparator;
#ifdef _WIN32
// A backslash separates, as in every Windows path.
constexpr bool kEscapes = false;
#else
constexpr bool kEscapes = true;
#endif
constexpr NameUnit kEscape = NameUnit('\\');

// The character of the text at `at`, moving past it: one code point of
// UTF-16 on Windows, a UTF-8 sequence or a lone byte on POSIX.
char32_t Next(NameView text, std::size_t& at) {
#ifdef _WIN32
    const char32_t unit = text[at++];
    if (unit >= 0xD800 && unit <= 0xDBFF && at < text.size() && text[at] >= 0xDC00 &&
        text[at] <= 0xDFFF)
        return 0x10000 + ((unit - 0xD800) << 10) + (text[at++] - 0xDC00);
    return unit;
#else
    return NextNameCharacter(text, at);
#endif
}

#ifdef _WIN32
// Windows' own mapping, the same in every locale, as its file systems
// compare names; a character beyond the first plane maps to itself there.
char32_t MappedCase(char32_t c, DWORD how) {
    if (c >= 0x10000 || (c >= 0xD800 && c <= 0xDFFF)) return c;
    WCHAR in = static_cast<WCHAR>(c);
    WCHAR out = in;
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, how, &in, 1, &out, 1, nullptr, nullptr, 0) != 1)
        return c;
    return out;
}
#endif

char32_t Upper(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
#ifdef _WIN32
    return MappedCase(c, LCMAP_UPPERCASE);
#else
    return c;
#endif
}

char32_t Lower(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
#ifdef _WIN32
    return MappedCase(c, LCMAP_LOWERCASE);
#else
    return c;
#endif
}

bool Same(char32_t a, char32_t b, NameCase nameCase) {
    return a == b || (nameCase == NameCase::Ignored && Upper(a) == Upper(b));
}

bool InRange(char32_t c, char32_t low, char32_t high, NameCase nameCase) {
    const auto in = [&](char32_t x) { return x >= low && x <= high; };
    return in(c) || (nameCase == NameCase::Ignored && (in(Upper(c)) || in(Lower(c))));
}

// A character of the pattern as it stands for itself: after an escape, the
// one that follows. Null fault: the pattern ends in a lone escape.
char32_t Plain(NameView pattern, std::size_t& at, const char*& fault) {
    if (kEscapes && pattern[at] == kEscape) {
        if (++at == pattern.size()) {
            fault = "it ends in a lone \\";
            return 0;
        }
    }
    return Next(pattern, at);
}

bool ClassEnds(NameView pattern, std::size_t from) {
    for (std::size_t i = from; i + 1 < pattern.size(); ++i)
        if (pattern[i] == NameUnit(':') && pattern[i + 1] == NameUnit(']')) return true;
    return false;
}

// The set that starts at pattern[at] (its [): the index past its ], and
// whether c is one of it. kNone, with the fault, when it is no set.
std::size_t Set(NameView pattern, std::size_t at, char32_t c, NameCase nameCase, bool& matched,
                const char*& fault) {
    std::size_t i = at + 1;
    const bool complement =
        i < pattern.size() && (pattern[i] == NameUnit('!') || pattern[i] == NameUnit('^'));
    if (complement) ++i;
    bool in = false;
    for (bool first = true; i < pattern.size(); first = false) {
        // A ] first in the set is one of it.
        if (pattern[i] == NameUnit(']') && !first) {
            matched = in != complement;
            return i + 1;
        }
        // A class such as [:alpha:] would be taken for a set of its letters.
        if (pattern[i] == NameUnit('[') && i + 1 < pattern.size() &&
            pattern[i + 1] == NameUnit(':') && ClassEnds(pattern, i + 2)) {
            fault = "classes such as [:alpha:] are not known: list the characters";
            return kNone;
        }
        const char32_t low = Plain(pattern, i, fault);
        if (fault != nullptr) return kNone;
        char32_t high = low;
        if (i + 1 < pattern.size() && pattern[i] == NameUnit('-') &&
            pattern[i + 1] != NameUnit(']')) {
            ++i;
            high = Plain(pattern, i, fault);
            if (fault != nullptr) return kNone;
            if (high < low) {
                fault = "a range in [...] runs backwards";
                return kNone;
            }
        }
        if (InRange(c, low, high, nameCase)) in = true;
    }
    fault = "a [ opens a set that no ] ends";
    return kNone;
}

} // namespace

bool Exclusions::Add(std::u16string_view given, std::string& why) {
#ifdef _WIN32
    Name text(given);
    for (NameUnit& unit : text)
        if (unit == kEscape) unit = kSeparator;
#else
    const Name text = EncodeName(given);
#endif
    Pattern pattern;
    std::size_t at = 0;
    pattern.anchored = !text.empty() && text[0] == kSeparator;
    while (at < text.size()) {
        // Empty parts (a//b, a leading or trailing /) stand for nothing.
        const std::size_t end = std::min(text.find(kSeparator, at), text.size());
        const NameView part(text.data() + at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        if (IsDotName(part)) {
            why = "no folder below FOLDER is named . or ..";
            return false;
        }
        bool plain = true;
        for (std::size_t i = 0; i < part.size();) {
            const NameUnit unit = part[i];
            const char* fault = nullptr;
            if (unit == NameUnit('[')) {
                bool matched = false;
                i = Set(part, i, 0, case_, matched, fault);
            } else {
                Plain(part, i, fault);
            }
            if (fault != nullptr) {
                why = fault;
                return false;
            }
            if (unit == NameUnit('*') || unit == NameUnit('?') || unit == NameUnit('[') ||
                (kEscapes && unit == kEscape))
                plain = false;
        }
        pattern.parts.push_back(Part{Name(part), plain});
    }
    if (pattern.parts.empty()) {
        why = "it is empty";
        return false;
    }
    matchesPaths_ = matchesPaths_ || pattern.anchored || pattern.parts.size() > 1;
    patterns_.push_back(std::move(pattern));
    return true;
}

bool Exclusions::Excludes(NameView name, NameView path) const {
    for (const Pattern& pattern : patterns_)
        if (Matches(pattern, name, path)) return true;
    return false;
}

// The pattern's parts against the path's last ones, from the name up.
bool Exclusions::Matches(const Pattern& pattern, NameView name, NameView path) const {
    if (!pattern.anchored && pattern.parts.size() == 1) return MatchesPart(pattern.parts[0], name);
    std::size_t end = path.size();
    for (std::size_t i = pattern.parts.size(); i-- > 0;) {
        if (end == kNone) return false; // the path has fewer parts
        const std::size_t separator = end == 0 ? kNone : path.rfind(kSeparator, end - 1);
        const std::size_t start = separator == kNone ? 0 : separator + 1;
        if (!MatchesPart(pattern.parts[i], path.substr(start, end - start))) return false;
        end = separator;
    }
    return !pattern.anchored || end == kNone;
}

// One part against one name: each * may take any run of characters, tried
// from the shortest; only the last * met is ever taken back, since what
// follows it matches one character at a time.
bool Exclusions::MatchesPart(const Part& given, NameView name) const {
    const NameView part(given.text);
    if (given.plain && case_ == NameCase::Exact) return part == name;
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starPart = kNone; // just past the last *
    std::size_t starName = 0;     // where its run ends so far
    const char* fault = nullptr;  // none: the pattern was checked when added
    while (n < name.size()) {
        if (p < part.size()) {
            if (part[p] == NameUnit('*')) {
                starPart = ++p;
                starName = n;
                continue;
            }
            std::size_t next = n;
            const char32_t c = Next(name, next);
            bool matched = false;
            std::size_t after = p;
            if (part[p] == NameUnit('?')) {
                matched = true;
                ++after;
            } else if (part[p] == NameUnit('[')) {
                after = Set(part, p, c, case_, matched, fault);
            } else {
                matched = Same(Plain(part, after, fault), c, case_);
            }
            if (matched) {
                p = after;
                n = next;
                continue;
            }
        }
        if (starPart == kNone) return false;
        // The last * takes one character more.
        Next(name, starName);
        p = starPart;
        n = starName;
    }
    while (p < part.size() && part[p] == NameUnit('*')) ++p;
    return p == part.size();
}

} // namespace velmora
