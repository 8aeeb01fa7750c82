/*
 * Splits a Windows command line into arguments with one position that moves forward through the
 * text, and holds the test that decides whether this is needed. ArgumentsAsTyped copies argv, asks
 * HoldsQuotationMark, and only on a yes hands the raw line from GetCommandLineW to
 * SplitCommandLine. The splitter calls nothing of Windows itself, so it stands outside the _WIN32
 * block.
 */
#include "command_line.h"

#include <algorithm>

namespace velmora {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

} // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> args;
    std::size_t at = 0;
    // The program's name: quotation marks only group, backslashes are plain.
    for (bool quoted = false; at < line.size() && (quoted || !IsBlank(line[at])); ++at)
        if (line[at] == u'"') quoted = !quoted;
    for (;;) {
        while (at < line.size() && IsBlank(line[at])) ++at;
        if (at == line.size()) return args;
        // Added before its text is read, so a bare "" still gives an empty argument, while blanks
        // at the end of the line give none.
        std::u16string& arg = args.emplace_back();
        bool quoted = false;
        while (at < line.size() && (quoted || !IsBlank(line[at]))) {
            const char16_t c = line[at];
            if (c == u'\\') {
                std::size_t end = at;
                while (end < line.size() && line[end] == u'\\') ++end;
                const std::size_t count = end - at;
                if (end == line.size() || line[end] != u'"') {
                    arg.append(count, u'\\');
                } else if (count % 2 == 0) {
                    // The quotation mark is not taken here: at stops on it, and the next turn
                    // opens or closes the quotes.
                    arg.append(count / 2, u'\\');
                } else if (quoted && (end + 1 == line.size() || IsBlank(line[end + 1]))) {
                    // "D:\" as pasted: the mark closes the quotes after the folder's backslash.
                    arg.append(count / 2 + 1, u'\\');
                    quoted = false;
                    ++end;
                } else {
                    // Three backslashes and a mark give 3 / 2 = 1 backslash, then the mark as
                    // text; the quotes stay as they were.
                    arg.append(count / 2, u'\\');
                    arg.push_back(u'"');
                    ++end;
                }
                at = end;
            } else if (c == u'"') {
                if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
                    // "" within quotes: a quotation mark, and the quotes end.
                    arg.push_back(u'"');
                    quoted = false;
                    at += 2;
                } else {
                    quoted = !quoted;
                    ++at;
                }
            } else {
                arg.push_back(c);
                ++at;
            }
        }
    }
}

bool HoldsQuotationMark(const std::vector<std::u16string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::u16string& arg) {
        return arg.find(u'"') != std::u16string::npos;
    });
}

} // namespace velmora

#ifdef _WIN32
#include <windows.h>

namespace velmora {

std::vector<std::u16string> ArgumentsAsTyped(int argc, wchar_t** argv) {
    std::vector<std::u16string> args;
    // Starts after the program's name, which SplitCommandLine leaves out too, so both returns give
    // the same kind of list.
    for (int i = 1; i < argc; ++i) {
        const wchar_t* a = argv[i];
        args.emplace_back(a, a + std::char_traits<wchar_t>::length(a));
    }
    if (!HoldsQuotationMark(args)) return args;
    const wchar_t* line = GetCommandLineW();
    return SplitCommandLine(std::u16string(line, line + std::char_traits<wchar_t>::length(line)));
}

} // namespace velmora
#endif
