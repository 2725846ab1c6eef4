/*
 * Drives the scenario table, TActiveSCNList, with small test libraries and a settings file, and
 * checks how sections load, how scenarios are added, changed and deleted, and when a library is
 * initialised, finalised and unloaded. A registry test may write the settings first, since Open is
 * what loads them, then works on the table and compares three things: the table's own answers, the
 * settings text, and the calls the libraries recorded about themselves. Some tests also capture
 * the service log. The last test stands apart from the fixture and checks how a Name splits into
 * file and scenario name.
 */
#include "scenarios/active_scn_list.h"

#include <gtest/gtest.h>

#include "log/tests/service_log_capture.h"
#include "platform/cp1251.h"
#include "platform/files.h"
#include "platform/profile.h"
#include <unistd.h>
#include "scenarios/del_scenario_task.h"
#include "scenarios/tests/registry_test_support.h"
#include "sdk/varn_sdk.h"

namespace varn::testing {
namespace {

using platform::ReadProfileSection;
using platform::ReadProfileString;
using Lines = std::vector<std::string>;

// Six sections look like scenarios and one becomes an entry. The others fail in different ways: 07
// means number 7, whose section Scenario.7 does not exist; abc is no number; 5 names a missing
// file; 6 names a library without a required export; 8 gives a path where a plain file name is
// expected.
TEST_F(RegistryTest, LoadsTheTableAndLeavesSectionsThatFailedToLoad) {
    WriteSettings(
        "[Common]\r\nLogLevel=3\r\n"
        "[Scenario.1]\r\nA=1\r\nB=x=y\r\nname=recording_scenario.so|Main\r\nC=\"q\"\r\n"
        "[Scenario.07]\r\nName=recording_scenario.so\r\n"  // its lines would be in Scenario.7
        "[Scenario.abc]\r\nName=recording_scenario.so\r\n"
        "[Scenario.5]\r\nName=not_there.so\r\n"
        "[Scenario.6]\r\nName=missing_export_scenario.so\r\n"
        "[Scenario.8]\r\nName=../scenarios/recording_scenario.so\r\n"
        "[Server]\r\nServerName=*\r\n");
    TActiveSCNList& r = Open();

    ASSERT_EQ(r.ScenarioCount(), 1);
    TActiveSCNListDescriber d;
    ASSERT_TRUE(r.GetScenarioByIndex(0, d));
    EXPECT_EQ(d.ID, 1);
    EXPECT_EQ(d.Name, Lib("recording_scenario.so|Main"));
    // The Name line is found although the section spells it "name", and it is left out of Params.
    // Each value runs from the first "=" to the end of its line, so B keeps "x=y" and C keeps its
    // quotes.
    EXPECT_EQ(d.Params, "A=1\r\nB=x=y\r\nC=\"q\"\r\n");
    // With one scenario the valid index is 0, so 1 and -1 test the two ends of the range.
    EXPECT_FALSE(r.GetScenarioByIndex(1, d));
    EXPECT_FALSE(r.GetScenarioByIndex(-1, d));
    // 7 is in the list because section Scenario.07 counts as number 7.
    for (int32_t id : {5, 6, 7, 8}) EXPECT_EQ(r.GetScenarioState(id), scsNone) << id;

    // Loading rewrote scenario 1 (parameters first, Name last) and nothing else.
    EXPECT_EQ(ReadProfileSection(SettingsFile(), "Scenario.1"),
              (Lines{"A=1", "B=x=y", "C=\"q\"", Lib("Name=recording_scenario.so|Main")}));
    for (const char* s : {"Common", "Scenario.07", "Scenario.abc", "Scenario.5", "Scenario.6", "Scenario.8", "Server"})
        EXPECT_TRUE(HasSection(s)) << s;
    // An explicit save must also spare the sections that gave no entry. The table does not hold
    // them, so a save that dropped every Scenario section and wrote its own entries would lose
    // those settings.
    r.SaveScenarios();
    for (const char* s : {"Scenario.07", "Scenario.abc", "Scenario.5", "Scenario.6", "Scenario.8"})
        EXPECT_TRUE(HasSection(s)) << s;
    EXPECT_EQ(ReadProfileString(SettingsFile(), "Server", "ServerName", ""), "*");

    // The incomplete library was refused from its export table: none of its code ran.
    for (const RecordedCall& c : Calls()) EXPECT_NE(c["lib"], "missing_export_scenario") << c.Call;
    EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(LibraryPath("missing_export_scenario.so")));
}

// The section name gives just the number: "07" becomes 7, and the lines are then read from
// Scenario.7. That is why "not_there.so" and "from 07" have no effect, and why the scenario loads
// at all.
TEST_F(RegistryTest, Scenario07TakesItsNumberFromTheNameAndItsLinesFromScenario7) {
    WriteSettings(
        "[Scenario.07]\r\nName=not_there.so\r\nP=from 07\r\n"
        "[Scenario.7]\r\nP=from 7\r\nName=recording_scenario.so\r\n");
    TActiveSCNList& r = Open();
    TActiveSCNListDescriber d;
    ASSERT_TRUE(r.GetScenarioByID(7, d));
    EXPECT_EQ(d.Name, Lib("recording_scenario.so"));
    EXPECT_EQ(d.Params, "P=from 7\r\n");
    EXPECT_EQ(r.ScenarioCount(), 1);  // the second section names scenario 7 again
    EXPECT_EQ(Count("autoInitialize"), 1u);
    // Both sections were scenario 7's: the table now holds it once, under its own number.
    EXPECT_FALSE(HasSection("Scenario.07"));
    EXPECT_EQ(ReadProfileSection(SettingsFile(), "Scenario.7"), (Lines{"P=from 7", Lib("Name=recording_scenario.so")}));
}

// A library's constructor records "loaded" as soon as the system loads it. An empty call list
// after two accepted libraries therefore shows that the check did not load them to look at their
// entry points.
TEST_F(RegistryTest, CheckLibraryReadsExportsOnly) {
    EXPECT_TRUE(TActiveSCNList::CheckLibrary(LibraryPath("recording_scenario.so")));
    EXPECT_TRUE(TActiveSCNList::CheckLibrary(LibraryPath("automatic_scenario.so")));
    EXPECT_FALSE(TActiveSCNList::CheckLibrary(LibraryPath("missing_export_scenario.so")));
    EXPECT_FALSE(TActiveSCNList::CheckLibrary(LibraryPath("not_there.so")));
    EXPECT_FALSE(TActiveSCNList::CheckLibrary(SettingsFile()));
    EXPECT_TRUE(Calls().empty());  // not even a constructor ran
}

TEST_F(RegistryTest, AddScenarioRefusesAndChangesNothing) {
    WriteSettings("[Common]\r\nLogLevel=3\r\n");
    TActiveSCNList& r = Open();
    ASSERT_TRUE(Add(1, "recording_scenario.so", "A=1\r\n"));
    // The snapshot is taken after a valid scenario is in, so the comparison below covers an
    // existing scenario section as well as Common.
    std::string before = SettingsText();
    struct Case {
        int32_t id;
        const char* name;
    } cases[] = {
        {1, "two_scenarios.so"},                  // the number exists
        {2, "not_there.so"},                      // no such library
        {3, "missing_export_scenario.so"},        // lacks a required entry point
        {4, ""},                                  // no library at all
        {5, "../scenarios/recording_scenario.so"},  // outside the scenario folder
        {6, "/lib/x86_64-linux-gnu/libm.so.6"},
        {7, "sub\\recording_scenario.so"},
    };
    for (const Case& c : cases) {
        // Starts as true so that a refusal has to write false; a call that left the argument alone
        // would fail the check.
        bool startNow = true;
        EXPECT_FALSE(r.AddScenario(TActiveSCNListDescriber{c.id, Lib(c.name), "X=1\r\n"}, startNow)) << c.name;
        EXPECT_FALSE(startNow) << c.name;
    }
    EXPECT_EQ(r.ScenarioCount(), 1);
    EXPECT_EQ(SettingsText(), before);
    TActiveSCNListDescriber d;
    ASSERT_TRUE(r.GetScenarioByID(1, d));
    EXPECT_EQ(d.Name, Lib("recording_scenario.so"));
    // The first case names two_scenarios.so, which is a usable library. Since it recorded nothing,
    // not even "loaded", the taken number must be noticed before the library is loaded.
    for (const RecordedCall& c : Calls()) EXPECT_EQ(c["lib"], "recording_scenario") << c.Call;
}

// Entries are shared by the full Name, file and scenario name together, while the parameters stay
// with each scenario number. Numbers 1 and 2 differ in A and still give one load and one
// initialisation.
TEST_F(RegistryTest, TwoScenariosWithOneNameShareOneEntry) {
    TActiveSCNList& r = Open();
    ASSERT_TRUE(Add(1, "recording_scenario.so|Main", "A=1\r\n"));
    ASSERT_TRUE(Add(2, "recording_scenario.so|Main", "A=2\r\n"));
    EXPECT_EQ(Count("loaded"), 1u);
    EXPECT_EQ(Count("autoInitialize"), 1u);
    auto e1 = r.GetEntryByScenarioID(1);
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1, r.GetEntryByScenarioID(2));
    EXPECT_EQ(e1->ScenarioName, "Main");
    // A held pointer is an owner of the entry, so it is dropped before the deletions that must end
    // with the library unloaded.
    e1.reset();

