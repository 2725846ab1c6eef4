// The notify socket client against a real datagram socket of the test, and the dispatcher run
// in this process with the variables systemd hands its services.
#include "platform/service_dispatcher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/service_notify.h"
#include "platform/tests/test_folder.h"

using namespace varn::platform;

namespace {

// The service manager's end: a bound datagram socket.
class NotifySocket {
public:
    // The address must not be empty and must fit sun_path with its terminator; it is copied
    // without a check.
    explicit NotifySocket(const std::string& address) : address_(address) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, address.data(), address.size());
        // A path counts its terminating zero: /t/n gives offset + 5. In an abstract name the '@'
        // becomes a zero byte and the length is exact, since each further byte, even a zero, would
        // belong to the name and make it a different one.
        socklen_t len = offsetof(sockaddr_un, sun_path) + address.size();
        if (address[0] == '@') sa.sun_path[0] = '\0';
        else len += 1;
        // A constructor cannot use ASSERT, so the result is kept for the test to ask through
        // bound().
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
    }
    ~NotifySocket() { close(fd_); }
    bool bound() const { return bound_; }
    // The next datagram within 10 s, or "" on time-out.
    std::string Receive() {
        pollfd p{fd_, POLLIN, 0};
        // Both a time-out (0) and a failed poll (-1) end here, so a lost message fails the test
        // instead of hanging it.
        if (poll(&p, 1, 10000) != 1) return {};
        char buf[4096];
        // One recv takes one whole datagram; anything beyond 4096 bytes would be cut off.
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string address_;
    int fd_;
    bool bound_ = false;
};

TEST(ServiceNotifier, SendsOneDatagramToAPathOrAnAbstractName) {
    varn::testing::TempFolder dir;
    // Abstract names have no folder to keep them apart, so the process id separates test runs
    // going on at the same time.
    std::string abstractName = "@varn_test_notify_" + std::to_string(getpid());
    for (const std::string& address : {dir / "notify", abstractName}) {
        SCOPED_TRACE(address);
        NotifySocket manager(address);
        ASSERT_TRUE(manager.bound());
        auto n = ServiceNotifier::Connect(address);
        ASSERT_TRUE(n);
        // Send gives 0 or an errno value. The datagram waits in the bound socket, so one thread
        // can send first and receive afterwards.
        EXPECT_EQ(n->Send("READY=1\nSTATUS=Running\n"), 0);
        EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Running\n");
    }
}

TEST(ServiceNotifier, RefusesAddressesThatAreNoSocketAndReportsAMissingOne) {
    std::string tooLong = "/" + std::string(200, 'a');
    // The long path has 201 characters, more than sun_path holds. The length 4 keeps the zero byte
    // inside /a\0b, which would otherwise arrive as /a.
    for (const std::string& address : {std::string(), std::string("@"), std::string("relative"), tooLong,
                                       std::string("/a\0b", 4), std::string("vsock:2:1")}) {
        std::string error;
        EXPECT_FALSE(ServiceNotifier::Connect(address, &error));
        EXPECT_FALSE(error.empty());
    }
    varn::testing::TempFolder dir;
    // Connecting succeeds with nobody listening; the missing socket shows up at the first Send.
    auto n = ServiceNotifier::Connect(dir / "nobody");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Send("READY=1"), ENOENT);
}

