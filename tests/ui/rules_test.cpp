// The window program's rules that need no window: tables of the cases a
// user meets, checked natively and, with the system's lower-casing, under
// Wine.
#include "rules.h"

#include "printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include "dialogs.h"
#endif

namespace velmora::ui {
namespace {

using velmora::testing::Printable;

// One row of a table for a function from text to text. Both members own their text, so a row can
// also hold a computed string or one with NULs inside it.
struct TextRow {
    std::u16string input;
    std::u16string expected;
};

// Only a backslash counts as the ending: "D:/Data/" still gets one after its slash. Empty text
// must stay empty, because SaveFlow takes an empty folder path as the sign to stop before any
// dialog opens; three blanks are not empty and do get a backslash.
TEST(MakeFolderPath, AppendsABackslashOnlyWhenTheTextLacksOne) {
    const std::vector<TextRow> rows = {
        {u"D:\\Data", u"D:\\Data\\"},
        {u"D:\\Data\\", u"D:\\Data\\"},
        {u"C:\\", u"C:\\"},
        {u"D:/Data/", u"D:/Data/\\"},
        {u"\\", u"\\"},
        {u"", u""},
        {u"   ", u"   \\"},
        {u"D:\\Caf\u00E9", u"D:\\Caf\u00E9\\"},
        {u"\\\\server\\share", u"\\\\server\\share\\"},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(Printable(row.input));
        EXPECT_EQ(Printable(MakeFolderPath(row.input)), Printable(row.expected));
    }
}

TEST(MakeFolderPath, KeepsALongPathWhole) {
    // 3 + 40000 units, far beyond MAX_PATH, so a fixed path buffer or a cut would show in the
    // size, which must come out as 40004.
    const std::u16string deep = u"C:\\" + std::u16string(40000, u'a');
    const std::u16string folderPath = MakeFolderPath(deep);
    // Asserted rather than expected, since back() on an empty result would be undefined.
    ASSERT_EQ(folderPath.size(), deep.size() + 1);
    EXPECT_EQ(folderPath.back(), u'\\');
}

// The parameter is the lower-casing function handed to MakeOutputPath, so one table holds for each
// function the suite is instantiated with.
class OutputPathTest : public ::testing::TestWithParam<LowerCaseFunction> {};

// The lower-casing may serve the comparison only: "tree.JSON" comes back with its capitals.
// ".json" is just long enough to match, "json" is one unit short, and "tree json" fails on the
// blank where the dot belongs.
TEST_P(OutputPathTest, AppendsJsonUnlessTheLastFiveUnitsSayJsonInAnyCase) {
    const std::vector<TextRow> rows = {
        {u"D:\\out\\tree", u"D:\\out\\tree.json"},
        {u"D:\\out\\tree.json", u"D:\\out\\tree.json"},
        {u"D:\\out\\tree.JSON", u"D:\\out\\tree.JSON"},
        {u"D:\\out\\tree.Json", u"D:\\out\\tree.Json"},
        {u"D:\\out\\tree.json.txt", u"D:\\out\\tree.json.txt.json"},
        {u"D:\\out\\tree.jso", u"D:\\out\\tree.jso.json"},
        {u".json", u".json"},
        {u"json", u"json.json"},
        {u"a", u"a.json"},
        {u"D:\\out\\tree.js\u00D6n", u"D:\\out\\tree.js\u00D6n.json"},
        {u"D:\\out\\tree json", u"D:\\out\\tree json.json"},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(Printable(row.input));
        EXPECT_EQ(Printable(MakeOutputPath(row.input, GetParam())), Printable(row.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Ascii, OutputPathTest, ::testing::Values(&AsciiLowerCase));
#ifdef _WIN32
// SystemLowerCase rests on CharLowerW, so this run of the same table exists on Windows builds
// only.
INSTANTIATE_TEST_SUITE_P(System, OutputPathTest, ::testing::Values(&SystemLowerCase));

TEST(SystemLowerCase, LowerCasesBeyondAsciiAndAcrossChunks) {
    // 35 units, which SystemLowerCase takes in chunks of 15, 15 and 5; the cuts fall after F and
    // after U, so a unit lost or repeated at a chunk's edge would show.
    std::u16string text = u"ABC\u00C4\u00D6XYZ-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    SystemLowerCase(text.data(), text.size());
    EXPECT_EQ(Printable(text), Printable(u"abc\u00E4\u00F6xyz-abcdefghijklmnopqrstuvwxyz"));
}
#endif

TEST(AsciiLowerCase, LeavesEverythingButAToZAlone) {
    // @ and [ are the neighbours of A to Z, ` and { those of a to z, so a range that is off by one
    // changes one of them.
    std::u16string text = u"AZaz@[`{\u00C4";
    AsciiLowerCase(text.data(), text.size());
    EXPECT_EQ(Printable(text), Printable(u"azaz@[`{\u00C4"));
}

TEST(MakeFilterList, TurnsBarsIntoNulsAndEndsWithTwo) {
    // The lengths are given because a string built from the bare literal would end at its first
    // NUL. 23 is 14 for the label, 1 NUL, 6 for the pattern and the 2 closing NULs, which the save
    // dialog needs to find the end of the list.
    const std::vector<TextRow> rows = {
        {u"TJSON (*.json)|*.json", std::u16string(u"TJSON (*.json)\0*.json\0\0", 23)},
        {u"A|*.a|B|*.b", std::u16string(u"A\0*.a\0B\0*.b\0\0", 13)},
        {u"", std::u16string(u"\0\0", 2)},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(Printable(row.input));
        EXPECT_EQ(Printable(MakeFilterList(row.input)), Printable(row.expected));
    }
}

// The dividing backslash belongs to neither part, so "C:\" gives "C:", which no longer names the
// root. AskSaveFile takes only the name from this split and gets its starting folder through
// SaveDialogFolder.
TEST(SplitDefaultFile, FolderIsEverythingBeforeTheLastBackslash) {
    struct Row {
        std::u16string defaultFile, folder, name;
    };
    const std::vector<Row> rows = {
        {u"D:\\Data\\", u"D:\\Data", u""},
        {u"C:\\", u"C:", u""},
        {u"\\", u"", u""},
        {u"D:/Data/\\", u"D:/Data/", u""},
        {u"D:\\Data\\tree.json", u"D:\\Data", u"tree.json"},
        {u"\\tree.json", u"", u"tree.json"},
        {u"tree.json", u"", u"tree.json"},
        {u"\\\\server\\share\\", u"\\\\server\\share", u""},
        {u"", u"", u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Printable(row.defaultFile));
        const DefaultFileParts parts = SplitDefaultFile(row.defaultFile);
        EXPECT_EQ(Printable(parts.folder), Printable(row.folder));
        EXPECT_EQ(Printable(parts.name), Printable(row.name));
    }
}

// The save dialog is handed the folder path the export walks, as the
// system reads it, so that the two cannot disagree.
TEST(SaveDialogFolder, IsTheFolderPathTheExportWalksAsTheSystemReadsIt) {
    // Whatever follows the last backslash is dropped, slashes become backslashes and runs shrink
    // to one, but the leading pair of a server path stays. Blanks and dots at the end of a folder
    // name are kept. Without a backslash the result is empty, and the dialog gets no starting
    // folder.
    const std::vector<TextRow> rows = {
        {u"D:\\Data\\", u"D:\\Data\\"},
        {u"C:\\", u"C:\\"},
        {u"\\", u"\\"},
        {u"/\\", u"\\"},
        {u"D:/Data/\\", u"D:\\Data\\"},
        {u"D:\\a//b\\\\c\\", u"D:\\a\\b\\c\\"},
        {u"\\\\server\\share\\", u"\\\\server\\share\\"},
        {u"D:\\Alpha Folder  \\", u"D:\\Alpha Folder  \\"},
        {u"D:\\Alpha Folder.\\", u"D:\\Alpha Folder.\\"},
        {u"D:\\Data\\tree.json", u"D:\\Data\\"},
        {u"tree.json", u""},
        {u"", u""},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(Printable(row.input));
        EXPECT_EQ(Printable(SaveDialogFolder(row.input)), Printable(row.expected));
    }
}

// The line feed depends on the flag for the first path, not on whether the text is still empty.
// With an empty first path, a test for empty text would drop the line feed, and FirstField would
// return "C:\B" instead of nothing.
TEST(DroppedFilesText, JoinsWithLineFeedsAndTheFirstFieldIsIndexZero) {
    struct Row {
        std::vector<std::u16string> paths;
        std::u16string text, first;
    };
    const std::vector<Row> rows = {
        {{}, u"", u""},
        {{u"C:\\A"}, u"C:\\A", u"C:\\A"},
        {{u"C:\\A", u"C:\\B", u"D:\\"}, u"C:\\A\nC:\\B\nD:\\", u"C:\\A"},
        {{u"", u"C:\\B"}, u"\nC:\\B", u""},
        {{u"C:\\" + std::u16string(5000, u'x'), u"C:\\B"},
         u"C:\\" + std::u16string(5000, u'x') + u"\nC:\\B",
         u"C:\\" + std::u16string(5000, u'x')},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        std::u16string text;
        for (std::size_t index = 0; index < rows[i].paths.size(); ++index)
            AppendDroppedPath(text, rows[i].paths[index], index == 0);
        EXPECT_EQ(Printable(text), Printable(rows[i].text));
        EXPECT_EQ(Printable(FirstField(text)), Printable(rows[i].first));
    }
}

TEST(NextTabIndex, CyclesInCreationOrderOverUsableGadgets) {
    struct Row {
        const char* name;
        // Bit i stands for gadget i: 0b101 leaves gadget 1 unusable.
        unsigned usableMask;
        // The gadget with the focus, or -1 for none. An index outside the three counts as none
        // too: from 7, Tab goes to 0, where plain (7 + 1) % 3 would give 2.
        int current;
        bool backwards;
        int expected;
    };
    const std::vector<Row> rows = {
        {"tab from nothing", 0b111, -1, false, 0},
        {"shift-tab from nothing", 0b111, -1, true, 2},
        {"tab 0 to 1", 0b111, 0, false, 1},
        {"tab 1 to 2", 0b111, 1, false, 2},
        {"tab wraps 2 to 0", 0b111, 2, false, 0},
        {"shift-tab wraps 0 to 2", 0b111, 0, true, 2},
        {"shift-tab 2 to 1", 0b111, 2, true, 1},
        {"skips a disabled gadget", 0b101, 0, false, 2},
        {"skips backwards too", 0b101, 2, true, 0},
        {"only one usable stays", 0b010, 1, false, 1},
        {"none usable", 0b000, 1, false, -1},
        {"focus outside the gadgets", 0b111, 7, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The lambda captures nothing; the row's mask reaches it through the context pointer.
        const auto usable = [](const void* context, int index) {
            return ((*static_cast<const unsigned*>(context) >> index) & 1u) != 0;
        };
        EXPECT_EQ(NextTabIndex(3, row.current, row.backwards, usable, &row.usableMask),
                  row.expected);
    }
}

// The difference is halved, not each size: 307 on 1024 leaves 717 and gives 358, while 512 - 153
// would give 359. A window of 2000 would start at -488 and is held at 0, so its top left corner
// stays on the screen.
TEST(CentredPosition, CentresRoundingDownAndPinsOversizeWindowsAtZero) {
    struct Row {
        int window, screen, expected;
    };
    const std::vector<Row> rows = {
        {306, 1024, 359}, {306, 1025, 359}, {307, 1024, 358}, {79, 768, 344},
        {1024, 1024, 0},  {2000, 1024, 0},  {0, 1024, 512},   {1, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.window) + " on " + std::to_string(row.screen));
        EXPECT_EQ(CentredPosition(row.window, row.screen), row.expected);
    }
}

} // namespace
} // namespace velmora::ui
