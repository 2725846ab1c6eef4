// Remote's library loaded as the engine loads it, with an application that listens on loopback:
// what must hold once the library's last autoFinalize has returned, since the engine unloads the
// module right after it.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <thread>

#include "platform/dynamic_library.h"
#include "platform/tests/thread_count.h"
#include "sdk/varn_sdk.h"

namespace {

using namespace std::chrono_literals;
using varn::testing::RunningThreads;
using varn::testing::RunningThreadsBeforeTest;

std::set<uint64_t> ThreadsNotIn(const std::set<uint64_t>& before) {
    std::set<uint64_t> extra;
    for (uint64_t id : RunningThreads())
        if (!before.count(id)) extra.insert(id);
    return extra;
}

int32_t VARN_CALL SysCallStandIn(int32_t, int32_t, uint32_t, void*, intptr_t, intptr_t, int32_t* error) {
    if (error) *error = 0;
    return 0;
}

// Every thread the library started, its own and those of its I/O library (on Windows a timer
// thread as soon as a session has a timer), has ended when the last autoFinalize returns: the
// engine frees the module next, and a thread left in it would run into unmapped code. Sessions
// still connected to their application at that moment are the service's stop during calls.
TEST(RemoteLibrary, NoThreadOfItsOwnRunsOnceItsLastFinalizeReturned) {
    const std::string path = std::string(VARN_DIST_DIR) + "/Scenarios/Remote" + varn::platform::kLibrarySuffix;
    std::string error;
    auto lib = varn::platform::DynamicLibrary::Open(path, &error);
    ASSERT_TRUE(lib) << error;
    auto init = lib->Entry<VarnAutoInitialize>(VARN_AUTO_INITIALIZE);
    auto fini = lib->Entry<VarnAutoFinalize>(VARN_AUTO_FINALIZE);
    auto open = lib->Entry<VarnAutoOpenSession>(VARN_AUTO_OPEN_SESSION);
    ASSERT_TRUE(init && fini && open);

    asio::io_context io;
    asio::ip::tcp::acceptor app(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string params = "App=127.0.0.1:" + std::to_string(app.local_endpoint().port()) +
                               "\r\nConnectTimeout=10000\r\nCommandTimeout=60000\r\nInCall.Node=3\r\n";

    // users: how many entries share the module, as when two scenarios name the same file.
    struct Case {
        int users;
        int sessions;
    };
    for (const Case c : {Case{1, 0}, Case{1, 3}, Case{2, 3}}) {
        SCOPED_TRACE("users " + std::to_string(c.users) + ", sessions " + std::to_string(c.sessions));
        const std::set<uint64_t> before = RunningThreadsBeforeTest();
        // Whatever fails below, the library is finalised before it is unloaded.
        struct Users {
            VarnAutoFinalize fini;
            int count = 0;
            void Finalize() {
                --count;
                fini();
            }
            ~Users() {
                while (count > 0) Finalize();
            }
        } users{fini};
        for (; users.count < c.users; ++users.count) init();

        // The application's end of each session: accepted, and the session line read from it.
        struct Connection {
            explicit Connection(asio::io_context& io) : socket(io) {}
            asio::ip::tcp::socket socket;
            asio::streambuf input;
            std::string line;
        };
        std::deque<Connection> connections;
        for (int s = 0; s < c.sessions; ++s) {
            int32_t handle = 0, err = -1;
            ASSERT_EQ(open(&handle, 100 + s, "Remote", params.c_str(), &SysCallStandIn, &err), 0) << err;
            Connection& conn = connections.emplace_back(io);
            app.async_accept(conn.socket, [&conn](const asio::error_code& ec) {
                if (ec) {
                    conn.line = "(accept: " + ec.message() + ")";
                    return;
                }
                asio::async_read_until(conn.socket, conn.input, '\n', [&conn](const asio::error_code& e, size_t) {
                    conn.line = e ? "(read: " + e.message() + ")" : "line";
                });
            });
            io.restart();
            for (auto deadline = std::chrono::steady_clock::now() + 10s;
                 conn.line.empty() && std::chrono::steady_clock::now() < deadline;)
                io.run_for(10ms);
            ASSERT_EQ(conn.line, "line") << "no session line from session " << 100 + s;
        }

        while (users.count > 1) users.Finalize();
        // The library's I/O threads are seen while they run: what follows would hold vacuously if not.
        ASSERT_FALSE(ThreadsNotIn(before).empty()) << "no thread of the library seen before its last autoFinalize";
        users.Finalize();
        // A joined thread is gone at once on Windows; the Linux kernel may list it a moment longer.
        std::set<uint64_t> left = ThreadsNotIn(before);
#ifndef _WIN32
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             !left.empty() && std::chrono::steady_clock::now() < deadline; left = ThreadsNotIn(before))
            std::this_thread::sleep_for(1ms);
#endif
        EXPECT_TRUE(left.empty()) << left.size() << " thread(s) of the library still running";
    }
}

}  // namespace
