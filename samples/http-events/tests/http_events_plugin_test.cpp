// The built HttpEvents library loaded by the real plugin manager, spoken to over loopback HTTP.
#include <httplib.h>

#include <asio.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/socket_io.h"
#include "platform/tests/library_names.h"
#include "platform/tests/test_folder.h"
#include "platform/tests/wait_for.h"
#include "plugins/plugin_manager.h"

namespace varn {
namespace {

using namespace std::chrono_literals;
using testing::Lib;

// Gives every test a folder with its own copy of the library, its settings and its port file. The
// manager's callbacks turn what the plugin raises or sends into strings in calls_, and the tests
// reach the plugin over the port it reported.
class HttpEventsPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(Plugins());
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + Lib("/Plugins/HttpEvents.so"), Plugins() + Lib("HttpEvents.so"));
        // The plugin looks for its settings beside the library, so the file goes into the same
        // folder. Port 0 lets the system choose a free port, which keeps tests from colliding, and
        // the lines from Settings() continue the HTTP section.
        std::ofstream(Plugins() + "HttpEvents.ini") << "[HTTP]\r\nPort=0\r\nPortFile=" << dir_ / "port"
                                                    << "\r\n" << Settings();
        manager_ = std::make_unique<tPluginManager>(
            Plugins(), dir_ / "RoruduzuvUdivozu.Plugins.ini",
            [this](std::string_view plugin, int32_t id, std::string_view event, std::string_view params) {
                Note(std::string(plugin) + "|" + std::to_string(id) + "|" + std::string(event) + "|" + std::string(params));
                // Campaign is the one event that succeeds; the plugin answers 404 for the others
                // because of the -5.
                return event == "Campaign" ? 0 : -5;
            },
            [this](int32_t session, std::string_view plugin, int32_t length, const void* data) {
                Note(std::to_string(session) + "|" + std::string(plugin) + "|" +
                     std::string(static_cast<const char*>(data), static_cast<size_t>(length)));
            });
        ASSERT_TRUE(manager_->LoadPlugin(Lib("HttpEvents.so")));
        // The plugin writes its port once it listens.
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            // A file that exists but is still empty counts as not written yet, so stoi never sees
            // an empty text.
            if (auto text = platform::ReadWholeFile(dir_ / "port"); text && !text->empty()) {
                port_ = std::stoi(*text);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // The port is still 0 if the ten seconds passed without one.
        ASSERT_GT(port_, 0);
    }
    virtual std::string Settings() const { return "MaxBodyBytes=1024\r\n"; }
    // Runs on the plugin's server threads while the test reads on its own, hence the lock here and
    // the copy returned by Calls.
    void Note(std::string s) {
        std::lock_guard g(lock_);
        calls_.push_back(std::move(s));
    }
    std::vector<std::string> Calls() {
        std::lock_guard g(lock_);
        return calls_;
    }
    std::string Plugins() const { return dir_ / "Plugins/"; }

    testing::TempFolder dir_;
    std::mutex lock_;
    std::vector<std::string> calls_;
    // Declared after lock_ and calls_, so it is destroyed before them and its callbacks never meet
    // a destroyed member.
    std::unique_ptr<tPluginManager> manager_;
    int port_ = 0;
};

TEST_F(HttpEventsPluginTest, EventsMessagesAndCollectedCommandsOverHttp) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5, 0);
    auto r = client.Post("/events/Campaign", "Number=555", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"event\":\"Campaign\",\"result\":0}");
    r = client.Post("/events/Other", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    r = client.Post("/sessions/12/messages", "hello", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    // 5000 bytes against the 1024 from Settings(): the answer is 413 and the list checked below
    // shows no call for it.
    r = client.Post("/events/Campaign", std::string(5000, 'a'), "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"HttpEvents|0|Campaign|Number=555", "HttpEvents|0|Other|",
                                                 "12|HttpEvents|hello"}));

    const char data[] = "dialling 555";
    // The first 12 is the session and the second the length, since "dialling 555" has 12
    // characters without its closing zero. The manager returns 2 when the plugin took the command;
    // a refused one gives 1, as in the session limit test.
    EXPECT_EQ(manager_->SendCommand(12, "HttpEvents", 12, reinterpret_cast<intptr_t>(data)), 2);
    r = client.Get("/sessions/12/messages");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"session\":12,\"messages\":[\"dialling 555\"]}");

    // Once unloaded, nothing listens and nothing calls back.
    EXPECT_TRUE(manager_->UnloadPlugin(Lib("HttpEvents.so")));
    httplib::Client after("127.0.0.1", port_);
    after.set_connection_timeout(1, 0);
    // A result without a response converts to false, which is what a refused connection gives.
    EXPECT_FALSE(after.Post("/events/Campaign", "", "application/x-www-form-urlencoded"));
    EXPECT_EQ(Calls().size(), 3u);
}

