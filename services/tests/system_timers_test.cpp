#include "services/system_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace varn {
namespace {

struct Fire {
    int32_t owner;
    uint32_t id, count, tick;
    bool operator==(const Fire&) const = default;
};

// Timers driven by hand with a clock of our own: no thread, no real waiting.
class TimersTest : public ::testing::Test {
protected:
    std::atomic<uint32_t> tick{100000};
    std::vector<Fire> fires;
    std::unique_ptr<tSystemTimers> timers;

    void Make(uint32_t lastID = 0, std::function<uint32_t()> random = {}) {
        tSystemTimers::Options o;
        o.TickCount = [this] { return tick.load(); };
        o.StartThread = false;
        o.LastTimerID = lastID;
        o.RandomFrom1To10 = std::move(random);
        timers = std::make_unique<tSystemTimers>(std::move(o));
        timers->SetOnTimer([this](int32_t owner, uint32_t id, uint32_t count) {
            fires.push_back({owner, id, count, tick.load()});
        });
    }
    void SetUp() override { Make(); }

    uint32_t Set(int32_t owner, uint32_t interval, bool periodic) {
        uint32_t id = 0;
        int32_t err = -1;
        EXPECT_EQ(timers->SetTimer(&id, owner, &err, interval, periodic), 0);
        EXPECT_EQ(err, 0);
        return id;
    }
    // Passes every 50 ms up to and including `until`.
    void RunUntil(uint32_t until) {
        while (static_cast<int32_t>(until - tick) >= 0) {
            timers->Pass();
            tick += 50;
        }
    }
};

TEST_F(TimersTest, ZeroMillisecondOneShotFiresOnTheNextPassAndIsGone) {
    uint32_t id = Set(7, 0, false);
    timers->Pass();
    ASSERT_EQ(fires, (std::vector<Fire>{{7, id, 1, tick}}));
    EXPECT_TRUE(timers->Timers().empty());
    tick += 50;
    timers->Pass();
    EXPECT_EQ(fires.size(), 1u);
}

TEST_F(TimersTest, PeriodicTimerCatchesUpAfterAStallAndKeepsItsPhase) {
    const uint32_t t0 = tick;
    const uint32_t id = Set(3, 1000, true);
    RunUntil(t0 + 1000);
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_EQ(fires[0].tick, t0 + 1000);

    // The thread is held up for 3.5 s: one pass fires the timer three times in a row.
    tick = t0 + 4500;
    timers->Pass();
    ASSERT_EQ(fires.size(), 4u);
    for (size_t k = 1; k < 4; ++k) EXPECT_EQ(fires[k], (Fire{3, id, static_cast<uint32_t>(k + 1), t0 + 4500}));
    EXPECT_EQ(timers->Timers()[0].StartTick, t0 + 4000);

    // Passes resume 30 ms out of step: the timer fires up to 25 ms early, on its old phase.
    tick = t0 + 4530;
    RunUntil(t0 + 6100);
    ASSERT_EQ(fires.size(), 6u);
    EXPECT_EQ(fires[4].tick, t0 + 4980);
    EXPECT_EQ(fires[5].tick, t0 + 5980);
    EXPECT_EQ(fires[5].count, 6u);
    EXPECT_EQ(timers->Timers()[0].StartTick, t0 + 6000);
}

// A periodic interval below the resolution counts as the resolution: the pass ends and the timer
// fires once per 50 ms. Intervals are unsigned: 2^31 ms and more lie ahead.
TEST_F(TimersTest, ShortPeriodsCountAsTheResolutionAndLongIntervalsLieAhead) {
    for (uint32_t interval : {0u, 1u, 49u}) {
        SCOPED_TRACE(interval);
        fires.clear();
        const uint32_t t0 = tick;
        const uint32_t id = Set(5, interval, true);
        ASSERT_EQ(timers->Timers().back().Interval, tSystemTimers::kResolutionMs);
        RunUntil(t0 + 500);
        EXPECT_EQ(fires.size(), 10u);  // t0+50 ... t0+500, not thousands in one pass
        int32_t err = 0;
        timers->KillTimer(id, 5, &err);
    }
    const uint32_t t0 = tick;
    Set(6, 49, false);  // a one-shot keeps its own delay
    EXPECT_EQ(timers->Timers().back().Interval, 49u);
    fires.clear();
    for (uint32_t interval : {0x80000000u, 0xFFFFFFFFu}) Set(7, interval, false);
    Set(8, 0x80000000u, true);
    RunUntil(t0 + 2000);
    ASSERT_EQ(fires.size(), 1u);  // only the 49 ms one-shot
    EXPECT_EQ(fires[0].owner, 6);
    // Near its time, far ahead, the long timer is due as usual.
    tick = t0 + 0x80000000u;
    timers->Pass();
    ASSERT_EQ(fires.size(), 3u);
    EXPECT_EQ(fires[1].owner, 7);
    EXPECT_EQ(fires[2].owner, 8);
}

TEST_F(TimersTest, DueTimersFireInListOrderAndOwnerZeroCallsNobody) {
    const uint32_t silent = Set(0, 100, false);
    const uint32_t a = Set(1, 100, false);
    const uint32_t b = Set(2, 60, false);
    const uint32_t later = Set(4, 400, false);
    tick += 100;
    timers->Pass();
    EXPECT_EQ(fires, (std::vector<Fire>{{1, a, 1, tick}, {2, b, 1, tick}}));
    ASSERT_EQ(timers->Timers().size(), 1u);
    EXPECT_EQ(timers->Timers()[0].TimerID, later);
    (void)silent;
}

TEST_F(TimersTest, IdentifiersStepByElevenWrapBelowTheLastHundredAndSkipLiveOnes) {
    Make(0, [] { return 4u; });
    EXPECT_EQ(Set(1, 1000, false), 11u);
    timers->SeedLastTimerID(0);
    EXPECT_EQ(Set(1, 1000, false), 22u);  // 11 is still in use

    timers->SeedLastTimerID(tSystemTimers::kLastUsableID - 11);
    EXPECT_EQ(Set(1, 1000, false), tSystemTimers::kLastUsableID);
    EXPECT_EQ(Set(1, 1000, false), 4u);   // above 4294967195: a number from 1 to 10
    timers->SeedLastTimerID(tSystemTimers::kLastUsableID - 5);
    EXPECT_EQ(Set(1, 1000, false), 15u);  // 4 is in use
}

TEST_F(TimersTest, DefaultWrapDrawsFromOneToTen) {
    Make(tSystemTimers::kLastUsableID - 3);
    uint32_t id = Set(1, 1000, false);
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, 10u);
}

