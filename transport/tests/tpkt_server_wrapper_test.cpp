// The TPKT server wrapper over the real server transport library, with clients on loopback.
#include "transport/tpkt_server_wrapper.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "log/service_log.h"
#include "log/tests/service_log_capture.h"
#include "platform/dynamic_library.h"
#include "sdk/varn_abi.h"
#include "transport/tests/loopback_peer.h"

using varn::tTPKTServerWrapper;
using namespace varn::test;
using asio::ip::tcp;

// Called in the SDK's calling convention (__stdcall on 32-bit Windows), as a site's own
// srv_VARN_TPKT_Transport.dll is built.
static_assert(std::is_same_v<StopTPKTServerProc, int32_t(VARN_CALL*)(int32_t)>);
static_assert(std::is_same_v<SrvTpktDataCallback, int32_t(VARN_CALL*)(int32_t, int32_t, const void*, int32_t)>);

namespace {

struct Event {
    char kind;  // 'c'onnect, 'd'isconnect
    int32_t id;
    int32_t port;
    std::string address;
    std::thread::id thread;
};

// A running wrapper whose handlers record every event.
class Server {
public:
    // Reports no failure itself. If twenty ports in a row fail, Active stays false and the test
    // finds out by its own checks or by a connect that throws.
    Server() {
        w.SetLibraryPath(std::string(VARN_DIST_DIR) + "/" + tTPKTServerWrapper::DefaultLibraryName());
        // Ephemeral ports: take one that was free a moment ago; another process may grab it first.
        for (int i = 0; i < 20 && !w.Active(); ++i) Start(ClosedPort());
    }
    ~Server() { w.Stop(); }  // no handler runs once the wrapper has stopped
    // Also called by a test to start the same object again after Stop. The port is stored first,
    // as Connect takes it from there.
    bool Start(uint16_t p) {
        port = p;
        return w.Start(
            "0.0.0.0", p, nullptr,
            [this](tTPKTServerWrapper*, int32_t id, int32_t len, const void* data) {
                std::lock_guard lock(m);
                // Builds the string from pointer and length, so zero bytes in a message are kept.
                // The copy is made on the library's thread under the lock that Messages takes.
                messages[id].emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
                ++messageCount;
            },
            [this](tTPKTServerWrapper*, int32_t id, int32_t port, const char* addr) { Note('c', id, port, addr); },
            [this](tTPKTServerWrapper*, int32_t id, int32_t port, const char* addr) { Note('d', id, port, addr); });
    }
    void Note(char kind, int32_t id, int32_t port, const char* addr) {
        std::lock_guard lock(m);
        events.push_back({kind, id, port, addr, std::this_thread::get_id()});
    }
    // Takes m itself, and m is not recursive: a test that holds the lock must read events directly
    // instead of calling this, IdOf or Messages.
    size_t Count(char kind) {
        std::lock_guard lock(m);
        size_t n = 0;
        for (auto& e : events) n += e.kind == kind;
        return n;
    }
    // The ClientID the server gave the connection from this local port.
    int32_t IdOf(const tcp::socket& s) {
        // The socket must still be open, because its local port is the key by which its connect
        // event is found. The result stays -1 if no such event arrives before WaitFor gives up.
        int32_t id = -1;
        uint16_t p = s.local_endpoint().port();
        WaitFor([&] {
            std::lock_guard lock(m);
            // Goes through the whole list without stopping at a match, so if the system has given
            // a port out twice, the newest connection wins.
            for (auto& e : events)
                if (e.kind == 'c' && e.port == p) id = e.id;
            return id >= 0;
        });
        return id;
    }
    // Returns once TCP has connected, which may be before the server's connect handler has run.
    // Tests therefore go through IdOf or wait on Count before they rely on the client being known.
    tcp::socket Connect() {
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        s.set_option(tcp::no_delay(true));
        return s;
    }
    // Returns a copy, so the caller can look through it without the lock. An id that has sent
    // nothing yields an empty list, which makes it usable as a wait condition from the start.
    std::vector<std::string> Messages(int32_t id) {
        std::lock_guard lock(m);
        return messages[id];
    }

