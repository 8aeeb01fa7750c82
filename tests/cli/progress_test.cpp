// The companion's progress line: shown on a terminal while the walk runs,
// refreshed a few times a second, and cleared at the end.
#include "fake_reader.h"
#include "progress.h"
#include "recording_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

using testing::CurrentFakeTree;
using testing::FakeEntry;
using testing::FakeListing;

std::string Contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
}

// A root with `folders` subfolders, each taking a millisecond to list when
// slow, so the walk lasts long enough for a few refreshes.
void Wide(int folders, bool slow) {
    FakeListing l;
    std::vector<FakeEntry> entries;
    for (int i = 0; i < folders; ++i) {
        const std::u16string name{u'f', char16_t(u'A' + i % 26), char16_t(u'a' + i / 26 % 26),
                                  char16_t(u'a' + i / 676)};
        entries.push_back({name});
        l.Add(std::u16string{u'R', kPathSeparator} + name, {});
    }
    l.Add(u"R", entries);
    CurrentFakeTree().Reset(l);
    if (slow) CurrentFakeTree().openDelay = std::chrono::milliseconds(1);
}

// The companion's walk with its progress line on `terminal`.
TreeExportResult Walk(std::FILE* terminal) {
    testing::Recorded() = testing::Recording{};
    ProgressLine line(terminal);
    TreeOptions options;
    options.jobs = 2;
    return ExportTree(u"R", u"x", options, &testing::OpenRecording, &line,
                      &testing::MakeFakeReader);
}

TEST(Progress, ShowsTheCountAndClearsTheLine) {
    Wide(600, true);
    std::FILE* terminal = std::tmpfile();
    ASSERT_NE(terminal, nullptr);
    const TreeExportResult result = Walk(terminal);
    const std::string shown = Contents(terminal);
    std::fclose(terminal);

    EXPECT_EQ(result.foldersListed, 601u);
    EXPECT_NE(shown.find("\rvelmora-export: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" folders listed"), std::string::npos) << shown;
    // Cleared: the line ends with spaces over it and the cursor at its start.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.back(), '\r');
    const std::size_t lastText = shown.rfind("listed");
    EXPECT_EQ(shown.find_first_not_of(" \r", lastText + 6), std::string::npos) << shown;
}

TEST(Progress, ShowsNothingWithoutATerminal) {
    Wide(300, true);
    EXPECT_EQ(Walk(nullptr).foldersListed, 301u);
}

TEST(Progress, ShortWalkLeavesTheTerminalUntouched) {
    Wide(10, false);
    std::FILE* terminal = std::tmpfile();
    ASSERT_NE(terminal, nullptr);
    Walk(terminal);
    EXPECT_EQ(Contents(terminal), "");
    std::fclose(terminal);
}

// The progress line stays off a terminal that shows the document: the
// same terminal is the same device, not merely another terminal.
TEST(Progress, SameTerminalIsTheSameDevice) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows process has one console: any two console streams are it";
#else
    int master = -1, terminal = -1, otherMaster = -1, other = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(openpty(&otherMaster, &other, nullptr, nullptr, nullptr), 0);
    const char* name = ttyname(terminal);
    ASSERT_NE(name, nullptr);
    std::FILE* first = fdopen(terminal, "w");
    std::FILE* again = std::fopen(name, "w"); // the same terminal, opened anew
    std::FILE* second = fdopen(other, "w");
    std::FILE* file = std::tmpfile();
    ASSERT_TRUE(first && again && second && file);
    EXPECT_TRUE(SameTerminal(first, first));
    EXPECT_TRUE(SameTerminal(first, again));
    EXPECT_FALSE(SameTerminal(first, second)) << "two terminals";
    EXPECT_FALSE(SameTerminal(first, file));
    EXPECT_FALSE(SameTerminal(file, first));
    EXPECT_FALSE(SameTerminal(file, file)) << "a file is no terminal";
    for (std::FILE* f : {first, again, second, file}) std::fclose(f);
    close(master);
    close(otherMaster);
#endif
}

} // namespace
} // namespace velmora
