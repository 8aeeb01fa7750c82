// Folder paths as users give them.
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

} // namespace
} // namespace velmora
