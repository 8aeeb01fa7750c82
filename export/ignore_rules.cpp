/*
 * Turns the text of git's ignore files into glob rules and decides, while a walk goes down the
 * folders, which paths they leave out. Reading yields an ordered rule list; judging runs it
 * backwards. Each depth of the walk has a level that points at the innermost frame of rules in
 * force, and frames link to those above them. A level without rules of its own borrows its
 * parent's pointer, so Start comes first and each folder is entered after its parent.
 */
#include "ignore_rules.h"

#include "byte_names.h"

#include <algorithm>

namespace velmora {

namespace {

GlobSyntax IgnoreSyntax() {
    GlobSyntax syntax;
    syntax.classes = true;
    syntax.bytes = true;
    syntax.strict = false;
#ifdef _WIN32
    // As git where core.ignoreCase is set, which Windows' git sets.
    syntax.fold = CaseFold::Ascii;
#endif
    return syntax;
}

// Trailing spaces go unless a \ quotes them.
std::string_view WithoutTrailingSpaces(std::string_view line) {
    std::size_t end = 0; // past the last character kept
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '\\') {
            i = std::min(i + 2, line.size());
            end = i;
            continue;
        }
        if (line[i++] != ' ') end = i;
    }
    return line.substr(0, end);
}

} // namespace

void IgnoreRules::Read(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const GlobSyntax syntax = IgnoreSyntax();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        line = WithoutTrailingSpaces(line);
        Rule rule;
        if (!line.empty() && line[0] == '!') {
            rule.kept = true;
            line.remove_prefix(1);
        }
        // This goes before the search for a slash: "build/" still matches at any depth, while
        // "/build" and "a/b" are anchored.
        if (!line.empty() && line.back() == '/') line.remove_suffix(1);
        if (line.empty()) continue;
        const bool anchored = line.find('/') != std::string_view::npos;
        if (line[0] == '/') line.remove_prefix(1);
        const char* why = nullptr;
        // The result can be dropped: with strict off, a malformed pattern compiles to one that
        // matches nothing.
        rule.pattern.Compile(line, anchored, syntax, why);
        rules_.push_back(std::move(rule));
    }
}

IgnoreRules::Verdict IgnoreRules::Judge(std::string_view path) const {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // From the last rule back, since a later line overrides an earlier one.
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
        const Glob<char>& p = rule->pattern;
        if (p.NeedsPath() ? p.Matches(path) : p.MatchesName(name))
            return rule->kept ? Verdict::Kept : Verdict::Ignored;
    }
    return Verdict::None;
}

void IgnoreLevels::Grow(std::size_t n) {
    if (levels_.size() < n) levels_.resize(n);
}

std::string_view IgnoreLevels::Bytes(NameView path) {
#ifdef _WIN32
    bytes_.clear();
    AppendUtf8(bytes_, path);
    return bytes_;
#else
    return path;
#endif
}

void IgnoreLevels::Start(IgnoreStack stack) {
    Grow(1);
    levels_[0].top = stack.get();
    levels_[0].own = std::move(stack);
}

void IgnoreLevels::Enter(std::size_t at, const IgnoreFiles& files, NameView path) {
    Grow(at + 1);
    Level& level = levels_[at];
    // Level 0 keeps what Start gave it; a deeper one sheds what the previous folder at its depth
    // left.
    if (at > 0) {
        level.own.reset();
        level.top = levels_[at - 1].top;
    }
    if (!files.Any() || files.error != 0) return;
    // A repository starts from an empty stack, so rules from outside it do not reach in.
    IgnoreStack stack = files.repository ? nullptr : At(at);
    const std::string_view bytes = Bytes(path);
    // For the folder "a/b" start is 4, which cuts "a/b/c" down to "c".
    const std::size_t start = bytes.empty() ? 0 : bytes.size() + 1;
    bool added = false;
    const auto push = [&](const std::string& text) {
        if (text.empty()) return;
        auto frame = std::make_shared<IgnoreFrame>();
        frame->rules.Read(text);
        if (frame->rules.Empty()) return;
        frame->above = std::move(stack);
        frame->start = start;
        stack = std::move(frame);
        added = true;
    };
    // Pushed first, so that .gitignore lies nearer and is asked before it.
    push(files.exclude);
    push(files.gitignore);
    // A repository without rules goes on, to replace the inherited top with null.
    if (!added && !files.repository) return;
    level.top = stack.get();
    level.own = std::move(stack);
}

bool IgnoreLevels::Ignores(std::size_t at, NameView path) {
    const IgnoreFrame* frame = levels_[at].top;
    if (frame == nullptr) return false;
    const std::string_view bytes = Bytes(path);
    // The nearest frame with a verdict decides, even when that verdict is to keep.
    for (; frame != nullptr; frame = frame->above.get()) {
        const IgnoreRules::Verdict verdict =
            frame->rules.Judge(bytes.substr(std::min(frame->start, bytes.size())));
        if (verdict != IgnoreRules::Verdict::None) return verdict == IgnoreRules::Verdict::Ignored;
    }
    return false;
}

IgnoreStack IgnoreLevels::At(std::size_t at) const {
    const IgnoreFrame* top = levels_[at].top;
    if (top == nullptr) return nullptr;
    // The nearest level at or above it that added these rules holds them.
    for (std::size_t i = at + 1; i-- > 0;)
        if (levels_[i].own.get() == top) return levels_[i].own;
    return nullptr;
}

} // namespace velmora
