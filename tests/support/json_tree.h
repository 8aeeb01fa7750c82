// A strict reader for the documents the export writes: JSON whose values
// are all objects. It checks the grammar (no trailing comma, no raw control
// character, only the escapes JSON knows, nothing after the value) and
// decodes every string to its UTF-16 code units, lone surrogates included,
// so a test can compare names code unit by code unit. Anything else JSON
// allows (arrays, numbers, literals) is refused, since the export never
// writes it. Iterative, so no nesting is too deep for it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

// One member of the tree, in document order: its nesting depth (0 for the
// members of the outermost object) and its key.
struct JsonMember {
    std::size_t depth = 0;
    std::u16string key;
    bool operator==(const JsonMember&) const = default;
};

namespace json_detail {

inline int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The escapes JSON knows besides \uXXXX: the letter after the backslash
// and the code unit it stands for.
struct Escape {
    char16_t letter;
    char16_t unit;
};
inline constexpr Escape kEscapes[] = {{u'"', u'"'},  {u'\\', u'\\'}, {u'/', u'/'},  {u'b', u'\b'},
                                      {u'f', u'\f'}, {u'n', u'\n'},  {u'r', u'\r'}, {u't', u'\t'}};

// Reads code units from either bytes (each must be ASCII) or UTF-16 text.
template <typename Char> class Reader {
public:
    explicit Reader(std::basic_string_view<Char> text) : text_(text) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    std::size_t Position() const { return pos_; }
    char16_t Peek() const { return AtEnd() ? char16_t(0xFFFF) : Unit(pos_); }
    char16_t Take() { return Unit(pos_++); }

    void SkipSpace() {
        while (!AtEnd()) {
            const char16_t c = Unit(pos_);
            if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') return;
            ++pos_;
        }
    }

    // The body of a string up to its closing quotation mark, which is
    // consumed; the opening one has been taken already.
    bool ReadStringBody(std::u16string& out, std::string& error, bool asciiOnly) {
        for (;;) {
            if (AtEnd()) return Fail(error, "unterminated string");
            const char16_t c = Take();
            if (c == u'"') return true;
            if (c < 0x20) return Fail(error, "raw control character in a string");
            if (asciiOnly && c > 0x7F) return Fail(error, "byte above 127");
            if (c != u'\\') {
                out.push_back(c);
                continue;
            }
            if (AtEnd()) return Fail(error, "backslash at the end");
            const char16_t e = Take();
            if (e == u'u') {
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    const int h = AtEnd() ? -1 : HexValue(Take());
                    if (h < 0) return Fail(error, "bad \\u escape");
                    v = v * 16 + static_cast<unsigned>(h);
                }
                out.push_back(static_cast<char16_t>(v));
                continue;
            }
            const auto known = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                            [e](const Escape& k) { return k.letter == e; });
            if (known == std::end(kEscapes)) return Fail(error, "unknown escape");
            out.push_back(known->unit);
        }
    }

    bool Fail(std::string& error, const char* why) const {
        error = std::string(why) + " at offset " + std::to_string(pos_);
        return false;
    }

private:
    char16_t Unit(std::size_t i) const {
        if constexpr (sizeof(Char) == 1) {
            return static_cast<char16_t>(static_cast<unsigned char>(text_[i]));
        } else {
            return static_cast<char16_t>(text_[i]);
        }
    }

    std::basic_string_view<Char> text_;
    std::size_t pos_ = 0;
};

// Where a member's header stands in the text: from its key's opening
// quotation mark to past the left brace of its value.
struct MemberSpan {
    std::size_t begin = 0;
    std::size_t headerEnd = 0;
};