    EXPECT_EQ(r.DeleteScenario(1), scsDeleted);
    EXPECT_EQ(r.GetScenarioState(1), scsNone);
    // Scenario 1 is gone at once, but scenario 2 still uses the entry, so the library is neither
    // finalised nor unloaded yet.
    EXPECT_EQ(Count("autoFinalize"), 0u);
    EXPECT_TRUE(platform::DynamicLibrary::IsLoaded(LibraryPath("recording_scenario.so")));
    EXPECT_FALSE(HasSection("Scenario.1"));
    ASSERT_TRUE(OpenSessionInLibrary(10, 2));
    // The session has to end before the next deletion: with a session open the answer would be
    // scsDeleting and the library would stay.
    r.CloseSession(10);

    EXPECT_EQ(r.DeleteScenario(2), scsDeleted);
    EXPECT_EQ(Count("autoFinalize"), 1u);
    EXPECT_EQ(Count("unloaded"), 1u);
    EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(LibraryPath("recording_scenario.so")));
    // A number that is no longer in the table answers scsNone, so a repeated deletion can be told
    // from the one that did the work.
    EXPECT_EQ(r.DeleteScenario(2), scsNone);
}

// The counterpart of the shared entry: the same file with another scenario name is a separate
// entry. The module is loaded once, but autoInitialize and autoFinalize run once for each entry,
// so a library must expect to be called twice here.
TEST_F(RegistryTest, ScenarioNamesOnOneFileAreEntriesOfTheirOwn) {
    TActiveSCNList& r = Open();
    ASSERT_TRUE(Add(1, "two_scenarios.so|First"));
    ASSERT_TRUE(Add(2, "two_scenarios.so|Second"));
    auto first = r.GetEntryByScenarioID(1);
    auto second = r.GetEntryByScenarioID(2);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(Count("loaded"), 1u);  // one module in the process ...
    EXPECT_EQ(Count("autoInitialize"), 2u);  // ... initialised once per entry

    int32_t count = 0, extra = 0;
    // With null records the library answers how many names it has. That count is then passed back
    // as the room in the array, so it is asserted to be 2 before names[2] is filled.
    ASSERT_EQ(first->autoEnumScenarios(nullptr, &count, &extra), 0);
    ASSERT_EQ(count, 2);
    VarnScenarioNameRec names[2];
    ASSERT_EQ(first->autoEnumScenarios(names, &count, &extra), 0);
    EXPECT_STREQ(names[0].Name, "First");
    EXPECT_STREQ(names[1].Name, "Second");

    first.reset();
    second.reset();
    ASSERT_TRUE(OpenSessionInLibrary(5, 2));
    auto opens = CallsOf(Calls(), "autoOpenSession");
    ASSERT_EQ(opens.size(), 1u);
    // The session receives the part of the Name after the bar, which tells the library which of
    // its scenarios to run.
    EXPECT_EQ(opens[0]["ScenarioName"], "Second");
    r.CloseSession(5);

    // The first entry is finalised here, while the module stays in the process for the second one.
    // Destroying the registry finalises that one too, making two finalisations for two
    // initialisations.
    EXPECT_EQ(r.DeleteScenario(1), scsDeleted);
    EXPECT_EQ(Count("autoFinalize"), 1u);
    EXPECT_TRUE(platform::DynamicLibrary::IsLoaded(LibraryPath("two_scenarios.so")));
    Destroy();
    EXPECT_EQ(Count("autoFinalize"), 2u);
    EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(LibraryPath("two_scenarios.so")));
}

