// The configuration protocol over real loopback TCP: a running main thread, the real server
// transport library and scenario registry, and test clients speaking TPKT.
#include <gtest/gtest.h>

#include <cctype>

#include "config_service.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "services/external_events.h"
#include "recorded_calls.h"

using namespace varn;
using namespace varn::testing;
using namespace std::chrono_literals;

namespace {

// "hh:nn:ss.zzz " at the start of a log message's text.
bool HasTimePrefix(std::string_view text) {
    // Index 12, the space after the milliseconds, is the last one read below, so anything shorter
    // than 13 characters is turned away before it is indexed. "12:34:56.789 " is the shortest text
    // that passes.
    if (text.size() < 13) return false;
    for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 11})
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return text[2] == ':' && text[5] == ':' && text[8] == '.' && text[12] == ' ';
}

// Builds the record that command 2 carries in both directions: 1 + 100 + 100 + 1 + 2 = 204 bytes.
// With the code byte in front, a whole message has 205.
std::string SettingsRecordBytes(uint8_t logLevel, std::string_view server, std::string_view reserve, bool useReserve,
                                uint16_t port) {
    std::string r;
    WireWriter(r).u8(logLevel).fixedText(server, 100).fixedText(reserve, 100).u8(useReserve ? 1 : 0).u16(port);
    return r;
}

}  // namespace

// The bits are 2, 4 and 8, so 6 names two of them and 0x0E all three. NONE is kept for zero: 0x10
// has only an unnamed bit and gives an empty text, and 0x18 names just its bit 8. 0xFF is FULL,
// not a list.
TEST(SubscriptionText, NamesTheBitsThatAreSet) {
    const std::pair<uint8_t, const char*> cases[] = {
        {0, " NONE "}, {0xFF, " FULL "}, {2, " PROTOCOL "}, {6, " PROTOCOL  STATS "},
        {0x0E, " PROTOCOL  STATS  SESSIONS "}, {0x10, ""}, {0x18, " SESSIONS "},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(SubscriptionText(value), text) << int(value);
}

// Takes one client through the three uses of command 1, which differ by length: no payload asks
// for the level, one byte sets it, and a longer text is sent out as a test line. A second client
// never subscribes and shows what stays hidden from it.
TEST(ConfigProtocol, ConnectSubscribeAndLogLinesWithTheTimePrefix) {
    ConfigService svc("cfg_subscribe");
    int32_t id = -1;
    auto a = svc.Connect(&id);
    ASSERT_TRUE(a);
    ASSERT_GE(id, 0);
    auto quiet = svc.Connect();
    ASSERT_TRUE(quiet);

    a->Send(Msg(1));
    auto reply = a->Next(1);  // the connect's own subscription line comes first
    while (reply && reply->size() != 2) reply = a->Next(1);
    ASSERT_TRUE(reply);
    // The reply is the code and the level, which is still zero for a new client. The length is
    // passed explicitly because the literal contains a zero byte and would otherwise end there.
    EXPECT_EQ(*reply, std::string("\x01\x00", 2));

    a->Send(Msg(1, "\x02"));
    auto set = a->NextLog("[CFGServer] SetClientLogLevel: ClientID=" + std::to_string(id) +
                          ", LogLevel=0x02 ( PROTOCOL )");
    ASSERT_TRUE(set) << a->Pending();
    EXPECT_TRUE(HasTimePrefix(set->substr(1))) << *set;
    // One code byte and the 13 characters of the time prefix put the text at offset 14. Comparing
    // all the rest also shows that nothing follows the closing bracket.
    EXPECT_EQ(set->substr(14), "[CFGServer] SetClientLogLevel: ClientID=" + std::to_string(id) +
                                   ", LogLevel=0x02 ( PROTOCOL )");

    a->Send(Msg(1, "hello there"));  // three bytes or more: a test line to all subscribers
    auto test = a->NextLog("[CFGServer] TestSend: hello there");
    ASSERT_TRUE(test);
    EXPECT_TRUE(HasTimePrefix(test->substr(1)));

    // The unsubscribed client gets no log line, only what goes to all.
    quiet->Send(Msg(111));
    ASSERT_TRUE(quiet->Next(111));
    // When the service behaves, this wait runs to its end, so it is kept much shorter than the
    // default of ten seconds.
    EXPECT_FALSE(quiet->Next(1, 300ms));

    a->Send(Msg(1));
    reply = a->Next(1);
    while (reply && reply->size() != 2) reply = a->Next(1);
    ASSERT_TRUE(reply);
    // The query now returns the level set earlier, so the test line sent in between did not change
    // it.
    EXPECT_EQ(*reply, std::string("\x01\x02", 2));

    quiet.reset();
    EXPECT_TRUE(a->NextLog("[CFGServer] Client OUT: "));
}

// A subscription with all bits set makes the service ask the open sessions for their state. The
// request goes into the scenario library, out of the client's sight, so the test uses a library
// that writes its calls to a file and looks for the request there.
TEST(ConfigProtocol, FullSubscriptionAsksForTheSessionsAndSessionTextsFollow) {
    const std::string record = std::string(VARN_TEST_BINARY_DIR) + "/full_subscription_calls." + std::to_string(getpid()) + ".txt";
    // The file name contains only the process number, which can come round again; a file left from
    // an earlier run could already hold the expected call.
    std::filesystem::remove(record);
    // Set before the service starts, so that it is in place for whatever the library does from its
    // loading on.
    setenv("VARN_RECORDING_FILE", record.c_str(), 1);
    ConfigService svc("cfg_full");
    auto c = svc.Connect();
    ASSERT_TRUE(c);
    c->Send(ScenarioMsg(7, 3, "recording_scenario.so", "A=1\r\n"));
    ASSERT_TRUE(svc.log().WaitFor("[CFGServer] Add Scenario: ClientID="));
    std::string params;
    // The session has to be open before the client subscribes, or there would be nothing to ask
    // about.
    ASSERT_TRUE(svc.sessions->registry.OpenSession(41, 3, params));

    c->Send(Msg(1, "\xFF"));
    ASSERT_TRUE(c->NextLog("LogLevel=0xff ( FULL )")) << c->Pending();
    ASSERT_TRUE(c->NextLog("[CFGServer] InitialSendSessionsForView: Status=OK"));
    bool asked = false;
    // The status line awaited above comes first, so that the file is not read before the
    // subscription has been handled. One matching record is enough; other calls of the library are
    // passed over.
    for (const RecordedCall& call : ReadRecordedCalls(record))
        asked |= call.Call == "autoProcessMessage" && call["SessionID"] == "41" && call["Code"] == "0x10010008";
    EXPECT_TRUE(asked);

    svc.thread->PostCfgText(41, "Ses=41 state");
    svc.thread->PostCfgText(42, "");
    auto text = c->Next(102);
    ASSERT_TRUE(text);
    // The letter f is code 102 as a character. The session number follows as four bytes, then the
    // text up to the end of the message.
    EXPECT_EQ(*text, "f" + Le32(41) + "Ses=41 state");
    text = c->Next(102);
    ASSERT_TRUE(text);
    // An empty text travels as a single zero byte after the number, not as a message that ends
    // there.
    EXPECT_EQ(*text, "f" + Le32(42) + std::string(1, '\0'));
    svc.sessions->registry.CloseSession(41);
    // The environment belongs to the whole process; left set, it would still be there for tests
    // that run after this one.
    unsetenv("VARN_RECORDING_FILE");
}

// Follows the settings record through a full round: read it, send a changed one, then find the
// change in the settings file, in the running settings and in the next reply. A record cut short
// at the end must leave all of it untouched.
TEST(ConfigProtocol, MainSettingsRoundTripAndPortZeroKeepsThePort) {
    ConfigService svc("cfg_settings");
    auto c = svc.Connect();
    ASSERT_TRUE(c);
    c->Send(Msg(2));
    auto reply = c->Next(2);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 205u);
    EXPECT_EQ(reply->substr(1), SettingsRecordBytes(255, "127.0.0.1:1", "", false, svc.port));

    // The last field, the port, is 0, which means keep the present one: the file and the next
    // reply must still show svc.port. The level, the reserve server and its switch are new values,
    // so each can be recognised afterwards.
    c->Send(Msg(2, SettingsRecordBytes(7, "127.0.0.1:1", "10.0.0.9:24000", true, 0)));
    auto state = c->Next(111);  // the link state to all after new settings
    ASSERT_TRUE(state);
    ASSERT_TRUE(svc.log().WaitFor("[CFGServer] Main settings applied."));
    const std::string file = svc.folder.SettingsFile();
    EXPECT_EQ(platform::ReadProfileInt(file, "Common", "ConfigIPPort", -1), svc.port);
    EXPECT_EQ(platform::ReadProfileInt(file, "Common", "LogLevel", -1), 7);
    EXPECT_EQ(platform::ReadProfileString(file, "Server", "ReservServerWS", ""), "10.0.0.9:24000");
    EXPECT_EQ(platform::ReadProfileInt(file, "Server", "UseReserveServer", -1), 1);
    // The listen address has no field in the record, so applying a record must leave this setting
    // as it was.
    EXPECT_EQ(platform::ReadProfileString(file, "Common", "ConfigListenAddress", ""), "127.0.0.1");
    EXPECT_EQ(ReserveServer(), "10.0.0.9:24000");

    c->Send(Msg(2));
    reply = c->Next(2);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->substr(1), SettingsRecordBytes(7, "127.0.0.1:1", "10.0.0.9:24000", true, svc.port));
    // Shorter than a record: ignored.
    c->Send(Msg(2, SettingsRecordBytes(9, "x", "", false, 1).substr(0, 203)));
    c->Send(Msg(2));
    reply = c->Next(2);
    ASSERT_TRUE(reply);
    // The record cut to 203 bytes carried level 9; the 7 from the earlier record shows that none
    // of it was taken over.
    EXPECT_EQ(static_cast<uint8_t>((*reply)[1]), 7);
}

