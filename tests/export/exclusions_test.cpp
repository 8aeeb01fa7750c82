// The patterns that leave folders out of a walk: what each kind matches (a
// name at any depth, a path's last parts, a path from the root), the
// wildcards within one part and ** across parts, names as the system
// compares them (bytes exactly, or without regard to case), the patterns
// refused with why, and the cost of a match, which grows with the name
// alone.
#include "exclusions.h"

#include "byte_names.h"
#include "fake_reader.h"
#include "printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// The path's last part is the folder's name.
bool Excludes(const Exclusions& exclusions, std::u16string_view path) {
    const Name native = testing::NativeName(path);
    const std::size_t slash = native.rfind(kExclusionSeparator);
    const NameView name =
        slash == Name::npos ? NameView(native) : NameView(native).substr(slash + 1);
    return exclusions.Excludes(name, native);
}

struct Row {
    std::u16string pattern;
    std::vector<std::u16string> excluded; // paths below the root
    std::vector<std::u16string> kept;
};

void Check(const std::vector<Row>& rows, NameCase nameCase) {
    for (const Row& row : rows) {
        SCOPED_TRACE("pattern " + testing::Printable(row.pattern));
        Exclusions exclusions(nameCase);
        std::string why;
        ASSERT_TRUE(exclusions.Add(row.pattern, why)) << why;
        for (const std::u16string& path : row.excluded)
            EXPECT_TRUE(Excludes(exclusions, path)) << testing::Printable(path) << " is kept";
        for (const std::u16string& path : row.kept)
            EXPECT_FALSE(Excludes(exclusions, path)) << testing::Printable(path) << " is left out";
    }
}

TEST(Exclusions, NamesMatchAtAnyDepthAndPathsByTheirLastParts) {
    Check(
        {
            {u"node_modules",
             {u"node_modules", u"a/node_modules", u"a/b/c/node_modules"},
             {u"node_modules2", u"xnode_modules", u"Node_modules", u"node_modules/x"}},
            {u"build/", {u"build", u"src/build"}, {u"builds"}},
            {u"/build", {u"build"}, {u"src/build", u"build/x"}},
            {u"src/gen", {u"src/gen", u"a/src/gen"}, {u"gen", u"src/x/gen", u"xsrc/gen", u"src"}},
            {u"/src/gen", {u"src/gen"}, {u"a/src/gen", u"gen"}},
            {u"a//b/", {u"a/b", u"x/a/b"}, {u"b", u"a"}},
            {u"*/gen", {u"a/gen", u"x/y/gen"}, {u"gen"}},
            {u"/*/gen", {u"a/gen"}, {u"x/y/gen", u"gen"}},
        },
        NameCase::Exact);
}

TEST(Exclusions, WildcardsStayWithinOnePart) {
    Check(
        {
            {u"*", {u"a", u".git", u"x/y"}, {}},
            {u"*.cache", {u".cache", u"x.cache", u"a/b.cache"}, {u"x.cache2", u"cache"}},
            {u"a*b*c", {u"abc", u"aXbYc", u"abbbc", u"abcbc"}, {u"acb", u"abcd"}},
            {u"?", {u"a", u"\u00E9", u"\U0001F600"}, {u"ab", u"aa/bb"}},
            {u"caf?", {u"caf\u00E9", u"cafe"}, {u"caf"}},
            {u"src/*/gen", {u"src/lib/gen", u"x/src/a/gen"}, {u"src/gen", u"src/a/b/gen"}},
            {u"[abc]x", {u"ax", u"cx"}, {u"dx", u"x", u"abx"}},
            {u"[a-c0-9]", {u"b", u"5"}, {u"d", u"-"}},
            {u"[!a-c]", {u"d", u"\u00E9"}, {u"a", u"c"}},
            {u"[^a]", {u"b"}, {u"a"}},
            {u"[]a]", {u"]", u"a"}, {u"b"}},
            {u"[!]]", {u"a"}, {u"]"}},
            {u"[a-]", {u"a", u"-"}, {u"b"}},
            {u"[\u00E0-\u00FF]", {u"\u00E9"}, {u"e"}},
        },
        NameCase::Exact);
}