    // Sockets from Connect belong to this context and have to be destroyed before it; the tests
    // ensure this by declaring the Server ahead of its sockets.
    asio::io_context io;
    tTPKTServerWrapper w;
    uint16_t port = 0;
    std::mutex m;
    std::vector<Event> events;
    std::map<int32_t, std::vector<std::string>> messages;
    size_t messageCount = 0;
};

}  // namespace

TEST(TPKTServerWrapper, ConnectExchangeAndDisconnectOnTheLibraryThread) {
    Server srv;
    ASSERT_TRUE(srv.w.Active());
    EXPECT_GT(srv.w.ServerHandle(), 0);
    tcp::socket c = srv.Connect();
    int32_t id = srv.IdOf(c);
    ASSERT_GE(id, 0);
    ASSERT_LT(id, 256);

    WriteFrame(c, "ping");
    ASSERT_TRUE(WaitFor([&] { return srv.Messages(id).size() == 1; }));
    EXPECT_EQ(srv.Messages(id)[0], "ping");
    ASSERT_TRUE(srv.w.SendToClient(id, "pong", 4));
    std::string got;
    ASSERT_TRUE(ReadFrame(c, got));
    EXPECT_EQ(got, "pong");

    // Kept before the close, since a closed socket can no longer tell its local port.
    uint16_t localPort = c.local_endpoint().port();
    c.close();
    ASSERT_TRUE(WaitFor([&] { return srv.Count('d') == 1; }));
    std::lock_guard lock(srv.m);
    // Exactly one connect and one disconnect. The loop checks that the disconnect repeats the id,
    // port and address of the connect, and that both came on a thread other than the test's.
    ASSERT_EQ(srv.events.size(), 2u);
    for (const Event& e : srv.events) {
        EXPECT_EQ(e.id, id);
        EXPECT_EQ(e.port, localPort);
        EXPECT_EQ(e.address, "127.0.0.1");
        EXPECT_NE(e.thread, std::this_thread::get_id());
    }
    EXPECT_FALSE(srv.w.SendToClient(id, "late", 4));  // the client is gone
}

TEST(TPKTServerWrapper, TenThousandMessagesInOrderAndTheLargestEnvelope) {
    constexpr int kCount = 10000;
    Server srv;
    tcp::socket c = srv.Connect();
    int32_t id = srv.IdOf(c);
    ASSERT_GE(id, 0);
    std::string big(32768, '\0');
    // Blocks of 256 bytes differ from one another through i / 256: byte 0 is 0, byte 256 is 3329
    // cut to eight bits, which is 1. A misplaced piece is thus visible.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 256);

    std::thread writer([&] {
        for (int i = 0; i < kCount; ++i) WriteFrame(c, "up" + std::to_string(i));
        WriteFrame(c, big);
    });
    std::vector<std::string> down;
    // Empties the client's side while the test thread sends, so that the downward stream does not
    // pile up in the buffers. The bound i <= kCount makes room for the large message after the
    // numbered ones.
    std::thread reader([&] {
        std::string p;
        for (int i = 0; i <= kCount && ReadFrame(c, p); ++i) down.push_back(p);
    });
    for (int i = 0; i < kCount; ++i) {
        std::string m = "down" + std::to_string(i);
        ASSERT_TRUE(srv.w.SendToClient(id, m.data(), int32_t(m.size())));
    }
    ASSERT_TRUE(srv.w.SendToClient(id, big.data(), int32_t(big.size())));
    writer.join();
    reader.join();

    ASSERT_EQ(down.size(), size_t(kCount + 1));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(down[i], "down" + std::to_string(i));
    EXPECT_EQ(down[kCount], big);
    // The writer's end only means that the bytes were handed to TCP; the handler may still be
    // working through them, so the count is awaited before the contents are compared.
    ASSERT_TRUE(WaitFor([&] { return srv.Messages(id).size() == size_t(kCount + 1); }));
    auto up = srv.Messages(id);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(up[i], "up" + std::to_string(i));
    EXPECT_EQ(up[kCount], big);
}