// Runs the service against a simulated central server and follows one link through its life:
// registration, its result, the statistics of a registered service, and a reconnection caused by a
// changed server name. The order matters, since the statistics and the reconnection both start
// from a link that is ready.
TEST(ConfigProtocol, RegisteredLinkStatesStatisticsAndReconnectOnANewServerName) {
    CentralSim sim;
    ASSERT_TRUE(sim.Start("", {"--linger"}));
    const std::string primary = "127.0.0.1:" + std::to_string(sim.Port());
    ConfigService::Options o;
    o.Primary = primary;
    ConfigService svc("cfg_registered", o);
    auto c = svc.Connect();
    ASSERT_TRUE(c);
    // Every change of the link state reaches the clients as an "o" message with the state's name.
    // Asked again until the registration is through: a bounded time, not a number of questions,
    // since a loaded machine may take a while.
    auto statesUntilReady = [&](std::string& states) {
        // The state bytes collect in the caller's string: 0 connecting, 1 registering, 2 ready.
        // The loop ends at the first 2 or after twenty seconds, whichever comes first.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while ((states.empty() || states.back() != 2) && std::chrono::steady_clock::now() < until) {
            // The first question goes out at once, and only the repeats wait, so a link that is
            // already up is seen without delay while a slow one is not flooded with requests.
            if (!states.empty()) std::this_thread::sleep_for(20ms);
            c->Send(Msg(111));
            auto s = c->Next(111);
            if (!s || s->size() < 2) return false;
            states += (*s)[1];
            const std::string_view name = std::string_view(*s).substr(2);
            const std::string_view names[] = {"Подключение к серверу"_cp1251, "Регистрация"_cp1251, "Готов"_cp1251};
            // The state byte doubles as the index into the names. The range test stands first, so
            // a value above 2 fails here and is never used to read past the array.
            if (static_cast<uint8_t>((*s)[1]) > 2 || name != names[static_cast<uint8_t>((*s)[1])]) return false;
        }
        // Running out of time ends the loop with some other last state, which gives false here.
        return !states.empty() && states.back() == 2;
    };
    std::string states;
    ASSERT_TRUE(statesUntilReady(states)) << svc.log().All();

    c->Send(Msg(112));
    auto result = c->Next(112);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 5u);
    // The reply is the code and a four-byte number that starts at offset 1, so it is loaded from
    // the bytes and not through a pointer cast. Zero or more is expected from a registration that
    // went through.
    EXPECT_GE(WireReader::load<int32_t>(reinterpret_cast<const uint8_t*>(result->data()) + 1), 0);

    std::string params;
    c->Send(ScenarioMsg(7, 1, "two_scenarios.so|First", ""));
    ASSERT_TRUE(svc.log().WaitFor("Add Scenario: ClientID="));
    // This one open session is the 1 expected as the first number of the statistics.
    ASSERT_TRUE(svc.sessions->registry.OpenSession(7, 1, params));
    // Bit 4 alone subscribes to the statistics, without log lines of the other kinds.
    c->Send(Msg(1, "\x04"));
    auto stats = c->Next(101, 5s);
    ASSERT_TRUE(stats);
    ASSERT_EQ(stats->size(), kStatisticsSize);
    // The fields are read strictly in order, and the skips matter as much as the checks. The code
    // byte and two numbers take 9 bytes, then come four driver blocks of 32 bytes, 137 in all.
    WireReader r(*stats);
    EXPECT_EQ(r.u8(), 101);
    EXPECT_EQ(r.i32(), 1);    // open sessions
    EXPECT_EQ(r.i32(), 777);  // overall tariff value
    for (int32_t driver = 0; driver < 4; ++driver) {
        // The block length does not count itself: 4 for the driver, 4 skipped, 4 for the value, 12
        // skipped and 4 for the queue make 28, and the length field brings the block to 32.
        EXPECT_EQ(r.u32(), 28u);
        EXPECT_EQ(r.i32(), driver);
        r.skip(4);
        EXPECT_EQ(r.i32(), 100 + driver);
        r.skip(12);
        EXPECT_EQ(r.i32(), driver == 1 ? 5 : 0) << driver;  // queue 11 has five; -3 and absent give 0
    }
    EXPECT_TRUE(r.ok());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->Next(101, 5s));
    // The limit lies well under the 500 ms period because the first message may have been picked
    // up late, which shortens the gap measured here.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);  // about every 500 ms, not in a burst
    svc.sessions->registry.CloseSession(7);

    // The same server text: no reconnection. A new name for the server in use: reconnect.
    c->Send(Msg(2, SettingsRecordBytes(255, primary, "", false, svc.port)));
    ASSERT_TRUE(svc.log().WaitForCount("[CFGServer] Main settings applied.", 1));
    EXPECT_EQ(svc.log().Count("Connection settings changed"), 0u);
    auto same = c->Next(111);  // new settings: the link state to all, unchanged
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)[1], 2);
    // Another name for the same simulator: the text differs, which is what must trigger the
    // reconnection, yet the new connection can still succeed.
    const std::string renamed = "localhost:" + std::to_string(sim.Port());
    c->Send(Msg(2, SettingsRecordBytes(255, renamed, "", false, svc.port)));
    ASSERT_TRUE(svc.log().WaitFor("[System] Connection settings changed! Reconnecting."));
    ASSERT_TRUE(svc.log().WaitFor("[System] Connecting to primary server (settings changed): " + renamed))
        << svc.log().All();
    std::string changes;
    // Gathers the pushed states until the link is ready again. The limit of 40 ends the loop if
    // state 2 never comes, and a missing message ends the test earlier.
    for (int i = 0; i < 40 && (changes.empty() || changes.back() != 2); ++i) {
        auto s = c->Next(111);
        ASSERT_TRUE(s) << svc.log().All();
        changes += (*s)[1];
    }
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes.front(), 0);  // dropped for the new server, then registered again
    EXPECT_EQ(changes.back(), 2);
    // The second success line belongs to the new connection; the first was logged when the service
    // started.
    EXPECT_TRUE(svc.log().WaitForCount("[System] Server REGISTRATION OK", 2));
    sim.Quit();
}