// Deletion in use takes several rounds. The first request marks the scenario scsDeleting and
// closes it to new sessions; each session that closes posts a task to try again; the try that
// finds no session left finalises the library and removes the section. With sessions 100 and 101
// that makes three calls of DeleteScenario: scsDeleting, scsDeleting, scsDeleted.
TEST_F(RegistryTest, DeletingAScenarioInUseWaitsForItsLastSession) {
    WriteSettings("[Common]\r\nLogLevel=3\r\n");
    TActiveSCNList& r = Open();
    std::vector<std::pair<std::string, uint8_t>> tasks;
    // Tasks are collected here instead of being run, so the test decides when a deletion is
    // repeated by calling DeleteScenario itself. The bytes are copied because the callback gets
    // just a pointer and a length.
    r.SetOnScenarioReleased(DelScenarioTaskPoster([&](const void* data, uint32_t length, uint8_t kind) {
        tasks.emplace_back(std::string(static_cast<const char*>(data), length), kind);
    }));
    ASSERT_TRUE(Add(3, "recording_scenario.so", "P=1\r\n"));
    ASSERT_TRUE(OpenSessionInLibrary(100, 3));
    ASSERT_TRUE(OpenSessionInLibrary(101, 3));

    EXPECT_EQ(r.DeleteScenario(3), scsDeleting);
    auto notices = CallsOf(Calls(), "autoProcessMessage", "0x1001000C");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["SessionID"], "-1");
    EXPECT_EQ(notices[0]["Record"], "");
    EXPECT_EQ(notices[0]["Arg4"], "0");
    EXPECT_EQ(notices[0]["Arg5"], "0");
    // The library records whether it was given an error pointer, not an error value, so "0" means
    // that the notice passes a null pointer. The empty Record likewise stands for a null record.
    EXPECT_EQ(notices[0]["ErrorCode"], "0");
    EXPECT_EQ(r.GetScenarioState(3), scsDeleting);
    EXPECT_EQ(r.ScenarioCount(), 1);
    // The section stays in the settings until the deletion completes.
    EXPECT_EQ(ReadProfileString(SettingsFile(), "Scenario.3", "Name", ""), Lib("recording_scenario.so"));
    // No new session, but the open ones go on.
    EXPECT_FALSE(r.GetEntryByScenarioID(3));
    // The old text shows that a refused OpenSession clears the parameters it was handed, so a
    // caller cannot go on with those of another session.
    std::string params = "stale";
    EXPECT_FALSE(r.OpenSession(102, 3, params));
    EXPECT_EQ(params, "");
    EXPECT_TRUE(r.GetSessionEntry(100));
    EXPECT_TRUE(tasks.empty());

    // The first session closes: the deletion is queued again and finds the scenario still in use.
    r.CloseSession(100);
    ASSERT_EQ(tasks.size(), 1u);
    // The length 5 must be given: the text contains zero bytes, and without a length the string
    // would end after the second byte.
    EXPECT_EQ(tasks[0].first, std::string("\x03\x03\x00\x00\x00", 5));
    EXPECT_EQ(tasks[0].second, 1);
    EXPECT_EQ(r.DeleteScenario(3), scsDeleting);
    // Every attempt that finds the scenario in use sends the deletion notice again, so the count
    // rises from 1 to 2. A library must be able to take the notice more than once.
    EXPECT_EQ(Count("autoProcessMessage", "0x1001000C"), 2u);
    EXPECT_EQ(Count("autoFinalize"), 0u);

    // The last one closes: the repeated deletion completes.
    r.CloseSession(101);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(r.DeleteScenario(3), scsDeleted);
    EXPECT_EQ(Count("autoFinalize"), 1u);
    EXPECT_EQ(r.GetScenarioState(3), scsNone);
    EXPECT_FALSE(HasSection("Scenario.3"));
    EXPECT_TRUE(HasSection("Common"));
    // A closed session is forgotten by the table, and -1 is the answer for a session that is not
    // open.
    EXPECT_EQ(r.GetSessionScenarioID(100), -1);
}

