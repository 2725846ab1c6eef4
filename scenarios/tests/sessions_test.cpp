/*
 * Exercises session bookkeeping at two levels: the bare holder, filled with null entries, and then
 * the registry driving real test libraries. In the registry tests Open must come first, because
 * Add and OpenSessionInLibrary work on the registry it creates. Opening a session binds it in the
 * registry and then hands the library SysCall, so a destroy request from the library comes back as
 * CloseSession on that same registry. What the libraries were asked to do is read from their
 * recording file, whose lines are in call order, and field values are compared as text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/cp1251.h"
#include "scenarios/scenario_entry_holder.h"
#include "scenarios/tests/registry_test_support.h"

namespace varn::testing {
namespace {

using namespace std::chrono_literals;

// Two different answers mean "absent": an index outside the list gives 0, while an unknown session
// identifier gives -1 as its scenario. Null entries are enough here because the holder is tested
// without any library.
TEST(ScenarioEntryHolder, KeepsOpeningOrderAndAnswersForAbsentSessions) {
    TScenarioEntryHolder h;
    h.Add(7, nullptr, 1);
    h.Add(3, nullptr, 2);
    h.Add(9, nullptr, 1);
    EXPECT_EQ(h.Count(), 3);
    EXPECT_EQ(h.SessionIDByIndex(0), 7);
    EXPECT_EQ(h.SessionIDByIndex(2), 9);
    EXPECT_EQ(h.SessionIDByIndex(3), 0);
    EXPECT_EQ(h.SessionIDByIndex(-1), 0);
    EXPECT_EQ(h.ScenarioID(3), 2);
    EXPECT_EQ(h.ScenarioID(4), -1);
    EXPECT_TRUE(h.HasScenario(1));
    EXPECT_FALSE(h.HasScenario(5));

    // Remove returns the scenario the session belonged to, so a second removal of 7 gives -1.
    EXPECT_EQ(h.Remove(7), 1);
    EXPECT_EQ(h.Remove(7), -1);
    EXPECT_EQ(h.SessionIDs(), (std::vector<int32_t>{3, 9}));
    // Scenario 1 had sessions 7 and 9, so it stops being in use only with this second removal.
    EXPECT_EQ(h.Remove(9), 1);
    EXPECT_FALSE(h.HasScenario(1));
    EXPECT_EQ(h.Entry(9), nullptr);
}

// Identifiers in increasing order (the usual case), then a wrap to small ones: every session is
// found by its identifier either way, and none that is not open.
TEST(ScenarioEntryHolder, FindsEverySessionBeforeAndAfterTheIdentifiersWrap) {
    TScenarioEntryHolder h;
    for (int32_t id = 10; id <= 1000; id += 10) h.Add(id, nullptr, id / 10);
    // A hole in the middle of the increasing run: 490 must still give 49 and 510 give 51, while
    // 500 gives -1.
    h.Remove(500);
    for (int32_t id = 1; id <= 1010; ++id)
        ASSERT_EQ(h.ScenarioID(id), id % 10 == 0 && id <= 1000 && id != 500 ? id / 10 : -1) << id;
    // Eleven below the largest int32_t, so the list still increases here; adding 1 and 2 next
    // breaks that order, and a lookup that relied on it alone would miss them or the older 990.
    h.Add(2147483636, nullptr, 77);
    h.Add(1, nullptr, 78);  // the identifiers wrapped round
    h.Add(2, nullptr, 79);
    EXPECT_EQ(h.ScenarioID(2147483636), 77);
    EXPECT_EQ(h.ScenarioID(1), 78);
    EXPECT_EQ(h.ScenarioID(2), 79);
    EXPECT_EQ(h.ScenarioID(990), 99);
    EXPECT_EQ(h.ScenarioID(500), -1);
    // Removes while looping, so the list returned by SessionIDs must not change as the holder
    // shrinks.
    for (int32_t id : h.SessionIDs()) h.Remove(id);
    EXPECT_EQ(h.Count(), 0);
    // An emptied holder has to accept and find small identifiers again, whatever order it held
    // before.
    h.Add(5, nullptr, 5);
    h.Add(6, nullptr, 6);
    EXPECT_EQ(h.ScenarioID(5), 5);
    EXPECT_EQ(h.ScenarioID(6), 6);
}

TEST_F(RegistryTest, SessionsAreBoundToActiveScenariosOnly) {
    TActiveSCNList& r = Open();
    ASSERT_TRUE(Add(1, "recording_scenario.so", "A=1\r\n"));
    ASSERT_TRUE(Add(2, "two_scenarios.so|First", "B=2\r\n"));
    std::string params;
    auto e = r.OpenSession(11, 1, params);
    ASSERT_TRUE(e);
    EXPECT_EQ(params, "A=1\r\n");
    // The same params string is reused on purpose: each open must replace it, from "A=1" to "B=2",
    // and the failed open below must leave it empty rather than stale.
    EXPECT_EQ(r.OpenSession(12, 2, params), r.GetEntryByScenarioID(2));
    EXPECT_EQ(params, "B=2\r\n");
    EXPECT_FALSE(r.OpenSession(13, 99, params));
    EXPECT_EQ(params, "");

    EXPECT_EQ(r.SessionCount(), 2);
    EXPECT_EQ(r.GetSessionEntry(11), e);
    EXPECT_EQ(r.GetSessionScenarioID(12), 2);
    EXPECT_EQ(r.GetSessionIDByIndex(1), 12);
    EXPECT_TRUE(r.IsScenarioInUse(1));
    r.CloseSession(11);
    r.CloseSession(11);  // not open any more: nothing happens
    r.CloseSession(404);
    EXPECT_EQ(r.GetSessionScenarioID(11), -1);
    EXPECT_EQ(r.GetSessionEntry(11), nullptr);
    EXPECT_FALSE(r.IsScenarioInUse(1));
    EXPECT_EQ(r.SessionCount(), 1);
}

TEST_F(RegistryTest, RequestSessionReportsReachesEverySession) {
    TActiveSCNList& r = Open();
    ASSERT_TRUE(Add(1, "recording_scenario.so"));
    ASSERT_TRUE(Add(2, "automatic_scenario.so"));
    // Sessions 21 and 23 use one library and 22 the other, so the order checked below is the
    // opening order across libraries, not one library after another.
    for (int32_t s : {21, 22, 23}) ASSERT_TRUE(OpenSessionInLibrary(s, s == 22 ? 2 : 1));
    r.RequestSessionReports();
    // CallsOf compares codes as strings, so the literal must be spelled exactly as the library
    // records it.
    auto reports = CallsOf(Calls(), "autoProcessMessage", "0x10010008");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0]["SessionID"], "21");
    EXPECT_EQ(reports[1]["SessionID"], "22");
    EXPECT_EQ(reports[1]["lib"], "automatic_scenario");
    EXPECT_EQ(reports[2]["SessionID"], "23");
    for (const RecordedCall& c : reports) {
        // Reading a field that was not recorded also yields an empty string, so this holds whether
        // Record is empty or absent.
        EXPECT_EQ(c["Record"], "");
        EXPECT_EQ(c["ErrorCode"], "0");
    }
}

TEST_F(RegistryTest, CloseAllSessionsAsksEachSessionAlsoWhenTheyEndInsideTheCall) {
    TActiveSCNList& r = Open();
    std::vector<bool> terminating;
    r.SetOnTerminating([&](bool on) { terminating.push_back(on); });
    // With EndOnRequest the library answers the end request by calling SysCall before it returns,
    // so the registry loses sessions while CloseAllSessions is still going through them. All five
    // must be asked even so.
    ASSERT_TRUE(Add(1, "recording_scenario.so", "EndOnRequest=1\r\nScenarioID=1\r\n"));
    for (int32_t s = 1; s <= 5; ++s) ASSERT_TRUE(OpenSessionInLibrary(s, 1));

    int idle = 0;
    r.CloseAllSessions([&] { ++idle; });
    EXPECT_EQ(r.SessionCount(), 0);
    EXPECT_EQ(Count("autoProcessMessage", "0x10010001"), 5u);
    EXPECT_EQ(Count("SysCall", "0x20010001"), 5u);
    // The callback fires once on entry and once on leaving, not once per session.
    EXPECT_EQ(terminating, (std::vector<bool>{true, false}));
    EXPECT_EQ(idle, 0);  // nothing left to wait for
}

TEST_F(RegistryTest, CloseAllSessionsGivesUpOnSessionsThatNeverEnd) {
    TActiveSCNList& r = Open();
    ASSERT_TRUE(Add(1, "recording_scenario.so"));
    // Only session 2 will end when asked; 1 and 3 stay open and force the wait to run out.
    ASSERT_TRUE(Add(2, "recording_scenario.so|Other", "EndOnRequest=1\r\n"));
    ASSERT_TRUE(OpenSessionInLibrary(1, 1));
    ASSERT_TRUE(OpenSessionInLibrary(2, 2));
    ASSERT_TRUE(OpenSessionInLibrary(3, 1));
    std::atomic<int> idle{0};
    auto start = std::chrono::steady_clock::now();
    r.CloseAllSessions([&] { ++idle; }, 150ms);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 150ms);
    EXPECT_GT(idle.load(), 0);
    EXPECT_EQ(r.SessionCount(), 2);
    EXPECT_EQ(r.GetSessionIDByIndex(0), 1);
    EXPECT_EQ(r.GetSessionIDByIndex(1), 3);
    // One request per session: the three are not asked again while the wait goes on.
    EXPECT_EQ(Count("autoProcessMessage", "0x10010001"), 3u);
}

TEST_F(RegistryTest, CloseAllSessionsWaitsForSessionsEndingOnTheirOwnThreads) {
    TActiveSCNList& r = Open();
    ASSERT_TRUE(Add(1, "recording_scenario.so"));
    for (int32_t s = 1; s <= 3; ++s) ASSERT_TRUE(OpenSessionInLibrary(s, 1));
    std::atomic<bool> stop{false};
    std::thread library([&] {
        // Ends one session whenever it finds the end request for it recorded.
        while (!stop && r.SessionCount() > 0) {
            // The whole file is read again on each pass, so sessions already closed are closed
            // again; that is harmless because CloseSession ignores identifiers that are not open.
            for (const RecordedCall& c : CallsOf(Calls(), "autoProcessMessage", "0x10010001"))
                r.CloseSession(static_cast<int32_t>(c.Int("SessionID")));
            std::this_thread::sleep_for(2ms);
        }
    });
    // The idle callback may be empty. The 30 seconds are only an upper bound, and setting stop
    // afterwards lets the thread finish even if sessions were left, so join cannot hang on them.
    r.CloseAllSessions({}, 30s);
    stop = true;
    library.join();
    EXPECT_EQ(r.SessionCount(), 0);
}

// The library stays loaded as long as someone holds its entry: DeleteScenario reports success at
// once, but autoFinalize and the unloading wait for the last shared_ptr to go.
TEST_F(RegistryTest, AnEntryHeldByACallerOutlivesItsDeletion) {
    TActiveSCNList& r = Open();
    ASSERT_TRUE(Add(1, "recording_scenario.so"));
    ASSERT_TRUE(OpenSessionInLibrary(5, 1));
    std::shared_ptr<TScenarioEntry> held = r.GetSessionEntry(5);  // a thread about to deliver a message
    r.CloseSession(5);
    EXPECT_EQ(r.DeleteScenario(1), scsDeleted);
    EXPECT_EQ(Count("autoFinalize"), 0u);
    EXPECT_EQ(held->autoProcessMessage(5, VARN_MSG_TIMER, 0, 0, 0, nullptr), 0);  // still loaded
    held.reset();
    EXPECT_EQ(Count("autoFinalize"), 1u);
    EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(LibraryPath("recording_scenario.so")));
}

// SetUp points VARN_RECORDING_FILE at the fixture's own file, so it is unset before the library is
// loaded; the RecordFile parameter is then the only source of a file name.
TEST_F(RegistryTest, RecordingLibraryWritesToTheFileItsParametersName) {
    ::unsetenv("VARN_RECORDING_FILE");
    TActiveSCNList& r = Open();
    std::string file = folder_ / "by_params.log";
    ASSERT_TRUE(Add(1, "recording_scenario.so", "RecordFile=" + file + "\r\nOpenResult=7\r\nOpenError=0x2000013\r\n"));
    std::string params;
    auto entry = r.OpenSession(8, 1, params);
    ASSERT_TRUE(entry);
    int32_t handle = 0, error = 0;
    // These parameters carry no RecordFile, so this open succeeds but leaves no line.
    EXPECT_EQ(entry->autoOpenSession(&handle, 8, "Main", cp1251::FromUtf8("Привет=1\r\n").c_str(), &SysCall, &error), 0);
    // Passes the parameters stored with the scenario: RecordFile starts the recording, and
    // OpenResult and OpenError decide the result 7 and the error. Session 9 is known to the
    // library only; the registry bound just 8.
    EXPECT_EQ(entry->autoOpenSession(&handle, 9, "Main", params.c_str(), &SysCall, &error), 7);
    EXPECT_EQ(error, 0x2000013);
    // The first four bytes are the little-endian size, 8, which covers the whole array, so all
    // eight bytes appear in the recorded hexadecimal text.
    uint8_t record[8] = {8, 0, 0, 0, 0xAB, 0xCD, 0, 1};
    EXPECT_EQ(entry->autoProcessMessage(9, VARN_MSG_ONCALL, reinterpret_cast<intptr_t>(record), 4, 5, &error), 0);
    auto calls = ReadRecordedCalls(file);
    ASSERT_EQ(calls.size(), 2u);  // the first open named no file yet
    EXPECT_EQ(calls[0].Call, "autoOpenSession");
    // The parameters contain CR and LF, which would split a line-based record if written raw;
    // equality shows that they survive escaping and reading back.
    EXPECT_EQ(calls[0]["Params"], params);
    EXPECT_EQ(calls[0]["Result"], "7");
    EXPECT_EQ(calls[1]["Code"], "0x10030001");
    EXPECT_EQ(calls[1]["Record"], "08000000abcd0001");
    EXPECT_EQ(calls[1]["Arg4"], "4");
    EXPECT_EQ(calls[1]["ErrorCode"], "1");
    r.CloseSession(8);
}

}  // namespace
}  // namespace varn::testing