// Goes through the scenario commands: 7 adds, 6 modifies, 5 deletes, 3 returns the table and 4 the
// parameters of one scenario. Most outcomes are visible only in the log, so each case pairs a
// message with the line it must produce, and the table and the settings file are compared
// afterwards.
TEST(ConfigProtocol, ScenarioCommands) {
    ConfigService svc("cfg_scenarios");
    int32_t id = -1;
    auto c = svc.Connect(&id);
    ASSERT_TRUE(c);
    const std::string cid = "ClientID=" + std::to_string(id);
    struct Case {
        std::string message;
        std::string line;
    } cases[] = {
        {ScenarioMsg(7, 5, "two_scenarios.so|First", "A=1\r\nB=2\r\n"),
         "[CFGServer] Add Scenario: " + cid + ", ScnIndex=5, ScnName=\"two_scenarios.so|First\", Result=OK"},
        {ScenarioMsg(7, 5, "two_scenarios.so|Second", ""),
         "[CFGServer] Add Scenario: " + cid +
             ", ScnIndex=5, ScnName=\"two_scenarios.so|Second\", Result=FAIL (scenario 5 exists)"},
        {ScenarioMsg(7, 6, "../Scenarios/two_scenarios.so", ""),
         "[CFGServer] Add Scenario: " + cid +
             ", ScnIndex=6, ScnName=\"../Scenarios/two_scenarios.so\", Result=FAIL (not a file name of the scenario "
             "folder)"},
        // The client learns why a library could not be loaded; the log says it on its own line too.
        {ScenarioMsg(7, 7, "missing_export_scenario.so|Main", ""),
         "[System] Scenario library \"missing_export_scenario.so\" not loaded: entry points missing: "
         "autoProcessMessage"},
        {"", "[CFGServer] Add Scenario: " + cid +
                 ", ScnIndex=7, ScnName=\"missing_export_scenario.so|Main\", Result=FAIL (entry points missing: "
                 "autoProcessMessage)"},
        {ScenarioMsg(7, 9, "absent.so|Main", ""),
         "[CFGServer] Add Scenario: " + cid +
             ", ScnIndex=9, ScnName=\"absent.so|Main\", Result=FAIL (No such file or directory)"},
        {ScenarioMsg(7, 8, "IVR.so|Greeting", ""),
         "[CFGServer] Add Scenario: " + cid + ", ScnIndex=8, ScnName=\"IVR.so|Greeting\", Result=OK"},
        {ScenarioMsg(6, 5, "ignored", "A=3\r\n"),
         "[CFGServer] Mod Scenario: " + cid + ", ScnIndex=5, ScnName=\"ignored\", Result=OK"},
        {ScenarioMsg(6, 99, "", ""), "[CFGServer] Mod Scenario: " + cid + ", ScnIndex=99, ScnName=\"\", Result=FAIL"},
        {ScenarioMsg(5, 99, "", "").substr(0, 5),
         "[CFGServer] Del Scenario: " + cid + ", ScnIndex=99, ScnName=\"\", Result=None"},
    };
    // The order of the cases counts. Index 5 is added by the first, refused as a duplicate by the
    // second and modified later on; indexes 6, 7 and 9 are refused, so they must not show up in
    // the table.
    for (const Case& k : cases) {
        // A case without a message sends nothing: it looks for a second line caused by the command
        // before it.
        if (!k.message.empty()) c->Send(k.message);
        EXPECT_TRUE(svc.log().WaitFor(k.line)) << k.line << "\n" << svc.log().All();
    }
    c->Send(Msg(3));
    auto table = c->Next(3);
    ASSERT_TRUE(table);
    // Modifying scenario 5 under the name "ignored" changed its parameters but not its name. The
    // literal is split after \x03 because a hex escape would swallow the digit 5 that follows.
    EXPECT_EQ(*table, "\x03" "5|||two_scenarios.so|First|||Active,8|||IVR.so|Greeting|||Active");
    c->Send(Msg(4, Le32(5)));
    auto params = c->Next(4);
    ASSERT_TRUE(params);
    // A modification replaces the whole parameter text: B=2 from the original command is gone and
    // not merged with A=3.
    EXPECT_EQ(*params, "\x04" + Le32(5) + "A=3\r\n");
    c->Send(Msg(4, Le32(1234)));
    params = c->Next(4);
    ASSERT_TRUE(params);
    // For an unknown index the number comes back with nothing after it, so the client can still
    // tell which question was answered.
    EXPECT_EQ(*params, "\x04" + Le32(1234));

    // Without a zero byte the name is empty and everything after the number is parameters.
    c->Send(Msg(6, Le32(8) + "X=1\r\nY=2\r\n"));
    ASSERT_TRUE(svc.log().WaitFor("[CFGServer] Mod Scenario: " + cid + ", ScnIndex=8, ScnName=\"\", Result=OK"));
    c->Send(Msg(4, Le32(8)));
    params = c->Next(4);
    ASSERT_TRUE(params);
    EXPECT_EQ(*params, "\x04" + Le32(8) + "X=1\r\nY=2\r\n");

    c->Send(Msg(5, Le32(5)));
    ASSERT_TRUE(svc.log().WaitFor("[CFGServer] Del Scenario: " + cid +
                                  ", ScnIndex=5, ScnName=\"two_scenarios.so|First\", Result=Deleted"));
    // "gone" is the default handed to the reader, so getting it back means that the key is no
    // longer in the file. Scenario 8 in the next line shows that only the deleted one was removed.
    EXPECT_EQ(platform::ReadProfileString(svc.folder.SettingsFile(), "Scenario.5", "Name", "gone"), "gone");
    EXPECT_EQ(platform::ReadProfileString(svc.folder.SettingsFile(), "Scenario.8", "Name", ""), "IVR.so|Greeting");
    // Too short for a number: ignored without a line.
    c->Send(Msg(5, "\x01\x02"));
    c->Send(Msg(3));
    table = c->Next(3);
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, "\x03" "8|||IVR.so|Greeting|||Active");
    // One line is for the unknown index 99 and one for index 5; the message that was too short
    // would have made a third. The table reply above came after it, so it has been dealt with by
    // now.
    EXPECT_EQ(svc.log().Count("[CFGServer] Del Scenario: "), 2u);
}