template <typename Char> bool ParseTree(std::basic_string_view<Char> text,
                                        std::vector<JsonMember>& members, std::string& error,
                                        bool asciiOnly, std::vector<MemberSpan>* spans = nullptr) {
    members.clear();
    if (spans) spans->clear();
    Reader<Char> r(text);
    r.SkipSpace();
    if (r.Peek() != u'{') return r.Fail(error, "expected the opening brace");
    r.Take();
    std::size_t depth = 0;    // objects open beyond the outermost one
    bool expectMember = true; // right after a brace or a comma
    bool afterComma = false;
    for (;;) {
        r.SkipSpace();
        if (r.AtEnd()) return r.Fail(error, "unterminated object");
        const char16_t c = r.Take();
        if (c == u'}') {
            if (afterComma) return r.Fail(error, "comma before a closing brace");
            if (depth == 0) break;
            --depth;
            expectMember = false;
            afterComma = false;
            continue;
        }
        if (c == u',') {
            if (expectMember) return r.Fail(error, "comma where a member belongs");
            expectMember = true;
            afterComma = true;
            continue;
        }
        if (c != u'"') return r.Fail(error, "expected a key");
        if (!expectMember) return r.Fail(error, "missing comma between members");
        JsonMember m;
        m.depth = depth;
        const std::size_t begin = r.Position() - 1;
        if (!r.ReadStringBody(m.key, error, asciiOnly)) return false;
        r.SkipSpace();
        if (r.AtEnd() || r.Take() != u':') return r.Fail(error, "expected a colon");
        r.SkipSpace();
        if (r.AtEnd() || r.Take() != u'{') return r.Fail(error, "a value that is not an object");
        if (spans) spans->push_back(MemberSpan{begin, r.Position()});
        members.push_back(std::move(m));
        ++depth;
        expectMember = true;
        afterComma = false;
    }
    r.SkipSpace();
    if (!r.AtEnd()) return r.Fail(error, "text after the document");
    return true;
}

} // namespace json_detail

// Parses a whole document given as bytes, which must all be ASCII. False,
// with the reason in error, when it is not valid JSON of this shape.
inline bool ParseJsonTree(std::string_view bytes, std::vector<JsonMember>& members,
                          std::string& error) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) > 0x7F) {
            error = "byte above 127 at offset " + std::to_string(i);
            return false;
        }
    }
    return json_detail::ParseTree(bytes, members, error, true);
}

// The members of an object as the export writes them (the text between its
// braces), with the members of every object put in the byte order of their
// text and each member's own text kept as written: for comparing whole trees
// whose sibling order the system decides. The result is the same text
// reordered, so a test that compares it with the expected text still checks
// every escape and separator. Text that is not such a list of members, or
// has white space outside the keys' separators, gives "<not a tree: ...>",
// which no tree's text equals (its offset counts the brace put in front).
inline std::string SortedMembers(std::string_view members) {
    std::string text;
    text.reserve(members.size() + 2);
    text.push_back('{');
    text.append(members);
    text.push_back('}');
    std::vector<JsonMember> parsed;
    std::vector<json_detail::MemberSpan> spans;
    std::string error;
    if (!json_detail::ParseTree(std::string_view(text), parsed, error, true, &spans))
        return "<not a tree: " + error + ">";
    // Backwards through the document: by the time a member is reached, the
    // texts of its own members are the ones waiting one level deeper.
    std::vector<std::vector<std::string>> waiting(1);
    const auto join = [](std::vector<std::string>& texts, std::string& out) {
        std::sort(texts.begin(), texts.end());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) out.push_back(',');
            out += texts[i];
        }
        texts.clear();
    };
    for (std::size_t i = parsed.size(); i-- > 0;) {
        const std::size_t depth = parsed[i].depth;
        if (waiting.size() < depth + 2) waiting.resize(depth + 2);
        const json_detail::MemberSpan& span = spans[i];
        std::string own = text.substr(span.begin, span.headerEnd - span.begin);
        join(waiting[depth + 1], own);
        own.push_back('}');
        waiting[depth].push_back(std::move(own));
    }
    std::string sorted;
    join(waiting[0], sorted);
    if (sorted.size() + 2 != text.size()) return "<not a tree: white space between members>";
    return sorted;
}

// Decodes the body of a JSON string (the text between its quotation marks).
// False when it is not a valid body: a raw quotation mark, backslash or
// control character, or an escape JSON does not know.
inline bool DecodeJsonStringBody(std::u16string_view body, std::u16string& out,
                                 std::string& error) {
    out.clear();
    std::u16string quoted(body);
    quoted.push_back(u'"');
    json_detail::Reader<char16_t> r(quoted);
    if (!r.ReadStringBody(out, error, false)) return false;
    if (!r.AtEnd()) return r.Fail(error, "quotation mark inside the body");
    return true;
}

} // namespace velmora::testing
