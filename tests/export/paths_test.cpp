// Folder paths as users give them, and as Windows is handed them.
#include "paths.h"
#include "printable.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

using testing::Printable;

// A path given, and what becomes of it.
struct Row {
    std::u16string_view in;
    std::u16string_view out;
};

template <typename Change, std::size_t n> void Check(const Row (&rows)[n], Change change) {
    for (const Row& row : rows) {
        SCOPED_TRACE(Printable(row.in));
        const std::u16string out = change(row.in);
        EXPECT_EQ(out, row.out) << Printable(out);
    }
}

TEST(WithoutEnclosingQuotes, DropsOnePairAroundTheWholeText) {
    const Row rows[] = {
        {u"\"C:\\Data\\Projects\"", u"C:\\Data\\Projects"},
        {u"\"C:\\\"", u"C:\\"},
        {u"\"\"", u""},
        {u"\"\"\"\"", u"\"\""},         // only one pair goes
        {u"\"", u"\""},                 // a lone mark is no pair
        {u"\"C:\\Data", u"\"C:\\Data"}, // nor is one at one end only
        {u"C:\\Data\"", u"C:\\Data\""},
        {u"C:\\\"a\"\\b", u"C:\\\"a\"\\b"},
        {u" \"C:\\Data\" ", u" \"C:\\Data\" "}, // nothing is trimmed first
        {u"C:\\Data", u"C:\\Data"},
        {u"", u""},
    };
    Check(rows, [](std::u16string_view in) { return std::u16string(WithoutEnclosingQuotes(in)); });
}

TEST(ExtendedLengthPath, PrefixesDrivePathsAndNetworkPathsOnce) {
    const Row rows[] = {
        {u"C:\\Data\\trail.", u"\\\\?\\C:\\Data\\trail."},
        {u"C:\\", u"\\\\?\\C:\\"},
        {u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x"},
        {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
        {u"\\\\?\\UNC\\s\\x", u"\\\\?\\UNC\\s\\x"},
        {u"\\\\.\\C:\\x", u"\\\\.\\C:\\x"},
    };
    Check(rows, [](std::u16string_view in) { return ExtendedLengthPath(in); });
}

TEST(FoldVerbatimSeparators, LeavesOneBackslashBetweenNamesAfterThePrefix) {
    const Row rows[] = {
        {u"\\\\?\\Z:\\tree\\\\Alpha", u"\\\\?\\Z:\\tree\\Alpha"},
        {u"\\\\?\\Z:\\\\\\a\\", u"\\\\?\\Z:\\a\\"},
        {u"\\\\?\\UNC\\s\\\\x", u"\\\\?\\UNC\\s\\x"},
        // Paths without the prefix are the system's to fold, and left alone.
        {u"C:\\tree\\\\Alpha", u"C:\\tree\\\\Alpha"},
        {u"\\\\server\\\\x", u"\\\\server\\\\x"},
    };
    Check(rows, [](std::u16string_view in) {
        std::u16string path(in);
        FoldVerbatimSeparators(path);
        return path;
    });
}

} // namespace
} // namespace velmora
