// The component over the real client transport library, against a peer on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <type_traits>

#include "loopback_peer.h"
#include "platform/dynamic_library.h"
#include "platform/wire.h"
#include "sdk/varn_abi.h"
#include "transport/uClientTransport.h"

using varn::TZEK_VARNClient;
using namespace varn::test;

// The library and its callbacks are called in the SDK's calling convention, __stdcall on 32-bit
// Windows, as a site's own cl_varn_transport.dll is built: another convention would unbalance the
// stack on every call.
static_assert(std::is_same_v<CreateTerminationProc,
                             int32_t(VARN_CALL*)(const char*, ClVarnDataCallback, ClVarnDataCallback,
                                                 ClVarnLinkCallback, ClVarnLinkCallback, int32_t*, void*)>);
static_assert(std::is_same_v<ConnectToServerProc, int32_t(VARN_CALL*)(int32_t)>);
static_assert(std::is_same_v<ClVarnLinkCallback, int32_t(VARN_CALL*)(int32_t, void*)>);
static_assert(std::is_same_v<ClVarnDataCallback, int32_t(VARN_CALL*)(int32_t, const void*, uint32_t, void*)>);

namespace {

std::string TransportLib() {
    return std::string(VARN_DIST_DIR) + "/" + TZEK_VARNClient::DefaultLibraryName();
}

// Builds a packet that can be checked from its own number: n, then pad copies of the letter picked
// by n % 26. Seq(27, 3) is the number 27 followed by "bbb"; a pad of 0 leaves the number alone.
std::string Seq(uint32_t n, size_t pad) {
    std::string s;
    varn::WireWriter(s).u32(n);
    s.append(pad, static_cast<char>('a' + n % 26));
    return s;
}
uint32_t SeqOf(const std::string& s) {
    varn::WireReader r(s);
    return r.u32(0xFFFFFFFF);
}

// A component with its handlers recording what the library reports, and on which thread.
struct Client {
    Inbox inbox;
    std::atomic<int> connects{0}, disconnects{0};
    // Guards eventThreads, which handlers fill from the library's thread; a test that reads the
    // set takes this lock too.
    std::mutex threadsLock;
    std::set<std::thread::id> eventThreads;
    TZEK_VARNClient c;  // last: destroyed first, so that no handler outlives what it records into

    // Only installs the path, the parameters and the handlers. The attempt starts later with
    // SetConnected(true), so no event can come before its handler is in place.
    explicit Client(const std::string& params) {
        c.SetLibraryPath(TransportLib());
        c.SetConnectionParams(params);
        c.SetOnConnected([this](TZEK_VARNClient*) {
            Note();
            ++connects;
        });
        c.SetOnDisconnected([this](TZEK_VARNClient*) {
            Note();
            ++disconnects;
        });
        c.SetOnDataReceive([this](TZEK_VARNClient*, void*& data, uint32_t size) {
            Note();
            inbox.Add(std::string(static_cast<const char*>(data), size));
        });
    }
    void Note() {
        std::lock_guard lock(threadsLock);
        eventThreads.insert(std::this_thread::get_id());
    }
    // Connected once the handler has run: the signal is set just before it.
    bool Connect(LoopbackPeer& peer, asio::ip::tcp::socket& s) {
        // Taken before the attempt so that the wait below is for a new event. On a second connect
        // with the same object before is 1, and only a count of 2 ends the wait.
        const int before = connects;
        c.SetConnected(true);
        EXPECT_EQ(c.LastError(), 0);
        // Evaluated from left to right: if the peer accepts nothing within its time limit, the
        // wait for the handler is skipped and the result is false.
        return peer.Accept(s) && WaitFor([&] { return connects > before; }) && c.Connected();
    }
};

}  // namespace