// Runs what must come back within the bound; a hang fails the test instead of holding the run.
void ReturnsWithin(std::chrono::seconds bound, const char* what, const std::function<void()>& work) {
    // The worker uses these locals by reference, so the function may return only after joining it.
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread worker([&] {
        work();
        std::lock_guard g(lock);
        done = true;
        changed.notify_all();
    });
    std::unique_lock g(lock);
    // The predicate covers work that finished before the wait began, as well as spurious wake-ups.
    if (!changed.wait_for(g, bound, [&] { return done; })) {
        std::fprintf(stderr, "FAILED: %s did not return within %d s\n", what, int(bound.count()));
        std::fflush(stderr);
        // A hung worker can't be joined, and returning would destroy locals it still uses, so the
        // whole process ends. The message is flushed first because abort need not do it.
        std::abort();
    }
    g.unlock();
    worker.join();
}

// A client connection of raw bytes on loopback.
class RawClient {
public:
    explicit RawClient(int port) : socket_(io_) {
        std::error_code ec;
        socket_.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, ec);
        connected_ = !ec;
    }
    bool Connected() const { return connected_; }
    bool Send(std::string_view bytes) {
        // One call may take just part of the bytes, so what was sent is cut off the front until
        // nothing is left.
        while (!bytes.empty()) {
            const std::ptrdiff_t n = platform::SendSome(socket_.native_handle(), bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // One whole answer (headers and the body of its Content-Length); empty when none came.
    std::string Answer(std::chrono::seconds bound = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            // in_ outlives the call: bytes left by an earlier read are examined before the socket
            // is read again.
            const size_t end = in_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                const size_t at = Lower(in_.substr(0, end)).find("content-length:");
                // 15 is the length of "content-length:". Lowering the case keeps the positions, so
                // the offset found in the lowered copy holds in in_ too, and stoul skips the space
                // before the number. Without the header the length stays 0 and the answer ends at
                // the blank line.
                if (at != std::string::npos) length = std::stoul(in_.substr(at + 15));
                // With the headers ending at 100 and a body of 20, the answer is whole at 124
                // bytes, the 4 being the blank line's own characters.
                if (in_.size() >= end + 4 + length) {
                    std::string answer = in_.substr(0, end + 4 + length);
                    in_.erase(0, answer.size());
                    return answer;
                }
            }
            // A closed connection and a passed deadline both end the wait with an empty string,
            // even when part of an answer has arrived.
            if (std::chrono::steady_clock::now() >= until || Read(until) <= 0) return {};
        }
    }
    // Whether the server closes the connection within the bound.
    bool ClosedByServer(std::chrono::seconds bound = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until)
            if (Read(until) == 0) return true;
        return false;
    }

private:
    static std::string Lower(std::string s) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // could be, hence the cast.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    // One read: bytes read, 0 at the end of the stream, -1 when nothing came in time.
    std::ptrdiff_t Read(std::chrono::steady_clock::time_point until) {
        // Computed anew for each read, so several short reads together still keep to the one
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !platform::WaitForSocket(socket_.native_handle(), platform::SocketWait::Read, left))
            return -1;
        char buf[4096];
        const std::ptrdiff_t n = platform::ReceiveSome(socket_.native_handle(), buf, sizeof buf);
        if (n > 0) in_.append(buf, static_cast<size_t>(n));
        // A receive error, such as a reset, is reported as the end of the stream, so
        // ClosedByServer accepts either way of ending.
        return n < 0 ? 0 : n;
    }
    // Must stay before socket_, which is constructed from it.
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    bool connected_ = false;
    std::string in_;
};

