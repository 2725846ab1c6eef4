/*
 * Checks named events through several handles, in one process and across two. Create makes the
 * object, OpenExisting finds it by name, and Signal, Reset and Wait act on one shared state
 * through either handle. The name is tied to its creator: once that has closed the event or died,
 * opening must fail as if it had never existed.
 */
#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace varn::platform;

namespace {
// Event names are seen by other processes, so the process id keeps runs at the same time apart.
std::string UniqueName(const char* what) {
    return std::string("VARNTest_") + what + "_" + std::to_string(getpid());
}
}  // namespace

TEST(NamedEvent, CreateOpenSignalWaitAcrossHandles) {
    std::string name = UniqueName("event");
    std::string error;
    auto created = NamedEvent::Create(name, &error);
    ASSERT_TRUE(created) << error;
    EXPECT_FALSE(created->Wait(0));  // created not signalled

    // The "Global\" prefix names the same object.
    auto opened = NamedEvent::OpenExisting("Global\\" + name, &error);
    ASSERT_TRUE(opened) << error;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(opened->Wait(50));
    // 45 ms rather than 50 leaves room for clock rounding and still shows that the wait blocked.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));

    // Signals through the other handle while this thread may already be waiting; the 10 seconds
    // pass in full only on a failure.
    std::thread signaller([&] { EXPECT_TRUE(opened->Signal()); });
    EXPECT_TRUE(created->Wait(10000));
    signaller.join();
    // Manual reset: it stays signalled for every waiter until reset, however often it is set.
    EXPECT_TRUE(created->Wait(0));
    EXPECT_TRUE(opened->Signal());
    created->Reset();
    EXPECT_FALSE(created->Wait(0));
}

TEST(NamedEvent, OpeningAMissingEventGivesTheSystemText) {
    std::string name = UniqueName("absent");
    std::string error;
    EXPECT_FALSE(NamedEvent::OpenExisting(name, &error));
    EXPECT_EQ(error, "No such file or directory");
    {
        auto created = NamedEvent::Create(name);
        ASSERT_TRUE(created);
        EXPECT_TRUE(NamedEvent::OpenExisting(name));
    }
    // The creator's close removes the name.
    EXPECT_FALSE(NamedEvent::OpenExisting(name));
}

TEST(NamedEvent, AnEventWhoseCreatorWasKilledCountsAsAbsent) {
    std::string name = UniqueName("killed");
    // The child reports through this pipe whether it made the event. Without it the parent could
    // try to open the name too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto created = NamedEvent::Create(name);
        char c = created ? 1 : 0;
        (void)!write(ready[1], &c, 1);
        pause();  // killed below, so the destructor never removes the name
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    EXPECT_TRUE(NamedEvent::OpenExisting(name)) << "found while its creator runs";
    kill(child, SIGKILL);
    // Waits until the killed child is really gone, since the checks below need a creator that no
    // longer exists.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    std::string error;
    EXPECT_FALSE(NamedEvent::OpenExisting(name, &error)) << "a leftover must not look like a running instance";
    EXPECT_EQ(error, "No such file or directory");
    // The leftover must not block its name: a new event can be made under it, and starts
    // unsignalled.
    auto again = NamedEvent::Create(name);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->Wait(0));
}

TEST(NamedEvent, SystemNames) {
    EXPECT_EQ(NamedEvent::SystemName("Global\\VARNRoruduzuvUdivozu_APPDebugTerminateEvent"),
              "/VARNRoruduzuvUdivozu_APPDebugTerminateEvent");
    EXPECT_EQ(NamedEvent::SystemName("a/b\\c"), "/a_b_c");
}
