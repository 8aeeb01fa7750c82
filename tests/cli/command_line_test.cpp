// The companion's command line as cmd hands it over on Windows: split as
// the C runtime splits it, but for a folder pasted with its trailing
// backslash in quotation marks.
#include "command_line.h"
#include "printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::Printable;

std::string Shown(const std::vector<std::u16string>& args) {
    std::string out;
    for (const std::u16string& arg : args) {
        out += '[';
        out += Printable(arg);
        out += ']';
    }
    return out;
}

// Each row is a whole command line as cmd passes it to the program, its
// name first, and the arguments the program works on.
TEST(SplitCommandLine, TakesPastedFoldersAsTheUserMeantThemAndAllElseAsTheRuntimeDoes) {
    struct Row {
        const char* what;
        std::u16string_view line;
        std::vector<std::u16string> args;
    };
    const Row rows[] = {
        // Explorer's "Copy as path" of a drive and of a folder with its
        // backslash, pasted; the runtime alone gives D:" out.json and
        // D:\Alpha Folder" C:\out.
        {"a drive root, then OUTPUT",
         u"velmora-export.exe \"D:\\\" out.json",
         {u"D:\\", u"out.json"}},
        {"a folder with a space, then a quoted OUTPUT",
         u"velmora-export.exe \"D:\\Alpha Folder\\\" \"C:\\out dir\\tree.json\"",
         {u"D:\\Alpha Folder\\", u"C:\\out dir\\tree.json"}},
        {"at the end of the line",
         u"velmora-export.exe -s \"D:\\Alpha Folder\\\"",
         {u"-s", u"D:\\Alpha Folder\\"}},
        {"before a tab", u"velmora-export.exe \"D:\\\"\tout.json", {u"D:\\", u"out.json"}},
        {"a network share",
         u"velmora-export.exe \"\\\\server\\share\\\"",
         {u"\\\\server\\share\\"}},
        {"OUTPUT pasted so", u"velmora-export.exe D:\\ \"C:\\out\\\"", {u"D:\\", u"C:\\out\\"}},
        {"the program's own path quoted, its backslashes plain",
         u"\"C:\\My Tools\\\"velmora-export.exe \"D:\\\" o.json",
         {u"D:\\", u"o.json"}},
        {"two backslashes: the runtime's one already",
         u"velmora-export.exe \"D:\\\\\" out.json",
         {u"D:\\", u"out.json"}},
        {"three: the pair halved, the last kept",
         u"velmora-export.exe \"D:\\dir\\\\\\\" x",
         {u"D:\\dir\\\\", u"x"}},
        // The runtime's own rules where no pasted folder ends a quote: the
        // examples of its documentation, and the marks that stay.
        {"quotes group", u"x.exe \"a b c\" d e", {u"a b c", u"d", u"e"}},
        {"\\\" in the middle of quotes, \\\\ before the end",
         u"x.exe \"ab\\\"c\" \"\\\\\" d",
         {u"ab\"c", u"\\", u"d"}},
        {"backslashes without a mark, quotes within an argument",
         u"x.exe a\\\\\\b d\"e f\"g h",
         {u"a\\\\\\b", u"de fg", u"h"}},
        {"an odd run outside quotes", u"x.exe a\\\\\\\"b c d", {u"a\\\"b", u"c", u"d"}},
        {"an even run outside quotes", u"x.exe a\\\\\\\\\"b c\" d e", {u"a\\\\b c", u"d", u"e"}},
        {"\"\" within quotes", u"x.exe a\"b\"\" c d", {u"ab\"", u"c", u"d"}},
        {"\\\" not before a blank stays a mark", u"x.exe \"D:\\\"x", {u"D:\"x"}},
        {"\\\" outside quotes stays a mark", u"x.exe D:\\\" x", {u"D:\"", u"x"}},
        {"an empty argument", u"x.exe \"\" b", {u"", u"b"}},
        {"blanks around", u"x.exe \t a  \t", {u"a"}},
        {"quotes left open", u"x.exe \"D:\\Alpha Folder", {u"D:\\Alpha Folder"}},
        {"the name alone", u"\"C:\\a b\\x.exe\"", {}},
        {"nothing", u"", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Shown(SplitCommandLine(row.line)), Shown(row.args));
    }
}

} // namespace
} // namespace velmora
