// What the companion says on standard error when it is used wrongly or an
// export does not end whole. Scripts and the README quote these lines, so
// each stays as it is, byte for byte; every one starts "velmora-export: ".
#pragma once

#include "tree_export.h"

#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kUsage = "usage: velmora-export [OPTIONS] [--] FOLDER OUTPUT\n";

// Text of a name for messages: the bytes the system gave on POSIX (the
// arguments were decoded from them), UTF-8 on Windows.
std::string MessageText(std::u16string_view text);
// A name as the walk keeps it; on Windows the same text as above.
std::string MessageText(NameView name);

// What is wrong with the command line, then the usage line.
std::string UsageErrorText(std::string_view why);
// Help or version text that could not be written to standard output.
std::string NotShownText(std::string_view reason);
std::string NotAFolderText(std::u16string_view folder, std::string_view reason);
std::string TooFewFilesText(const TreeExportResult& result);
// The output could not be created, written or finished ("-": standard
// output); the first line is the window program's own message.
std::string NotWrittenText(std::u16string_view output, const OutputFailure& failure);
// The folders that could not be listed, the first ones by name, then how
// many there were.
std::string UnlistedText(const TreeExportResult& result);

} // namespace velmora
