/*
 * Turns export results, lock holders and option errors into finished message strings; nothing here
 * prints, so the caller chooses the stream and the exit status. Names and paths from outside pass
 * through QuotedText, which asks Unsafe about each code point and switches between quoted text and
 * escapes as the answer changes. The message builders join those pieces with fixed words and the
 * system's error text, and Line adds the program's prefix and the newline.
 */
#include "messages.h"

#include "byte_names.h"

#include <cstdio>

namespace velmora {

namespace {

constexpr std::string_view kSaid = "velmora-export: ";

// What a terminal could act on or a reader would not see: the C0 and C1
// controls and DEL, the bidirectional controls, the line and paragraph
// separators, and (as the decoder keeps them) bytes that are not UTF-8.
bool Unsafe(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029) return true;
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
    return c >= 0xD800 && c <= 0xDFFF; // a surrogate without its pair
}

#ifndef _WIN32
// Takes only what Unsafe accepts. All of that lies below 0x10000, so the cast to one UTF-16 unit
// loses nothing. U+202E, for one, becomes the bytes E2 80 AE and is written \342\200\256.
void AppendEscape(std::string& out, char32_t c) {
    static constexpr char kNamed[] = "abtnvfr"; // 7 to 13
    // Tab is 9, so index 2 picks the t of \t.
    if (c >= 7 && c <= 13) {
        out.push_back('\\');
        out.push_back(kNamed[c - 7]);
        return;
    }
    // The bytes the system gave: the byte itself, or the character's UTF-8.
    std::string bytes;
    if (c < 0x80)
        bytes.push_back(static_cast<char>(c));
    else
        AppendEncodedName(bytes, std::u16string(1, static_cast<char16_t>(c)));
    char escape[8];
    // The bytes are read as unsigned: where char is signed, one above 0x7F would reach %o as a
    // negative int and print far more than three digits.
    for (unsigned char byte : bytes) {
        std::snprintf(escape, sizeof escape, "\\%03o", byte);
        out += escape;
    }
}
#endif

// Who holds a lock, as far as the system told: its program and process,
// or neither.
std::string HolderText(const LockHolder& holder) {
    // Process 0 stands for a holder the system did not tell; a program name alone is not shown.
    if (holder.process == 0) return "another process";
    const std::string process = "process " + std::to_string(holder.process);
    if (holder.program.empty()) return process;
    return QuotedText(holder.program) + " (" + process + ")";
}

// Whole seconds, the rest cut off: 2500 ms reads "2 s".
std::string Seconds(long long ms) { return std::to_string(ms / 1000) + " s"; }

std::string Line(std::string_view text) {
    std::string line(kSaid);
    line += text;
    line.push_back('\n');
    return line;
}

} // namespace

std::string MessageText(std::u16string_view text) {
#ifdef _WIN32
    std::string out;
    AppendUtf8(out, text);
    return out;
#else
    return EncodeName(text);
#endif
}

#ifdef _WIN32
std::string QuotedText(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    bool quoted = false;
    // Writes a mark only when the state changes, so a run of printable characters shares one pair.
    const auto quote = [&](bool in) {
        if (quoted != in) out.push_back('"');
        quoted = in;
    };
    // NextCodePoint moves i on, so text from "from" to i is the one character just read, a
    // surrogate pair included.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        const char32_t c = NextCodePoint(text, i);
        if (Unsafe(c)) {
            quote(false);
            char escape[16];
            std::snprintf(escape, sizeof escape, "<U+%04X>", static_cast<unsigned>(c));
            out += escape;
        } else {
            quote(true);
            if (c == '"') out.push_back('"');
            AppendUtf8(out, text.substr(from, i - from));
        }
    }
    // Every character adds something to out, so it is empty only for an empty text.
    if (out.empty()) return "\"\"";
    quote(false);
    return out;
}
#else
std::string QuotedText(std::u16string_view text) {
    // The shell joins adjacent parts into one word, so each part may use its own quoting. For r'a
    // the states run Quotes, Nothing, Quotes, and the result is 'r'\''a'.
    enum class In { Nothing, Quotes, Escapes } in = In::Nothing;
    std::string out;
    out.reserve(text.size() + 2);
    const auto enter = [&](In next) {
        if (in == next) return;
        // Both kinds of part end with the same mark; only their openings differ.
        if (in != In::Nothing) out.push_back('\'');
        if (next == In::Quotes) out.push_back('\'');
        if (next == In::Escapes) out += "$'";
        in = next;
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t from = i;
        const char32_t c = NextCodePoint(text, i);
        if (Unsafe(c)) {
            enter(In::Escapes);
            AppendEscape(out, c);
        } else if (c == '\'') {
            // Single quotes cannot hold an apostrophe, even escaped, so the part is closed first.
            enter(In::Nothing);
            out += "\\'";
        } else {
            enter(In::Quotes);
            AppendUtf8(out, text.substr(from, i - from));
        }
    }
    // The state alone does not tell an empty text: one that ends in an apostrophe also leaves the
    // loop in Nothing.
    if (in == In::Nothing && text.empty()) return "''";
    enter(In::Nothing);
    return out;
}

