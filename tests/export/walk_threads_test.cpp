// The walk's thread set alone: every thread started is joined at the end,
// none starts after it, and a thread that starts another just as the set
// ends (a walking thread that decided to grow the walk) is refused instead
// of waiting on the end that waits for it.
#include "walk_threads.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora {
namespace {

using testing::Watchdog;

TEST(WalkThreads, EveryThreadStartedHasRunWhenTheEndReturns) {
    WalkThreads threads;
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(threads.Start([&ran] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++ran;
        }));
    threads.End();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_FALSE(threads.Start([&ran] { ++ran; })) << "a thread started after the end";
    threads.End();
    EXPECT_EQ(ran.load(), 5);
}

TEST(WalkThreads, AThreadStartingAnotherAsTheSetEndsIsRefused) {
    const Watchdog watchdog(std::chrono::seconds(60),
                            "the end waits for a thread that waits to start another");
    WalkThreads threads;
    std::atomic<int> late{-1}; // what the late start gave: 1 started, 0 refused
    std::atomic<bool> lateRan{false};
    ASSERT_TRUE(threads.Start([&] {
        // Held here until the end is under way, as a thread the system set
        // aside just before it grew the walk would be.
        while (!threads.Ended()) std::this_thread::yield();
        late = threads.Start([&lateRan] { lateRan = true; }) ? 1 : 0;
    }));
    threads.End();
    EXPECT_EQ(late.load(), 0) << "a thread started after the end";
    EXPECT_FALSE(lateRan.load());
}

} // namespace
} // namespace velmora
