// git's ignore rules as they judge folders: the lines of a file as git
// reads them (rows checked against git check-ignore; the companion's
// gitignore test holds the program to git itself on Linux, and these hold
// the Windows build to the same reading), then the rules in force along a
// walk's path: a folder's own before its parents', a nested repository's
// alone, and what a stretch handed to another thread takes with it.
#include "ignore_rules.h"

#include "fake_reader.h"
#include "printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using Verdict = IgnoreRules::Verdict;

struct Row {
    const char* text; // the file
    std::vector<std::string> ignored, kept, unjudged;
};

void Check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE("file " + ::testing::PrintToString(std::string(row.text)));
        IgnoreRules rules;
        rules.Read(row.text);
        for (const std::string& p : row.ignored)
            EXPECT_EQ(rules.Judge(p), Verdict::Ignored) << ::testing::PrintToString(p);
        for (const std::string& p : row.kept)
            EXPECT_EQ(rules.Judge(p), Verdict::Kept) << ::testing::PrintToString(p);
        for (const std::string& p : row.unjudged)
            EXPECT_EQ(rules.Judge(p), Verdict::None) << ::testing::PrintToString(p);
    }
}

TEST(IgnoreRules, LinesAsGitReadsThem) {
    Check({
        {"\xEF\xBB\xBF# note\n\n  \nbuild\n", {"build", "a/build"}, {}, {"# note", "", "  "}},
        {"\\#x\n\\!y\n", {"#x", "!y"}, {}, {"x", "y"}},
        {"a  \nb\\ \nc\\  \nd\t\n", {"a", "b ", "c ", "d\t"}, {}, {"a ", "b", "c", "d"}},
        {"e\r\nf\r\r\ng", {"e", "f\r", "g"}, {}, {"e\r", "f"}},
        {"x\\\n[y\n/\n!\n", {}, {}, {"x", "x\\", "[y", "y"}},
        {"*.o\n!keep.o\n", {"a.o", "s/b.o"}, {"keep.o", "s/keep.o"}, {"o"}},
        {"gen/\n", {"gen", "s/gen"}, {}, {"gen2"}},
        {"/top\nmid/dle\n", {"top", "mid/dle"}, {}, {"s/top", "s/mid/dle"}},
        {"a/**/b\nc/**\n", {"a/b", "a/x/y/b", "c/x", "c/x/y"}, {}, {"c", "s/a/b"}},
        {"[[:digit:]]x\n[[:nope:]]y\nz[z-a]\n[[:x]w\n",
         {"1x", "zz", "[w", ":w", "xw"},
         {},
         {"ax", "1y", "za"}},
    });
}

// git compares bytes: a ? is one byte of UTF-8, whatever the system; and
// where it ignores case (as git on Windows sets it) only A-Z fold.
TEST(IgnoreRules, NamesAreTheirUtf8Bytes) {
    Check({
        {"caf?\n", {"cafe"}, {}, {"caf\xC3\xA9"}},
        {"caf??\n", {"caf\xC3\xA9"}, {}, {"cafe"}},
        {"\xC3\x89t\xC3\xA9\n", {"\xC3\x89t\xC3\xA9"}, {}, {"\xC3\xA9t\xC3\xA9"}},
    });
#ifdef _WIN32
    Check({{"Build\n[A-C]x\n", {"build", "BUILD", "bx"}, {}, {"dx"}}});
#else
    Check({{"Build\n[A-C]x\n", {"Build", "Bx"}, {}, {"build", "bx"}}});
#endif
}

// A walk's path R/s/t: R's file, s's, and t a repository of its own.
class IgnoreLevelsTest : public ::testing::Test {
protected:
    static IgnoreFiles Files(const char* gitignore, bool repository = false,
                             const char* exclude = "") {
        IgnoreFiles f;
        f.listed = *gitignore != '\0';
        f.repository = repository;
        f.gitignore = gitignore;
        f.exclude = exclude;
        return f;
    }
    static Name N(std::u16string_view text) { return testing::NativeName(text); }
    bool Ignores(IgnoreLevels& levels, std::size_t at, std::u16string_view path) {
        const Name p = N(path);
        return levels.Ignores(at, p);
    }
};