// ** as in a .gitignore: a part of its own stands for any number of parts,
// none included (at the end, one or more); within a part it is a *.
TEST(Exclusions, TwoStarsStandForAnyNumberOfParts) {
    Check(
        {
            {u"**/gen", {u"gen", u"a/gen", u"a/b/gen"}, {u"gen2", u"gen/x"}},
            {u"/**/gen", {u"gen", u"a/b/gen"}, {u"xgen"}},
            {u"src/**/gen",
             {u"src/gen", u"src/a/gen", u"src/a/b/gen", u"x/src/a/gen"},
             {u"src", u"gen", u"src/a/genx", u"srcx/a/gen"}},
            {u"/src/**/gen", {u"src/gen", u"src/a/b/gen"}, {u"x/src/gen"}},
            {u"/src/**", {u"src/a", u"src/a/b"}, {u"src", u"x/src/a"}},
            {u"src/**", {u"src/a", u"x/src/a/b"}, {u"src", u"srcx/a"}},
            {u"**", {u"a", u"a/b"}, {}},
            {u"a/**/**/b", {u"a/b", u"a/x/y/b"}, {u"a/xb"}},
            {u"***/x", {u"x", u"a/x"}, {u"ax"}},
            {u"a**b", {u"ab", u"axxb"}, {u"a/b", u"a/x/b"}},
            {u"a/**b", {u"a/b", u"a/xb"}, {u"a/x/b"}},
            {u"**/a/*/b/**", {u"a/x/b/c", u"q/a/x/b/c/d"}, {u"a/x/b", u"a/b/c", u"a/x/y/b/c"}},
        },
        NameCase::Exact);
}

// The walk's cost of a pattern: each * takes back only itself, so a
// pattern of many stars against a long name ends at once; and a set is read
// once, not again for each character tried, so a set of 40,000 characters
// full of [: costs a lookup per character.
TEST(Exclusions, MatchesInStepsThatGrowWithTheName) {
    Exclusions stars(NameCase::Exact);
    std::string why;
    ASSERT_TRUE(stars.Add(u"*a*a*a*a*a*a*a*a*a*a*b", why));
    const std::u16string name(100000, u'a');
    EXPECT_FALSE(Excludes(stars, name));
    EXPECT_TRUE(Excludes(stars, name + u"b"));

    std::u16string colons;
    for (int i = 0; i < 20000; ++i) colons += u"[:";
    for (NameCase nameCase : {NameCase::Exact, NameCase::Ignored}) {
        Exclusions sets(nameCase);
        ASSERT_TRUE(sets.Add(u"*[" + colons + u"a]", why)) << why;
        const std::u16string b(255, u'b');
        for (int i = 0; i < 200; ++i) {
            SCOPED_TRACE(i);
            ASSERT_FALSE(Excludes(sets, b));
        }
        EXPECT_TRUE(Excludes(sets, b + u":"));
        EXPECT_TRUE(Excludes(sets, b + u"["));
        EXPECT_TRUE(Excludes(sets, b + u"a"));
        EXPECT_FALSE(Excludes(sets, u"a" + b));
    }
}

#ifndef _WIN32
// POSIX names are bytes: no case, no normal form, a byte that is no UTF-8
// is a character of its own, and a backslash makes what follows plain.
TEST(Exclusions, PosixNamesAreTheirBytes) {
    Check(
        {
            {u"caf\u00E9", {u"caf\u00E9"}, {u"CAF\u00C9", u"cafe\u0301"}},
            {u"a\\*", {u"a*"}, {u"ab"}},
            {u"\\[x]", {u"[x]"}, {u"x"}},
            {u"a\\b", {u"ab"}, {u"a\\b"}},
        },
        NameCase::Exact);
    Exclusions exclusions(NameCase::Exact);
    std::string why;
    // The arguments' bytes that are no UTF-8 come decoded as lone
    // surrogates, and go back to their bytes.
    ASSERT_TRUE(exclusions.Add(DecodeName("x\xff?"), why));
    EXPECT_TRUE(exclusions.Excludes("x\xff\xfe", "x\xff\xfe"));
    EXPECT_TRUE(exclusions.Excludes("x\xff"
                                    "a",
                                    "x\xff"
                                    "a"));
    EXPECT_FALSE(exclusions.Excludes("x\xfe"
                                     "a",
                                     "x\xfe"
                                     "a"));
    Exclusions one(NameCase::Exact);
    ASSERT_TRUE(one.Add(u"?", why));
    EXPECT_TRUE(one.Excludes("\xff", "\xff")) << "a lone byte is one character";
    EXPECT_FALSE(one.Excludes("\xc3\xa9\xff", "\xc3\xa9\xff"));
}
#else
// Windows separates with either slash and has no escape.
TEST(Exclusions, WindowsPathsSeparateWithEitherSlash) {
    Check(
        {
            {u"src\\gen", {u"src/gen", u"a/src/gen"}, {u"gen"}},
            {u"\\build", {u"build"}, {u"a/build"}},
            {u"[[]x]", {u"[x]"}, {u"x]"}},
        },
        kSystemNameCase);
}
#endif