TEST_F(TimersTest, KillTimerChecksTheOwner) {
    const uint32_t id = Set(5, 1000, true);
    struct Case {
        uint32_t id;
        int32_t owner;
        int32_t result, error;
        size_t left;
    };
    const Case cases[] = {
        {id + 1, 5, 1, tSystemTimers::kErrorNoTimer, 1},
        {id, 6, 0, 0, 1},  // another session's timer stays
        {id, 5, 0, 0, 0},
        {id, 5, 1, tSystemTimers::kErrorNoTimer, 0},
    };
    for (const Case& c : cases) {
        int32_t err = -1;
        EXPECT_EQ(timers->KillTimer(c.id, c.owner, &err), c.result);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(timers->Timers().size(), c.left);
    }
}

TEST_F(TimersTest, KillOwnerTimersLeavesOtherOwners) {
    Set(5, 1000, true);
    const uint32_t keep = Set(6, 1000, true);
    Set(5, 10, false);
    int32_t err = -1;
    EXPECT_EQ(timers->KillOwnerTimers(5, &err), 0);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(timers->Timers().size(), 1u);
    EXPECT_EQ(timers->Timers()[0].TimerID, keep);
}

TEST_F(TimersTest, HandlerMaySetAndKillTimersAndItsFailuresAreIgnored) {
    const uint32_t first = Set(1, 0, false);
    Set(2, 0, false);
    uint32_t fromHandler = 0;
    timers->SetOnTimer([&](int32_t owner, uint32_t id, uint32_t) {
        fires.push_back({owner, id, 0, 0});
        if (owner == 1) {
            timers->SetTimer(&fromHandler, 9, nullptr, 500, false);
            throw std::runtime_error("scenario failed");
        }
    });
    timers->Pass();
    ASSERT_EQ(fires.size(), 2u);
    EXPECT_EQ(fires[0].id, first);
    EXPECT_EQ(fires[1].owner, 2);
    ASSERT_EQ(timers->Timers().size(), 1u);
    EXPECT_EQ(timers->Timers()[0].TimerID, fromHandler);
}

TEST_F(TimersTest, DetachingTheHandlerWaitsForTheCallInProgress) {
    // The engine frees its table once the handler is detached: no call may still be running then.
    Set(3, 0, false);
    std::atomic<bool> entered{false}, finished{false};
    timers->SetOnTimer([&](int32_t, uint32_t, uint32_t) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow scenario
        finished = true;
    });
    std::thread clock([&] { timers->Pass(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(entered);
    timers->SetOnTimer(nullptr);
    EXPECT_TRUE(finished);
    clock.join();
}

TEST_F(TimersTest, PassSleepsTheRestOfTheResolution) {
    std::atomic<int> calls{0};
    tSystemTimers::Options o;
    o.StartThread = false;
    o.TickCount = [&] { return static_cast<uint32_t>(calls++ ? 1030 : 1000); };  // the pass took 30 ms
    tSystemTimers t(std::move(o));
    EXPECT_EQ(t.Pass(), 20u);
}

TEST(SystemTimersThread, FiresOnTheRealClock) {
    tSystemTimers timers;
    std::atomic<uint32_t> count{0};
    timers.SetOnTimer([&](int32_t, uint32_t, uint32_t) { ++count; });
    uint32_t id;
    timers.SetTimer(&id, 1, nullptr, 0, false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace varn