std::string QuotedText(NameView name) { return QuotedText(DecodeName(name)); }
#endif

std::string UsageErrorText(std::string_view why) {
    std::string text = Line(why);
    text += kUsage;
    return text;
}

std::string NotShownText(std::string_view reason) {
    return Line("cannot write standard output: " + std::string(reason));
}

std::string NotAFolderText(std::u16string_view folder, std::string_view reason) {
    return Line("cannot export " + QuotedText(folder) + ": " + std::string(reason));
}

std::string TooFewFilesText(const TreeExportResult& result) {
    const std::string needed = std::to_string(result.openFilesNeeded);
    return Line("too few open files: the limit is " + std::to_string(result.openFileLimit) +
                ", and a walk needs at least " + needed + " (ulimit -n " + needed + ")");
}

std::string NotWrittenText(std::u16string_view output, const OutputFailure& failure) {
    const char* what = "cannot write";
    std::string reason;
    switch (failure.stage) {
    case OutputStage::Create:
        what = "cannot create";
        reason = SystemErrorText(failure.error);
        break;
    case OutputStage::Memory:
        reason = "out of memory";
        break;
    case OutputStage::Close:
        what = "cannot finish";
        reason = SystemErrorText(failure.error);
        break;
    case OutputStage::Scratch:
        reason = "cannot read back its scratch file in " + QuotedText(failure.scratchFolder) +
                 ": " + SystemErrorText(failure.error);
        break;
    case OutputStage::Locked:
        reason = "still locked by " + HolderText(failure.holder) + " after " +
                 Seconds(failure.waitedMs) + " (--lock-wait)";
        break;
    // The remaining stages keep "cannot write" and give the system's reason.
    default:
        reason = SystemErrorText(failure.error);
        break;
    }
    if (failure.heldBeside)
        reason += " (the document waited in " + QuotedText(failure.scratchFolder) +
                  ", on the same file system, and did not fit in memory instead; a temporary "
                  "folder on another file system leaves OUTPUT that room)";
    const std::string name = output == u"-" ? "standard output" : QuotedText(output);
    // The first line goes without the prefix that Line adds. The parentheses make a std::string
    // first, since what and " " are both plain pointers and cannot be added.
    return "Error write file!\n" + Line(what + (" " + name) + ": " + reason);
}

std::string LockWaitText(std::u16string_view output, const LockHolder& holder, long long boundMs) {
    // A bound of 30000 reads "waiting at most 30 s".
    const std::string waiting =
        boundMs < 0 ? "waiting until it is let go" : "waiting at most " + Seconds(boundMs);
    return Line(QuotedText(output) + " is locked by " + HolderText(holder) + ": " + waiting);
}

std::string UnlistedText(const TreeExportResult& result) {
    std::string text;
    for (const UnlistedFolder& f : result.unlisted)
        text += Line("cannot list " + QuotedText(f.path) + ": " + SystemErrorText(f.error));
    // The count covers all folders, the list only those kept: 12 counted and 10 kept gives "2
    // more". The comparison also keeps the unsigned subtraction from wrapping.
    if (result.unlistedCount > result.unlisted.size())
        text += Line(std::to_string(result.unlistedCount - result.unlisted.size()) +
                     " more folders could not be listed");
    text += Line("written, but " + std::to_string(result.unlistedCount) + " folder" +
                 (result.unlistedCount == 1 ? "" : "s") + " could not be listed");
    return text;
}

} // namespace velmora
