// The sessions and nodes that a client builds from the engine's log lines and the sessions' own
// reports, and the statistics record; garbage and cut messages change nothing.
#include <gtest/gtest.h>

#include "platform/wire.h"
#include "service_view.h"

using namespace udivozu;

namespace {

std::string Event(int32_t id, std::string_view text) {
    std::string m;
    varn::WireWriter(m).u8(102).i32(id);
    m += text.empty() ? std::string(1, '\0') : std::string(text);
    return m;
}

}  // namespace

TEST(SessionView, FollowsACallFromOpenToDestroy) {
    SessionView v;
    EXPECT_TRUE(v.OnLogLine("10:00:01.000 [Node=3] AutoOpenSession()->OK(Ses=7, Scenario=\"Greeting\")"));
    ASSERT_EQ(v.Sessions().count(7), 1u);
    EXPECT_EQ(v.Sessions().at(7).Node, 3);
    EXPECT_EQ(v.Sessions().at(7).Scenario, "Greeting");
    EXPECT_EQ(v.Sessions().at(7).Since, "10:00:01");
    ASSERT_EQ(v.Nodes().count(3), 1u);
    EXPECT_EQ(v.Nodes().at(3).Session, 7);

    // The session's own report adds its step and keeps the first sight.
    EXPECT_TRUE(v.OnMessage(Event(7, "IVR Greeting Ses=7, Node=3, Step=WaitDigit"), "10:00:02"));
    EXPECT_EQ(v.Sessions().at(7).Step, "WaitDigit");
    EXPECT_EQ(v.Sessions().at(7).Since, "10:00:01");
    EXPECT_EQ(v.Nodes().at(3).Since, "10:00:01");

    // Closed by its empty event, which may come before the engine's line: the line then changes
    // nothing. The node stays in the table, free since then.
    EXPECT_TRUE(v.OnMessage(Event(7, ""), "10:00:05"));
    EXPECT_FALSE(v.OnLogLine("10:00:05.500 [Ses=7] AutoSessionDestroy()->OK"));
    EXPECT_TRUE(v.Sessions().empty());
    EXPECT_EQ(v.Nodes().at(3).Session, 0);
    EXPECT_EQ(v.Nodes().at(3).Since, "10:00:05");
    EXPECT_EQ(v.Opened(), 1u);
    EXPECT_EQ(v.Closed(), 1u);

    // A session known only from its report; its empty event closes it.
    v.OnMessage(Event(9, "IVR Greeting Ses=9, Node=12, Step=Greeting"), "10:01:00");
    EXPECT_EQ(v.Nodes().at(12).Session, 9);
    v.OnMessage(Event(9, ""), "10:01:03");
    EXPECT_TRUE(v.Sessions().empty());
    EXPECT_EQ(v.Nodes().at(12).Session, 0);
    EXPECT_EQ(v.Closed(), 2u);
    EXPECT_EQ(v.ClosedAfterOpening(), 1u);  // session 9 was only reported
}

TEST(SessionView, GarbageAndCutInputChangeNothing) {
    const char* lines[] = {
        "",
        "10:00:01.000 ",
        "10:00:01.000 [Node=3] AutoOpenSession()->OK(",
        "10:00:01.000 [Node=] AutoOpenSession()->OK(Ses=1, Scenario=\"X\")",
        "10:00:01.000 [Node=3] AutoOpenSession()->OK(Ses=0, Scenario=\"X\")",
        "10:00:01.000 [Node=3] AutoOpenSession()->OK(Ses=99999999999, Scenario=\"X\")",
        "10:00:01.000 [Ses=5] AutoSessionDestroy()->OK",  // unknown session
        "10:00:01.000 [System] AutoOpenSession()->OK(Ses=2)",
        "10:00:01",
    };
    SessionView v;
    for (const char* line : lines) EXPECT_FALSE(v.OnLogLine(line)) << line;
    EXPECT_FALSE(v.OnMessage("", "x"));
    EXPECT_FALSE(v.OnMessage(std::string("\x66\x01\x00", 3), "x"));
    EXPECT_TRUE(v.OnMessage(Event(0, "Node=4"), "x"));  // identifier 0 is no session
    EXPECT_TRUE(v.Sessions().empty());
    EXPECT_TRUE(v.Nodes().empty());
    EXPECT_EQ(NumberAfter("ANode=4 Node=5", "Node"), 5);
    EXPECT_EQ(NumberAfter("Node=-1", "Node"), -1);
    EXPECT_FALSE(NumberAfter("Node=x", "Node"));
}

