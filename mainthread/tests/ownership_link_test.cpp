// Node ownership over the live link: take and free requests leave as their exact 36-byte payloads
// and the simulator's ownership reports update the node table.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "blk/blk.h"
#include "mainthread/main_thread.h"
#include "recording_parts.h"
#include "service_testing.h"

using namespace varn;
using namespace varn::testing;

namespace {

// Waits until the node's owner is the expected one (bounded poll).
bool WaitForOwner(TBLK& blk, int32_t node, int32_t owner, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::recursive_mutex> g(blk.Mutex());
            if (blk.NodeAt(node)->Owner == owner) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The hex of every take/free request the simulator recorded for a node, in order.
std::vector<std::string> OwnerRequests(const std::string& record, int32_t node) {
    std::vector<std::string> out;
    std::istringstream in(record);
    std::string line;
    std::string tag = "<- node owner request node=" + std::to_string(node) + " ";
    while (std::getline(in, line)) {
        if (line.find(tag) == std::string::npos) continue;
        auto bar = line.find("| ");
        if (bar != std::string::npos) out.push_back(line.substr(bar + 2));
    }
    return out;
}

}  // namespace

TEST(OwnershipLink, TakeAndFreeRequestsAndReportsUpdateTheNodeTable) {
    CentralSim sim;
    ASSERT_TRUE(sim.Start(R"(
set ownid 7
channel 3 type=ПА dir=двунапр name="Тел 3"
channel 4 type=ПА dir=двунапр name="Тел 4" owner=55
expect register within 10s
expect msg 11 within 5s
expect take 3 within 10s
expect take 4 within 10s
expect free 3 within 10s
wait 500ms
)",
                          {}, false));
    TestProgramFolder folder("ownership");
    LogCapture log;
    RecordingConfig config;
    RecordingSessions sessions;
    ReadyTariff tariff;
    MainThreadSetup setup = folder.Setup(&log, "127.0.0.1:" + std::to_string(sim.Port()));
    setup.Parts.Config = &config;
    setup.Parts.Sessions = &sessions;
    setup.Parts.Tariff = &tariff;
    TRoruduzuvUdivozuMainThread thread(setup);
    ASSERT_TRUE(log.WaitFor("[System] Loading channels...OK", 15s)) << log.All();

    TBLK& blk = thread.Blk();
    auto take = [&](int32_t node, uint8_t mode) {
        std::lock_guard<std::recursive_mutex> g(blk.Mutex());
        blk.TakeNode(node, mode, 0);
    };
    take(3, 1);
    EXPECT_TRUE(WaitForOwner(blk, 3, 7)) << "the grant makes node 3 ours";
    take(4, 1);  // node 4 belongs to service 55: the refusal names it and the table keeps it
    // A node that has just become ours asks for its line state first; a free sent before the
    // answer is deferred, so wait until the handler has seen it.
    auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> g(blk.Mutex());
            if (blk.NodeAt(3)->IntState != insWStatus) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "node 3 never left insWStatus";
        std::this_thread::sleep_for(10ms);
    }
    take(3, 0);
    EXPECT_TRUE(WaitForOwner(blk, 3, -1)) << "the free gives node 3 back";
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Output() << sim.Record();
    EXPECT_TRUE(WaitForOwner(blk, 4, 55, 1s));

    const std::string tail = "12 00 00 00 FF FF FF FF FF FF FF FF 00 00 00 00 00 00";
    EXPECT_EQ(OwnerRequests(sim.Record(), 3),
              (std::vector<std::string>{"07 03 00 00 00 01 07 00 00 00 00 00 00 00 00 00 00 00 " + tail,
                                        "07 03 00 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 " + tail}))
        << sim.Record();
    EXPECT_EQ(OwnerRequests(sim.Record(), 4),
              (std::vector<std::string>{"07 04 00 00 00 01 07 00 00 00 00 00 00 00 00 00 00 00 " + tail}));
    thread.Terminate();
    thread.WaitFor();
}