TEST_F(IgnoreLevelsTest, AFoldersOwnRulesComeFirstAndARepositoryStandsAlone) {
    IgnoreLevels levels;
    levels.Start(nullptr);
    levels.Enter(0, Files("gen\n/top\nx\n", true, "ex\n!gen\n"), {});
    levels.Enter(1, Files("!gen\n/top\n"), N(u"s"));
    levels.Enter(2, Files(""), N(u"s/u"));
    levels.Enter(3, Files("", true, ""), N(u"s/u/t"));

    EXPECT_TRUE(Ignores(levels, 0, u"gen")) << "the .gitignore before info/exclude";
    EXPECT_TRUE(Ignores(levels, 0, u"ex"));
    EXPECT_TRUE(Ignores(levels, 0, u"top"));
    EXPECT_FALSE(Ignores(levels, 1, u"s/gen")) << "s's own ! before the root's rule";
    EXPECT_TRUE(Ignores(levels, 1, u"s/top")) << "anchored at s";
    EXPECT_TRUE(Ignores(levels, 1, u"s/x")) << "the root's rules below s";
    EXPECT_FALSE(Ignores(levels, 2, u"s/u/top")) << "anchored at s, not at s/u";
    EXPECT_FALSE(Ignores(levels, 2, u"s/u/gen"));
    EXPECT_TRUE(Ignores(levels, 2, u"s/u/x")) << "a level without rules shares its parent's";
    EXPECT_FALSE(Ignores(levels, 3, u"s/u/t/x")) << "a nested repository judges itself";

    // Entered again, a level takes its new folder's rules, not the last one's.
    levels.Enter(1, Files(""), N(u"v"));
    EXPECT_TRUE(Ignores(levels, 1, u"v/gen"));
    EXPECT_FALSE(Ignores(levels, 1, u"v/top"));
}

// A stretch handed to another thread starts from the rules at its folder,
// which stay whole when the walker that made them has moved on.
TEST_F(IgnoreLevelsTest, AStretchHandedOnTakesTheRulesOfItsFolder) {
    IgnoreStack handed;
    {
        IgnoreLevels levels;
        levels.Start(nullptr);
        levels.Enter(0, Files("a\n"), {});
        levels.Enter(1, Files("/b\n"), N(u"s"));
        levels.Enter(2, Files(""), N(u"s/t"));
        handed = levels.At(2);
        EXPECT_NE(levels.At(0), nullptr);
        levels.Enter(1, Files(""), N(u"w"));
        levels.Enter(0, Files(""), {});
    }
    IgnoreLevels other;
    other.Start(handed);
    other.Enter(0, IgnoreFiles{}, N(u"s/t"));
    EXPECT_TRUE(Ignores(other, 0, u"s/t/a"));
    EXPECT_FALSE(Ignores(other, 0, u"s/t/b")) << "/b is anchored at s";
    other.Enter(1, Files("!a\n"), N(u"s/t/c"));
    EXPECT_FALSE(Ignores(other, 1, u"s/t/c/a"));
}

// The path below a folder starts where its own path ends, counted in the
// bytes the rules are matched on: a folder named with characters beyond
// ASCII anchors its rules after them.
TEST_F(IgnoreLevelsTest, RulesAnchorAfterAFolderNamedBeyondAscii) {
    IgnoreLevels levels;
    levels.Start(nullptr);
    levels.Enter(0, Files(""), {});
    levels.Enter(1, Files("/x\n"), N(u"caf\u00E9\U0001F600"));
    EXPECT_TRUE(Ignores(levels, 1, u"caf\u00E9\U0001F600/x"));
    EXPECT_FALSE(Ignores(levels, 1, u"caf\u00E9\U0001F600/y"));
}

} // namespace
} // namespace velmora
