#include "glob.h"

#include "byte_names.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora {

namespace {

constexpr std::size_t kNone = std::string::npos;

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

char32_t Upper(char32_t c, CaseFold fold) {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
#ifdef _WIN32
    if (fold == CaseFold::System) return MappedCase(c, LCMAP_UPPERCASE);
#endif
    (void)fold;
    return c;
}

char32_t Lower(char32_t c, CaseFold fold) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
#ifdef _WIN32
    if (fold == CaseFold::System) return MappedCase(c, LCMAP_LOWERCASE);
#endif
    (void)fold;
    return c;
}

// The ASCII members of a class of [:name:], as the C locale has them; false
// for a name that is none.
bool ClassMembers(std::u32string_view name, bool (*&member)(char32_t)) {
    struct Known {
        std::u32string_view name;
        bool (*member)(char32_t);
    };
    static constexpr auto alpha = [](char32_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    static constexpr auto digit = [](char32_t c) { return c >= '0' && c <= '9'; };
    static constexpr auto graph = [](char32_t c) { return c > ' ' && c < 0x7F; };
    static const Known known[] = {
        {U"alnum", [](char32_t c) { return alpha(c) || digit(c); }},
        {U"alpha", [](char32_t c) { return alpha(c); }},
        {U"blank", [](char32_t c) { return c == ' ' || c == '\t'; }},
        {U"cntrl", [](char32_t c) { return c < ' ' || c == 0x7F; }},
        {U"digit", [](char32_t c) { return digit(c); }},
        {U"graph", [](char32_t c) { return graph(c); }},
        {U"lower", [](char32_t c) { return c >= 'a' && c <= 'z'; }},
        {U"print", [](char32_t c) { return c >= ' ' && c < 0x7F; }},
        {U"punct", [](char32_t c) { return graph(c) && !alpha(c) && !digit(c); }},
        {U"space", [](char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }},
        {U"upper", [](char32_t c) { return c >= 'A' && c <= 'Z'; }},
        {U"xdigit",
         [](char32_t c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }},
    };
    for (const Known& k : known) {
        if (k.name == name) {
            member = k.member;
            return true;
        }
    }
    return false;
}

} // namespace

template <typename Unit> bool Glob<Unit>::Set::Has(char32_t c) const {
    if (c < 128) return ((ascii[c >> 6] >> (c & 63)) & 1) != 0;
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                        [](char32_t x, const Range& r) { return x < r.low; });
    return after != ranges.begin() && c <= std::prev(after)->high;
}

template <typename Unit> char32_t Glob<Unit>::Next(View text, std::size_t& at) const {
    if constexpr (sizeof(Unit) == 1) {
        if (syntax_.bytes) return static_cast<unsigned char>(text[at++]);
        return NextNameCharacter(std::string_view(text.data(), text.size()), at);
    } else {
        return NextCodePoint(text, at);
    }
}

template <typename Unit> bool Glob<Unit>::Same(char32_t a, char32_t b) const {
    return a == b ||
           (syntax_.fold != CaseFold::None && Upper(a, syntax_.fold) == Upper(b, syntax_.fold));
}

template <typename Unit> bool Glob<Unit>::InSet(const Set& set, char32_t c) const {
    bool in = set.Has(c);
    if (!in && syntax_.fold != CaseFold::None)
        in = set.Has(Upper(c, syntax_.fold)) || set.Has(Lower(c, syntax_.fold));
    return in != set.complement;
}

template <typename Unit>
bool Glob<Unit>::Compile(View text, bool anchored, const GlobSyntax& syntax, const char*& why) {
    syntax_ = syntax;
    parts_.clear();
    sets_.clear();
    never_ = false;
    for (std::size_t at = 0;;) {
        const std::size_t end = std::min(text.find(kSeparator, at), text.size());
        Part part;
        if (const char* fault = CompilePart(text.substr(at, end - at), part)) {
            if (syntax_.strict) {
                why = fault;
                return false;
            }
            never_ = true;
        }
        // Stars that follow stars stand for the same parts.
        if (!part.anyParts || parts_.empty() || !parts_.back().anyParts)
            parts_.push_back(std::move(part));
        if (end == text.size()) break;
        at = end + 1;
    }
    // ** at the end takes at least one part: any one name, then any number.
    if (parts_.back().anyParts) {
        Part any;
        any.tokens.push_back(Token{Kind::Star, 0});
        parts_.insert(parts_.end() - 1, std::move(any));
    }
    // ** at the start lets the rest match at any depth.
    if (parts_.front().anyParts) {
        parts_.erase(parts_.begin());
        anchored = false;
    }
    anchored_ = anchored;
    starParts_ =
        std::any_of(parts_.begin(), parts_.end(), [](const Part& p) { return p.anyParts; });
    return true;
}