TEST(ClientTransport, ConnectExchangeAndEventsOnTheLibraryThread) {
    LoopbackPeer peer;
    Client client(peer.Address());
    asio::ip::tcp::socket s(peer.io());
    ASSERT_TRUE(client.Connect(peer, s));
    EXPECT_EQ(client.connects, 1);
    // Looks for the peer's address after the arrow anywhere in the text, so the rest of the text
    // is free to vary; the whole text is printed on failure.
    EXPECT_NE(client.c.ConnectionInfo().find("-> " + peer.Address()), std::string::npos) << client.c.ConnectionInfo();

    client.c.Send("hello", 5);
    std::string got;
    ASSERT_TRUE(ReadFrame(s, got));
    EXPECT_EQ(got, "hello");
    WriteFrame(s, "world");
    ASSERT_TRUE(client.inbox.WaitCount(1));
    EXPECT_EQ(client.inbox.Items()[0], "world");

    // The data handler calls Note before inbox.Add, so once WaitCount has returned, the threads of
    // both the connect and the data event are in the set. One id in it means that both events came
    // on the same thread, and the next check that it was not the test's own.
    std::lock_guard lock(client.threadsLock);
    EXPECT_EQ(client.eventThreads.size(), 1u);
    EXPECT_EQ(client.eventThreads.count(std::this_thread::get_id()), 0u);
}

TEST(ClientTransport, TenThousandPacketsInOrderBothWays) {
    constexpr uint32_t kCount = 10000;
    LoopbackPeer peer;
    Client client(peer.Address());
    asio::ip::tcp::socket s(peer.io());
    ASSERT_TRUE(client.Connect(peer, s));

    std::vector<uint32_t> seen;
    // Reads while the test thread is still sending. With nobody reading, the socket buffers would
    // fill and the client's send queue would grow towards its bound, which drops the link.
    std::thread reader([&] {
        std::string p;
        for (uint32_t i = 0; i < kCount && ReadFrame(s, p); ++i) {
            // Rebuilds the packet from the number it carries and compares the whole. Number 250
            // must have 250 % 200 = 50 bytes of padding, each the letter 'q' (250 % 26 = 16). A
            // mismatch ends the loop, and the count check after the joins then fails.
            if (p != Seq(SeqOf(p), SeqOf(p) % 200)) break;  // body intact
            seen.push_back(SeqOf(p));
        }
    });
    // The opposite direction at the same time, with padding of i % 300, so 0 to 299 bytes.
    std::thread writer([&] {
        for (uint32_t i = 0; i < kCount; ++i) WriteFrame(s, Seq(i, i % 300));
    });
    for (uint32_t i = 0; i < kCount; ++i) {
        std::string p = Seq(i, i % 200);
        client.c.Send(p.data(), static_cast<uint32_t>(p.size()));
    }
    // Both joins come before the first assertion on the results: seen has no lock of its own, and
    // an assertion that left the test with a running thread object would end the process.
    writer.join();
    reader.join();
    ASSERT_EQ(seen.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);

    ASSERT_TRUE(client.inbox.WaitCount(kCount));
    auto got = client.inbox.Items();
    ASSERT_EQ(got.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], Seq(i, i % 300));
}

TEST(ClientTransport, SendsFromSeveralThreadsKeepEachThreadsOrder) {
    constexpr uint32_t kThreads = 4, kEach = 2500;
    LoopbackPeer peer;
    Client client(peer.Address());
    asio::ip::tcp::socket s(peer.io());
    ASSERT_TRUE(client.Connect(peer, s));
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                // Puts the sender and its count into one number: thread 2 at i = 17 sends 2000017,
                // from which / 1000000 gives 2 and % 1000000 gives 17. This works while kEach
                // stays below 1000000; the largest value here, 3002499, fits 32 bits easily.
                std::string p = Seq(t * 1000000 + i, 8);
                client.c.Send(p.data(), static_cast<uint32_t>(p.size()));
            }
        });
    // next[t] is the count expected next from thread t. Frames of different threads may interleave
    // freely, but within one thread a lost, repeated or swapped frame breaks the comparison.
    std::vector<uint32_t> next(kThreads, 0);
    std::string p;
    for (uint32_t n = 0; n < kThreads * kEach; ++n) {
        ASSERT_TRUE(ReadFrame(s, p));
        uint32_t v = SeqOf(p);
        // Must come before the next line, which uses the same quotient as an index into next.
        ASSERT_LT(v / 1000000, kThreads);
        ASSERT_EQ(v % 1000000, next[v / 1000000]++);
    }
    for (auto& t : senders) t.join();
}

