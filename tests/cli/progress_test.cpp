// The companion's progress line: shown on a terminal while the walk runs,
// refreshed a few times a second, and cleared at the end.
#include "export.h"
#include "fake_listing.h"
#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace velmora {
namespace {

// Every folder takes a millisecond to list, so the walk lasts long enough
// for a few refreshes.
class SlowListing final : public FolderListing {
public:
    explicit SlowListing(FolderListing& inner) : inner_(inner) {}
    int OpenListing(std::size_t s, std::u16string_view p, std::u16string_view pat) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return inner_.OpenListing(s, p, pat);
    }
    int NextEntry(std::size_t s) override { return inner_.NextEntry(s); }
    bool EntryIsFolder(std::size_t s) override { return inner_.EntryIsFolder(s); }
    std::u16string_view EntryName(std::size_t s) override { return inner_.EntryName(s); }
    void CloseListing(std::size_t s) override { inner_.CloseListing(s); }

private:
    FolderListing& inner_;
};

std::string Contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
}

testing::FakeListing Wide(int folders) {
    testing::FakeListing l;
    std::vector<testing::FakeEntry> entries;
    for (int i = 0; i < folders; ++i) {
        const std::u16string name = u"f" + std::u16string(1, char16_t(u'A' + i % 26)) +
                                    std::u16string(1, char16_t(u'a' + i / 26 % 26)) +
                                    std::u16string(1, char16_t(u'a' + i / 676));
        entries.push_back({name});
        l.Add(u"R" + std::u16string(1, kPathSeparator) + name, {});
    }
    l.Add(u"R", entries);
    return l;
}

// The walk of the root "R" as the export brackets it.
void Walk(ProgressListing& progress) {
    DocumentText = RootKey(u"R");
    progress.BeginWalk();
    ScanFolder(progress, u"R", 0);
    progress.EndWalk();
}

TEST(Progress, ShowsTheCountAndClearsTheLine) {
    testing::FakeListing fake = Wide(600);
    SlowListing slow(fake);
    std::FILE* terminal = std::tmpfile();
    ASSERT_NE(terminal, nullptr);
    ProgressListing progress(slow, terminal);
    Walk(progress);
    const std::string shown = Contents(terminal);
    std::fclose(terminal);

    EXPECT_EQ(progress.folders(), 601u);
    EXPECT_NE(shown.find("\rvelmora-export: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" folders listed"), std::string::npos) << shown;
    // Cleared: the line ends with spaces over it and the cursor at its start.
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.back(), '\r');
    const std::size_t lastText = shown.rfind("listed");
    EXPECT_EQ(shown.find_first_not_of(" \r", lastText + 6), std::string::npos) << shown;
}

TEST(Progress, ShowsNothingWithoutATerminal) {
    testing::FakeListing fake = Wide(300);
    SlowListing slow(fake);
    ProgressListing progress(slow, nullptr);
    Walk(progress);
    EXPECT_EQ(progress.folders(), 301u);
}

TEST(Progress, ShortWalkLeavesTheTerminalUntouched) {
    testing::FakeListing fake = Wide(10);
    std::FILE* terminal = std::tmpfile();
    ASSERT_NE(terminal, nullptr);
    ProgressListing progress(fake, terminal);
    Walk(progress);
    EXPECT_EQ(Contents(terminal), "");
    std::fclose(terminal);
}

} // namespace
} // namespace velmora