TEST(ServiceStats, ParsesTheRecordAndRefusesAShortOne) {
    std::string m;
    varn::WireWriter w(m);
    w.u8(101).i32(2).i32(3);
    // Driver 0 working, 1 failed (our library's code for a database it cannot use now), 2 and 3 not there.
    for (int d = 0; d < 4; ++d)
        w.i32(28).i32(d).i32(d == 0 ? 1 : 0).i32(d == 0 ? 3 : 0).i32(0).i32(d == 0 ? 0 : 1)
            .u32(d == 0 ? 0xF0000000u : d == 1 ? 0xF0000029u : 0xF0000023u).i32(d);
    ServiceStats st;
    ASSERT_TRUE(ParseStats(m, st));
    EXPECT_EQ(st.Sessions, 2);
    EXPECT_EQ(st.Tariff, 3);
    EXPECT_TRUE(st.Drivers[0].Present);
    EXPECT_EQ(st.Drivers[0].Written, 3);
    EXPECT_EQ(st.Drivers[0].Pending, 1);
    EXPECT_FALSE(st.Drivers[1].Present);
    const char* states[] = {"ready", "failed", "none", "none"};
    for (int d = 0; d < 4; ++d) EXPECT_STREQ(DriverStateName(st.Drivers[d]), states[d]) << d;
    EXPECT_EQ(st.Drivers[3].Queue, 3);
    EXPECT_FALSE(ParseStats(m.substr(0, m.size() - 1), st));
    EXPECT_EQ(RegistrationName(-3), "wrong password");
    EXPECT_EQ(RegistrationName(-99), "unknown registration error -99");
    EXPECT_EQ(JsonQuote("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\u0001\"");
}

TEST(ScenarioTable, ItemsSplitIntoTheirPartsAndOddOnesStayWhole) {
    const auto rows = ParseScenarioTable("1|||IVR.so|Greeting|||Active,garbage,2|||x.so|||Deleting,\"3|||\"");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].Id, "1");
    EXPECT_EQ(rows[0].Library, "IVR.so");
    EXPECT_EQ(rows[0].Scenario, "Greeting");
    EXPECT_EQ(rows[0].State, "Active");
    EXPECT_EQ(rows[1].Id, "garbage");
    EXPECT_EQ(rows[1].Library, "");
    EXPECT_EQ(rows[2].Library, "x.so");
    EXPECT_EQ(rows[2].Scenario, "");
    EXPECT_EQ(rows[2].State, "Deleting");
    EXPECT_EQ(rows[3].Id, "3|||");
    EXPECT_TRUE(ParseScenarioTable("").empty());
}

// The engine's table of open sessions: items of five fields, the name may hold single bars;
// anything else is skipped, and a message of another code gives nothing.
TEST(OpenSessions, ReadsTheTableAndSkipsWhatIsNotARow) {
    const std::string good = "<\"7|||3|||1|||IVR.so|Greeting|||2026-01-02 10:00:01\",\"9|||-1|||2|||IVR.so|Outbound|||2026-01-02 10:00:05\"";
    const std::vector<OpenSessionRow> rows = ParseOpenSessions(good);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Id, 7);
    EXPECT_EQ(rows[0].Node, 3);
    EXPECT_EQ(rows[0].Scenario, 1);
    EXPECT_EQ(rows[0].Name, "IVR.so|Greeting");
    EXPECT_EQ(rows[0].Since, "2026-01-02 10:00:01");
    EXPECT_EQ(rows[1].Node, -1);
    const char* bad[] = {
        "",
        "<",
        "<7|||3",
        "<x|||3|||1|||n|||t",
        "<7|||3|||1",
        "<7|||3|||99999999999|||n|||t",
        "<7|||3 |||1|||n|||t",
        "\x03" "7|||3|||1|||n|||t",
    };
    for (const char* m : bad) EXPECT_TRUE(ParseOpenSessions(m).empty()) << m;
    EXPECT_EQ(ParseOpenSessions("<7|||-5|||1||||||t")[0].Node, -1);
}