TEST_F(RegistryTest, UpdateScenarioParamsKeepsTheLibrary) {
    TActiveSCNList& r = Open();
    ASSERT_TRUE(Add(4, "recording_scenario.so", "Old=1\r\n"));
    // Parameter text that could damage the settings file if written as it stands: a bare line
    // feed, an empty line, a section header, a bracketed line that also holds "=", and a comment
    // line. Written unfiltered, "[Server]" would begin a section of its own and cut off what
    // follows it, the Name line included.
    const std::string params = "New=2\nNext=a=b\r\n\r\n[Server]\r\n[Common]LogLevel=0\r\n;x=1\r\n";
    // The describer names another library, and the update succeeds without taking it: changing
    // parameters does not change the library. Number 9 does not exist, and an update does not
    // create it.
    EXPECT_TRUE(r.UpdateScenarioParams(TActiveSCNListDescriber{4, Lib("two_scenarios.so"), params}));
    EXPECT_FALSE(r.UpdateScenarioParams(TActiveSCNListDescriber{9, Lib("recording_scenario.so"), "X=1\r\n"}));
    TActiveSCNListDescriber d;
    ASSERT_TRUE(r.GetScenarioByID(4, d));
    EXPECT_EQ(d.Name, Lib("recording_scenario.so"));
    // The table keeps the text exactly as given, while the file gets just its two usable lines.
    // The two therefore differ until the settings are loaded again, when Params would read "New=2"
    // and "Next=a=b".
    EXPECT_EQ(d.Params, params);
    EXPECT_EQ(ReadProfileSection(SettingsFile(), "Scenario.4"),
              (Lines{"New=2", "Next=a=b", Lib("Name=recording_scenario.so")}));
    EXPECT_FALSE(HasSection("Scenario.9"));
    EXPECT_EQ(platform::ReadProfileSectionNames(SettingsFile()), (Lines{"Scenario.4"}));
}

