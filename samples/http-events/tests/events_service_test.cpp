/*
 * Drives EventsService directly through Handle and Keep, with no HTTP server and no plugin around
 * it. Handle takes a method, path and body and returns a status with a JSON body, and Keep stands
 * where a scenario's message would come in. The callbacks write what reaches them into vectors and
 * answer from fields the test sets, so both directions can be checked as plain strings. Time is a
 * field as well, which lets the expiry test pass a minute without waiting.
 */
#include "events_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpevents {
namespace {

// The service with recording stand-ins for the plugin's callbacks and a clock of the test's own.
struct Fixture {
    Fixture() : Fixture(Limits{}) {}
    explicit Fixture(Limits limits)
        : service(
              limits,
              [this](const std::string& name, const std::string& params) {
                  // Name and parameters are joined with a bar, so an event without parameters is
                  // recorded as the name followed by a bare bar.
                  events.push_back(name + "|" + params);
                  return result;
              },
              [this](int32_t session, const std::string& data) {
                  sent.push_back(std::to_string(session) + "|" + data);
                  return accepting;
              },
              [this](const std::string& line) { log.push_back(line); }, [this] { return now; }) {}
    Response Do(const char* method, const std::string& path, const std::string& body = {}) {
        return service.Handle({method, path, body});
    }
    EventsService service;
    std::vector<std::string> events, sent, log;
    // Starts at the clock's epoch and moves only when a test adds to it.
    EventsService::Clock::time_point now{};
    int32_t result = 0;
    bool accepting = true;
};

TEST(EventsService, EventsBecomeSystemCallsWithTheirParametersAsAListText) {
    Fixture f;
    Response r = f.Do("POST", "/events/Campaign", "Number=5551234&Name=Ivan+Petrov&Note=a%2Cb");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "{\"event\":\"Campaign\",\"result\":0}");
    // Pairs are split before the escapes are decoded, so the %2C in Note stays inside its value
    // instead of starting a new item. Items holding a space or a comma are quoted whole, name
    // included, while Number=5551234 stays bare.
    EXPECT_EQ(f.events, (std::vector<std::string>{"Campaign|Number=5551234,\"Name=Ivan Petrov\",\"Note=a,b\""}));
    // UTF-8 of the request becomes CP1251 for the service; an empty body gives no parameters.
    f.Do("POST", "/events/\xD0\x97\xD0\xB2\xD0\xBE\xD0\xBD\xD0\xBE\xD0\xBA", "");
    EXPECT_EQ(f.events.back(), "\xC7\xE2\xEE\xED\xEE\xEA|");
    // The callback's result picks the status: 0 gave 200 above, -5 gives 404, -6 gives 503 and -3
    // gives 500.
    f.result = -5;
    r = f.Do("POST", "/events/Unknown", "a=1");
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Body, "{\"event\":\"Unknown\",\"result\":-5}");
    f.result = -6;
    EXPECT_EQ(f.Do("POST", "/events/Campaign").Status, 503);
    f.result = -3;
    EXPECT_EQ(f.Do("POST", "/events/Campaign").Status, 500);
}

TEST(EventsService, BadRequestsAreRefusedWithFourHundredsAndReachNothing) {
    Limits limits;
    // With 32 allowed, the body of 33 letters must fail by size with 413, although it also lacks
    // an equals sign, which alone would give 400. Session 2147483637 fits in 32 bits and is still
    // refused, so the accepted range ends below the type's maximum.
    limits.MaxBodyBytes = 32;
    Fixture f(limits);
    const struct {
        const char* method;
        std::string path, body;
        int status;
    } cases[] = {
        {"POST", "/events/" + std::string(61, 'x'), "", 400},
        {"POST", "/events/bad\x01name", "", 400},
        {"POST", "/events/E", "novalue", 400},
        {"POST", "/events/E", "=1", 400},
        {"POST", "/events/E", "a=%zz", 400},
        {"POST", "/events/E", "a=%4", 400},
        {"POST", "/events/E", std::string(33, 'a'), 413},
        {"GET", "/events/E", "", 405},
        {"POST", "/events", "", 404},
        {"POST", "/events/E/more", "", 404},
        {"POST", "//events/E", "", 404},
        {"POST", "", "", 404},
        {"POST", "/sessions/0/messages", "x", 400},
        {"POST", "/sessions/-1/messages", "x", 400},
        {"POST", "/sessions/2147483637/messages", "x", 400},
        {"POST", "/sessions/99999999999/messages", "x", 400},
        {"POST", "/sessions/1x/messages", "x", 400},
        {"DELETE", "/sessions/1/messages", "", 405},
        {"POST", "/sessions/1/other", "", 404},
    };
    for (const auto& c : cases) {
        const Response r = f.Do(c.method, c.path, c.body);
        EXPECT_EQ(r.Status, c.status) << c.method << " " << c.path << " " << c.body;
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix of the body.
        EXPECT_EQ(r.Body.rfind("{\"error\":", 0), 0u) << r.Body;
    }
    EXPECT_TRUE(f.events.empty());
    EXPECT_TRUE(f.sent.empty());
}