template <typename Unit> const char* Glob<Unit>::CompilePart(View text, Part& part) {
    if (text.size() >= 2 && text.find_first_not_of(Unit('*')) == View::npos) {
        part.anyParts = true;
        return nullptr;
    }
    bool plain = syntax_.fold == CaseFold::None;
    for (std::size_t at = 0; at < text.size();) {
        const Unit unit = text[at];
        if (unit == Unit('*')) {
            ++at;
            if (part.tokens.empty() || part.tokens.back().kind != Kind::Star)
                part.tokens.push_back(Token{Kind::Star, 0});
            plain = false;
            continue;
        }
        if (unit == Unit('?')) {
            ++at;
            part.tokens.push_back(Token{Kind::Any, 0});
            plain = false;
            continue;
        }
        if (unit == Unit('[')) {
            Set set;
            if (const char* fault = CompileSet(text, at, set)) return fault;
            part.tokens.push_back(Token{Kind::Set, static_cast<char32_t>(sets_.size())});
            sets_.push_back(std::move(set));
            plain = false;
            continue;
        }
        if (syntax_.escapes && unit == Unit('\\')) {
            if (++at == text.size()) return "it ends in a lone \\";
            plain = false;
        }
        part.tokens.push_back(Token{Kind::Character, Next(text, at)});
    }
    part.plain = plain;
    if (plain) part.text.assign(text);
    return nullptr;
}

// The set that starts at text[at] (its [), read once; at moves past its ].
template <typename Unit> const char* Glob<Unit>::CompileSet(View text, std::size_t& at, Set& set) {
    constexpr const char* kOpen = "a [ opens a set that no ] ends";
    std::size_t i = at + 1;
    if (i < text.size() && (text[i] == Unit('!') || text[i] == Unit('^'))) {
        set.complement = true;
        ++i;
    }
    std::vector<Range> ranges;
    // The first ] from where a [: was last met: every [: up to it looks for
    // that one, so the text is read once however many there are.
    std::size_t close = 0;
    const auto plainAt = [&](std::size_t& j, const char*& fault) -> char32_t {
        if (syntax_.escapes && text[j] == Unit('\\') && ++j == text.size()) {
            fault = "it ends in a lone \\";
            return 0;
        }
        return Next(text, j);
    };
    for (bool first = true;; first = false) {
        if (i >= text.size()) return kOpen;
        // A ] first in the set is one of it.
        if (text[i] == Unit(']') && !first) {
            at = i + 1;
            break;
        }
        if (text[i] == Unit('[') && i + 1 < text.size() && text[i + 1] == Unit(':')) {
            if (close < i + 2) close = text.find(Unit(']'), i + 2);
            if (close == kNone) return kOpen;
            // [:name:]; anything else starts with a [ that stands for itself.
            if (close > i + 3 && text[close - 1] == Unit(':')) {
                if (!syntax_.classes)
                    return "classes such as [:alpha:] are not known: list the characters";
                std::u32string name;
                for (std::size_t j = i + 2; j < close - 1; ++j) name.push_back(text[j]);
                bool (*member)(char32_t) = nullptr;
                if (!ClassMembers(name, member)) return "[:...:] names no class";
                for (char32_t c = 0; c < 128; ++c)
                    if (member(c)) ranges.push_back(Range{c, c});
                i = close + 1;
                continue;
            }
        }
        const char* fault = nullptr;
        const char32_t low = plainAt(i, fault);
        if (fault != nullptr) return fault;
        char32_t high = low;
        if (i + 1 < text.size() && text[i] == Unit('-') && text[i + 1] != Unit(']')) {
            ++i;
            high = plainAt(i, fault);
            if (fault != nullptr) return fault;
            if (high < low) {
                if (syntax_.strict) return "a range in [...] runs backwards";
                high = low; // as git reads it: its first character alone
            }
        }
        ranges.push_back(Range{low, high});
    }
    for (const Range& r : ranges) {
        for (char32_t c = r.low; c <= std::min<char32_t>(r.high, 127); ++c)
            set.ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
        if (r.high >= 128) set.ranges.push_back(Range{std::max<char32_t>(r.low, 128), r.high});
    }
    std::sort(set.ranges.begin(), set.ranges.end(),
              [](const Range& a, const Range& b) { return a.low < b.low; });
    std::size_t kept = 0;
    for (const Range& r : set.ranges) {
        if (kept > 0 && r.low <= set.ranges[kept - 1].high + 1)
            set.ranges[kept - 1].high = std::max(set.ranges[kept - 1].high, r.high);
        else
            set.ranges[kept++] = r;
    }
    set.ranges.resize(kept);
    return nullptr;
}