TEST(ClientTransport, LargestEnvelopeTravelsWholeBothWays) {
    LoopbackPeer peer;
    Client client(peer.Address());
    asio::ip::tcp::socket s(peer.io());
    ASSERT_TRUE(client.Connect(peer, s));
    std::string big(32768, '\0');
    // The i / 256 term makes each block of 256 bytes differ from the others: byte 0 is 0, while
    // byte 256 is 1793 cut to eight bits, which is 1. A block that is lost, doubled or moved
    // therefore shows in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 256);
    client.c.Send(big.data(), static_cast<uint32_t>(big.size()));
    std::string got;
    ASSERT_TRUE(ReadFrame(s, got));
    EXPECT_EQ(got, big);
    WriteFrame(s, big);
    ASSERT_TRUE(client.inbox.WaitCount(1));
    EXPECT_EQ(client.inbox.Items()[0], big);
}

TEST(ClientTransport, DisconnectByTheClient) {
    LoopbackPeer peer;
    Client client(peer.Address());
    asio::ip::tcp::socket s(peer.io());
    ASSERT_TRUE(client.Connect(peer, s));
    client.c.SetConnected(false);
    // Waits for the handler's count and the signal together, since both change on account of the
    // library's thread and not within SetConnected.
    ASSERT_TRUE(WaitFor([&] { return client.disconnects == 1 && !client.c.Connected(); }));
    EXPECT_EQ(client.c.LastConnectionErr(), uint32_t(CL_VARN_REASON_LOCAL_DISCONNECT));
    EXPECT_TRUE(ReadsEof(s));
    EXPECT_EQ(client.c.ConnectionInfo(), "");
}

TEST(ClientTransport, DisconnectByTheServerThenTheSameObjectConnectsAgain) {
    LoopbackPeer peer;
    Client client(peer.Address());
    asio::ip::tcp::socket s(peer.io());
    ASSERT_TRUE(client.Connect(peer, s));
    // Closing the accepted socket is how the server side ends the link; the client has to notice
    // it without sending anything.
    s.close();
    ASSERT_TRUE(WaitFor([&] { return client.disconnects == 1 && !client.c.Connected(); }));
    EXPECT_EQ(client.c.LastConnectionErr(), uint32_t(CL_VARN_REASON_PEER_CLOSED));
    EXPECT_EQ(client.c.LastError(), CL_VARN_REASON_PEER_CLOSED);

    // Connect needs a socket that is not in use, so the second link gets its own; the client
    // object and its handlers stay the same.
    asio::ip::tcp::socket s2(peer.io());
    ASSERT_TRUE(client.Connect(peer, s2));
    EXPECT_EQ(client.connects, 2);
    client.c.Send("again", 5);
    std::string got;
    ASSERT_TRUE(ReadFrame(s2, got));
    EXPECT_EQ(got, "again");
}

TEST(ClientTransport, NoServerListeningReportsTheErrorAndLeavesNoThread) {
    // Counted before the client exists, so that the last check can tell whether the count returns
    // to this value once the inner scope has destroyed the client.
    const size_t threadsBefore = ThreadCountBeforeTest();
    {
        Client client("127.0.0.1:" + std::to_string(ClosedPort()));
        // Called directly and not through Connect, which would wait for a peer to accept.
        client.c.SetConnected(true);
        // The attempt runs on the library's thread: it may or may not have failed yet.
        // The system's own number for a refused connection (WSAECONNREFUSED on Windows).
        const int32_t refused = asio::error::connection_refused;
        const int32_t early = client.c.LastError();
        EXPECT_TRUE(early == 0 || early == refused) << early;
        // A failed attempt is reported through the disconnect handler although no connect came
        // before it. After that the error is settled, and the exact checks below can be made
        // without a race.
        ASSERT_TRUE(WaitFor([&] { return client.disconnects == 1; }));
        EXPECT_FALSE(client.c.Connected());
        EXPECT_EQ(client.c.LastError(), refused);
        EXPECT_EQ(client.c.LastConnectionErr(), uint32_t(refused));
        client.c.Send("lost", 4);  // refused quietly while down
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; })) << ThreadCount() << " vs " << threadsBefore;
}

