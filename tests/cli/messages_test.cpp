// What the companion says when it is used wrongly or an export does not end
// whole: each line as scripts and the README quote it.
#include "fake_reader.h"
#include "messages.h"
#include "printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::NativeName;
using testing::PrintableBytes;

TEST(Messages, OutputThatIsNotWrittenIsToldWithTheWindowProgramsLineFirst) {
    struct Row {
        const char* what;
        OutputStage stage;
        SystemError error;
        std::u16string_view output;
        std::string said;
    };
    const Row rows[] = {
        {"cannot be created", OutputStage::Create, 13, u"o.json",
         "cannot create 'o.json': " + SystemErrorText(13)},
        {"a write fails", OutputStage::Write, 28, u"o.json",
         "cannot write 'o.json': " + SystemErrorText(28)},
        {"standard output", OutputStage::Write, 32, u"-",
         "cannot write standard output: " + SystemErrorText(32)},
        {"a file named - in a folder", OutputStage::Write, 28, u"./-",
         "cannot write './-': " + SystemErrorText(28)},
        {"cannot be finished", OutputStage::Close, 5, u"out",
         "cannot finish 'out': " + SystemErrorText(5)},
        {"out of memory", OutputStage::Memory, 0, u"-",
         "cannot write standard output: out of memory"},
        {"an accented name", OutputStage::Create, 2, u"r\u00E9sum\u00E9.json",
         "cannot create 'r\xC3\xA9sum\xC3\xA9.json': " + SystemErrorText(2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string text = NotWrittenText(row.output, OutputFailure{row.stage, row.error});
        EXPECT_EQ(PrintableBytes(text),
                  PrintableBytes("Error write file!\nvelmora-export: " + row.said + "\n"));
    }
}

TEST(Messages, UnlistedFoldersAreNamedUpToTheKeptOnesThenCounted) {
    struct Row {
        const char* what;
        std::vector<std::u16string_view> kept;
        unsigned long long count;
        std::vector<std::string> lines;
    };
    const std::string denied = SystemErrorText(13);
    const Row rows[] = {
        {"one",
         {u"r/a"},
         1,
         {"cannot list 'r/a': " + denied, "written, but 1 folder could not be listed"}},
        {"all kept",
         {u"r/a", u"r/b"},
         2,
         {"cannot list 'r/a': " + denied, "cannot list 'r/b': " + denied,
          "written, but 2 folders could not be listed"}},
        {"more than were kept",
         {u"r/a", u"r/b"},
         25,
         {"cannot list 'r/a': " + denied, "cannot list 'r/b': " + denied,
          "23 more folders could not be listed", "written, but 25 folders could not be listed"}},
        {"one more than was kept",
         {},
         1,
         {"1 more folders could not be listed", "written, but 1 folder could not be listed"}},
        {"an accented name",
         {u"r/caf\u00E9"},
         1,
         {"cannot list 'r/caf\xC3\xA9': " + denied, "written, but 1 folder could not be listed"}},
#ifndef _WIN32
        // A name that is not UTF-8 comes out as the bytes the system gave.
        {"a byte that is not UTF-8",
         {u"r/x\xDCE9"},
         1,
         {"cannot list 'r/x\xE9': " + denied, "written, but 1 folder could not be listed"}},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TreeExportResult result;
        for (std::u16string_view path : row.kept) result.unlisted.push_back({NativeName(path), 13});
        result.unlistedCount = row.count;
        std::string expected;
        for (const std::string& line : row.lines) expected += "velmora-export: " + line + "\n";
        EXPECT_EQ(PrintableBytes(UnlistedText(result)), PrintableBytes(expected));
    }
}

TEST(Messages, OtherLines) {
    TreeExportResult tooFew;
    tooFew.openFileLimit = 5;
    tooFew.openFilesNeeded = 6;
    struct Row {
        const char* what;
        std::string text;
        std::string said;
    };
    const Row rows[] = {
        {"usage error", UsageErrorText("too many arguments"),
         "velmora-export: too many arguments\n"
         "usage: velmora-export [OPTIONS] [--] FOLDER OUTPUT\n"},
        {"help not shown", NotShownText("No space left on device"),
         "velmora-export: cannot write standard output: No space left on device\n"},
        {"not a folder", NotAFolderText(u"C:\\caf\u00E9", "No such file"),
         "velmora-export: cannot export 'C:\\caf\xC3\xA9': No such file\n"},
        {"too few open files", TooFewFilesText(tooFew),
         "velmora-export: too few open files: the limit is 5, and a walk needs at least 6 "
         "(ulimit -n 6)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(PrintableBytes(row.text), PrintableBytes(row.said));
    }
}

} // namespace
} // namespace velmora
