// Plugin messages and plugin system calls, generated scenarios and message-service events, over a
// real TBLK, the real test scenario library and a real test plugin.
#include <filesystem>
#include <fstream>

#include "engine/generated_scenarios.h"
#include "engine/sys_calls.h"
#include "engine/tests/engine_test_support.h"
#include "sdk/varn_sdk.h"
#include "services/external_events.h"
#include "services/system_timers.h"
#include "variables/variable_container.h"

namespace varn::testing {
namespace {

// Takes two digits at a time, so "0aff" gives the bytes 0A and FF. The bound i + 1 < size drops an
// odd last digit, and std::stoi throws when a pair does not start with a hex digit.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A message-service report (server message 212, 0x65) with its identifier and properties.
std::string Report212(int32_t scenario, std::string_view id, uint8_t type, uint8_t kind,
                      std::initializer_list<std::string_view> properties) {
    // The fixed part is 11 bytes: three single bytes, the scenario at 3 and the identifier's
    // length at 7. The identifier, type and kind follow, so properties start at 13 + L; with "id"
    // that is 15. Each property ends with a zero byte, and an empty list leaves the report ending
    // at its kind.
    std::string p;
    WireWriter(p).u8(212).u8(0x65).u8(0).i32(scenario).u32(static_cast<uint32_t>(id.size())).bytes(id).u8(type).u8(kind);
    for (std::string_view prop : properties) p.append(prop).push_back('\0');
    return p;
}

// Scenario 6: "Main" with a per-test parameter text; the external event "Campaign" starts it and
// "Broken" names scenario 99; the test plugin alpha.so ("Alpha") is loaded.
class GeneratedTest : public EngineTest {
protected:
    static constexpr int32_t kGenerated = 6;
    void AdjustOptions(tChansSessions::Options& options) override {
        // Opened for appending, so settings already in the file stay. scenario6_ is written
        // straight after the Name line and before [ExternalEvents], which is what makes its lines
        // keys of section Scenario.6.
        std::ofstream(SettingsFile(), std::ios::binary | std::ios::app)
            << Lib("[Scenario.6]\r\nName=engine_scenario.so|Main\r\n") << scenario6_ << "[ExternalEvents]\r\n0="
            << ExternalEventToText(MakeExternalEvent("Campaign", kGenerated)) << "\r\n1="
            << ExternalEventToText(MakeExternalEvent("Broken", 99)) << "\r\n";
        // copy_file does not create the target's folder, so this has to come first.
        std::filesystem::create_directories(folder_ / "Plugins");
        std::filesystem::copy_file(std::string(VARN_PLUGIN_TESTLIBS_DIR) + Lib("alpha.so"), folder_ / Lib("Plugins/alpha.so"));
        std::ofstream(folder_ / "RoruduzuvUdivozu.Plugins.ini") << Lib("[General]\r\nActivePlugins=alpha.so\r\n");
        // Reads running_ at each call, so a test can change the answer after the table has been
        // built.
        options.MainThreadRunning = [this] { return running_.load(); };
    }
    // The base set-up comes first because Table() is used below. The timers come before the system
    // calls, which are built over them, and the table gets a plain pointer that it does not own.
    void SetUp() override {
        EngineTest::SetUp();
        tSystemTimers::Options timerOptions;
        // No timer thread runs beside the tests.
        timerOptions.StartThread = false;
        timers_ = std::make_unique<tSystemTimers>(timerOptions);
        sysCalls_ = std::make_unique<tSysCalls>(Table(), *timers_);
        Table().SetSysCallPart(sysCalls_.get());
    }
    // Undoes the set-up in the order of use: the base tears down while the object behind the
    // table's plain pointer still exists, then the system calls go, and last the timers they were
    // built over.
    void TearDown() override {
        probe_.reset();
        EngineTest::TearDown();
        sysCalls_.reset();
        timers_.reset();
    }
    // Returns a copy taken under the lock, so a test can look through it while tasks may still be
    // added. The tests here read posted tasks but do not run them; where a task's effect matters
    // they call the delivering method themselves.
    std::vector<std::string> Tasks() {
        std::lock_guard g(tasksLock_);
        return tasks_;
    }
    // One entry for each autoOpenSessionEx call the scenario library received, in the order of
    // Calls(). Sessions begun with OfferAndTake do not show up here.
    std::vector<RecordedCall> Opens() const { return CallsOf(Calls(), "autoOpenSessionEx"); }
    // Opens the same file the service loads as its plugin, so that the entry reads or drives the
    // state of that plugin. probe_ keeps the library open while the returned pointer is in use; a
    // further call opens the new handle before the old one is closed.
    template <typename F>
    F PluginEntry(const char* name) {
        probe_ = platform::DynamicLibrary::Open(folder_ / Lib("Plugins/alpha.so"));
        return probe_->Entry<F>(name);
    }
    // Builds the expected bytes of a posted task: a head of 1 + 5 * 4 = 21 bytes, then both texts
    // without terminators. Each text is described by its length and its offset from the start. For
    // "Campaign" and "Number=555" the second offset is 21 + 8 = 29 and the whole task has 39
    // bytes.
    static std::string TaskHead(uint8_t type, int32_t value, std::string_view first, std::string_view second) {
        std::string t;
        WireWriter(t).u8(type).i32(value).u32(first.size()).u32(21).u32(second.size()).u32(21 + first.size());
        return t + std::string(first) + std::string(second);
    }