// The second registry knows nothing but the file, so whatever matches has survived the saving. The
// numbers 2, -4 and 1 show that the order of adding is kept rather than sorted, and that a
// negative number is valid. The parameters cover CP1251 letters, quotes, a comma and an empty
// value.
TEST_F(RegistryTest, SavedTableLoadsBackTheSame) {
    Open();
    const std::string greeting = cp1251::FromUtf8("Привет=Здравствуйте, \"гость\"");
    ASSERT_TRUE(Add(2, "two_scenarios.so|Second", "A=1\r\n" + greeting + "\r\n"));
    ASSERT_TRUE(Add(-4, "recording_scenario.so"));
    ASSERT_TRUE(Add(1, "two_scenarios.so|First", "B=\r\n"));
    Destroy();
    TActiveSCNList& again = Open();
    ASSERT_EQ(again.ScenarioCount(), 3);
    std::vector<TActiveSCNListDescriber> got(3);
    for (int32_t i = 0; i < 3; ++i) ASSERT_TRUE(again.GetScenarioByIndex(i, got[static_cast<size_t>(i)]));
    EXPECT_EQ(got[0].ID, 2);
    EXPECT_EQ(got[0].Params, "A=1\r\n" + greeting + "\r\n");
    EXPECT_EQ(got[1].ID, -4);
    EXPECT_EQ(got[1].Name, Lib("recording_scenario.so"));
    EXPECT_EQ(got[2].ID, 1);
    EXPECT_EQ(got[2].Params, "B=\r\n");
}