// As a file system that ignores case compares names: either case in the
// pattern, in the name and in a set's range.
TEST(Exclusions, CaseIgnoredWhereTheSystemIgnoresIt) {
    std::vector<Row> rows = {
        {u"node_modules", {u"NODE_MODULES", u"Node_Modules"}, {u"node-modules"}},
        {u"*.CACHE", {u"x.cache"}, {u"x.cach"}},
        {u"[a-c]", {u"B", u"b"}, {u"d", u"D"}},
        {u"[A-C]x", {u"bX"}, {u"dx"}},
        {u"[!a]", {u"b"}, {u"A"}},
        {u"SRC/gen", {u"src/GEN"}, {u"src"}},
    };
#ifdef _WIN32
    // Beyond ASCII only Windows' own mapping is at hand.
    rows.push_back({u"caf\u00C9", {u"caf\u00E9", u"CAF\u00C9"}, {u"cafe"}});
    rows.push_back({u"\u00DF", {u"\u00DF"}, {u"ss"}});
#endif
    Check(rows, NameCase::Ignored);
}

TEST(Exclusions, PatternsThatAreNoneAreRefusedWithWhy) {
    struct Case {
        std::u16string pattern;
        const char* why;
    };
    std::vector<Case> cases = {
        {u"", "it is empty"},
        {u"/", "it is empty"},
        {u"//", "it is empty"},
        {u"[a", "a [ opens a set that no ] ends"},
        {u"x[]", "a [ opens a set that no ] ends"},
        {u"a/[!", "a [ opens a set that no ] ends"},
        {u"[z-a]", "a range in [...] runs backwards"},
        {u"[[:alpha:]]", "classes such as [:alpha:] are not known: list the characters"},
        {u"a/../b", "no folder below FOLDER is named . or .."},
        {u"./a", "no folder below FOLDER is named . or .."},
    };
#ifndef _WIN32
    cases.push_back({u"x\\", "it ends in a lone \\"});
    cases.push_back({u"[a\\", "it ends in a lone \\"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE("pattern " + testing::Printable(c.pattern));
        Exclusions exclusions;
        std::string why;
        EXPECT_FALSE(exclusions.Add(c.pattern, why));
        EXPECT_EQ(why, c.why);
        EXPECT_TRUE(exclusions.Empty()) << "a refused pattern is not kept";
    }
    // Sets that only look odd are sets.
    Exclusions exclusions;
    std::string why;
    for (const char16_t* fine : {u"[[]", u"[:]", u"[a-]", u"[]]", u"..a", u"a."})
        EXPECT_TRUE(exclusions.Add(fine, why)) << testing::Printable(fine) << ": " << why;
}

TEST(Exclusions, OnlyPathPatternsNeedThePath) {
    struct Case {
        std::u16string pattern;
        bool paths;
    } cases[] = {{u"a", false},    {u"a/", false},  {u"/a", true}, {u"a/b", true}, {u"*", false},
                 {u"**/a", false}, {u"a/**", true}, {u"**", true}, {u"a**", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Printable(c.pattern));
        Exclusions exclusions;
        std::string why;
        ASSERT_TRUE(exclusions.Add(c.pattern, why));
        EXPECT_EQ(exclusions.MatchesPaths(), c.paths);
    }
}

} // namespace
} // namespace velmora