    std::string scenario6_;
    // Atomic because the MainThreadRunning callback reads it and may be called from another thread
    // than the test's.
    std::atomic<bool> running_{true};
    std::unique_ptr<platform::DynamicLibrary> probe_;
    // Has to outlive sysCalls_, which is constructed with a reference to it.
    std::unique_ptr<tSystemTimers> timers_;
    std::unique_ptr<tSysCalls> sysCalls_;
};

// --- Plugins ------------------------------------------------------------------------------------

TEST_F(GeneratedTest, PluginMessagesReachTheSessionAsTheirRecordCutToTheNameField) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    // Nine characters longer than the record's 61-byte name field.
    const std::string name70(70, 'P');
    Table().OnPluginMessage(ses, name70, 3, "abc");
    ASSERT_EQ(Tasks().size(), 1u);
    // The task still carries all 70 characters; the name is cut only when the session's record is
    // built.
    EXPECT_EQ(Tasks()[0], TaskHead(5, ses, name70, "abc"));

    const std::string_view data = "abc";
    Table().DeliverPluginMessage(ses, name70, &data);
    // A null data pointer is allowed and gives a record that ends after its head, with data length
    // 0.
    Table().DeliverPluginMessage(ses, "Alpha", nullptr);
    auto got = Messages("0x10010007");
    ASSERT_EQ(got.size(), 2u);
    const std::string rec = RecordBytes(got[0]);
    // The head is 4 (size) + 61 (name) + 4 + 4 (data length) + 4 (data offset) = 77 bytes, and
    // "abc" brings it to 80.
    ASSERT_EQ(rec.size(), 80u);
    EXPECT_EQ(I32At(rec, 0), 80);
    // A name that fills the field leaves no room for a terminating zero, so a reader must stop
    // after 61 bytes.
    EXPECT_EQ(rec.substr(4, 61), std::string(61, 'P'));
    EXPECT_EQ(I32At(rec, 65), 0);
    EXPECT_EQ(I32At(rec, 69), 3);
    EXPECT_EQ(I32At(rec, 73), 77);
    EXPECT_EQ(rec.substr(77), "abc");
    const std::string empty = RecordBytes(got[1]);
    ASSERT_EQ(empty.size(), 77u);
    EXPECT_EQ(I32At(empty, 69), 0);
    EXPECT_EQ(empty.substr(4, 6), std::string("Alpha\0", 6));
    EXPECT_TRUE(log_.Has("SYSTEM: onPlugInMsg -> [SES_idSRC=" + std::to_string(ses) + ",PLUGIN=Alpha] - OK"));