TEST(ServiceNotifyMessage, EachStateHasItsReport) {
    // The last two numbers are the check-point and the wait hint in milliseconds, reported in
    // microseconds: 600000 becomes 600000000. The hint counts in the pending states only and is
    // left out when 0, so the running case does not report its 10000.
    struct Case {
        ServiceStatus status;
        const char* message;
    } cases[] = {
        {{0x20, kServiceStartPending, 0, 0, 0, 1, 600000}, "STATUS=Starting (check-point 1)\nEXTEND_TIMEOUT_USEC=600000000\n"},
        {{0x20, kServiceRunning, 5, 0, 0, 0, 10000}, "READY=1\nSTATUS=Running\n"},
        {{0x20, kServiceStopPending, 5, 0, 0, 2, 10000},
         "STOPPING=1\nSTATUS=Stopping (check-point 2)\nEXTEND_TIMEOUT_USEC=10000000\n"},
        {{0x20, kServiceStopPending, 5, 0, 0, 3, 0}, "STOPPING=1\nSTATUS=Stopping (check-point 3)\n"},
        {{0x20, kServiceStopped, 5, 0, 0, 0, 0}, "STATUS=Stopped\n"},
        {{0x20, kServiceStopped, 5, 1066, 0, 0, 0}, "STATUS=Stopped\nERRNO=1066\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceNotifyMessage(c.status), c.message);
}

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // The dispatcher runs its entry only when both variables are set, and the third argument
        // makes setenv replace a value already there.
        setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
        setenv(kNotifySocketVariable, address.c_str(), 1);
        // ThreadSanitizer sets up a thread's signal state at the thread's first blocking call and
        // loses a signal that arrives meanwhile: this thread, which the dispatcher keeps waiting
        // while the entry sends itself SIGTERM, makes that call before any signal is sent.
        std::thread([] {}).join();
    }
    void TearDown() override {
        unsetenv("INVOCATION_ID");
        unsetenv(kNotifySocketVariable);
    }
    // The order matters: address is made from dir, and manager binds to address.
    varn::testing::TempFolder dir;
    std::string address = dir / "notify";
    NotifySocket manager{address};
};

// Zero means that no control has come yet, which the waiting loops below rely on. It is atomic
// because the entry polls it while the handler may run on another thread.
std::atomic<uint32_t> g_control{0};
void RecordControl(uint32_t control) { g_control = control; }

TEST_F(Dispatcher, RunsTheEntryOnItsOwnThreadAndSigtermIsTheStopControl) {
    ASSERT_TRUE(manager.bound());
    EXPECT_EQ(RegisterServiceCtrlHandler("X", RecordControl), nullptr);  // no dispatcher yet
    g_control = 0;
    // Written by the entry and read after RunServiceDispatcher has returned, when the entry is
    // over.
    std::thread::id entryThread;
    bool ran = RunServiceDispatcher([&] {
        entryThread = std::this_thread::get_id();
        ServiceStatusHandle* h = RegisterServiceCtrlHandler("VARNRoruduzuvUdivozu", RecordControl);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(SetServiceStatus(h, {0x20, kServiceRunning, 5, 0, 0, 0, 10000}), 0);
        // The signal goes to the whole process and its default action would end the test, so the
        // dispatcher must have taken it over before the entry starts.
        kill(getpid(), SIGTERM);
        // Waits up to 1000 * 10 ms = 10 s, so that the entry does not return before the control
        // has arrived.
        for (int i = 0; i < 1000 && g_control == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    EXPECT_TRUE(ran);
    EXPECT_NE(entryThread, std::this_thread::get_id());
    EXPECT_EQ(g_control.load(), kServiceControlStop);
    EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Running\n");
    // SIGTERM has its earlier action again once the dispatcher has returned.
    struct sigaction now {};
    // With no new action given, sigaction only reports the current one.
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(Dispatcher, AStopAroundTheHandlersRegistrationIsNotLost) {
    // Whether the relay takes the signal before or after the registration, the handler gets it.
    g_control = 0;
    EXPECT_TRUE(RunServiceDispatcher([&] {
        // Sent before the registration on purpose: the stop has to be kept until there is a
        // handler to give it to.
        kill(getpid(), SIGTERM);
        RegisterServiceCtrlHandler("VARNRoruduzuvUdivozu", RecordControl);
        for (int i = 0; i < 1000 && g_control == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }));
    EXPECT_EQ(g_control.load(), kServiceControlStop);
}

TEST_F(Dispatcher, WithoutTheServiceManagersVariablesNothingRuns) {
    for (const char* name : {"INVOCATION_ID", kNotifySocketVariable}) {
        // Puts back the variable that the round before removed, so that exactly one is missing
        // each time.
        SetUp();
        unsetenv(name);
        std::string reason;
        EXPECT_FALSE(StartedByServiceManager(&reason));
        EXPECT_NE(reason.find(name), std::string::npos);
        bool ran = false;
        EXPECT_FALSE(RunServiceDispatcher([&] { ran = true; }));
        EXPECT_FALSE(ran);
    }
    SetUp();
    // Both variables are there now, but the address is neither a path from the root nor an
    // abstract name, and the entry must still not run.
    setenv(kNotifySocketVariable, "not-a-socket", 1);
    bool ran = false;
    EXPECT_FALSE(RunServiceDispatcher([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
