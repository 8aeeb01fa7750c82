// What the companion says on standard error when it is used wrongly or an
// export does not end whole. Scripts and the README quote these lines, so
// each stays as it is, byte for byte; every one starts "velmora-export: ".
#pragma once

#include "tree_export.h"

#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kUsage = "usage: velmora-export [OPTIONS] [--] FOLDER [OUTPUT]\n";

// Text of a name for messages: the bytes the system gave on POSIX (the
// arguments were decoded from them), UTF-8 on Windows. Only for text the
// program itself wrote (its options' names); a user's text goes through
// QuotedText.
std::string MessageText(std::u16string_view text);

// A name, path or argument as every message shows it, so that it stays on
// one line, cannot act on a terminal, and can be told back exactly. What a
// terminal could take as a command, or a reader would not see, is written
// as an escape: the control characters, the C1 controls U+0080 to U+009F,
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069), the line and paragraph separators U+2028 and U+2029,
// and on POSIX every byte that is not part of valid UTF-8.
// On POSIX the text is quoted as a POSIX shell reads it: printable text in
// single quotes ('r/a'), a quotation mark in it as \', and each escape in
// $'...' with C escapes (\a \b \t \n \v \f \r, each other byte as three
// octal digits: \033 for ESC), the bytes the system gave, so pasting the
// text into a shell gives the name's very bytes ('a'$'\033'']0;x').
// On Windows it stands in double quotation marks, as cmd and PowerShell take
// a path, which no Windows name can hold ("D:\Bob's Files"); one in a name
// from another system is doubled (""), as PowerShell and the C runtime read
// it, and each escape stands between the quoted parts as <U+XXXX>, its
// code point, a surrogate without its pair too ("a"<U+202E>"txt.exe").
std::string QuotedText(std::u16string_view text);
// A name as the walk keeps it; on Windows the same as above.
std::string QuotedText(NameView name);

// What is wrong with the command line, then the usage line.
std::string UsageErrorText(std::string_view why);
// Help or version text that could not be written to standard output.
std::string NotShownText(std::string_view reason);
std::string NotAFolderText(std::u16string_view folder, std::string_view reason);
std::string TooFewFilesText(const TreeExportResult& result);
// The output could not be created, written or finished ("-": standard
// output); the first line is the window program's own message.
std::string NotWrittenText(std::u16string_view output, const OutputFailure& failure);
// Another process holds a lock on OUTPUT, written in place: the export
// waits for it, at most boundMs milliseconds (negative: as long as it
// takes).
std::string LockWaitText(std::u16string_view output, const LockHolder& holder, long long boundMs);
// The folders that could not be listed, the first ones by name, then how
// many there were.
std::string UnlistedText(const TreeExportResult& result);

} // namespace velmora
