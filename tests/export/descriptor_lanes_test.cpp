// The walk's descriptor lanes alone: who walks outside them and who in a
// lane, what a thread in a lane that finds no descriptor does, and that a
// thread waits for a lane only while every lane is taken.
#include "descriptor_lanes.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora {
namespace {

using testing::Watchdog;
using Squeeze = DescriptorLanes::Squeeze;

// Checks how DescriptorLanes counts walkers, mostly from one thread that enters on behalf of
// several. Each test sets g_lanesWithinLimit, builds the lanes on LanesWithinLimit, and calls
// BecomeScarce at a chosen point: an Enter before it leaves the caller's bool false (outside), and
// one after it sets the bool true (in a lane). Now() gives the totals to compare, and every bool
// goes back through Leave. Only the last test starts a second thread, because there Enter has to
// block.
unsigned g_lanesWithinLimit = 1;
unsigned LanesWithinLimit() { return g_lanesWithinLimit; }

// Gives EXPECT_STREQ words to print when a result differs. The switch has no default, so a
// compiler can warn about an enumerator without a case.
const char* NameOf(Squeeze s) {
    switch (s) {
    case Squeeze::Retry:
        return "retry";
    case Squeeze::Retreat:
        return "retreat";
    case Squeeze::GiveUp:
        return "give up";
    }
    return "?";
}

TEST(DescriptorLanes, ThreadsWalkOutsideUntilDescriptorsRunOutAndInLanesAfter) {
    g_lanesWithinLimit = 3;
    DescriptorLanes lanes(&LanesWithinLimit);
    bool first = false, second = false, third = false;
    lanes.Enter(first);
    lanes.Enter(second);
    EXPECT_FALSE(lanes.Scarce());
    EXPECT_FALSE(first || second) << "in a lane before descriptors ran out";
    EXPECT_EQ(lanes.Now().outside, 2u);
    EXPECT_TRUE(lanes.BecomeScarce());
    EXPECT_FALSE(lanes.BecomeScarce()) << "only the first to find them out makes them scarce";
    EXPECT_TRUE(lanes.Scarce());
    EXPECT_EQ(lanes.Now().lanes, 3u) << "as many lanes as the limit leaves room for";
    lanes.Enter(third);
    EXPECT_TRUE(third);
    // Only third is in one of the 3 lanes, so this finds a free one and returns. With a limit of 1
    // it would block, as this same thread would have to let the lane go.
    lanes.Retreat(first); // lets go of every descriptor, then waits for a lane
    EXPECT_TRUE(first);
    const DescriptorLanes::Counts counts = lanes.Now();
    EXPECT_EQ(counts.inLanes, 2u);
    EXPECT_EQ(counts.outside, 1u);
    lanes.Leave(first);
    lanes.Leave(second);
    lanes.Leave(third);
    EXPECT_FALSE(first || second || third);
    EXPECT_EQ(lanes.Now().inLanes, 0u);
    EXPECT_EQ(lanes.Now().outside, 0u);
}

// A thread in a lane that found no descriptor: the threads still outside
// the lanes, those in lanes (itself included) and the lanes there are.
TEST(DescriptorLanes, AThreadInALaneWithoutADescriptorWaitsRetreatsOrGivesUp) {
    struct Row {
        const char* what;
        unsigned lanes, outside, inLanes;
        Squeeze expected;
        unsigned lanesAfter;
    };
    const Row rows[] = {
        {"others outside still hold descriptors: try again once they let some go", 4, 1, 1,
         Squeeze::Retry, 4},
        {"only the lanes hold them: give this lane up, one lane fewer", 4, 0, 3, Squeeze::Retreat,
         3},
        {"two in two lanes: one lane left", 2, 0, 2, Squeeze::Retreat, 1},
        {"alone, nobody else holds any: nothing to wait for", 4, 0, 1, Squeeze::GiveUp, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        g_lanesWithinLimit = row.lanes;
        DescriptorLanes lanes(&LanesWithinLimit);
        bool in[8] = {};
        // These enter before BecomeScarce so that they count as outside. A row's inLanes must not
        // exceed its lanes, or the test's only thread would block in the second loop, and outside
        // plus inLanes must fit in[8].
        for (unsigned i = 0; i < row.outside; ++i) lanes.Enter(in[i]);
        lanes.BecomeScarce();
        for (unsigned i = row.outside; i < row.outside + row.inLanes; ++i) lanes.Enter(in[i]);
        const auto before = std::chrono::steady_clock::now();
        // Nobody leaves during this call, so it has to end by itself even in the Retry row, where
        // one walker stays outside. With 4 lanes and 3 taken it returns Retreat and 3 lanes
        // remain.
        const Squeeze got = lanes.WaitForDescriptors();
        EXPECT_STREQ(NameOf(got), NameOf(row.expected));
        EXPECT_EQ(lanes.Now().lanes, row.lanesAfter);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5))
            << "waited on for the others";
        for (unsigned i = 0; i < row.outside + row.inLanes; ++i) lanes.Leave(in[i]);
    }
}

TEST(DescriptorLanes, AThreadWaitsForALaneOnlyWhileEveryLaneIsTaken) {
    const Watchdog watchdog(std::chrono::seconds(60), "a thread waiting for a lane");
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "the walk fails meanwhile" : "a lane is let go meanwhile");
        g_lanesWithinLimit = 1;
        DescriptorLanes lanes(&LanesWithinLimit);
        lanes.BecomeScarce();
        bool holder = false;
        lanes.Enter(holder);
        ASSERT_TRUE(holder);
        std::atomic<bool> entered{false};
        std::thread waiter([&] {
            bool inLane = false;
            lanes.Enter(inLane);
            entered = true;
            lanes.Leave(inLane);
        });
        // A waiter that is slow to start also leaves entered false, so a busy machine cannot fail
        // this check. The check is an EXPECT because an ASSERT would return with the thread still
        // joinable, which ends the process.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(entered.load()) << "a second thread in the only lane";
        // Stop has to release the waiter although holder keeps the only lane, so in that case
        // holder leaves only after the join.
        if (stop)
            lanes.Stop();
        else
            lanes.Leave(holder);
        waiter.join();
        EXPECT_TRUE(entered.load());
        if (stop) lanes.Leave(holder);
    }
}

} // namespace
} // namespace velmora