// A message longer than one frame is refused whole, to one client or to all, with a line naming
// its size and the client; one that fits exactly goes out.
TEST(TPKTServerWrapper, MessagesLongerThanOneFrameAreRefusedAndLogged) {
    struct Lines : varn::ServiceLogSink {
        void Log(std::string_view text, int32_t) override {
            std::lock_guard lock(m);
            lines.emplace_back(text);
        }
        std::mutex m;
        std::vector<std::string> lines;
    } log;
    // Installed before the server starts and removed before lines is read, which is why the final
    // comparison needs no lock.
    varn::SetServiceLogSink(&log);
    Server srv;
    tcp::socket c = srv.Connect();
    int32_t id = srv.IdOf(c);
    ASSERT_GE(id, 0);
    // The frame's length field has 16 bits and counts the 4 header bytes as well: 65531 + 4 =
    // 65535 is the largest value it can hold, and 65532 + 4 = 65536 no longer fits.
    const std::string fits(65531, 'f'), over(65532, 'o');
    EXPECT_FALSE(srv.w.SendToClient(id, over.data(), int32_t(over.size())));
    EXPECT_FALSE(srv.w.SendToAll(over.data(), int32_t(over.size())));
    ASSERT_TRUE(srv.w.SendToClient(id, fits.data(), int32_t(fits.size())));
    std::string p;
    ASSERT_TRUE(ReadFrame(c, p));
    EXPECT_EQ(p, fits);  // the first frame the client sees
    varn::SetServiceLogSink(nullptr);
    // Compares the complete list: each refusal leaves exactly one line, in the order of the calls,
    // and the message that fits leaves none.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "[CFGServer] Message of 65532 bytes to ClientID=" + std::to_string(id) +
                                 " not sent: longer than one TPKT frame (65531 bytes)",
                             "[CFGServer] Message of 65532 bytes to all clients not sent: longer than one TPKT "
                             "frame (65531 bytes)"}));
}

TEST(TPKTServerWrapper, BadFrameClosesOnlyThatClient) {
    // The first frame gives its true length, 4 + 1 = 5, so the version alone is wrong; the second
    // has the right version but claims 3 bytes, less than the header. The explicit sizes keep the
    // zero bytes in the strings.
    const std::string frames[] = {
        std::string("\x04\x00\x00\x05" "x", 5),  // version other than 3
        std::string("\x03\x00\x00\x03", 4),      // length below the header
    };
    for (const std::string& bad : frames) {
        // A new server for each frame, so that the counts of events start from zero.
        Server srv;
        tcp::socket a = srv.Connect(), b = srv.Connect();
        int32_t ida = srv.IdOf(a), idb = srv.IdOf(b);
        ASSERT_NE(ida, idb);
        asio::write(a, asio::buffer(bad));
        EXPECT_TRUE(ReadsEof(a));
        ASSERT_TRUE(WaitFor([&] { return srv.Count('d') == 1; }));
        {
            std::lock_guard lock(srv.m);
            // Both connect events are already in the list, because IdOf has waited for them, so
            // the last entry is the disconnect.
            EXPECT_EQ(srv.events.back().id, ida);
        }
        // The other client is tested in both directions after the close, and the count of
        // disconnects must still be 1.
        WriteFrame(b, "still here");
        ASSERT_TRUE(WaitFor([&] { return srv.Messages(idb).size() == 1; }));
        ASSERT_TRUE(srv.w.SendToClient(idb, "yes", 3));
        std::string got;
        ASSERT_TRUE(ReadFrame(b, got));
        EXPECT_EQ(got, "yes");
        EXPECT_EQ(srv.Count('d'), 1u);
    }
}

TEST(TPKTServerWrapper, ManyClientsDistinctIdsSendToOneAndToAllAndNumber257Refused) {
    Server srv;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 256; ++i) clients.push_back(srv.Connect());
    ASSERT_TRUE(WaitFor([&] { return srv.Count('c') == 256; }));
    std::vector<int32_t> ids;
    std::set<int32_t> slots;
    for (auto& c : clients) {
        ids.push_back(srv.IdOf(c));
        // 256 different remainders of 256 mean that each slot from 0 to 255 is taken once,
        // whatever the full ids are.
        slots.insert(ids.back() % 256);
    }
    EXPECT_EQ(slots.size(), 256u);

    tcp::socket extra = srv.Connect();  // accepted by TCP, then closed in order
    EXPECT_TRUE(ReadsEof(extra));
    // The refused connection leaves no trace in the handlers, neither a connect nor a disconnect.
    EXPECT_EQ(srv.Count('c'), 256u);
    EXPECT_EQ(srv.Count('d'), 0u);

    // Client 5 must receive "only" and then "all", in the order of the calls. The other clients
    // must see "all" as their first frame, so a message sent to the wrong client would show up in
    // the loop.
    ASSERT_TRUE(srv.w.SendToClient(ids[5], "only", 4));
    ASSERT_TRUE(srv.w.SendToAll("all", 3));
    std::string got;
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(ReadFrame(clients[i], got));
        if (i == 5) {
            EXPECT_EQ(got, "only");
            ASSERT_TRUE(ReadFrame(clients[i], got));
        }
        ASSERT_EQ(got, "all") << i;
    }

    // A freed ID is the only one free, so the next client gets it.
    clients[9].close();
    // The slot is free once the disconnect has been reported; connecting sooner could meet a full
    // server and be refused like the extra client.
    ASSERT_TRUE(WaitFor([&] { return srv.Count('d') == 1; }));
    tcp::socket again = srv.Connect();
    EXPECT_EQ(srv.IdOf(again), ids[9]);
}