// Deleting a scenario with an open session only marks it. The entry goes when its last session
// closes, and the new table is then pushed to the clients without a request.
TEST(ConfigProtocol, PostponedDeletionCompletesWhenTheLastSessionEndsAndEveryClientGetsTheTable) {
    ConfigService svc("cfg_postponed");
    auto a = svc.Connect();
    auto b = svc.Connect();
    ASSERT_TRUE(a && b);
    a->Send(ScenarioMsg(7, 4, "two_scenarios.so|Second", ""));
    ASSERT_TRUE(svc.log().WaitFor("ScnIndex=4, ScnName=\"two_scenarios.so|Second\", Result=OK"));
    std::string params;
    ASSERT_TRUE(svc.sessions->registry.OpenSession(77, 4, params));
    // The open session in our own table: number, node (none here), scenario, name, opening time.
    a->Send(Msg(60));
    auto open = a->Next(60);
    ASSERT_TRUE(open);
    // The opening time cannot be known in advance, so the test compares the beginning, up to the
    // first two digits of the year, and then the total length. The character < is code 60.
    EXPECT_EQ(open->rfind("<\"77|||-1|||4|||two_scenarios.so|Second|||20", 0), 0u) << *open;
    EXPECT_EQ(open->size(), std::string("<\"77|||-1|||4|||two_scenarios.so|Second|||yyyy-mm-dd hh:nn:ss\"").size());
    a->Send(Msg(5, Le32(4)));
    ASSERT_TRUE(svc.log().WaitFor("ScnIndex=4, ScnName=\"two_scenarios.so|Second\", Result=Deleting"));
    a->Send(Msg(3));
    auto table = a->Next(3);
    ASSERT_TRUE(table);
    // The scenario stays listed while session 77 is open; only its state has changed.
    EXPECT_EQ(*table, "\x03" "4|||two_scenarios.so|Second|||Deleting");

    svc.sessions->registry.CloseSession(77);  // a call ends on its own thread
    ASSERT_TRUE(svc.log().WaitFor(
        "[CFGServer] Del Scenario [Postponed]:  ScnIndex=4, ScnName=\"two_scenarios.so|Second\", Result=Deleted"))
        << svc.log().All();
    // Neither client has asked for this message: the second one has sent nothing at all, and the
    // first one's earlier reply was consumed above. With its only scenario gone, the table is just
    // the code byte.
    for (CfgTestClient* c : {a.get(), b.get()}) {
        auto all = c->Next(3);
        ASSERT_TRUE(all);
        EXPECT_EQ(*all, "\x03");
    }
}

// Covers the questions answered by loading a library aside from the registry: 9 lists the
// libraries, 10 the scenarios of one, and 8 returns a scenario's default parameters. Names that
// point outside the scenarios folder get the same empty answer as a missing library.
TEST(ConfigProtocol, LibraryListScenarioListAndDefaultsFromAPrivateLoad) {
    ConfigService svc("cfg_libraries");
    auto c = svc.Connect();
    ASSERT_TRUE(c);
    c->Send(Msg(9));
    auto list = c->Next(9);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, "\x09" "IVR.so,recording_scenario.so,two_scenarios.so");  // not the incomplete one

    const std::pair<std::string, std::string> enums[] = {
        {"two_scenarios.so", "First,Second"},
        {"IVR.so", "Greeting,Outbound,Conference"},
        {"missing.so", ""},
        {"../Scenarios/two_scenarios.so", ""},  // only names inside the scenarios folder
    };
    for (const auto& [library, names] : enums) {
        c->Send(Msg(10, library));
        auto reply = c->Next(10);
        ASSERT_TRUE(reply);
        // The reply repeats the requested name and a zero byte before the list. A client can thus
        // match answer and question even when the list is empty, as in the last two cases.
        EXPECT_EQ(*reply, "\x0A" + library + std::string(1, '\0') + names);
    }
    c->Send(Msg(8, "IVR.so|Greeting"));
    auto defaults = c->Next(8);
    ASSERT_TRUE(defaults);
    const std::string head = "\x08" "IVR.so|Greeting" + std::string(1, '\0');
    ASSERT_GT(defaults->size(), head.size());
    EXPECT_EQ(defaults->substr(0, head.size()), head);
    // The default text is the library's own, so only the head is compared exactly; a single equals
    // sign is enough to show that parameters came back.
    EXPECT_NE(defaults->find('='), std::string::npos);
    c->Send(Msg(8, "/tmp/IVR.so|Greeting"));
    defaults = c->Next(8);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, "\x08" "/tmp/IVR.so|Greeting" + std::string(1, '\0'));
}