TEST_F(RegistryTest, RunAutomaticAsksOnlyLibrariesThatExportIt) {
    ::setenv("VARN_RUN_AUTOMATIC_COUNT", "2", 1);
    // The variable is set before any library is added because the automatic library reads it in
    // autoInitialize and nowhere else.
    TActiveSCNList& r = Open();
    bool startNow = true;
    ASSERT_TRUE(r.AddScenario(TActiveSCNListDescriber{1, Lib("recording_scenario.so"), {}}, startNow));
    EXPECT_FALSE(startNow);
    auto plain = r.GetEntryByScenarioID(1);
    ASSERT_TRUE(plain);
    // An export that the library lacks is a null pointer in the entry. RunAutomatic answers false
    // for it, and for a null entry, instead of calling through it.
    EXPECT_EQ(plain->autoRunAutomatic, nullptr);
    EXPECT_FALSE(r.RunAutomatic(plain));
    EXPECT_FALSE(r.RunAutomatic(nullptr));

    // A newly loaded library that asks at once starts a session now; the next answers are polled.
    ASSERT_TRUE(r.AddScenario(TActiveSCNListDescriber{2, Lib("automatic_scenario.so"), {}}, startNow));
    EXPECT_TRUE(startNow);
    auto automatic = r.GetEntryByScenarioID(2);
    // The library was given two positive answers. AddScenario used the first to set startNow, this
    // call uses the second, and the next one gets false.
    EXPECT_TRUE(r.RunAutomatic(automatic));
    EXPECT_FALSE(r.RunAutomatic(automatic));
    // Sharing the loaded library is no new start.
    ::setenv("VARN_RUN_AUTOMATIC_COUNT", "5", 1);
    // The entry exists already, so autoInitialize does not run again and the new value 5 is not
    // read. AddScenario does not ask the library either, which keeps the count of calls at 3.
    ASSERT_TRUE(r.AddScenario(TActiveSCNListDescriber{3, Lib("automatic_scenario.so"), {}}, startNow));
    EXPECT_FALSE(startNow);
    EXPECT_EQ(Count("autoRunAutomatic"), 3u);
}

// Scenarios 1 and 3 have the same Name and share an entry, so three scenarios give two
// finalisations. Destroying the registry after Clear must not finalise anything a second time.
TEST_F(RegistryTest, ClearAndDestructionFinaliseEveryLibraryOnce) {
    TActiveSCNList& r = Open();
    ASSERT_TRUE(Add(1, "recording_scenario.so"));
    ASSERT_TRUE(Add(2, "automatic_scenario.so"));
    ASSERT_TRUE(Add(3, "recording_scenario.so"));
    r.Clear();
    EXPECT_EQ(r.ScenarioCount(), 0);
    auto finals = CallsOf(Calls(), "autoFinalize");
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0]["lib"], "recording_scenario");  // in load order
    EXPECT_EQ(finals[1]["lib"], "automatic_scenario");
    Destroy();
    EXPECT_EQ(Count("autoFinalize"), 2u);
}

