// Signals sent to this process reach the relay's handler on its own thread; the earlier actions
// come back afterwards.
#include "platform/signal_relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/console_control.h"
#include "platform/tests/wait_for.h"

using namespace varn::platform;

namespace {

using varn::testing::WaitFor;

// A null new action makes sigaction only report: the installed action is read and left as it is.
sighandler_t CurrentAction(int signo) {
    struct sigaction now {};
    sigaction(signo, nullptr, &now);
    return now.sa_handler;
}

TEST(SignalRelay, DeliversEachSignalOnItsThreadAndRestoresTheEarlierAction) {
    // SIGUSR1 starts out ignored and SIGUSR2 is not set here, so the two checks after the relay's
    // end show that each signal gets back its own earlier action and not one common value.
    signal(SIGUSR1, SIG_IGN);
    std::atomic<int> count{0}, last{0};
    std::thread::id handlerThread;
    {
        SignalRelay relay({SIGUSR1, SIGUSR2}, [&](int signo) {
            // A plain variable: it is written before the atomic count goes up, so the test thread,
            // having seen the new count, also sees this value.
            handlerThread = std::this_thread::get_id();
            last = signo;
            ++count;
        });
        kill(getpid(), SIGUSR1);
        ASSERT_TRUE(WaitFor([&] { return count == 1; }));
        EXPECT_EQ(last.load(), SIGUSR1);
        kill(getpid(), SIGUSR2);
        ASSERT_TRUE(WaitFor([&] { return count == 2; }));
        EXPECT_EQ(last.load(), SIGUSR2);
        EXPECT_NE(handlerThread, std::this_thread::get_id());
    }
    EXPECT_EQ(CurrentAction(SIGUSR1), SIG_IGN);
    EXPECT_EQ(CurrentAction(SIGUSR2), SIG_DFL);
}

TEST(SignalRelay, RestoreDefaultsFromTheHandlerItself) {
    signal(SIGUSR1, SIG_IGN);
    std::atomic<int> count{0};
    SignalRelay* self = nullptr;
    SignalRelay relay({SIGUSR1}, [&](int) {
        ++count;
        self->RestoreDefaults();
    });
    self = &relay;
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(WaitFor([&] { return count == 1; }));
    EXPECT_EQ(CurrentAction(SIGUSR1), SIG_DFL);
    signal(SIGUSR1, SIG_IGN);  // the relay's end must not put its own action back
}

TEST(SignalRelay, AnInvalidSignalInstallsNothing) {
    // SIGUSR2 is valid and stands before the invalid 0, so the throw must leave no action behind
    // for it either.
    EXPECT_THROW(SignalRelay({SIGUSR2, 0}, [](int) {}), std::system_error);
    EXPECT_EQ(CurrentAction(SIGUSR2), SIG_DFL);
}

std::atomic<int> g_consoleEvents{0};
std::atomic<uint32_t> g_consoleType{99};
ConsoleControl* g_console = nullptr;
// Captures nothing and reaches the object through g_console, so the test must set that pointer
// before it sends SIGHUP. The type is stored ahead of the count, for which the test waits.
bool OnConsoleEvent(uint32_t type) {
    g_consoleType = type;
    g_console->RemoveHandler();
    ++g_consoleEvents;  // counted once the defaults are back, which the test checks next
    return true;
}

TEST(ConsoleControl, SignalsAreConsoleEventsAndTheHandlerCanRemoveItself) {
    EXPECT_EQ(ConsoleControlTypeOf(SIGINT), 0);
    EXPECT_EQ(ConsoleControlTypeOf(SIGQUIT), 1);
    EXPECT_EQ(ConsoleControlTypeOf(SIGHUP), 2);
    EXPECT_EQ(ConsoleControlTypeOf(SIGTERM), 6);
    EXPECT_EQ(ConsoleControlTypeOf(SIGUSR1), -1);

    ConsoleControl console(OnConsoleEvent);
    g_console = &console;
    EXPECT_NE(CurrentAction(SIGHUP), SIG_DFL);
    kill(getpid(), SIGHUP);
    ASSERT_TRUE(WaitFor([] { return g_consoleEvents == 1; }));
    EXPECT_EQ(g_consoleType.load(), kCtrlCloseEvent);
    // Only SIGHUP was sent, yet one RemoveHandler call must put all four signals back.
    for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) EXPECT_EQ(CurrentAction(signo), SIG_DFL);
}

}  // namespace
