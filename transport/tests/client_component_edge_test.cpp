// The component's own rules, against stand-in libraries whose behaviour the tests control.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/tests/service_log_capture.h"
#include "platform/dynamic_library.h"
#include "transport/uClientTransport.h"

using varn::TZEK_VARNClient;

namespace {

std::string FakeLib(const char* variant) {
    return std::string(VARN_TEST_BINARY_DIR) + "/fake_cl_" + variant + varn::platform::kLibrarySuffix;
}

// Running totals kept by the library. Tests read them before and after a step and compare the
// difference, so what was counted earlier does not matter.
struct FakeCounts {
    int creates = 0, connects = 0, infoCalls = 0;
};

// The stand-in's counters, through a second handle on the already loaded library.
FakeCounts Counts(const char* variant) {
    auto lib = varn::platform::DynamicLibrary::Open(FakeLib(variant));
    auto f = lib->Entry<void (*)(int*, int*, int*)>("FakeCounters");
    FakeCounts c;
    f(&c.creates, &c.connects, &c.infoCalls);
    return c;
}

// Plays a packet arriving from the server. Tests look at its effect on the client right after this
// call.
void Deliver(const char* variant, const std::string& data) {
    auto lib = varn::platform::DynamicLibrary::Open(FakeLib(variant));
    lib->Entry<void (*)(const void*, uint32_t)>("FakeDeliver")(data.data(), static_cast<uint32_t>(data.size()));
}

// The parts of a posted window message that the tests look at; the other two arguments are
// dropped.
struct Posted {
    uint32_t message;
    intptr_t lparam;
};
// Guards g_posted, as posts can come from a library thread while the test reads.
std::mutex g_postedLock;
std::vector<Posted> g_posted;
void RecordPost(uint32_t, uint32_t message, uintptr_t, intptr_t lparam) {
    std::lock_guard lock(g_postedLock);
    g_posted.push_back({message, lparam});
}

}  // namespace

// The event is counted without any wait, so the handler has to run inside SetConnected, on the
// caller's thread.
TEST(ClientComponentEdge, MissingLibrarySetsError5AndReportsDisconnectAtOnce) {
    TZEK_VARNClient client;
    client.SetLibraryPath(std::string(VARN_TEST_BINARY_DIR) + "/no_such_transport" + varn::platform::kLibrarySuffix);
    std::thread::id eventThread;
    int events = 0;
    client.SetOnDisconnected([&](TZEK_VARNClient*) {
        ++events;
        eventThread = std::this_thread::get_id();
    });
    client.SetConnectionParams("*");
    client.SetConnected(true);
    EXPECT_EQ(client.LastError(), 5);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(eventThread, std::this_thread::get_id());
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.ConnectionInfo(), "");
}

// The error is 5 as for a missing file, but here neither handler may run.
TEST(ClientComponentEdge, LibraryLackingRequiredEntryIsUnloadedWithoutEvent) {
    TZEK_VARNClient client;
    client.SetLibraryPath(FakeLib("nodestroy"));
    int events = 0;
    client.SetOnDisconnected([&](TZEK_VARNClient*) { ++events; });
    client.SetOnConnected([&](TZEK_VARNClient*) { ++events; });
    int createsBefore = Counts("nodestroy").creates;
    client.SetConnected(true);
    EXPECT_EQ(client.LastError(), 5);
    EXPECT_EQ(events, 0);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(Counts("nodestroy").creates, createsBefore);  // nothing of it was called
    client.Send("x", 1);                                    // no entry points left: nothing happens
    EXPECT_EQ(client.ConnectionInfo(), "");
}