TEST(TPKTServerWrapper, DisconnectClientRacesTheClientsOwnClose) {
    Server srv;
    for (int round = 0; round < 100; ++round) {
        tcp::socket c = srv.Connect();
        int32_t id = srv.IdOf(c);
        ASSERT_GE(id, 0);
        std::thread closer([&] { c.close(); });
        // Three threads now act on one client: its own close, fifty sends and DisconnectClient
        // below. The results of the calls are ignored, since either may find the client already
        // gone; what counts is the single disconnect per round.
        std::thread sender([&] {
            for (int i = 0; i < 50; ++i) srv.w.SendToClient(id, "racing", 6);
        });
        srv.w.DisconnectClient(id);
        // Both threads use variables of this round by reference, so they are joined before the
        // round ends.
        closer.join();
        sender.join();
        ASSERT_TRUE(WaitFor([&] { return srv.Count('d') == size_t(round + 1); })) << round;
    }
    std::lock_guard lock(srv.m);
    std::map<uint16_t, int> perPort;  // one disconnect per connection
    for (const Event& e : srv.events)
        if (e.kind == 'd') {
            // A port not seen before starts at 0, so its first disconnect gives 1 and a second one
            // for the same port would give 2 and fail.
            EXPECT_EQ(++perPort[uint16_t(e.port)], 1);
        }
}

TEST(TPKTServerWrapper, StopClosesClientsAndNoHandlerRunsAfterwards) {
    Server srv;
    tcp::socket a = srv.Connect(), b = srv.Connect();
    // Both clients must be known to the server before Stop, so that what is tested is the closing
    // of established connections.
    ASSERT_TRUE(WaitFor([&] { return srv.Count('c') == 2; }));
    EXPECT_EQ(srv.w.Stop(), 0);
    EXPECT_FALSE(srv.w.Active());
    EXPECT_EQ(srv.w.ServerHandle(), -1);
    EXPECT_TRUE(ReadsEof(a));
    EXPECT_TRUE(ReadsEof(b));
    EXPECT_EQ(srv.Count('d'), 0u);  // the wrapper left the holder before the library stopped
    EXPECT_FALSE(srv.w.SendToAll("x", 1));
    EXPECT_FALSE(srv.w.DisconnectClient(0));

    // Stop has to have released the listening port for this to succeed, and the wrapper must
    // accept a second Start after it.
    ASSERT_TRUE(srv.Start(srv.port));  // the same port again
    tcp::socket c = srv.Connect();
    EXPECT_GE(srv.IdOf(c), 0);
}