// Keeps a session alive in the loaded module while the service answers two questions about the
// same file. If the finalise call of a probe reached that module, session 40 would be lost and the
// second autoProcessMessage call would not return what the first did.
TEST(ConfigProtocol, ProbesOfALibraryInUseLeaveItsSessionsAlone) {
    // The library forgets its sessions on autoFinalize and counts one name more than it fills.
    ConfigService svc("cfg_probe_live");
    const std::string scenarios = svc.folder.Folder() + "Scenarios/";
    std::filesystem::copy_file(kTestLibs + "forgetful_scenario.so", scenarios + "forgetful_scenario.so");
    auto c = svc.Connect();
    ASSERT_TRUE(c);
    c->Send(ScenarioMsg(7, 4, "forgetful_scenario.so", "ProcessResult=7\r\n"));
    ASSERT_TRUE(svc.log().WaitFor("ScnIndex=4, ScnName=\"forgetful_scenario.so\", Result=OK"));
    TActiveSCNList& registry = svc.sessions->registry;
    std::string params;
    std::shared_ptr<TScenarioEntry> entry = registry.OpenSession(40, 4, params);
    ASSERT_TRUE(entry);
    int32_t handle = 0, error = 0;
    // The test calls the library's entry points itself here, so the module knows session 40 before
    // the probes begin.
    ASSERT_EQ(entry->autoOpenSession(&handle, 40, "Main", params.c_str(), nullptr, &error), 0);
    // The 7 comes from ProcessResult in the scenario's parameters. The same call is repeated after
    // the probes and must give the same number.
    ASSERT_EQ(entry->autoProcessMessage(40, VARN_MSG_ONDIGIT, 0, 0, 0, &error), 7);

    c->Send(Msg(10, "forgetful_scenario.so"));
    auto names = c->Next(10);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, "\x0A" "forgetful_scenario.so" + std::string(1, '\0') + "Main");  // no empty name
    c->Send(Msg(8, "forgetful_scenario.so|Main"));
    ASSERT_TRUE(c->Next(8));
    // The live module still knows its session, and no copy is left in the folder.
    EXPECT_EQ(entry->autoProcessMessage(40, VARN_MSG_ONDIGIT, 0, 0, 0, &error), 7);
    registry.CloseSession(40);
    size_t files = 0;
    for (const auto& f : std::filesystem::directory_iterator(scenarios)) files += f.is_regular_file() ? 1 : 0;
    // Four files were there before and one was copied in above; a private copy left behind would
    // make six.
    EXPECT_EQ(files, 5u);
}

// Uploads arrive as packets that carry the file name, the packet count, an index from zero and the
// data. They are gathered under a temporary name ending in .$$$ and appear under the real name
// only when complete. Besides the normal path, the test covers leftovers, names that are refused,
// and the limit on name length.
TEST(ConfigProtocol, UploadOfOneAndThreePacketsAndNamesThatAreNotPlain) {
    ConfigService svc("cfg_upload");
    auto c = svc.Connect();
    ASSERT_TRUE(c);
    const std::string dir = svc.folder.Folder();
    c->Send(UploadPacket("one.bin", 1, 0, "whole file"));
    ASSERT_TRUE(svc.log().WaitFor("[CFGServer] FILE: one.bin = Transfer complete.")) << svc.log().All();
    EXPECT_TRUE(svc.log().Count("[CFGServer] FILE: one.bin = packet 1/1"));
    EXPECT_EQ(platform::ReadWholeFile(dir + "one.bin").value_or(""), "whole file");
    EXPECT_FALSE(platform::FileExists(dir + "one.bin.$$$"));

    // Packet 0 has to start the temporary file afresh; if it appended, this text would stand at
    // the head of the finished file.
    platform::AppendToFile(dir + "three.bin.$$$", "left over from an earlier try");
    c->Send(UploadPacket("three.bin", 3, 0, "aa"));
    // The zero byte in the middle checks that the data is carried by length and not as a C string:
    // 2 + 3 + 2 bytes must give a file of 7.
    c->Send(UploadPacket("three.bin", 3, 1, std::string("b\0b", 3)));
    ASSERT_TRUE(svc.log().WaitFor("three.bin = packet 2/3"));
    // Index 1 is logged as packet 2/3. With one packet still to come, the real name must not exist
    // yet.
    EXPECT_FALSE(platform::FileExists(dir + "three.bin"));
    c->Send(UploadPacket("three.bin", 3, 2, "cc"));
    ASSERT_TRUE(svc.log().WaitFor("[CFGServer] FILE: three.bin = Transfer complete."));
    EXPECT_EQ(platform::ReadWholeFile(dir + "three.bin").value_or(""), std::string("aab\0bcc", 7));

    // Names that are not plain: the packet line is logged, nothing is written anywhere. The parent
    // folder is shared with other tests running meanwhile: there only the names are looked for.
    auto before = [&] {
        // Folders are counted as well as files, and at every depth, so a stray folder would be
        // noticed too.
        size_t n = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator(); ++it) ++n;
        return n;
    };
    const size_t files = before();
    // Each of these names contains a separator or a drive letter, or stands for a folder. A
    // single-packet upload would finish at once if the name were accepted.
    for (const char* name : {"..\\x.so", "../x.so", "a/b.so", "/tmp/abs.so", "..", ".", "c:x.so"}) {
        c->Send(UploadPacket(name, 1, 0, "evil"));
        EXPECT_TRUE(svc.log().WaitFor(std::string("[CFGServer] FILE: ") + name + " = packet 1/1")) << name;
    }
    c->Send(UploadPacket("z.bin", 1, 0, "x").substr(0, kUploadMinLength - 1));  // too short: ignored
    // A good upload closes the series. Once its completion is logged, the packets sent before it
    // have been handled, and the counts below can be compared.
    c->Send(UploadPacket("last.bin", 1, 0, "ok"));
    ASSERT_TRUE(svc.log().WaitFor("last.bin = Transfer complete."));
    // The one new entry is last.bin.
    EXPECT_EQ(before(), files + 1);
    EXPECT_FALSE(platform::FileExists("/tmp/abs.so"));
    EXPECT_FALSE(platform::FileExists(dir + "../x.so"));
    EXPECT_FALSE(platform::FileExists(dir + "../b.so"));
    EXPECT_EQ(svc.log().Count("z.bin"), 0u);
    // The three are one.bin, three.bin and last.bin.
    EXPECT_EQ(svc.log().Count("Transfer complete."), 3u);

    // The temporary name adds four characters to a folder entry of at most 255: longer names are
    // refused at their first packet, before anything is written.
    for (size_t length : {251u, 252u, 253u, 254u}) {
        SCOPED_TRACE(length);
        // The ending takes four characters, so the name has exactly the length under test.
        const std::string name = std::string(length - 4, 'n') + ".bin";
        c->Send(UploadPacket(name, 2, 0, "first"));
        c->Send(UploadPacket(name, 2, 1, "second"));
        // 251 + 4 = 255 just fits into a folder entry, while 252 + 4 = 256 does not.
        if (length == 251) {
            ASSERT_TRUE(svc.log().WaitFor(name + " = Transfer complete.")) << svc.log().All();
            EXPECT_EQ(platform::ReadWholeFile(dir + name).value_or(""), "firstsecond");
        } else {
            const std::string refused = "[CFGServer] FILE: " + name + " = refused: the name has " +
                                        std::to_string(length) + " characters, at most 251 are possible";
            // Both packets must be refused with this line, the second as well as the first, hence
            // the count of 2.
            ASSERT_TRUE(svc.log().WaitForCount(refused, 2)) << svc.log().All();
            EXPECT_EQ(svc.log().Count(name + " = 2"), 0u);  // no system error line
        }
    }
    // Two entries more than at the start of the count: last.bin and the file with the
    // 251-character name.
    EXPECT_EQ(before(), files + 2);
}