TEST_F(RegistryTest, LoadingLogsTheSdkVersionAndExportsAndRefusesANewerMajorVersion) {
    // The log line gives the exports in this order, with autoSdkVersion after them when the
    // library has it.
    const std::string exports = "exports autoEnumScenarios, autoGetPerformanceInfo, autoGetScenarioDefaults, "
                                 "autoGetSessionInfo, autoOpenSession, autoProcessMessage, autoInitialize, autoFinalize, "
                                 "autoOpenSessionEx";
    // The expected versions are built from the SDK constants, so the test holds when the SDK's own
    // version is raised. A newer minor version is accepted, a newer major version is not.
    const std::string current = std::to_string(VARN_SDK_VERSION_MAJOR) + "." + std::to_string(VARN_SDK_VERSION_MINOR);
    const std::string nextMinor =
        std::to_string(VARN_SDK_VERSION_MAJOR) + "." + std::to_string(VARN_SDK_VERSION_MINOR + 1);
    const std::string nextMajor =
        std::to_string(VARN_SDK_VERSION_MAJOR + 1) + "." + std::to_string(VARN_SDK_VERSION_MINOR);
    struct Case {
        std::string library;
        bool loaded;
        std::string line;
    } cases[] = {
        {Lib("recording_scenario.so"), true,
         Lib("[System] Scenario library \"recording_scenario.so\"") + " loaded: SDK version not stated, " + exports},
        {Lib("sdk_current_scenario.so"), true,
         Lib("[System] Scenario library \"sdk_current_scenario.so\"") + " loaded: SDK " + current + ", " + exports +
             ", autoSdkVersion"},
        {Lib("sdk_newer_minor_scenario.so"), true,
         Lib("[System] Scenario library \"sdk_newer_minor_scenario.so\"") + " loaded: SDK " + nextMinor + ", " + exports +
             ", autoSdkVersion"},
        {Lib("sdk_newer_major_scenario.so"), false,
         Lib("[System] Scenario library \"sdk_newer_major_scenario.so\"") + " not loaded: built against SDK " + nextMajor +
             ", newer than this service's SDK " + current},
    };
    WriteSettings("[Common]\r\nLogLevel=3\r\n");
    TActiveSCNList& r = Open();
    int32_t id = 0;
    for (const Case& c : cases) {
        // A new capture for each library limits the comparison to the lines of this one Add;
        // matching a single-element vector also rules out extra lines.
        ServiceLogCapture log;
        EXPECT_EQ(Add(++id, c.library + "|Main"), c.loaded) << c.library;
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line}) << c.library;
        EXPECT_EQ(r.GetScenarioState(id), c.loaded ? scsActive : scsNone) << c.library;
    }
    // The refused library was asked its version only: never initialised, and unloaded again.
    std::vector<std::string> refused;
    for (const RecordedCall& c : Calls())
        if (c["lib"] == "sdk_newer_major_scenario") refused.push_back(c.Call);
    EXPECT_EQ(refused, (std::vector<std::string>{"loaded", "autoSdkVersion", "unloaded"}));
    // Three of the four libraries export autoSdkVersion, and each is asked once. The plain
    // recording library does not, hence "SDK version not stated" in its line.
    EXPECT_EQ(CallsOf(Calls(), "autoSdkVersion").size(), 3u);
    EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(LibraryPath("sdk_newer_major_scenario.so")));
}

