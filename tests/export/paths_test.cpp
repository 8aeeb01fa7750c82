// Folder paths as users give them, and as Windows is handed them.
#include "paths.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(WithoutEnclosingQuotes, DropsOnePairAroundTheWholeText) {
    struct Row {
        std::u16string_view in;
        std::u16string_view out;
    };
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
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.in.begin(), row.in.end()));
        EXPECT_EQ(std::u16string(WithoutEnclosingQuotes(row.in)), std::u16string(row.out));
    }
}

TEST(ExtendedLengthPath, PrefixesDrivePathsAndNetworkPathsOnce) {
    struct Row {
        std::u16string_view in;
        std::u16string_view out;
    };
    const Row rows[] = {
        {u"C:\\Data\\trail.", u"\\\\?\\C:\\Data\\trail."},
        {u"C:\\", u"\\\\?\\C:\\"},
        {u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x"},
        {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
        {u"\\\\?\\UNC\\s\\x", u"\\\\?\\UNC\\s\\x"},
        {u"\\\\.\\C:\\x", u"\\\\.\\C:\\x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.in.begin(), row.in.end()));
        EXPECT_EQ(ExtendedLengthPath(row.in), std::u16string(row.out));
    }
}

TEST(FoldVerbatimSeparators, LeavesOneBackslashBetweenNamesAfterThePrefix) {
    struct Row {
        std::u16string in;
        std::u16string_view out;
    };
    const Row rows[] = {
        {u"\\\\?\\Z:\\tree\\\\Alpha", u"\\\\?\\Z:\\tree\\Alpha"},
        {u"\\\\?\\Z:\\\\\\a\\", u"\\\\?\\Z:\\a\\"},
        {u"\\\\?\\UNC\\s\\\\x", u"\\\\?\\UNC\\s\\x"},
        // Paths without the prefix are the system's to fold, and left alone.
        {u"C:\\tree\\\\Alpha", u"C:\\tree\\\\Alpha"},
        {u"\\\\server\\\\x", u"\\\\server\\\\x"},
    };
    for (Row row : rows) {
        SCOPED_TRACE(std::string(row.in.begin(), row.in.end()));
        FoldVerbatimSeparators(row.in);
        EXPECT_EQ(row.in, std::u16string(row.out));
    }
}

} // namespace
} // namespace velmora