    // The session is gone before the task runs.
    Table().ReleaseSessionID(ses);
    Table().DeliverPluginMessage(ses, "Alpha", &data);
    EXPECT_TRUE(log_.Has("SYSTEM: onPlugInMsg -> [SES_idSRC=" + std::to_string(ses) + ",PLUGIN=Alpha] - FAIL (BAD SESSION)"));
    EXPECT_EQ(Messages("0x10010007").size(), 2u);
}

TEST_F(GeneratedTest, PluginSystemCallsStartOnlyTheScenarioOfAKnownEventWhileRunning) {
    // An event identifier other than 0 is turned down with -4 before any name is looked up, even
    // though "Campaign" exists.
    EXPECT_EQ(Table().OnPluginSysCall("Alpha", 1, "Campaign", ""), -4);
    EXPECT_TRUE(log_.Has("SYSTEM: onPluginSysCall -> [EventID=1,PLUGIN=Alpha] - FAIL (UNSUPPORTED EVENT ID)"));
    EXPECT_EQ(Table().OnPluginSysCall("Alpha", 0, "campaign", ""), -5);  // letter case counts
    EXPECT_TRUE(log_.Has(
        "SYSTEM: onPluginSysCall -> [EventID=New Scenario,PLUGIN=Alpha] - FAIL (BAD EVENT NAME=\"campaign\")"));
    // Neither refusal left a task behind.
    EXPECT_TRUE(Tasks().empty());

    // Through the plugin's own callback.
    auto sys = PluginEntry<int32_t (*)(int32_t, const char*, const char*, int)>("TestPlugin_SysCall");
    EXPECT_EQ(sys(0, "Campaign", "Number=555", 0), 0);
    ASSERT_EQ(Tasks().size(), 1u);
    // Type 4 is the task that starts a scenario. It holds the identifier found through the event,
    // then the event's name and the caller's parameters unchanged.
    EXPECT_EQ(Tasks()[0], TaskHead(4, kGenerated, "Campaign", "Number=555"));

    // The event is still resolved first, as SCN_ID=6 in the log line shows; only then does the
    // stopped main thread give -6, and no task is posted.
    running_ = false;
    EXPECT_EQ(sys(0, "Campaign", "", 0), -6);
    EXPECT_TRUE(log_.Has("SYSTEM: onPluginSysCall -> [EventID=New Scenario,PLUGIN=Alpha,EVENT=\"Campaign\", SCN_ID=6] - "
                         "FAIL (Already in terminate phase)"));
    EXPECT_EQ(Tasks().size(), 1u);
}

TEST_F(GeneratedTest, AScenarioMessageReachesTheNamedPluginOnly) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    // Sends one record through the system call and returns its result with the error code. A size
    // other than 0 replaces the true record size, to declare a wrong one. The error starts at -1
    // so that a 0 written on success can be told from no write at all.
    auto message = [&](std::string_view plugin, std::string_view data, uint32_t size = 0) {
        std::string rec;
        WireWriter(rec).u32(size ? size : 77 + data.size()).fixedText(plugin, 61).i32(0).u32(data.size()).u32(77).bytes(data);
        int32_t error = -1;
        const int32_t result = tChansSessions::SysCall(0, ses, VARN_SYS_PLUGIN_MESSAGE, rec.data(), 0, 0, &error);
        return std::make_pair(result, error);
    };
    // Result 2 with error 0 means accepted, 1 means refused. Plugin names match whatever their
    // letter case, unlike the event names above.
    EXPECT_EQ(message("alpha", "hi there"), std::make_pair(2, 0));
    // The plugin gets the session as its command and the data length as its first number: 8 for
    // "hi there".
    EXPECT_EQ(PluginEntry<int32_t (*)()>("TestPlugin_LastCommand")(), ses);
    EXPECT_EQ(PluginEntry<int32_t (*)()>("TestPlugin_LastA")(), 8);
    EXPECT_STREQ(PluginEntry<const char* (*)()>("TestPlugin_LastData")(), "hi there");
    EXPECT_EQ(message("Nobody", "x"), std::make_pair(1, static_cast<int>(VARN_ERR_PLUGIN_REFUSED)));
    // A declared size of 40 is less than the 77-byte head, so the record is refused although the
    // buffer itself is complete.
    EXPECT_EQ(message("Alpha", "", 40), std::make_pair(1, static_cast<int>(VARN_ERR_RECORD)));
    // Data claimed beyond the record's end never reaches the plugin.
    std::string rec;
    // Size 80 leaves 3 bytes after offset 77, while the length field claims 100, which would end
    // at 177.
    WireWriter(rec).u32(80).fixedText("Alpha", 61).i32(0).u32(100).u32(77).bytes("abc");
    int32_t error = 0;
    EXPECT_EQ(tChansSessions::SysCall(0, ses, VARN_SYS_PLUGIN_MESSAGE, rec.data(), 0, 0, &error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
    // Of the four messages only the first was handed to the plugin.
    EXPECT_EQ(PluginEntry<int (*)()>("TestPlugin_Commands")(), 1);
}

// --- Generated scenarios ------------------------------------------------------------------------

TEST_F(GeneratedTest, NewIdentifiersAfterAWrapSkipSessionsWithoutAChannel) {
    int32_t first = 0, second = 0;
    ASSERT_TRUE(Table().GenerateScenario("Campaign", kGenerated, "", &first));
    // Puts the counter back on an identifier in use, as after a wrap. With first = 1 the next
    // session gets 2, and after the second seeding both 1 and 2 are taken, so 3 comes out.
    Table().SeedNextSessionID(first);
    ASSERT_TRUE(Table().GenerateScenario("Campaign", kGenerated, "", &second));
    EXPECT_EQ(second, first + 1);
    Table().SeedNextSessionID(first);
    EXPECT_EQ(Table().NewSessionID(), first + 2);
}

TEST_F(GeneratedTest, ParametersReachTheLibraryInTheContainersTextFormAndAsVariables) {
    int32_t ses = 0;
    ASSERT_TRUE(Table().GenerateScenario("Campaign", kGenerated, "a=1,b=2", &ses));
    ASSERT_EQ(Opens().size(), 1u);
    // Held by value because Opens() returns a temporary vector, while params below is bound to
    // what this object gives.
    const RecordedCall open = Opens()[0];
    // The expected text comes from the container itself, so the test follows its text form instead
    // of fixing it.
    tVariableContainer expected;
    expected.SetVariables("a=1,b=2");
    const std::string text = expected.GetText();
    const std::string rec = FromHex(open["RedirectData"]);
    // The head is 50 bytes: size, text offset and text length, then fields that have no value for
    // a generated session. They are filled with -1, apart from the two zero bytes at 28; from
    // there on the 32-bit fields are not aligned.
    ASSERT_EQ(rec.size(), 50 + text.size());
    EXPECT_EQ(I32At(rec, 0), static_cast<int32_t>(50 + text.size()));
    EXPECT_EQ(I32At(rec, 4), 50);
    EXPECT_EQ(I32At(rec, 8), static_cast<int32_t>(text.size()));
    EXPECT_EQ(I32At(rec, 12), -1);
    EXPECT_EQ(rec.substr(16, 8), std::string(8, '\xFF'));
    EXPECT_EQ(I32At(rec, 24), -1);
    EXPECT_EQ(rec.substr(28, 2), std::string(2, '\0'));
    for (size_t at : {30, 34, 38, 42, 46}) EXPECT_EQ(I32At(rec, at), -1) << at;
    EXPECT_EQ(rec.substr(50), text);
    // Keeps the comparison above meaningful: were the two texts equal, passing the caller's text
    // through unconverted would pass as well.
    EXPECT_NE(text, "a=1,b=2");

    const std::string& params = open["Params"];
    // Names without a prefix become User variables, and the InCall and System lines are added
    // though the caller gave none. For the two System entries only the presence is checked, not
    // the value.
    for (const char* line : {"User.a=1\r\n", "User.b=2\r\n", "InCall.Node=-1\r\n", "InCall.AONIndex=0\r\n",
                             "InCall.Category=5\r\n", "System.MaxPINErrors=", "System.Maratory="})
        EXPECT_NE(params.find(line), std::string::npos) << line << " in " << params;
    // There is no caller number, so its line is left out rather than written empty.
    EXPECT_EQ(params.find("InCall.AON="), std::string::npos);
    EXPECT_EQ(open["ScenarioName"], "Main");
    // The open is followed by the record as 0x10010004.
    auto opened = Messages("0x10010004");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(RecordBytes(opened[0]), rec);
    EXPECT_EQ(opened[0].Int("SessionID"), ses);
    EXPECT_EQ(log_.Count("SYSTEM: OnEventGenerateSCN [EventName=\"Campaign\", ScnName=Main, ScnParams="), 1u);
    // The log shows the same parameter lines joined by "|" in place of line breaks.
    EXPECT_EQ(log_.Count("User.a=1|User.b=2|InCall.Node=-1|"), 1u) << log_.All();
}

// Each parameter becomes one line of the scenario's parameters: one with a line break in its name or
// value would bring lines of its own (another plugin, a changed system default), so the event is
// refused; a blank or a comma inside a value is only text.
TEST_F(GeneratedTest, AParameterWithALineBreakRefusesTheEvent) {
    // The quotes keep a line break or comma inside one parameter. In the second case a=1 is
    // harmless, yet the whole event is refused; in the third the break is in the name, which the
    // log shows escaped. Tar.Sum and InCall.X keep their prefix, while Number gets "User." in
    // front.
    const struct {
        const char* params;
        const char* shown;  // the parameter the log line names; none when the event goes ahead
    } cases[] = {
        {"\"Number=5\r\nReportPlugin=Evil\"", "User.Number"},
        {"a=1,\"InCall.X=2\nSystem.Maratory=0\"", "InCall.X"},
        {"\"Bad\r\nReportPlugin=Evil\"", "User.Bad\\r\\nReportPlugin"},
        {"\"Tar.Sum=1\rReportPlugin=Evil\"", "Tar.Sum"},
        {"\"Number=5, ReportPlugin=Evil\"", nullptr},
    };
    for (const auto& c : cases) {
        // The cases share one table, so the calls are counted from here.
        const size_t opens = Opens().size();
        const bool refused = c.shown != nullptr;
        EXPECT_EQ(Table().GenerateScenario("Campaign", kGenerated, c.params), !refused) << c.params;
        EXPECT_EQ(Opens().size(), opens + (refused ? 0 : 1)) << c.params;
        if (refused) {
            EXPECT_TRUE(log_.Has(std::string("SYSTEM: OnEventGenerateSCN [EventName=\"Campaign\"] refused: a line break "
                                             "in the parameter \"") + c.shown + "\"")) << c.params << "\n" << log_.All();
        } else {
            const std::string params = Opens().back()["Params"];
            EXPECT_NE(params.find("User.Number=5, ReportPlugin=Evil\r\n"), std::string::npos) << params;
            EXPECT_EQ(params.find("\nReportPlugin"), std::string::npos) << params;
        }
    }
}

TEST_F(GeneratedTest, ParametersThatGiveANodeKeepIt) {
    ASSERT_TRUE(Table().GenerateScenario("Campaign", kGenerated, "InCall.Node=5"));
    // The caller's value takes the place of the default -1 line; the two do not stand side by
    // side.
    const std::string params = Opens()[0]["Params"];
    EXPECT_NE(params.find("InCall.Node=5\r\n"), std::string::npos);
    EXPECT_EQ(params.find("InCall.Node=-1"), std::string::npos);
}

TEST_F(GeneratedTest, OpenAndDeliveryResultsDecideWhetherTheSessionStays) {
    struct Case {
        const char* params;
        bool open;
        // Result 2 keeps the session and 1 drops it, for the open and for the delivery. An open
        // that answers 2 also skips the delivery, so its count is 0, whereas a delivery that
        // answers 1 has already happened and counts as 1.
        size_t deliveries;
    } cases[] = {
        {"", true, 1},
        {"OpenResult=2\r\n", true, 0},
        {"OpenResult=1\r\n", false, 0},
        {"ProcessResult=2\r\n", true, 1},
        {"ProcessResult=1\r\n", false, 1},
    };
    for (const Case& c : cases) {
        TActiveSCNListDescriber d;
        // Reads the whole descriptor and changes only Params, so that the update leaves the
        // scenario's other settings as they were.
        ASSERT_TRUE(Table().ActiveSessions().GetScenarioByID(kGenerated, d));
        d.Params = c.params;
        ASSERT_TRUE(Table().ActiveSessions().UpdateScenarioParams(d));
        const size_t before = Messages("0x10010004").size();
        int32_t ses = 0;
        EXPECT_EQ(Table().GenerateScenario("Timer Call Event", kGenerated, "", &ses), c.open) << c.params;
        EXPECT_EQ(Messages("0x10010004").size() - before, c.deliveries) << c.params;
        if (c.open) {
            EXPECT_TRUE(Table().ActiveSessions().GetSessionEntry(ses)) << c.params;
        }
    }
    // The cases with open = true are the first, second and fourth; the two dropped sessions are no
    // longer counted.
    EXPECT_EQ(Table().ActiveSessions().SessionCount(), 3);
}

TEST_F(GeneratedTest, NothingOpensForAnAbsentOrDeletedScenarioOrAStoppingService) {
    TActiveSCNListDescriber d;
    ASSERT_TRUE(Table().ActiveSessions().GetScenarioByID(kGenerated, d));
    OfferAndTake(0, kKeeping);
    // A scenario with a running session is being deleted until the session ends.
    EXPECT_EQ(Table().ActiveSessions().DeleteScenario(kKeeping), scsDeleting);
    EXPECT_FALSE(Table().GenerateScenario("Timer Call Event", kKeeping, ""));
    EXPECT_FALSE(Table().GenerateScenario("Timer Call Event", 42, ""));
    // Scenario 6 is present, as checked at the top, so the refusal below comes from the stopping
    // state alone.
    Table().SetTerminating(true);
    EXPECT_FALSE(Table().GenerateScenario("Timer Call Event", kGenerated, ""));
    EXPECT_TRUE(Opens().empty());

    // The calendar's request only posts the task.
    Table().TimerCallEvent(kGenerated);
    ASSERT_EQ(Tasks().size(), 1u);
    // The task is posted even while stopping. The event's name has 16 characters, so the empty
    // parameter text has length 0 and offset 21 + 16 = 37.
    EXPECT_EQ(Tasks()[0], TaskHead(4, kGenerated, "Timer Call Event", ""));
}

// --- Message-service events ---------------------------------------------------------------------

TEST_F(GeneratedTest, ANewMessageOpensASessionBoundToItsUidlUntilThatSessionGoes) {
    // No session holds "u1" yet, so the report opens one and its properties become parameters
    // under InCall.Msg, with the type's name added last.
    Table().MessageServiceReport(Report212(kGenerated, "id", 129, 4, {"UIDL=u1", "From=bob"}));
    ASSERT_EQ(Opens().size(), 1u);
    const int32_t first = static_cast<int32_t>(Opens()[0].Int("SessionID"));
    EXPECT_EQ(Table().Messages().FindByUIDL("u1"), first);
    EXPECT_NE(Opens()[0]["Params"].find("InCall.Msg.UIDL=u1\r\nInCall.Msg.From=bob\r\nInCall.Msg.Type=FAX\r\n"),
              std::string::npos)
        << Opens()[0]["Params"];
    EXPECT_EQ(log_.Count("SYSTEM: OnEventGenerateSCN [EventName=\"New Message\""), 1u);

    // A second report of the same message goes to its session.
    Table().MessageServiceReport(Report212(kGenerated, "id", 100, 4, {"UIDL=u1", "Seen=1"}));
    EXPECT_EQ(Opens().size(), 1u);
    auto events = Messages("0x1001000E");
    ASSERT_EQ(events.size(), 1u);
    // A head of 14 bytes (size, type, kind, text length, text offset) comes before the text. For a
    // running session the properties are named User.Msg instead of InCall.Msg.
    const std::string rec = RecordBytes(events[0]);
    const std::string text = "User.Msg.UIDL=u1,User.Msg.Seen=1,User.Msg.Type=HTTP";
    ASSERT_EQ(rec.size(), 14 + text.size());
    EXPECT_EQ(static_cast<uint8_t>(rec[4]), 100);
    EXPECT_EQ(rec[5], 4);
    EXPECT_EQ(I32At(rec, 6), static_cast<int32_t>(text.size()));
    EXPECT_EQ(I32At(rec, 10), 14);
    EXPECT_EQ(rec.substr(14), text);

    // Its session has gone: the next report opens a new session and binds the message to it.
    Table().ReleaseSessionID(first);
    Table().MessageServiceReport(Report212(kGenerated, "id", 128, 4, {"UIDL=u1"}));
    ASSERT_EQ(Opens().size(), 2u);
    const int32_t second = static_cast<int32_t>(Opens()[1].Int("SessionID"));
    // FindByUIDL must now give the new session; an old binding left in place would send later
    // reports to one that has ended.
    EXPECT_NE(second, first);
    EXPECT_EQ(Table().Messages().FindByUIDL("u1"), second);
}

TEST_F(GeneratedTest, MessageTypeNames) {
    // 128 to 132 have names of their own; the other values tried, on both sides of that range,
    // fall back to HTTP.
    const std::pair<uint8_t, const char*> names[] = {{128, "MAIL"}, {129, "FAX"}, {130, "SMS"}, {131, "ICQ"},
                                                     {132, "HTTP"}, {100, "HTTP"}, {0, "HTTP"}, {255, "HTTP"}};
    for (const auto& [type, name] : names) EXPECT_EQ(MessageTypeName(type), name) << int(type);
    EXPECT_EQ(MessagePropertiesText("User", 129, {}), "User.Msg.Type=FAX");
    // A value with a blank puts quotes around the whole name=value pair, so that the text is read
    // back as one parameter.
    EXPECT_EQ(MessagePropertiesText("InCall", 100, {"A=x y"}), "\"InCall.Msg.A=x y\",InCall.Msg.Type=HTTP");
}

TEST_F(GeneratedTest, AReportShorterThanItsTypeAndKindIsNeverRead) {
    const std::string full = Report212(kGenerated, "abc", 129, 4, {});  // 11 + 3 + 2 bytes
    // Tries each length from 0 to 15; the complete report has 16 bytes.
    for (size_t n = 0; n < full.size(); ++n) {
        // A private buffer of exactly n bytes, so that a read past it is caught by the sanitizers.
        std::unique_ptr<char[]> bytes(new char[n ? n : 1]);
        std::memcpy(bytes.get(), full.data(), n);
        Table().MessageServiceReport(std::string_view(bytes.get(), n));
    }
    EXPECT_TRUE(Opens().empty());
    // An identifier length that runs past the end.
    std::string huge = full;
    // Offset 7 holds the identifier's length, low byte first. It becomes 4294967280, which would
    // be -16 if taken as signed, so the bounds check has to hold for both readings.
    huge.replace(7, 4, std::string("\xF0\xFF\xFF\xFF", 4));
    Table().MessageServiceReport(huge);
    EXPECT_TRUE(Opens().empty());
    // Exactly 13 + L bytes: a report without properties.
    Table().MessageServiceReport(full);
    EXPECT_EQ(Opens().size(), 1u);
}

TEST_F(GeneratedTest, ASentMessageIsAnsweredThroughItsUserDataOnce) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    const std::string text = "To=alice\r\nUserData=mine\r\nBody=hi\r\n";
    std::string rec;
    // The head is 14 bytes: size, the two single bytes 7 and 8, text length and text offset.
    WireWriter(rec).u32(14 + text.size()).u8(7).u8(8).u32(text.size()).u32(14).bytes(text);
    // Drops what taking the call sent, so that the message under test is the only entry.
    sent_.Clear();
    int32_t error = -1;
    EXPECT_EQ(tChansSessions::SysCall(0, ses, VARN_SYS_MESSAGE_SERVICE_SEND, rec.data(), 0, 0, &error), 2);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(sent_.Sent().size(), 1u);
    const std::string payload = sent_.Sent()[0];
    ASSERT_GE(payload.size(), 3u);
    // D4 is 212, the server message number, followed by the record's two single bytes; its sizes
    // and offsets are not sent.
    EXPECT_EQ(payload.substr(0, 3), "\xD4\x07\x08");
    const size_t at = payload.find("UserData=");
    ASSERT_NE(at, std::string::npos);
    const std::string token = payload.substr(at + 9, payload.find("\r\n", at) - at - 9);
    // Only the value of UserData changes: the scenario's "mine" gives way to a token that leads
    // back to the session, and the lines around it stay as they were.
    EXPECT_EQ(payload.substr(3), "To=alice\r\nUserData=" + token + "\r\nBody=hi\r\n");
    EXPECT_EQ(Table().Messages().FindByUserData(token), ses);

    const std::string userData = "UserData=" + token;
    Table().MessageServiceReport(Report212(kGenerated, "x", 130, 3, {userData}));  // kind 3: ignored
    Table().MessageServiceReport(Report212(kGenerated, "x", 130, 9, {userData}));  // above 6: ignored
    EXPECT_TRUE(Messages("0x1001000E").empty());
    Table().MessageServiceReport(Report212(kGenerated, "x", 130, 1, {userData, "State=sent"}));
    ASSERT_EQ(Messages("0x1001000E").size(), 1u);
    // substr(14) skips the event record's head.
    EXPECT_EQ(RecordBytes(Messages("0x1001000E")[0]).substr(14), "User.Msg." + userData + ",User.Msg.State=sent,User.Msg.Type=SMS");
    // The first accepted report used up the token, so this one finds no session and adds no event.
    Table().MessageServiceReport(Report212(kGenerated, "x", 130, 2, {userData}));
    EXPECT_EQ(Messages("0x1001000E").size(), 1u);
    // Reports that match no session here are dropped; they do not start a scenario.
    EXPECT_TRUE(Opens().empty());

    // A record whose text runs past its end is refused.
    std::string bad;
    // The text would end at 14 + 50 = 64, beyond the declared size of 20.
    WireWriter(bad).u32(20).u8(0).u8(0).u32(50).u32(14).bytes("123456");
    EXPECT_EQ(tChansSessions::SysCall(0, ses, VARN_SYS_MESSAGE_SERVICE_SEND, bad.data(), 0, 0, &error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
}

}  // namespace
}  // namespace varn::testing