namespace {

// Tables of the engine that record what they are asked.
class FakeRedirects : public ConfigRedirectsPart {
public:
    std::vector<ExtEntry> ExtRedirects() override { return ext; }
    std::vector<IntEntry> IntRedirects() override { return in; }
    // The comma operator records the call and then returns a fixed result. The results are mixed
    // on purpose of the log check: 3 and 0 are read as an index and logged as OK, while -1 and the
    // false of DeleteIntRedirect are logged as FAIL.
    int32_t AddExtRedirectShort(std::string_view r) override { return Note("addshort", r), 3; }
    int32_t AddExtRedirect(std::string_view r) override { return Note("add", r), -1; }
    int32_t AddIntRedirect(int32_t s, int32_t t) override { return Note("addint", Le32(s) + Le32(t)), 0; }
    bool DeleteExtRedirect(int32_t i) override { return Note("del", Le32(i)), true; }
    bool DeleteIntRedirect(int32_t i) override { return Note("delint", Le32(i)), false; }
    bool UpdateExtRedirectShort(int32_t i, std::string_view r) override { return Note("modshort", Le32(i) + std::string(r)), true; }
    bool UpdateExtRedirect(int32_t i, std::string_view r) override { return Note("mod", Le32(i) + std::string(r)), true; }
    bool UpdateIntRedirect(int32_t i, int32_t s, int32_t t) override { return Note("modint", Le32(i) + Le32(s) + Le32(t)), true; }
    // The service makes these calls on its own thread while the test reads the list on another, so
    // both sides take the lock.
    void Note(const char* what, std::string_view r) {
        std::lock_guard g(lock);
        calls.push_back(std::string(what) + ":" + std::string(r));
    }
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<ExtEntry> ext;
    std::vector<IntEntry> in;
};

// The settings rows of the real external events table; refuses to save an event named "throw".
class ExternalEventRows : public tExternalEventsTable {
public:
    std::vector<std::string> LoadExternalEvents() override { return {}; }
    void SaveExternalEvents(const std::vector<std::string>& r) override {
        // The first 8 hex digits are the record's length field, so the name starts at digit 8. The
        // ten digits compared are the letters of "throw", two digits each.
        if (!r.empty() && r.back().substr(8, 10) == "7468726F77") throw std::runtime_error("table refused");
        // Reached only when nothing was thrown, so a refused save leaves the earlier rows and the
        // count unchanged.
        rows = r;
        ++saves;
    }
    std::vector<std::string> rows;  // main thread only
    int saves = 0;
};

std::string ExternalEventHex(std::string_view name, int32_t scenario) {
    std::string rec;
    // The length field counts the whole record, itself included: 4 + 61 + 4 = 69 bytes, which
    // become 138 hex digits.
    WireWriter(rec).u32(69).fixedText(name, 61).i32(scenario);
    std::string hex;
    for (unsigned char b : rec) {
        // The high half of each byte comes first, so the number 69 (hex 45) begins the text as
        // 45000000.
        hex += "0123456789ABCDEF"[b >> 4];
        hex += "0123456789ABCDEF"[b & 15];
    }
    return hex;
}

std::string Redirect13(uint8_t dir, int32_t serv, int32_t scn, int32_t third) {
    std::string r;
    // One byte and three numbers make 1 + 4 + 4 + 4 = 13 bytes, the older redirect layout; the
    // newer one adds a root name of 61 bytes.
    WireWriter(r).u8(dir).i32(serv).i32(scn).i32(third);
    return r;
}

}  // namespace

// Starts the service without its sessions and other engine tables. Queries must still be answered,
// with an empty list in their usual form, and commands that would change something must log a
// failure.
TEST(ConfigProtocol, TablesOfPartsNotYetPresentAnswerEmptyAndChangeNothing) {
    ConfigService::Options o;
    o.WithSessions = false;
    ConfigService svc("cfg_absent", o);
    int32_t id = -1;
    auto c = svc.Connect(&id);
    ASSERT_TRUE(c);
    const std::string cid = "ClientID=" + std::to_string(id);
    const std::pair<std::string, std::string> replies[] = {
        {Msg(3), "\x03"},
        {Msg(11), "\x0B"},
        {Msg(11, Le32(-1)), "\x0B" + Le32(-1)},
        {Msg(12), "\x0C"},
        {Msg(19), "\x13"},
        {Msg(23), "\x17"},
        {Msg(50), "2"},
        {Msg(51), "3"},
        {Msg(52, "plug.so"), "4" + std::string(1, '\0')},
        {Msg(53, "plug.so"), "5" + std::string(1, '\0')},
        {Msg(4, Le32(1)), "\x04" + Le32(1)},
        {Msg(60), "<"},
    };
    for (const auto& [message, reply] : replies) {
        c->Send(message);
        // The first byte of the expected reply is also the code to wait for. The characters 2 to 5
        // stand for codes 50 to 53, and < for 60.
        auto got = c->Next(static_cast<uint8_t>(reply[0]));
        ASSERT_TRUE(got) << int(message[0]);
        EXPECT_EQ(*got, reply) << int(message[0]);
    }
    const std::pair<std::string, std::string> lines[] = {
        {Msg(13, Redirect13(1, 2, 3, 4)),
         "[CFGServer] Add ExtRoot (OLD Method): " + cid + ", ToSCN=1, ServID=2, SrcScnID=3, RecScnID=4, Result=FAIL"},
        {Msg(20, "00000000050000000000000000000000"), "[CFGServer] Add TimerEvent: " + cid + ", Index=-1, Result=FAIL"},
        {Msg(24, ExternalEventHex("Ev", 5)), "[CFGServer] Add ExternalEvent: " + cid + ", Index=-1, Result=FAIL"},
        {Msg(25, Le32(0)), "[CFGServer] Delete ExternalEvent: " + cid + ", Index=0, Result=FAIL(NO Event)"},
        {Msg(52, "plug.so"), "[CFGServer] Add Plugin: " + cid + ", PluginLib=plug.so, Result=FAIL"},
        {ScenarioMsg(7, 1, "two_scenarios.so", ""),
         "[CFGServer] Add Scenario: " + cid + ", ScnIndex=1, ScnName=\"two_scenarios.so\", Result=FAIL"},
    };
    // Command 52 appears in both lists: it sends an empty reply to the client and logs the failure
    // as well.
    for (const auto& [message, line] : lines) {
        c->Send(message);
        EXPECT_TRUE(svc.log().WaitFor(line)) << line << "\n" << svc.log().All();
    }
    // Subscribing to sessions without a sessions table sends nothing about sessions.
    c->Send(Msg(1, "\x08"));
    ASSERT_TRUE(svc.log().WaitFor("LogLevel=0x08 ( SESSIONS )"));
    EXPECT_EQ(svc.log().Count("InitialSendSessionsForView"), 0u);
}

