// The growth policy of the walk's threads alone, over times a test gives: a
// table of what it decides from two looks at the process, and when it does
// not look at all.
#include "shared_work.h"
#include "thread_growth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velmora {
namespace {

using Kind = ThreadGrowth::Decision::Kind;

const char* NameOf(Kind kind) {
    switch (kind) {
    case Kind::Keep:
        return "keep";
    case Kind::Grow:
        return "grow";
    case Kind::Halve:
        return "halve";
    }
    return "?";
}

// The process's times as the test sets them, and how often they were read.
class GivenTimes final : public ProcessTimesSource {
public:
    bool Read(ProcessTimes& out) override {
        ++reads;
        out = times;
        return known;
    }
    ProcessTimes times;
    bool known = true;
    int reads = 0;
};

constexpr auto kBetween = std::chrono::milliseconds(100); // between the two looks

struct Row {
    const char* what;
    unsigned base, walking, target, most;
    double busy;     // processor time between the looks, per walking thread, per second
    bool waitsKnown; // false as on Windows
    unsigned long long waits, idleWaits, folders; // between the looks
    Kind kind;
    unsigned grownTo; // with Grow
};

TEST(ThreadGrowth, DecidesFromHowTheThreadsSpentTheirTime) {
    const Row rows[] = {
        {"mostly waiting, every thread blocked: twice as many", 4, 4, 4, 64, 0.1, true, 100, 0, 40,
         Kind::Grow, 8},
        {"mostly waiting: twice as many, up to the bound", 4, 40, 40, 64, 0.1, true, 500, 0, 200,
         Kind::Grow, 64},
        {"mostly waiting at the bound: as many", 4, 64, 64, 64, 0.1, true, 500, 0, 200, Kind::Keep,
         0},
        {"mostly waiting, but not all of them walk (work ran short): as many", 4, 3, 4, 64, 0.1,
         true, 100, 0, 40, Kind::Keep, 0},
        {"mostly on the processor: half as many", 4, 16, 16, 64, 0.9, true, 100, 0, 40, Kind::Halve,
         0},
        {"mostly on the processor, as many as at the start: as many", 4, 4, 4, 64, 0.9, true, 100,
         0, 40, Kind::Keep, 0},
        {"a busy processor: waits on locks, fewer than the folders listed: no more", 4, 4, 4, 64,
         0.2, true, 30, 0, 40, Kind::Keep, 0},
        {"a busy processor, grown before: not fewer either (neither busy nor idle)", 4, 8, 8, 64,
         0.2, true, 30, 0, 40, Kind::Keep, 0},
        {"hardly a wait at all: half as many", 4, 16, 16, 64, 0.3, true, 3, 0, 40, Kind::Halve, 0},
        {"the waits are all for work, not the file system's: no more", 4, 4, 4, 64, 0.1, true, 100,
         100, 40, Kind::Keep, 0},
        {"the waits are all for work, grown before: half as many", 4, 8, 8, 64, 0.1, true, 100, 100,
         40, Kind::Halve, 0},
        {"between busy and idle: as many", 4, 8, 8, 64, 0.6, true, 100, 0, 40, Kind::Keep, 0},
        {"no count of waits, little processor time: twice as many", 4, 4, 4, 64, 0.1, false, 0, 0,
         40, Kind::Grow, 8},
        {"no count of waits, mostly on the processor: half as many", 4, 8, 8, 64, 0.9, false, 0, 0,
         40, Kind::Halve, 0},
        {"nothing walks: as many", 4, 0, 4, 64, 0.0, true, 100, 0, 0, Kind::Keep, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GivenTimes times;
        ThreadGrowth growth(row.base, times);
        const WalkClock::time_point start = WalkClock::now();
        ThreadGrowth::Walking walking;
        walking.walking = row.walking;
        walking.target = row.target;
        walking.most = row.most;
        // From nothing: the counts of waits for work and of folders are
        // taken as deltas from the last look that saw threads walking, and
        // the first look does not take them.
        walking.idleWaits = 0;
        walking.listed = 0;
        times.times = ProcessTimes{3.0, 7000, row.waitsKnown};
        const auto now = [&walking] { return walking; };
        // The first look only takes the measure.
        EXPECT_EQ(growth.Look(start, false, row.most, now).kind, Kind::Keep);
        times.times.cpuSeconds +=
            row.busy * row.walking * std::chrono::duration<double>(kBetween).count();
        times.times.waits += row.waits;
        walking.idleWaits += row.idleWaits;
        walking.listed += row.folders;
        const ThreadGrowth::Decision decision = growth.Look(start + kBetween, false, row.most, now);
        EXPECT_EQ(times.reads, 2) << "both looks read the times";
        EXPECT_EQ(NameOf(decision.kind), std::string(NameOf(row.kind)));
        if (row.kind == Kind::Grow) {
            EXPECT_EQ(decision.target, row.grownTo);
        }
    }
}

// What keeps the policy from looking: the times are then not even read.
TEST(ThreadGrowth, DoesNotLookWhenNoMoreThreadsWouldHelp) {
    struct Case {
        const char* what;
        bool scarce;
        unsigned most;
        std::chrono::milliseconds after; // the second look, after the first
    };
    const Case cases[] = {
        {"descriptors are scarce: threads beyond the lanes would wait for them", true, 64,
         std::chrono::milliseconds(100)},
        {"no more threads than at the start may walk", false, 4, std::chrono::milliseconds(100)},
        {"too soon after the last look", false, 64, kLookEvery / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GivenTimes times;
        ThreadGrowth growth(4, times);
        const WalkClock::time_point start = WalkClock::now();
        ThreadGrowth::Walking walking;
        walking.walking = walking.target = 4;
        walking.most = 64;
        const auto now = [&walking] { return walking; };
        growth.Look(start, false, 64, now);
        ASSERT_EQ(times.reads, 1);
        // Every thread waits: the times alone would have the walk grow.
        times.times.waits += 1000;
        walking.listed += 10;
        walking.most = c.most;
        EXPECT_EQ(growth.Look(start + c.after, c.scarce, c.most, now).kind, Kind::Keep);
        EXPECT_EQ(times.reads, 1) << "the times were read";
        EXPECT_EQ(growth.Due(start + c.after, c.most, c.scarce), false);
    }
}

// The work carries the decisions out: halving stops where the walk began,
// and no thread is wanted once the walk is over.
TEST(ThreadGrowth, TheWorkHalvesDownToTheStartAndGrowsOnlyWhileTheWalkLasts) {
    SharedWork work(4, 64);
    work.CountFirst();
    EXPECT_EQ(work.RaiseTarget(16), 15u) << "threads to start for a target of 16, one running";
    for (unsigned expected : {8u, 4u, 4u}) {
        work.HalveTarget();
        EXPECT_EQ(work.Now().target, expected);
    }
    EXPECT_EQ(work.RaiseTarget(4), 0u) << "as many may walk already";
    work.Fail();
    EXPECT_EQ(work.RaiseTarget(32), 0u) << "threads wanted after the walk failed";
    EXPECT_FALSE(work.Starting()) << "a thread counted after the walk failed";
}

} // namespace
} // namespace velmora
