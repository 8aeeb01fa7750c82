/*
 * Compiles the user's patterns once and tests folders against them. Add splits the text at
 * separators, rejoins the parts that count and stores the compiled glob only after every check, so
 * a refused pattern changes nothing. Excludes stops at the first match.
 */
#include "exclusions.h"

#include "byte_names.h"
#include "paths.h"

#include <algorithm>

namespace velmora {

namespace {

constexpr NameUnit kSeparator = kExclusionSeparator;

GlobSyntax UserSyntax(NameCase nameCase) {
    GlobSyntax syntax;
#ifdef _WIN32
    // A backslash separates, as in every Windows path.
    syntax.escapes = false;
#endif
    syntax.fold = nameCase == NameCase::Ignored ? CaseFold::System : CaseFold::None;
    return syntax;
}

} // namespace

bool Exclusions::Add(std::u16string_view given, std::string& why) {
#ifdef _WIN32
    Name text(given);
    for (NameUnit& unit : text)
        if (unit == NameUnit('\\')) unit = kSeparator;
#else
    const Name text = EncodeName(given);
#endif
    // Taken before the loop drops the leading separator: /a//b/ compiles as a/b, anchored.
    const bool anchored = !text.empty() && text[0] == kSeparator;
    // Empty parts (a//b, a leading or trailing /) stand for nothing.
    Name parts;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find(kSeparator, at), text.size());
        const NameView part(text.data() + at, end - at);
        // Without a further separator, end is text.size(), so this steps past it and ends the
        // loop.
        at = end + 1;
        if (part.empty()) continue;
        if (IsDotName(part)) {
            why = "no folder below FOLDER is named . or ..";
            return false;
        }
        if (!parts.empty()) parts.push_back(kSeparator);
        parts.append(part);
    }
    if (parts.empty()) {
        why = "it is empty";
        return false;
    }
    Glob<NameUnit> pattern;
    const char* fault = nullptr;
    if (!pattern.Compile(parts, anchored, UserSyntax(case_), fault)) {
        why = fault;
        return false;
    }
    // Stays true once set, because Excludes reads path for that pattern whatever is added later.
    matchesPaths_ = matchesPaths_ || pattern.NeedsPath();
    patterns_.push_back(std::move(pattern));
    return true;
}

bool Exclusions::Excludes(NameView name, NameView path) const {
    for (const Glob<NameUnit>& pattern : patterns_)
        if (pattern.NeedsPath() ? pattern.Matches(path) : pattern.MatchesName(name)) return true;
    return false;
}

} // namespace velmora
