// The send queue of the client transport library: when a sender must wake the I/O thread, and
// when frames wait for a writer that is already on its way.
#include "libs/cl_varn_transport/framed_send_queue.h"

#include <gtest/gtest.h>

namespace varn::transport_lib {
namespace {

using Push = FramedSendQueue::Push;
using Take = FramedSendQueue::Take;

TEST(FramedSendQueue, SendersWakeTheIoThreadOnlyWhileItIsParkedAndNoWriterIsRegistered) {
    FramedSendQueue q(1 << 20);
    const uint64_t e = q.open();
    std::string buf;
    std::vector<uint32_t> sizes;
    uint64_t epoch = 0;

    // Parked (as it starts) and no writer: the first frame wakes it, the next waits for that writer.
    EXPECT_EQ(q.push("a", &epoch), Push::StartWriter);
    EXPECT_EQ(epoch, e);
    EXPECT_EQ(q.push("bc"), Push::Queued);
    EXPECT_EQ(q.take(buf, sizes, e, false), Take::Frames);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(q.take(buf, sizes, e, false), Take::Idle);

    // Awake inside a handler: no wake-up; its Park hands it the writer to start.
    q.SetAwake();
    EXPECT_EQ(q.push("d"), Push::Queued);
    EXPECT_EQ(q.push("e"), Push::Queued);
    epoch = 0;
    EXPECT_TRUE(q.Park(&epoch));
    EXPECT_EQ(epoch, e);
    EXPECT_FALSE(q.Park(&epoch));  // once
    EXPECT_EQ(q.take(buf, sizes, e, false), Take::Frames);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1, 1}));

    // A lingering writer stays registered over an empty queue: a frame meanwhile wakes nobody.
    EXPECT_EQ(q.take(buf, sizes, e, true), Take::Held);
    EXPECT_EQ(q.push("f"), Push::Queued);
    EXPECT_EQ(q.take(buf, sizes, e, true), Take::Frames);
    EXPECT_EQ(q.take(buf, sizes, e, false), Take::Idle);

    // Parked and idle again: a frame wakes it.
    EXPECT_EQ(q.push("g"), Push::StartWriter);
}

TEST(FramedSendQueue, ANewConnectionForgetsTheWriterAnAwakeThreadWasToStart) {
    FramedSendQueue q(1 << 20);
    const uint64_t first = q.open();
    std::string buf;
    std::vector<uint32_t> sizes;
    q.SetAwake();
    EXPECT_EQ(q.push("a"), Push::Queued);
    q.close();
    uint64_t epoch = 0;
    EXPECT_FALSE(q.Park(&epoch));
    const uint64_t second = q.open();
    EXPECT_EQ(q.take(buf, sizes, first, true), Take::Stale);
    EXPECT_EQ(q.push("b", &epoch), Push::StartWriter);  // parked: the closed connection's writer is gone
    EXPECT_EQ(epoch, second);
    q.close();
    EXPECT_EQ(q.take(buf, sizes, second, true), Take::Stale);
    EXPECT_EQ(q.push("c"), Push::Closed);
}

}  // namespace
}  // namespace varn::transport_lib