// The status follows the nine characters of "HTTP/1.1 ", so atoi starts at its first digit. An
// empty or cut answer gives 0, which matches no expected status.
int StatusOf(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }
std::string BodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}
bool IsJsonAnswer(const std::string& answer) {
    const std::string body = BodyOf(answer);
    return answer.find("Content-Type: application/json") != std::string::npos && !body.empty() &&
           body.front() == '{' && body.back() == '}';
}

TEST_F(HttpEventsPluginTest, ASecondCopyOfTheSameNameIsFinalisedAtOnceAndTheFirstGoesOn) {
    // The same file listed twice is one module initialised twice; a copy is a module of its own.
    std::filesystem::copy_file(Plugins() + Lib("HttpEvents.so"), Plugins() + Lib("HttpEventsCopy.so"));
    // Both loads must return false and leave the first server answering. port_ was read in SetUp,
    // so the request goes to the first server even if the copy, which reads the same
    // HttpEvents.ini, writes a port of its own.
    for (const std::string second : {Lib("HttpEvents.so"), Lib("HttpEventsCopy.so")}) {
        bool loaded = true;
        ReturnsWithin(std::chrono::seconds(30), "loading a second copy",
                      [&] { loaded = manager_->LoadPlugin(second); });
        EXPECT_FALSE(loaded) << second;
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(5, 0);
        auto r = client.Get("/sessions/3/messages");
        ASSERT_TRUE(r) << second;
        EXPECT_EQ(r->status, 200) << second;
    }
    ReturnsWithin(std::chrono::seconds(30), "unloading", [&] { EXPECT_TRUE(manager_->UnloadPlugin(Lib("HttpEvents.so"))); });
}

// Limits set low enough to be reached by a test.
class HttpEventsGuardedTest : public HttpEventsPluginTest {
protected:
    // Threads isn't set here, so the server runs with its default of four workers, which the test
    // with slow clients counts on.
    std::string Settings() const override {
        return "MaxBodyBytes=20000\r\nMaxHeaders=20\r\nRequestSeconds=2\r\nMaxSessions=2\r\n";
    }
};