TEST(EventsService, MessagesGoToSessionsAndTheScenariosMessagesAreCollectedOnce) {
    Limits limits;
    limits.MaxQueuedMessages = 2;
    limits.MaxSessions = 2;
    Fixture f(limits);
    Response r = f.Do("POST", "/sessions/17/messages", "hello");
    EXPECT_EQ(r.Status, 202);
    EXPECT_EQ(f.sent, (std::vector<std::string>{"17|hello"}));
    f.accepting = false;
    EXPECT_EQ(f.Do("POST", "/sessions/17/messages", "x").Status, 503);

    EXPECT_TRUE(f.service.Keep(17, "one"));
    EXPECT_TRUE(f.service.Keep(17, "two \"quoted\"\n"));
    // The text is kept as CP1251 bytes and must come back as UTF-8 in the JSON below.
    EXPECT_TRUE(f.service.Keep(17, "\xCF\xF0\xE8\xE2\xE5\xF2"));  // the oldest goes
    EXPECT_TRUE(f.service.Keep(18, "x"));
    EXPECT_FALSE(f.service.Keep(19, "x"));  // a third session
    EXPECT_FALSE(f.service.Keep(18, std::string(limits.MaxBodyBytes + 1, 'y')));
    r = f.Do("GET", "/sessions/17/messages");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "{\"session\":17,\"messages\":[\"two \\\"quoted\\\"\\u000a\",\"Привет\"]}");
    // The first GET emptied the queue; a session with nothing kept is answered with an empty list,
    // not an error.
    EXPECT_EQ(f.Do("GET", "/sessions/17/messages").Body, "{\"session\":17,\"messages\":[]}");
    EXPECT_TRUE(f.service.Keep(19, "x"));  // a session collected makes room
}

TEST(EventsService, MessagesDroppedOrRefusedAreLoggedAndThoseOfEndedSessionsArePurged) {
    Limits limits;
    limits.MaxQueuedMessages = 1;
    limits.MaxSessions = 2;
    limits.MaxBodyBytes = 8;
    limits.KeepTime = std::chrono::seconds(60);
    Fixture f(limits);
    EXPECT_TRUE(f.service.Keep(1, "a"));
    EXPECT_TRUE(f.service.Keep(1, "b"));  // the queue holds one: "a" goes
    EXPECT_TRUE(f.service.Keep(2, "c"));
    EXPECT_FALSE(f.service.Keep(3, "d"));
    EXPECT_FALSE(f.service.Keep(2, "too long!"));
    EXPECT_EQ(f.log, (std::vector<std::string>{
                         "oldest message of session 1 dropped: MaxQueuedMessages=1 are waiting to be collected",
                         "message of session 3 refused: messages of MaxSessions=2 sessions are kept already",
                         "message of session 2 refused: 9 bytes, more than MaxBodyBytes=8",
                     }));
    // Session 1 goes on, session 2 has ended: its messages go once no one has touched them for
    // the keep time, and its place is free again.
    f.now += std::chrono::seconds(30);
    // This replaces "b" and restarts the keep time of session 1. At 61 s it has been idle for 31
    // s, session 2 for 61 s.
    EXPECT_TRUE(f.service.Keep(1, "e"));
    f.now += std::chrono::seconds(31);
    f.log.clear();
    // Keep itself purges before it applies the session limit: session 2 goes and frees the place
    // that session 3 was refused earlier.
    EXPECT_TRUE(f.service.Keep(3, "d"));
    EXPECT_EQ(f.log, (std::vector<std::string>{"1 messages of session 2 dropped: not collected within 60 s"}));
    EXPECT_EQ(f.Do("GET", "/sessions/2/messages").Body, "{\"session\":2,\"messages\":[]}");
    EXPECT_EQ(f.Do("GET", "/sessions/1/messages").Body, "{\"session\":1,\"messages\":[\"e\"]}");
    EXPECT_EQ(f.Do("GET", "/sessions/3/messages").Body, "{\"session\":3,\"messages\":[\"d\"]}");
}

}  // namespace
}  // namespace httpevents