TEST(ClientTransport, ServersAreTriedInOrder) {
    LoopbackPeer peer;
    // The first address refuses and the second is the peer, so a connection proves that the list
    // was followed past a failure.
    Client client("127.0.0.1:" + std::to_string(ClosedPort()) + ", " + peer.Address());
    asio::ip::tcp::socket s(peer.io());
    ASSERT_TRUE(client.Connect(peer, s));
    // The refusal by the first address is not reported as a disconnect while another address is
    // left to try.
    EXPECT_EQ(client.disconnects, 0);
}

TEST(ClientTransport, BadFrameFromTheServerDropsTheLink) {
    // The lengths are passed explicitly because the frames contain zero bytes, at which a plain
    // literal would end. "abcd" is a literal of its own, or its letters would be read as more hex
    // digits of \x08. The first frame has a correct length (4 + 4 = 8), which leaves the version
    // as its only defect; the second claims 2 bytes, less than its own 4-byte header.
    const std::string frames[] = {
        std::string("\x05\x00\x00\x08" "abcd", 8),  // version other than 3
        std::string("\x03\x00\x00\x02", 4),      // length below the header
    };
    for (const std::string& bad : frames) {
        LoopbackPeer peer;
        Client client(peer.Address());
        asio::ip::tcp::socket s(peer.io());
        ASSERT_TRUE(client.Connect(peer, s));
        // A valid frame directly ahead of the bad one must still reach the handler, and the list
        // compared below shows that nothing of the bad frame does.
        WriteFrame(s, "good");
        asio::write(s, asio::buffer(bad));
        ASSERT_TRUE(WaitFor([&] { return client.disconnects == 1; }));
        EXPECT_EQ(client.c.LastConnectionErr(), uint32_t(CL_VARN_REASON_PROTOCOL_ERROR));
        ASSERT_TRUE(client.inbox.WaitCount(1));
        EXPECT_EQ(client.inbox.Items(), std::vector<std::string>{"good"});
        EXPECT_TRUE(ReadsEof(s));
    }
}

TEST(ClientTransport, StalledServerHitsTheSendQueueBound) {
    LoopbackPeer peer;
    Client client(peer.Address());
    asio::ip::tcp::socket s(peer.io());
    ASSERT_TRUE(client.Connect(peer, s));
    std::string chunk(32768, 'q');
    // The peer never reads: socket buffers fill, then the queue; the link must go, not memory.
    for (int i = 0; i < 20000 && client.disconnects == 0; ++i) client.c.Send(chunk.data(), uint32_t(chunk.size()));
    ASSERT_TRUE(WaitFor([&] { return client.disconnects == 1; }));
    EXPECT_EQ(client.c.LastConnectionErr(), uint32_t(CL_VARN_REASON_SEND_QUEUE_FULL));
    EXPECT_FALSE(client.c.Connected());
}

TEST(ClientTransport, ConnectedServerWSAsksTheLibraryForTheName) {
    LoopbackPeer peer;
    Client client("localhost:" + std::to_string(peer.Port()));
    asio::ip::tcp::socket s(peer.io());
    ASSERT_TRUE(client.Connect(peer, s));
    EXPECT_EQ(client.c.ConnectedServerWS(), "localhost");
}

TEST(ClientTransport, LibraryRejectsBadParameters) {
    // In order: no server at all, port 0, a port above 65535, a port that is no number, a list of
    // empty entries, and a bracket that is never closed.
    for (const char* params : {"", "host:0", "host:99999", "host:x", ",", "[::1"}) {
        SCOPED_TRACE(params);
        Client client(params);
        client.c.SetConnected(true);
        // Read without waiting: bad parameters are refused within SetConnected itself, unlike a
        // refused connection, which is reported later on the library's thread. No termination is
        // left behind, hence the -1 below.
        EXPECT_EQ(client.c.LastError(), CL_VARN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(client.c.Termination(), -1);
    }
}
