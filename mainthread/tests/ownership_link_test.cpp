// Node ownership over the live link: take and free requests leave as their exact 36-byte payloads
// and the simulator's ownership reports update the node table.
#include <gtest/gtest.h>

#include "link_test_support.h"

using namespace varn;
using namespace varn::testing;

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
    LinkedService service("ownership", sim.Port());
    ASSERT_TRUE(service.log.WaitFor("[System] Loading channels...OK", 15s)) << service.log.All();

    TBLK& blk = service.Blk();
    auto take = [&](int32_t node, uint8_t mode) {
        std::lock_guard g(blk.Mutex());
        blk.TakeNode(node, mode, 0);
    };
    take(3, 1);
    EXPECT_TRUE(WaitForOwner(blk, 3, 7)) << "the grant makes node 3 ours";
    take(4, 1);  // node 4 belongs to service 55: the refusal names it and the table keeps it
    // A node that has just become ours asks for its line state first; a free sent before the
    // answer is deferred, so wait until the handler has seen it.
    ASSERT_TRUE(WaitForNode(blk, 3, [](const NodeRec& n) { return n.IntState != insWStatus; }))
        << "node 3 never left insWStatus";
    take(3, 0);
    EXPECT_TRUE(WaitForOwner(blk, 3, -1)) << "the free gives node 3 back";
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Output() << sim.Record();
    EXPECT_TRUE(WaitForOwner(blk, 4, 55, 1s));

    // Literal bytes: the request layout is checked here, the other link tests use OwnerRequestHex.
    const std::string tail = "12 00 00 00 FF FF FF FF FF FF FF FF 00 00 00 00 00 00";
    EXPECT_EQ(OwnerRequests(sim.Record(), 3),
              (std::vector<std::string>{"07 03 00 00 00 01 07 00 00 00 00 00 00 00 00 00 00 00 " + tail,
                                        "07 03 00 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 " + tail}))
        << sim.Record();
    EXPECT_EQ(OwnerRequests(sim.Record(), 4),
              (std::vector<std::string>{"07 04 00 00 00 01 07 00 00 00 00 00 00 00 00 00 00 00 " + tail}));
    EXPECT_EQ(OwnerRequestHex(3, 1, 7), "07 03 00 00 00 01 07 00 00 00 00 00 00 00 00 00 00 00 " + tail);
}
