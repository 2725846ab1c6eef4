#include "log/service_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/tests/wait_for.h"

namespace varn::testing {
namespace {

using namespace std::chrono_literals;

// A scenario's own thread may be handing a line to the sink while the owner clears it at the stop:
// the clear returns only after the line is through, so the owner may destroy the sink right after.
TEST(ServiceLog, ClearingTheSinkWaitsForTheLineBeingHandedToIt) {
    struct HeldSink : ServiceLogSink {
        std::atomic<bool> inside{false}, cleared{false}, clearedWhileInside{false};
        std::atomic<int> lines{0};
        void Log(std::string_view, int32_t) override {
            inside = true;
            // A clear that did not wait for this call would be seen here.
            clearedWhileInside = WaitFor([&] { return cleared.load(); }, 200ms);
            ++lines;
        }
    };
    auto sink = std::make_unique<HeldSink>();
    SetServiceLogSink(sink.get());
    std::thread caller([] { ServiceLog("a line from a scenario's thread"); });
    ASSERT_TRUE(WaitFor([&] { return sink->inside.load(); }));
    SetServiceLogSink(nullptr);
    sink->cleared = true;
    EXPECT_EQ(sink->lines, 1);
    caller.join();
    EXPECT_FALSE(sink->clearedWhileInside);
    ServiceLog("after the clear");
    EXPECT_EQ(sink->lines, 1);
    sink.reset();
    ServiceLog("after the sink is gone");
}

}  // namespace
}  // namespace varn::testing