TEST_F(HttpEventsGuardedTest, EveryAnswerIsJsonAndTheLimitsAreTheSettings) {
    // Yields header lines without the closing blank line, which the cases add themselves. They
    // send no Host, so that the count is exact: 20 pass and 21 are refused.
    const auto headers = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "X-Header-" + std::to_string(i) + ": v\r\n";
        return text;
    };
    // The argument is the size of the whole body, of which "Number=" takes 7 bytes; it must be at
    // least 7, or the unsigned subtraction wraps round.
    const auto form = [](size_t bytes) {
        const std::string body = "Number=" + std::string(bytes - 7, '5');
        return "POST /events/Campaign HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"a form larger than the HTTP library's own limit", form(10000), 200},
        {"a form of the largest size", form(20000), 200},
        {"a form over the limit", form(20001), 413},
        {"as many header lines as allowed", "GET /sessions/4/messages HTTP/1.1\r\n" + headers(20) + "\r\n", 200},
        {"one header line too many", "GET /sessions/4/messages HTTP/1.1\r\n" + headers(21) + "\r\n", 431},
        {"a request line that is no request", "NOT A REQUEST\r\nHost: t\r\n\r\n", 400},
        {"an unknown resource", "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n", 404},
        {"an unknown method", "PATCH /events/Campaign HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 404},
        {"a target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
        {"a bad session", "GET /sessions/0/messages HTTP/1.1\r\nHost: t\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        // Each case has a connection of its own, because the server may close one after refusing a
        // request.
        RawClient client(port_);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(c.request)) << c.what;
        const std::string answer = client.Answer();
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << "\n" << answer;
        EXPECT_TRUE(IsJsonAnswer(answer)) << c.what << "\n" << answer;
        if (c.status >= 400) {
            EXPECT_NE(BodyOf(answer).find("\"error\":"), std::string::npos) << c.what;
        }
    }
    const std::vector<std::string> calls = Calls();
    // Just the forms of 10000 and 20000 bytes may reach the service. The first carries 10000 - 7 =
    // 9993 digits, all of which must arrive.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "HttpEvents|0|Campaign|Number=" + std::string(9993, '5'));
}

TEST_F(HttpEventsGuardedTest, ASlowClientGetsItsAnswerAtTheDeadline) {
    RawClient client(port_);
    // The header is left open, so the server can't yet take the request as complete.
    ASSERT_TRUE(client.Send("GET /sessions/4/messages HTTP/1.1\r\nHost: t\r\nX-Slow: "));
    // A byte at a time, each well within the read time-out, until the server answers.
    std::atomic<bool> answered{false};
    std::thread ticker([&] {
        // 600 steps of 100 ms are 60 s, the same bound as the wait for the answer. The steady
        // bytes keep the server's five-second read time-out from firing, so the 408 has to come
        // from RequestSeconds=2.
        for (int i = 0; i < 600 && !answered; ++i) {
            if (!client.Send("x")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const std::string answer = client.Answer(std::chrono::seconds(60));
    // Ends the ticker, which must be joined before the connection is read on and destroyed.
    answered = true;
    ticker.join();
    EXPECT_EQ(StatusOf(answer), 408) << answer;
    EXPECT_TRUE(IsJsonAnswer(answer)) << answer;
    EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(HttpEventsGuardedTest, FinalizeReturnsWhateverSlowClientsDo) {
    // As many clients as the server has workers, each held by a worker: it has been answered once
    // on its connection, and its next request comes one byte at a time.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(clients.back()->Send("GET /sessions/5/messages HTTP/1.1\r\nHost: t\r\n\r\n"));
        // Waiting for this answer proves that a worker has taken the connection; keep-alive then
        // leaves it with that worker for the second, unfinished request.
        ASSERT_EQ(StatusOf(clients.back()->Answer()), 200);
        ASSERT_TRUE(clients.back()->Send("GET /sessions/5/messages HTTP/1.1\r\nX-Slow: "));
    }
    std::atomic<bool> unloaded{false};
    std::thread ticker([&] {
        for (int i = 0; i < 600 && !unloaded; ++i) {
            // Failed sends are ignored, since the connections are closed under the ticker while
            // the plugin unloads.
            for (auto& c : clients) c->Send("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Finalising joins the listener thread, so it would hang here if a worker stayed with its
    // client.
    ReturnsWithin(std::chrono::seconds(30), "unloading with slow clients",
                  [&] { EXPECT_TRUE(manager_->UnloadPlugin(Lib("HttpEvents.so"))); });
    unloaded = true;
    ticker.join();
    for (auto& c : clients) EXPECT_TRUE(c->ClosedByServer());
}

TEST_F(HttpEventsGuardedTest, MessagesRefusedOverTheSessionLimitAreLoggedAndNotAccepted) {
    const char data[] = "note";
    EXPECT_EQ(manager_->SendCommand(1, "HttpEvents", 4, reinterpret_cast<intptr_t>(data)), 2);
    EXPECT_EQ(manager_->SendCommand(2, "HttpEvents", 4, reinterpret_cast<intptr_t>(data)), 2);
    EXPECT_EQ(manager_->SendCommand(3, "HttpEvents", 4, reinterpret_cast<intptr_t>(data)), 1);
    // LogFile isn't set, so the log has its default name and lies beside the library.
    const auto log = platform::ReadWholeFile(Plugins() + "HttpEvents.log");
    ASSERT_TRUE(log);
    // Searched as a part of the text because a time stamp precedes it in the line.
    EXPECT_NE(log->find("HttpEvents: message of session 3 refused: messages of MaxSessions=2 sessions are kept already"),
              std::string::npos)
        << *log;
    // A session collected makes room again.
    httplib::Client client("127.0.0.1", port_);
    ASSERT_TRUE(client.Get("/sessions/1/messages"));
    EXPECT_EQ(manager_->SendCommand(3, "HttpEvents", 4, reinterpret_cast<intptr_t>(data)), 2);
}

}  // namespace
}  // namespace varn