// Goes up, down and up again, then asks for a connection that already exists. That last call must
// not reach the library: two connects are counted, not three.
TEST(ClientComponentEdge, ConnectedTwiceOnlyClearsTheErrors) {
    TZEK_VARNClient client;
    client.SetLibraryPath(FakeLib("full"));
    std::atomic<int> connects{0}, disconnects{0};
    client.SetOnConnected([&](TZEK_VARNClient*) { ++connects; });
    client.SetOnDisconnected([&](TZEK_VARNClient*) { ++disconnects; });
    FakeCounts before = Counts("full");

    client.SetConnected(true);
    ASSERT_TRUE(client.ConnectedSignal().Wait(5000));
    client.SetConnected(false);
    // The disconnect completes on its own time, so this polls for up to about five seconds until
    // both the state and the event show it.
    for (int i = 0; i < 5000 && (client.Connected() || disconnects < 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(client.Connected());
    EXPECT_EQ(client.LastConnectionErr(), 1234u);  // from the library's GetDesconnectReason

    client.SetConnected(true);
    ASSERT_TRUE(client.ConnectedSignal().Wait(5000));
    // Planted so that the 0 checked below can come from nothing but the second SetConnected(true).
    client.SetLastError(42);
    client.SetConnected(true);  // already up
    EXPECT_EQ(client.LastError(), 0);
    EXPECT_EQ(client.LastConnectionErr(), 0u);
    FakeCounts after = Counts("full");
    EXPECT_EQ(after.creates - before.creates, 1);  // one termination, connected twice
    EXPECT_EQ(after.connects - before.connects, 2);
    // The signal is set just before the handler runs.
    for (int i = 0; i < 5000 && connects < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(disconnects, 1);
}

// The library's thread may report the refusal before ConnectToServer has returned its 0.
TEST(ClientComponentEdge, ARefusalReportedBeforeTheConnectCallReturnsIsKept) {
    TZEK_VARNClient client;
    client.SetLibraryPath(FakeLib("refusing"));
    std::atomic<int> disconnects{0};
    client.SetOnDisconnected([&](TZEK_VARNClient*) { ++disconnects; });
    // No wait follows: the refusal has to be handled by the time this returns. The 0 that comes
    // back afterwards must neither raise a second event nor replace the 99.
    client.SetConnected(true);
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.LastError(), 99);  // from the library's GetDesconnectReason
    EXPECT_EQ(client.LastConnectionErr(), 1234u);
}

TEST(ClientComponentEdge, ConnectionInfoRetriesWithTheSizeTheLibraryNeeds) {
    TZEK_VARNClient client;
    client.SetLibraryPath(FakeLib("full"));
    client.SetConnected(true);
    ASSERT_TRUE(client.ConnectedSignal().Wait(5000));
    // Read once connected, so the difference below covers just the one ConnectionInfo call.
    int callsBefore = Counts("full").infoCalls;
    std::string info = client.ConnectionInfo();
    std::string expected;
    // The letters A to J ten times over: 100 characters, exactly the Size of the first attempt,
    // which the library turns down.
    for (int i = 0; i < 100; ++i) expected.push_back(static_cast<char>('A' + i % 10));
    EXPECT_EQ(info, expected);
    EXPECT_EQ(Counts("full").infoCalls - callsBefore, 2);  // 4 with Size 100, then filled
}

// For "a:1,b:2" the last item is b:2 and its host b. The full library then turns b into dns-b,
// while nodns leaves it as b. Without a connection the parameters come back unchanged.
TEST(ClientComponentEdge, ConnectedServerWSTakesTheLastServersHost) {
    struct Case {
        const char* library;
        const char* params;
        bool connect;
        const char* expected;
    } cases[] = {
        {"full", "a:1,b:2", true, "dns-b"},
        {"nodns", "a:1,b:2", true, "b"},
        {"full", "a:1,b:2", false, "a:1,b:2"},
        {"full", "\"a:1\",\"b:2\"", true, "dns-b"},
        {"full", "server7", true, "server7"},  // no port: the item as it is
        // Blanks around items and hosts are trimmed, as the library trims them.
        {"nodns", "a:1, b:2", true, "b"},
        {"nodns", "a:1 ,\t b :2 ", true, "b"},
        {"nodns", "a:1, \" b:2\" ", true, "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.library) + " " + c.params);
        // A new client for each case, so no library or connection carries over from the one
        // before.
        TZEK_VARNClient client;
        client.SetLibraryPath(FakeLib(c.library));
        client.SetConnectionParams(c.params);
        if (c.connect) {
            client.SetConnected(true);
            ASSERT_TRUE(client.ConnectedSignal().Wait(5000));
        }
        EXPECT_EQ(client.ConnectedServerWS(), c.expected);
    }
}

// The values set are read back as the fixed ones: 1 MiB for receiving and 0 for sending, not 5.
TEST(ClientComponentEdge, CapacitySettersChangeNothing) {
    TZEK_VARNClient client;
    client.SetReceiveCapacity(5);
    client.SetSendCapacity(5);
    EXPECT_EQ(client.ReceiveCapacity(), 1048576u);
    EXPECT_EQ(client.SendCapacity(), 0u);
}

TEST(ClientComponentEdge, PacketsWithoutReceiveHandlerFillTheRingBufferThenAreLost) {
    // Installed before connecting, so that the connected message is recorded too.
    varn::SetWindowMessagePoster(&RecordPost);
    {
        std::lock_guard lock(g_postedLock);
        g_posted.clear();
    }
    TZEK_VARNClient client;
    client.SetLibraryPath(FakeLib("full"));
    // Need not name a real window, because posts end in RecordPost.
    client.SetWindowHwnd(77);
    client.SetConnected(true);
    ASSERT_TRUE(client.ConnectedSignal().Wait(5000));
    EXPECT_FALSE(client.DataEvent().IsSet());
    Deliver("full", "abc");
    EXPECT_TRUE(client.DataEvent().IsSet());
    // 16 records of 65002 bytes fit into 1 MiB together with the first, the 17th does not.
    std::string big(65000, 'z');
    // Each record takes 2 bytes of length besides its data. The first packet uses 5, and 16 big
    // ones bring it to 5 + 16 * 65002 = 1040037 of 1048576. The 8539 left cannot hold another
    // 65002, so the 17th is lost.
    for (int i = 0; i < 17; ++i) Deliver("full", big);
    client.SetConnected(false);
    // The poster is global to the process; left in place, it would go on recording for later
    // tests.
    varn::SetWindowMessagePoster(nullptr);
    std::lock_guard lock(g_postedLock);
    int stored = 0, lost = 0, connected = 0;
    intptr_t firstStoredPos = -1;
    for (const Posted& p : g_posted) {
        if (p.message == varn::kMsgClientDataStored && firstStoredPos < 0) firstStoredPos = p.lparam;
        stored += p.message == varn::kMsgClientDataStored;
        lost += p.message == varn::kMsgClientReceiveOverflow;
        connected += p.message == varn::kMsgClientConnected;
    }
    EXPECT_EQ(connected, 1);
    // The small packet and 16 big ones.
    EXPECT_EQ(stored, 17);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(firstStoredPos, 5);  // 2-byte length and 3 bytes of data
}

namespace {
// True once the capture holds the line (the handlers run on the library's thread).
bool Logged(varn::testing::ServiceLogCapture& log, const std::string& line) {
    for (int i = 0; i < 5000; ++i) {
        for (const auto& l : log.Lines())
            if (l == line) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
}  // namespace

TEST(ClientComponentEdge, FailingHandlersAreLoggedAndNotPassedToTheLibrary) {
    // Declared before the client, so it still captures while the client is being destroyed.
    varn::testing::ServiceLogCapture log;
    TZEK_VARNClient client;
    client.SetLibraryPath(FakeLib("full"));
    client.SetOnConnected([](TZEK_VARNClient*) { throw std::runtime_error("connect handler"); });
    client.SetOnDataReceive([](TZEK_VARNClient*, void*&, uint32_t) { throw std::runtime_error("data handler"); });
    client.SetConnected(true);
    // Also serves as the wait for the connection: once this line is there, the connect handler has
    // run and a packet can be delivered.
    EXPECT_TRUE(Logged(log, "[Debug] TZEK_VARNClient.ConnectCallback (OnConnected): EXCEPTION: connect handler"));
    Deliver("full", "abc");
    // The size in the line is that of "abc". That the test gets this far shows the exception
    // stopped in the component.
    EXPECT_TRUE(Logged(log, "[Debug] TZEK_VARNClient.OnDataReceive(Size=3): EXCEPTION: data handler"));
    client.SetConnected(false);
}