template <typename Unit> bool Glob<Unit>::Matches(View path) const {
    if (never_) return false;
    return starParts_ ? MatchesWithStarParts(path) : MatchesFromEnd(path);
}

// One part against one name: each * may take any run of characters, tried
// from the shortest; only the last * met is ever taken back, since what
// follows it matches one character at a time.
template <typename Unit> bool Glob<Unit>::MatchesPart(const Part& part, View name) const {
    if (part.plain) return View(part.text) == name;
    const std::vector<Token>& tokens = part.tokens;
    std::size_t t = 0;
    std::size_t n = 0;
    std::size_t starToken = kNone; // just past the last *
    std::size_t starName = 0;      // where its run ends so far
    while (n < name.size()) {
        if (t < tokens.size()) {
            const Token& token = tokens[t];
            if (token.kind == Kind::Star) {
                starToken = ++t;
                starName = n;
                continue;
            }
            std::size_t next = n;
            const char32_t c = Next(name, next);
            const bool matched = token.kind == Kind::Any ||
                                 (token.kind == Kind::Character ? Same(token.value, c)
                                                                : InSet(sets_[token.value], c));
            if (matched) {
                ++t;
                n = next;
                continue;
            }
        }
        if (starToken == kNone) return false;
        // The last * takes one character more.
        Next(name, starName);
        t = starToken;
        n = starName;
    }
    while (t < tokens.size() && tokens[t].kind == Kind::Star) ++t;
    return t == tokens.size();
}

// The parts against the path's last ones, from the name up.
template <typename Unit> bool Glob<Unit>::MatchesFromEnd(View path) const {
    std::size_t end = path.size();
    for (std::size_t i = parts_.size(); i-- > 0;) {
        if (end == kNone) return false; // the path has fewer parts
        const std::size_t separator = end == 0 ? kNone : path.rfind(kSeparator, end - 1);
        const std::size_t start = separator == kNone ? 0 : separator + 1;
        if (!MatchesPart(parts_[i], path.substr(start, end - start))) return false;
        end = separator;
    }
    return !anchored_ || end == kNone;
}

// With ** among the parts: from the path's start, each ** taking whole
// parts, the last one met taken back as * is within a part (what follows
// it matches one part at a time). A pattern that is not anchored starts
// with such a ** of its own.
template <typename Unit> bool Glob<Unit>::MatchesWithStarParts(View path) const {
    const std::size_t size = path.size();
    const auto partEnd = [&](std::size_t from) {
        return std::min(path.find(kSeparator, from), size);
    };
    // The name is the last part: most paths fail there, at once.
    if (!parts_.back().anyParts) {
        const std::size_t separator = path.rfind(kSeparator);
        if (!MatchesPart(parts_.back(), path.substr(separator == kNone ? 0 : separator + 1)))
            return false;
    }
    std::size_t p = 0;
    std::size_t at = 0; // the start of the path's next part; past the end: none left
    std::size_t starPart = anchored_ ? kNone : 0;
    std::size_t starAt = 0;
    while (at <= size) {
        if (p < parts_.size()) {
            if (parts_[p].anyParts) {
                starPart = ++p;
                starAt = at;
                continue;
            }
            const std::size_t end = partEnd(at);
            if (MatchesPart(parts_[p], path.substr(at, end - at))) {
                ++p;
                at = end + 1;
                continue;
            }
        }
        if (starPart == kNone) return false;
        // The last ** takes one part more.
        starAt = partEnd(starAt) + 1;
        p = starPart;
        at = starAt;
    }
    while (p < parts_.size() && parts_[p].anyParts) ++p;
    return p == parts_.size();
}

template class Glob<char>;
template class Glob<char16_t>;

} // namespace velmora