TEST(TPKTServerWrapper, FailingHandlersAreLoggedWithTheirClientAndTheServerGoesOn) {
    varn::testing::ServiceLogCapture log;
    std::mutex m;
    std::vector<int32_t> connected;
    auto fail = [](const char* what) { throw std::runtime_error(what); };
    // Set up by hand because the handlers of Server do not throw. It is declared after log, m and
    // connected, which its handlers use, and is therefore destroyed before them.
    tTPKTServerWrapper w;
    w.SetLibraryPath(std::string(VARN_DIST_DIR) + "/" + tTPKTServerWrapper::DefaultLibraryName());
    uint16_t port = 0;
    for (int i = 0; i < 20 && !w.Active(); ++i) {
        port = ClosedPort();
        w.Start(
            "0.0.0.0", port, nullptr,
            [&](tTPKTServerWrapper*, int32_t, int32_t, const void*) { fail("data handler"); },
            [&](tTPKTServerWrapper*, int32_t id, int32_t, const char*) {
                {
                    // The id is noted before the exception is thrown, as the test needs it to
                    // build the log lines it expects.
                    std::lock_guard lock(m);
                    connected.push_back(id);
                }
                fail("connect handler");
            },
            [&](tTPKTServerWrapper*, int32_t, int32_t, const char*) { fail("disconnect handler"); });
    }
    ASSERT_TRUE(w.Active());
    // Polls for one exact line, because the exception is caught and logged on the library's thread
    // some time after the client's action.
    auto logged = [&](const std::string& line) {
        return WaitFor([&] {
            for (const std::string& l : log.Lines())
                if (l == line) return true;
            return false;
        });
    };
    asio::io_context io;
    for (int round = 0; round < 2; ++round) {  // the second client finds the server still serving
        tcp::socket c(io);
        c.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        int32_t id = -1;
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard lock(m);
            // The list grows by one per round, so size 1 in round 0 and size 2 in round 1 show
            // that this round's client has arrived and not an earlier one.
            if (connected.size() == size_t(round) + 1) id = connected.back();
            return id >= 0;
        }));
        const std::string client = " ClientID=" + std::to_string(id) + ": EXCEPTION: ";
        EXPECT_TRUE(logged("[Debug] tTPKTServerWrapper.ConnectCallback (OnClientConnect)" + client + "connect handler"));
        WriteFrame(c, "ping");
        EXPECT_TRUE(logged("[Debug] tTPKTServerWrapper.DataCallback (OnClientData)" + client + "data handler"));
        c.close();
        EXPECT_TRUE(
            logged("[Debug] tTPKTServerWrapper.DisconnectCallback (OnClientDisconnect)" + client + "disconnect handler"));
    }
    w.Stop();
}

TEST(TPKTServerWrapper, TwoServersReachTheirOwnHandlers) {
    Server one, two;
    // Both servers live in one process at once, so the handle is what tells their events apart.
    ASSERT_NE(one.w.ServerHandle(), two.w.ServerHandle());
    tcp::socket c = two.Connect();
    ASSERT_GE(two.IdOf(c), 0);
    EXPECT_EQ(one.Count('c'), 0u);
}

TEST(TPKTServerWrapper, StartFailures) {
    asio::io_context io;
    // Stays open to the end of the test, which keeps its port taken while the first case tries to
    // listen on it.
    tcp::acceptor busy(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
    uint16_t busyPort = busy.local_endpoint().port();
    // The cases in order: a port in use, a port above 65535, a library file that does not exist,
    // and a library that has StartTPKTServer but none of the other entry points. That one's
    // StartTPKTServer returns 1, so the failure has to come from the missing entry points and not
    // from the start call.
    struct Case {
        std::string library;
        int32_t port;
    } cases[] = {
        {std::string(VARN_DIST_DIR) + "/" + tTPKTServerWrapper::DefaultLibraryName(), busyPort},
        {std::string(VARN_DIST_DIR) + "/" + tTPKTServerWrapper::DefaultLibraryName(), 70000},
        {std::string(VARN_TEST_BINARY_DIR) + "/no_such_server_transport" + varn::platform::kLibrarySuffix, ClosedPort()},
        {std::string(VARN_TEST_BINARY_DIR) + "/partial_srv_transport" + varn::platform::kLibrarySuffix, ClosedPort()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library + " " + std::to_string(c.port));
        tTPKTServerWrapper w;
        w.SetLibraryPath(c.library);
        EXPECT_FALSE(w.Start("0.0.0.0", c.port, nullptr, nullptr, nullptr, nullptr));
        EXPECT_FALSE(w.Active());
        // After a failed start the wrapper must still answer these calls, with false for sends and
        // disconnects and 0 for Stop, the same value as for a Stop that had a server to end.
        EXPECT_FALSE(w.SendToClient(0, "x", 1));
        EXPECT_FALSE(w.SendToAll("x", 1));
        EXPECT_FALSE(w.DisconnectClient(0));
        EXPECT_EQ(w.Stop(), 0);
    }
}