TEST(ConfigProtocol, RedirectTimerAndExternalEventLayouts) {
    ConfigService svc("cfg_tables");
    FakeRedirects redirects;
    ExternalEventRows eventRows;
    tExternalEventsHolder events(eventRows);
    struct Rows : tTimerEventsTable {
        std::vector<std::string> LoadTimerEvents() override { return {}; }
        void SaveTimerEvents(const std::vector<std::string>& r) override { saved = r; }
        std::vector<std::string> saved;
    } rows;
    tIntTimerEventsManager::Options mo;
    // With no thread of its own the timer table is touched only by the commands sent here.
    mo.StartThread = false;
    tIntTimerEventsManager timers(rows, mo);
    // Starts from the parts already set, so the sessions stay connected when the three tables are
    // added.
    ConfigEngineParts parts = svc.protocol.EngineParts();
    parts.Redirects = &redirects;
    parts.ExternalEvents = &events;
    parts.TimerEvents = &timers;
    svc.protocol.SetEngineParts(parts);
    int32_t id = -1;
    auto c = svc.Connect(&id);
    ASSERT_TRUE(c);
    const std::string cid = "ClientID=" + std::to_string(id);
    c->Send(ScenarioMsg(7, 3, "two_scenarios.so|First", ""));
    c->Send(ScenarioMsg(7, 4, "two_scenarios.so|Second", ""));
    ASSERT_TRUE(svc.log().WaitFor("ScnIndex=4, ScnName=\"two_scenarios.so|Second\", Result=OK"));

    // The root name is a field of fixed size, padded with zero bytes, so the newer layout is 13 +
    // 61 = 74 bytes long.
    std::string root(61, '\0');
    root.replace(0, 4, "Main");
    // Row 1 names scenario 99, which does not exist, and must be left out of both replies, while
    // row 2 keeps its own index 2. Row 2 is sent even though its last number, 6, is no scenario
    // either.
    redirects.ext = {{0, Redirect13(1, 9, 3, -1) + root}, {1, Redirect13(1, 9, 99, -1) + root},
                     {2, Redirect13(0, 8, 4, 6) + root}};
    redirects.in = {{0, 3, 4}, {1, 3, 99}};
    c->Send(Msg(11));
    auto old = c->Next(11);
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, "\x0B" + Le32(0) + Redirect13(1, 9, 3, -1) + Le32(2) + Redirect13(0, 8, 4, 6));
    c->Send(Msg(11, Le32(-1)));
    auto full = c->Next(11);
    ASSERT_TRUE(full);
    // A payload of -1 asks for the newer layout. The reply repeats the -1 first, which tells it
    // apart from the older one, and each row then carries its root name.
    EXPECT_EQ(*full, "\x0B" + Le32(-1) + Le32(0) + Redirect13(1, 9, 3, -1) + root + Le32(2) + Redirect13(0, 8, 4, 6) + root);
    c->Send(Msg(12));
    auto internal = c->Next(12);
    ASSERT_TRUE(internal);
    // The second internal row leads to the missing scenario 99 and is dropped in the same way.
    EXPECT_EQ(*internal, "\x0C" + Le32(0) + Le32(3) + Le32(4));

    const std::pair<std::string, std::string> lines[] = {
        {Msg(13, Redirect13(1, 2, 3, 4)),
         "[CFGServer] Add ExtRoot (OLD Method): " + cid + ", ToSCN=1, ServID=2, SrcScnID=3, RecScnID=4, Result=OK"},
        {Msg(13, Redirect13(0, -2, 5, 6) + root),
         "[CFGServer] Add ExtRoot (NEW Method): " + cid + ", ToSCN=0, ServID=-2, SrcScnID=5, RecScnID=6, RootName=Main, Result=FAIL"},
        {Msg(14, Le32(3) + Le32(4)), "[CFGServer] Add IntRoot: " + cid + ", SrcScnID=3, RecScnID=4, Result=OK"},
        {Msg(15, Le32(2)), "[CFGServer] Del ExtRoot: " + cid + ", Index=2, Result=OK"},
        {Msg(16, Le32(7)), "[CFGServer] Del IntRoot: " + cid + ", Index=7, Result=FAIL"},
        {Msg(17, Le32(1) + Redirect13(1, 2, 3, 4)),
         "[CFGServer] Mod ExtRoot (OLD Method): " + cid + ", Index=1, ToSCN=1, ServID=2, SrcScnID=3, RecScnID=4, Result=OK"},
        {Msg(17, Le32(1) + Redirect13(0, 7, 8, 9) + root),
         "[CFGServer] Mod ExtRoot (NEW Method): " + cid + ", Index=1, ToSCN=0, ServID=7, SrcScnID=8, RecScnID=9, RootName=Main, Result=OK"},
        {Msg(18, Le32(1) + Le32(5) + Le32(6)), "[CFGServer] Mod IntRoot: " + cid + ", Index=1, SrcScnID=5, RecScnID=6, Result=OK"},
        {Msg(20, "0000000005000000000000E03F"), "[CFGServer] Add TimerEvent: " + cid + ", Index=0, Result=OK"},
        {Msg(22, Le32(0) + "0100000006000000000000E03F"), "[CFGServer] Mod TimerEvent: " + cid + ", Index=0, Result=OK"},
        {Msg(24, ExternalEventHex("Ring", 3)), "[CFGServer] Add ExternalEvent: " + cid + ", Index=0, Result=OK"},
        {Msg(26, Le32(0) + ExternalEventHex("Ring2", 4)), "[CFGServer] Modify ExternalEvent: " + cid + ", Index=0, Result=OK"},
        {Msg(26, Le32(5) + ExternalEventHex("Ring2", 4)),
         "[CFGServer] Modify ExternalEvent: " + cid + ", Index=5, Result=FAIL(NO Event)"},
    };
    // The cases build on each other: the timer and external event at index 0 must be added before
    // the later cases can modify them. Index 5 was never filled, so modifying it fails.
    for (const auto& [message, line] : lines) {
        c->Send(message);
        EXPECT_TRUE(svc.log().WaitFor(line)) << line << "\n" << svc.log().All();
    }
    // Lengths other than the two layouts, and 26 with only 74 bytes: ignored.
    c->Send(Msg(13, Redirect13(1, 2, 3, 4) + "x"));
    c->Send(Msg(26, Le32(0) + ExternalEventHex("Short", 1).substr(0, 69)));
    c->Send(Msg(19));
    auto timerList = c->Next(19);
    ASSERT_TRUE(timerList);
    // The modification replaced the event at index 0 and did not add another.
    ASSERT_EQ(timers.EventCount(), 1);
    EXPECT_EQ(*timerList, "\x13" + TimerEventToText(*timers.GetEvent(0)));
    EXPECT_EQ(timers.GetEvent(0)->Kind, Daily);
    EXPECT_EQ(rows.saved.size(), 1u);
    c->Send(Msg(23));
    auto eventList = c->Next(23);
    ASSERT_TRUE(eventList);
    EXPECT_EQ(*eventList, "\x17" + ExternalEventHex("Ring2", 4));
    EXPECT_EQ(eventRows.rows, std::vector<std::string>{ExternalEventHex("Ring2", 4)});
    // One save for adding Ring and one for changing it to Ring2. The attempt on index 5 and the
    // message that was too short must not write anything.
    EXPECT_EQ(eventRows.saves, 2);
    c->Send(Msg(24, ExternalEventHex("throw", 1)));
    // The exception from the table is caught and logged while the service goes on; the commands
    // that follow depend on that.
    EXPECT_TRUE(svc.log().WaitFor("[CFGServer] Data IN: EXCEPTION: table refused"));
    c->Send(Msg(21, Le32(0)));
    EXPECT_TRUE(svc.log().WaitFor("[CFGServer] Del TimerEvent: " + cid + ", Index=0, Result=OK"));
    // The same deletion again must fail, since the only event is already gone.
    c->Send(Msg(21, Le32(0)));
    EXPECT_TRUE(svc.log().WaitFor("[CFGServer] Del TimerEvent: " + cid + ", Index=0, Result=FAIL"));
    std::lock_guard g(redirects.lock);
    // Eight of the cases above are redirect commands: two each for 13 and 17, and one each for 14,
    // 15, 16 and 18. The message with one byte too many must not have made a ninth.
    EXPECT_EQ(redirects.calls.size(), 8u);
    // The tables were declared after svc and are destroyed before it, so the protocol has to let
    // go of them while they still exist.
    svc.protocol.SetEngineParts(ConfigEngineParts{svc.sessions.get()});
}

