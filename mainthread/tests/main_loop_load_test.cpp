// The main loop under a steady stream of server data: while the link carries a message every
// millisecond, the periodic duties of the loop keep their intervals and every message is handled;
// within a batch of tasks, replies are not held back by the tasks after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>

#include "link_test_support.h"
#include "mainthread/server_link.h"

using namespace varn;
using namespace varn::testing;
using Clock = std::chrono::steady_clock;

namespace {

int CountLines(const std::string& record, const std::string& text) {
    std::istringstream in(record);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

// The longest gap between consecutive stamps at or after from.
Clock::duration LongestGap(const std::vector<Clock::time_point>& stamps, Clock::time_point from) {
    Clock::duration longest{};
    Clock::time_point last = from;
    for (Clock::time_point t : stamps) {
        if (t < from) continue;
        longest = std::max(longest, t - last);
        last = t;
    }
    return std::max(longest, Clock::now() - last);
}

}  // namespace

TEST(MainLoopUnderLoad, KeepAlivesAndChannelTimeOutsKeepTheirTimesWhileTheLinkIsFlooded) {
    constexpr int32_t node = 3;
    CentralSim sim;
    ASSERT_TRUE(sim.Start("set ownid 7\nchannel 3 type=ПА dir=двунапр name=\"Тел 3\"\n"));
    LinkedService service("load", sim.Port());
    ASSERT_TRUE(service.log.WaitFor("[System] Loading channels...OK", 20s)) << service.log.All();
    TBLK& blk = service.Blk();
    {
        std::lock_guard g(blk.Mutex());
        blk.TakeNode(node, 1, 0);
    }
    ASSERT_TRUE(WaitForNode(blk, node, [](const NodeRec& n) { return n.Owner == 7 && n.IntState == insIdle; }, 15s));

    // The release goes unanswered, so only the once-a-second pass ends its wait of 5 s.
    ASSERT_EQ(sim.Control("set auto-react off"), "OK");
    constexpr int kFloodMs = 7000;
    ASSERT_EQ(sim.Control("flood probe 13 every 1ms for " + std::to_string(kFloodMs) + "ms"), "OK");
    const Clock::time_point floodStart = Clock::now();
    const int pollsBefore = service.sessions.polls;
    {
        std::lock_guard g(blk.Mutex());
        blk.ChanOff(node);
    }
    // The wait of the release counts down by a second on each pass of the channel timer.
    std::vector<Clock::time_point> countedDown;
    int32_t last = 5000;
    ASSERT_TRUE(WaitUnderLock(blk, [&] {
        const int32_t now = blk.NodeAt(node)->TimeOut;
        if (now != last) countedDown.push_back(Clock::now());
        last = now;
        return now <= 0;
    }, 15s)) << "TimeOut " << last << " after " << countedDown.size() << " passes";
    ASSERT_EQ(countedDown.size(), 5u);
    EXPECT_LE(countedDown[0] - floodStart, 1500ms);
    for (size_t i = 1; i < countedDown.size(); ++i) {
        EXPECT_GE(countedDown[i] - countedDown[i - 1], 800ms) << i;
        EXPECT_LE(countedDown[i] - countedDown[i - 1], 1500ms) << i;
    }

    // Keep-alives to the configuration clients every 3 s, statistics every half second and the
    // automatic-scenario poll on every pass, all through the flood.
    auto probes = [&] { return CountLines(sim.Record(), " -> keep-alive probe 13 |"); };
    ASSERT_TRUE(WaitFor([&] { return probes() == kFloodMs; }, 30s, 200ms)) << probes() << " probes sent";
    const auto keepAlives = service.config.KeepAlives();
    const auto during = std::count_if(keepAlives.begin(), keepAlives.end(), [&](Clock::time_point t) { return t >= floodStart; });
    EXPECT_GE(during, 2) << "keep-alives during the flood";
    EXPECT_LE(LongestGap(keepAlives, floodStart), 3600ms);
    EXPECT_LE(LongestGap(service.config.Statistics(), floodStart), 1000ms);
    EXPECT_GE(service.sessions.polls - pollsBefore, 100);

    // Every probe was answered: none lost, none left behind in the queue.
    auto answers = [&] { return CountLines(sim.Record(), " <- keep-alive answer 113"); };
    EXPECT_TRUE(WaitFor([&] { return answers() == kFloodMs; }, 20s, 200ms)) << answers() << " answers";
    EXPECT_EQ(sim.Quit(20s), 0) << sim.Output();
}

// The one-second pass walks the nodes a range at a time, the ranges spread over its second: a node
// at the start of the table and one at its end are each counted down once a second, but never in
// the same pass of the loop.
TEST(MainLoopUnderLoad, TheOneSecondPassTicksTheNodesInRangesSpreadOverItsSecond) {
    constexpr int32_t first = 3, last = kNodeCount - 1;
    CentralSim sim;
    ASSERT_TRUE(sim.Start("set ownid 7\nchannel 3 type=ПА dir=двунапр name=\"Тел 3\"\n"
                          "channel 7679 type=ПА dir=двунапр name=\"Тел 7679\"\n"));
    LinkedService service("tickranges", sim.Port());
    ASSERT_TRUE(service.log.WaitFor("[System] Loading channels...OK", 20s)) << service.log.All();
    TBLK& blk = service.Blk();
    {
        // Both waits start in the same instant; nothing is sent when they run out.
        std::lock_guard g(blk.Mutex());
        for (int32_t node : {first, last}) {
            blk.NodeAt(node)->Owner = 7;
            blk.NodeAt(node)->TimeOut = 5000;
        }
    }
    std::vector<Clock::time_point> firstDown, lastDown;
    int32_t a = 5000, b = 5000;
    bool apart = false;
    ASSERT_TRUE(WaitUnderLock(blk, [&] {
        const int32_t x = blk.NodeAt(first)->TimeOut, y = blk.NodeAt(last)->TimeOut;
        if (x != a) firstDown.push_back(Clock::now());
        if (y != b) lastDown.push_back(Clock::now());
        a = x;
        b = y;
        apart = apart || x != y;
        return x <= 0 && y <= 0;
    }, 20s)) << "TimeOut " << a << " and " << b;
    EXPECT_TRUE(apart) << "both nodes were always counted down in the same pass";
    for (const auto* downs : {&firstDown, &lastDown}) {
        ASSERT_EQ(downs->size(), 5u);
        for (size_t i = 1; i < downs->size(); ++i) {
            EXPECT_GE((*downs)[i] - (*downs)[i - 1], 800ms) << i;
            EXPECT_LE((*downs)[i] - (*downs)[i - 1], 1500ms) << i;
        }
    }
    EXPECT_EQ(sim.Quit(20s), 0) << sim.Output();
}

// Within a batch of tasks the main thread gathers what it sends, but no reply waits for the tasks
// after it: a task that runs longer than the hold hands the replies before it to the transport.
TEST(MainLoopUnderLoad, AReplyDoesNotWaitForTheSlowTasksAfterItInItsBatch) {
    CentralSim sim;
    ASSERT_TRUE(sim.Start("set ownid 7\nchannel 3 type=ПА dir=двунапр name=\"Тел 3\"\n"));
    LinkedService service("cork", sim.Port());
    ASSERT_TRUE(service.log.WaitFor("[System] Loading channels...OK", 20s)) << service.log.All();

    std::mutex m;
    std::condition_variable cv;
    bool gated = false, gateOpen = false, released = false, blocking = false;
    auto waitFor = [&](bool& flag) {
        std::unique_lock g(m);
        cv.wait_for(g, 60s, [&] { return flag; });
    };
    service.config.onText = [&](std::string_view text) {
        if (text == "gate") {
            {
                std::lock_guard g(m);
                gated = true;
            }
            waitFor(gateOpen);
        }
        if (text == "send") SendToBlk(std::string(1, char(41)));
        if (text == "slow") {
            const auto until = Clock::now() + 4 * TServerLink::kCorkHold;
            while (Clock::now() < until) {
            }
        }
        if (text == "block") {
            {
                std::lock_guard g(m);
                blocking = true;
            }
            cv.notify_all();
            waitFor(released);
        }
    };
    // The gate holds the thread while the three tasks queue up, so that they make one batch.
    service.thread->PostCfgText(1, "gate");
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard g(m);
        return gated;
    }, 20s));
    for (const char* t : {"send", "slow", "block"}) service.thread->PostCfgText(1, t);
    {
        std::lock_guard g(m);
        gateOpen = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard g(m);
        return blocking;
    }, 20s));
    const bool answered = WaitFor([&] { return sim.Record().find("keep-alive answer 41") != std::string::npos; }, 10s);
    {
        std::lock_guard g(m);
        released = true;
    }
    cv.notify_all();
    EXPECT_TRUE(answered) << "the reply waited for the end of its batch";
    EXPECT_EQ(sim.Quit(20s), 0) << sim.Output();
}