TEST_F(RegistryTest, ALibraryThatCannotBeLoadedIsLoggedWithItsReasonAtStartAndOnAdd) {
    // A file of the scenario folder that is no library; the folder is shared, so the name has the pid.
    const std::string text_file = "not_a_library_" + std::to_string(::getpid()) + platform::kLibrarySuffix;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // registry tries the file.
    std::ofstream(LibraryPath(text_file)) << "plain text";
    // The failures come from different stages. missing_export_scenario.so is refused from its
    // export table, while unresolved_scenario.so has a complete table and fails when the system
    // loads it, so its reason is the loader's own message.
    struct Case {
        std::string name;
        std::string reason;
    } cases[] = {
        {Lib("not_there.so"), MissingFileReason()},
        {Lib("missing_export_scenario.so|Main"), "entry points missing: autoProcessMessage"},
#ifdef _WIN32
        {Lib("unresolved_scenario.so|Main"), MissingDependencyReason()},
#else
        {"unresolved_scenario.so|Main",
         LibraryPath("unresolved_scenario.so") + ": undefined symbol: varn_testlib_absent_function"},
#endif
        {Lib("../scenarios/recording_scenario.so"), "not a file name of the scenario folder"},
        {text_file, kNotALibraryReason},
    };
    std::string text;
    int32_t id = 10;
    for (const Case& c : cases) text += "[Scenario." + std::to_string(++id) + "]\r\nName=" + c.name + "\r\n";
    WriteSettings(text);
    // The log names the file alone, so the "|Main" part is cut off before the comparison.
    auto expected = [&](const Case& c) {
        return "[System] Scenario library \"" + std::string(LibraryFileOf(c.name)) + "\" not loaded: " + c.reason;
    };
    {
        // One Open tries sections 11 to 15 and must log one line for each failure, in the order of
        // the sections.
        ServiceLogCapture log;
        TActiveSCNList& r = Open();
        EXPECT_EQ(r.ScenarioCount(), 0);
        std::vector<std::string> lines;
        for (const Case& c : cases) lines.push_back(expected(c));
        EXPECT_EQ(log.Lines(), lines);
    }
    // The same five names now go through AddScenario as numbers 21 to 25. The log line must match
    // the one from loading, and the caller also gets the bare reason.
    id = 20;
    for (const Case& c : cases) {
        ServiceLogCapture log;
        bool startNow = true;
        std::string reason;
        EXPECT_FALSE(registry_->AddScenario(TActiveSCNListDescriber{++id, c.name, {}}, startNow, &reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_FALSE(startNow);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{expected(c)}) << c.name;
    }
    std::string reason;
    ASSERT_TRUE(Add(1, "recording_scenario.so|Main"));
    bool startNow = false;
    // The name is valid and already loaded, so the number in use is the one cause left for the
    // refusal.
    EXPECT_FALSE(registry_->AddScenario(TActiveSCNListDescriber{1, Lib("recording_scenario.so|Main"), {}}, startNow, &reason));
    EXPECT_EQ(reason, "scenario 1 exists");
    platform::RemoveFile(LibraryPath(text_file));
}

TEST_F(RegistryTest, LoadedIsLoggedOncePerLibraryAndAnUnlistedScenarioNameIsLogged) {
    WriteSettings("[Common]\r\nLogLevel=3\r\n");
    TActiveSCNList& r = Open();
    // Capturing starts after Open, so the lines come from the additions below.
    ServiceLogCapture log;
    // Name, scenario name: the recording library lists "Main" only, the two-scenario one "First"
    // and "Second".
    ASSERT_TRUE(Add(1, "recording_scenario.so|Main"));
    ASSERT_TRUE(Add(2, "recording_scenario.so|Absent"));
    ASSERT_TRUE(Add(3, "recording_scenario.so"));
    ASSERT_TRUE(Add(4, "recording_scenario.so|Main"));
    ASSERT_TRUE(Add(5, "two_scenarios.so|Second"));
    ASSERT_TRUE(Add(6, "two_scenarios.so|Main"));
    std::vector<std::string> loaded, unlisted;
    for (const std::string& line : log.Lines()) {
        // The closing quote is part of the search text, so a line with "not loaded:" would not
        // count as loaded. The cut then drops the SDK version and the export list, which another
        // test compares in full.
        if (line.find("\" loaded: ") != std::string::npos) loaded.push_back(line.substr(0, line.find(" loaded: ")));
        else unlisted.push_back(line);
    }
    // Six scenarios, but two files: the line belongs to the loading of the module, not to an entry
    // or a scenario.
    EXPECT_EQ(loaded, (std::vector<std::string>{Lib("[System] Scenario library \"recording_scenario.so\""),
                                                Lib("[System] Scenario library \"two_scenarios.so\"")}));
    // Scenario 3 gives no scenario name, so there is nothing to look up in the library's list and
    // no line is expected for it.
    EXPECT_EQ(unlisted,
              (std::vector<std::string>{
                  Lib("[System] Scenario library \"recording_scenario.so\" does not list the scenario \"Absent\" (scenario 2)"),
                  Lib("[System] Scenario library \"two_scenarios.so\" does not list the scenario \"Main\" (scenario 6)")}));
    EXPECT_EQ(r.GetScenarioState(2), scsActive);  // the library may still run it: logged, not refused
}

TEST(ScenarioNameParts, LibraryFileAndScenarioName) {
    struct Case {
        const char* name;
        const char* file;
        const char* scenario;
    } cases[] = {
        {"ivr.so", "ivr.so", ""},
        {"ivr.so|Greeting", "ivr.so", "Greeting"},
        {"ivr.so|a|b", "ivr.so", "a|b"},
        {"|x", "", "x"},
        {"", "", ""},
    };
    // The Name is split at its first bar: "ivr.so|a|b" gives the file "ivr.so" and the scenario
    // "a|b". Without a bar the scenario name is empty, and with a leading bar the file is.
    for (const Case& c : cases) {
        EXPECT_EQ(LibraryFileOf(c.name), c.file) << c.name;
        EXPECT_EQ(ScenarioNameOf(c.name), c.scenario) << c.name;
    }
    EXPECT_EQ(ScenarioStateName(scsDeleting), "Deleting");
    // A number that is no known state gives an empty name.
    EXPECT_EQ(ScenarioStateName(7), "");
}

}  // namespace
}  // namespace varn::testing
