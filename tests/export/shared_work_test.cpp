// The work handed between the walk's threads alone: which walking thread is
// asked to hand work on while another waits for it.
#include "shared_work.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace velmora {
namespace {

using testing::Watchdog;

struct Walking {
    const char* name;
    Place place;
    std::uint64_t share;
    Seat seat;
};

// The name of the one asked, for the messages.
std::string AskedOf(const SharedWork& work, const Walking* walking, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (work.Asked(walking[i].seat)) return walking[i].name;
    return "nobody";
}

TEST(SharedWork, AsksTheEarliestWithEnoughAndAtTheOpeningTheEarliestAtAll) {
    const Watchdog watchdog(std::chrono::seconds(60), "a thread waiting for work");
    SharedWork work(4, 4);
    work.CountFirst();
    // This thread walks; two more are counted, one of which waits for work
    // (so that the walk is not taken for finished).
    ASSERT_TRUE(work.Starting());
    ASSERT_TRUE(work.Starting());
    std::thread waiting([&] {
        const std::unique_ptr<Task> task = work.Take(false, nullptr);
        EXPECT_NE(task, nullptr) << "the work it waited for";
    });
    while (!work.Wanted()) std::this_thread::yield();

    // The start of the document, a thread that ran ahead into its middle and
    // seems to hold more, and one far ahead that holds the most.
    Walking walking[] = {
        {"the start", Place{0, 0}, 9, {}},
        {"the middle", Place{5}, 400, {}},
        {"far ahead", Place{7, 3}, 900, {}},
    };
    for (Walking& w : walking) {
        work.Sit(w.seat, w.place);
        w.seat.share = w.share;
        w.seat.mayShare = true;
    }
    work.ShareableChanged();
    EXPECT_EQ(AskedOf(work, walking, 3), "the start") << "at the opening";

    // A stretch ends: the opening is over. With less than enough anywhere,
    // the one with the most is asked; with enough, the earliest with enough.
    Seat done;
    const Place donePlace{9};
    work.Sit(done, donePlace);
    work.Stand(done);
    EXPECT_EQ(AskedOf(work, walking, 3), "far ahead") << "nobody has enough";
    walking[1].seat.share = 5000;
    walking[2].seat.share = 9000;
    work.ShareableChanged();
    EXPECT_EQ(AskedOf(work, walking, 3), "the middle") << "two have enough";
    walking[1].seat.mayShare = false;
    work.ShareableChanged();
    EXPECT_EQ(AskedOf(work, walking, 3), "far ahead") << "the middle has nothing to hand on";

    auto task = std::make_unique<Task>();
    task->place = Place{6};
    work.Publish(std::move(task));
    waiting.join();
    EXPECT_FALSE(work.Wanted()) << "nobody waits any more";
    for (Walking& w : walking) work.Stand(w.seat);
}

} // namespace
} // namespace velmora