// Sends filler bytes under nearly every command code and then asks an ordinary question: the
// service must still answer. Afterwards a second client breaks the framing itself, which may cost
// that client its connection but not the others.
TEST(ConfigProtocol, GarbageAndBrokenFramesNeverStopTheService) {
    ConfigService svc("cfg_garbage");
    auto c = svc.Connect();
    ASSERT_TRUE(c);
    // A fixed seed makes each run send the same bytes, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int code = 0; code < 256; ++code) {
        if (code == 100 || code == 2 || code == 7 || code == 5) continue;  // files, settings and the table: below
        // Several lengths hit real layouts exactly, code byte included: 5 is one number, 9 two
        // numbers, 14 and 75 the two redirect forms, and 143 an event change (1 + 4 + 138). Random
        // content then gets past the length checks; the others fall short of a layout or exceed
        // it.
        for (size_t len : {1u, 2u, 4u, 5u, 9u, 14u, 75u, 143u, 300u}) {
            std::string m(len, '\0');
            m[0] = static_cast<char>(code);
            // The top byte is used because the low bits of such a generator repeat after a short
            // cycle.
            for (size_t i = 1; i < len; ++i) m[i] = static_cast<char>(next() >> 24);
            c->Send(m);
        }
    }
    c->Send(Msg(111));
    // The wait is longer than usual because everything sent above is handled before this question.
    ASSERT_TRUE(c->Next(111, 20s)) << svc.log().All();
    // A frame that is not TPKT closes that client only.
    auto bad = svc.Connect();
    ASSERT_TRUE(bad);
    // A TPKT header starts with version 3, and its length counts its own four bytes. This one has
    // version 7 and length 2, so it is wrong on both counts.
    bad->SendRaw(std::string("\x07\x00\x00\x02", 4));
    EXPECT_TRUE(bad->WaitClosed(5s));
    c->Send(Msg(112));
    EXPECT_TRUE(c->Next(112));
}

// Measures the service's own keep-alive first, then the timeout for clients that send nothing. The
// second half shifts the recorded times back, so the test does not have to wait the full thirty
// seconds.
TEST(ConfigProtocol, KeepAliveEveryThreeSecondsAndASilentClientIsDroppedAfterThirty) {
    ConfigService svc("cfg_ping");
    int32_t silentId = -1, liveId = -1;
    auto silent = svc.Connect(&silentId);
    auto live = svc.Connect(&liveId);
    ASSERT_TRUE(silent && live);
    auto k1 = live->Next(0, 5s);
    ASSERT_TRUE(k1);
    // Code 0 and eleven letters make 12 bytes; the length is given because the text begins with a
    // zero byte.
    EXPECT_EQ(*k1, std::string("\0abracadabra", 12));
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(live->Next(0, 5s));
    const auto gap = std::chrono::steady_clock::now() - t1;
    // The interval is three seconds; the limits allow for a first message that was picked up late
    // and for a busy machine.
    EXPECT_GE(gap, 2800ms);
    EXPECT_LE(gap, 3500ms);

    // Both as if they had connected 27 s ago; the live one then sends its keep-alive.
    const uint32_t now = platform::TickCount();
    // The same moment, 27 s ago, on the test's own clock, so the time measured below reads as if
    // it ran from a real connection. About three seconds of real waiting remain.
    const auto virtualConnect = std::chrono::steady_clock::now() - 27s;
    svc.thread->SetClientLastSeen(silentId, now - 27000);
    svc.thread->SetClientLastSeen(liveId, now - 27000);
    // Any earlier time stamp of this client is renewed by the message, so only the other one
    // reaches the limit.
    live->Send(Msg(0));
    ASSERT_TRUE(silent->WaitClosed(10s));
    const auto after = std::chrono::steady_clock::now() - virtualConnect;
    EXPECT_GE(after, 29900ms);
    // The upper limit is wider than the lower one because the service may notice the timeout only
    // some time after the thirty seconds are over.
    EXPECT_LE(after, 33500ms);
    EXPECT_TRUE(svc.log().WaitFor("[CFGServer] CFGClientDisconnect(ping timeout): ClientID=" + std::to_string(silentId)));
    EXPECT_TRUE(svc.log().WaitFor("[CFGServer] Client OUT: " + std::to_string(silentId) + " = "));
    EXPECT_FALSE(live->Closed());
    // Whole lines are compared because a search for part of a line would confuse client 1 with
    // client 12.
    for (const std::string& l : svc.log().Lines())
        EXPECT_NE(l, "[CFGServer] CFGClientDisconnect(ping timeout): ClientID=" + std::to_string(liveId));
    EXPECT_NE(svc.thread->ClientLastSeen(liveId), 0u);
}

// Uses a second loopback address, which on Linux reaches the same machine without any setup. A
// socket bound to the first loopback address refuses it, while one bound to all addresses accepts
// it, so the two cases can be told apart without a real network.
TEST(ConfigProtocol, ListensOnTheLoopbackUnlessTheSettingWidensIt) {
    {
        // The inner block ends this service before the one with the wider setting is started.
        ConfigService svc("cfg_loopback");
        CfgTestClient other;
        EXPECT_FALSE(other.Connect(svc.port, "127.0.0.2"));
        CfgTestClient local;
        EXPECT_TRUE(local.Connect(svc.port, "127.0.0.1"));
    }
    ConfigService::Options o;
    o.ListenAddress = "0.0.0.0";
    ConfigService svc("cfg_wide", o);
    CfgTestClient other;
    EXPECT_TRUE(other.Connect(svc.port, "127.0.0.2"));
    EXPECT_EQ(CurrentSettings().ConfigListenAddress, "0.0.0.0");
}
