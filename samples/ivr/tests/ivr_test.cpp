// The sample IVR library loaded from the program folder and driven as the engine drives a
// scenario library: sessions opened with a variables text, fed the message records of a call,
// and every system call it makes recorded by a small stand-in for the engine's entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/elf_exports.h"
#include "platform/wire.h"
#include "sdk/varn_sdk.h"

namespace {

using varn::WireReader;
using varn::WireWriter;

const std::string kLibrary = std::string(VARN_DIST_DIR) + "/Scenarios/IVR" + varn::platform::kLibrarySuffix;

// ---- The system call stand-in: records each call with its command record ----

struct Call {
    int32_t scenario;
    int32_t session;
    uint32_t code;
    std::string record;
};

struct EngineStandIn {
    std::mutex lock;
    std::vector<Call> calls;
    std::vector<Call> tariff;  // the tariff commands, kept apart
    int32_t tariffResult = 0;  // 0: the start gets transaction 41 of its driver
    // A taken tariff message is answered at once, inside the system call (as a library that
    // writes synchronously would), with this library error; false: the test answers it itself.
    bool answerTariff = true;
    uint32_t answerError = 0;
    // Needed because a tariff answer goes back into the library from inside the system call, where
    // the fixture's own pointers are out of reach.
    VarnAutoProcessMessage process = nullptr;
    uint32_t nextTimerId = 100;
    int32_t nodeRequestResult = 2;  // sent
    int32_t nextConference = 77;    // the number the next conference create gets
    int32_t createResult = 2;       // of a conference create: 2 made, anything else refused
};
// The system call entry is a plain function without a context argument, so it finds the running
// test's state here. SetUp sets it before the library is initialized and TearDown clears it after
// the library is finalized, so a call made during either still finds it.
EngineStandIn* g_engine = nullptr;

// Writes through WireWriter, so the bytes have the same order as in the records built below.
// Nothing is checked here: the caller makes sure that offset + 4 lies inside the data.
void Patch32(void* data, size_t offset, uint32_t value) {
    std::string bytes;
    WireWriter(bytes).u32(value);
    std::memcpy(static_cast<char*>(data) + offset, bytes.data(), 4);
}

// Plays the engine's side of each system call. The record is copied first, then noted under the
// lock, in the tariff list or the general one, and only then are results written into the
// library's own record. The commands without a special answer return 0.
int32_t VARN_CALL SysCallStandIn(int32_t scenario, int32_t session, uint32_t code, void* data, intptr_t, intptr_t,
                                 int32_t* error) {
    if (error) *error = 0;
    std::string record;
    if (data) {
        // A command record starts with its own length, which says how many bytes to copy. A call
        // without a record leaves the text empty; Describe uses that to tell a plain destroy from
        // one with a record.
        uint32_t length = WireReader(data, 4).u32();
        record.assign(static_cast<const char*>(data), length);
    }
    // A unique_lock, because the tariff branch has to let go of the mutex before it calls back
    // into the library.
    std::unique_lock<std::mutex> guard(g_engine->lock);
    if (VARN_SYS_GROUP(code) == VARN_SYS_GROUP_TARIFF) {
        g_engine->tariff.push_back({scenario, session, code, record});
        if (code == VARN_SYS_TAR_CALL_STARTED && g_engine->tariffResult == 0 && record.size() >= 24) {
            Patch32(data, 16, 41);  // the transaction number; the driver bits stay
        }
        const int32_t result = g_engine->tariffResult;
        if (result == 0 && g_engine->answerTariff && record.size() >= sizeof(VarnTarCall)) {
            // Copied from the caller's data, not from `record`, so that the answer to a start
            // already carries the transaction number 41 patched in above.
            std::string answer(static_cast<const char*>(data), sizeof(VarnTarCall));
            // Offset 24 takes the error code and 28 the flag that there was one. The code keeps
            // its 0xF0000000 base even for error 0, so only the flag tells a written record from a
            // refused one.
            Patch32(answer.data(), 24, 0xF0000000u + g_engine->answerError);
            Patch32(answer.data(), 28, g_engine->answerError ? 1 : 0);
            const VarnAutoProcessMessage process = g_engine->process;
            // The library may make further system calls while it handles the answer, a log line or
            // the session's destroy for example. Each of them locks this same mutex, which is not
            // recursive, so holding it here would block the thread on itself.
            guard.unlock();
            int32_t err = 0;
            // The answer's code lies as far from the tariff message base as the command's code
            // lies from the tariff command base. The call is synchronous, so the local `answer`
            // outlives its use as the record.
            process(session, VARN_MSG_TARIFF_BASE + (code - VARN_SYS_TARIFF_BASE), reinterpret_cast<intptr_t>(answer.data()),
                    0, 0, &err);
        }
        return result;
    }
    g_engine->calls.push_back({scenario, session, code, record});
    // The new timer's identifier goes to offset 9, the place where a kill-timer record carries it
    // as well; 13 bytes is the least that holds it.
    if (code == VARN_SYS_SET_TIMER && record.size() >= 13) {
        Patch32(data, 9, g_engine->nextTimerId++);
    } else if (code == VARN_SYS_CONFERENCE && record.size() >= 17) {
        if (record[8] == VARN_CONF_CREATE) {
            // A refused create returns before the counter is touched, so no conference number is
            // used up by it.
            if (g_engine->createResult != 2) return g_engine->createResult;
            Patch32(data, 4, static_cast<uint32_t>(g_engine->nextConference++));  // the new conference's number
        }
        return 2;
    } else if (code == VARN_SYS_SERVER_COMMAND) {
        return 2;
    } else if (code == VARN_SYS_NODE_REQUEST && record.size() >= 20) {
        // The result and the error go both into the record and out through the call. The error is
        // set even for result 2, a request that was sent, and the outbound test still expects the
        // session to go on: what counts is the result, not the error.
        Patch32(data, 12, static_cast<uint32_t>(g_engine->nodeRequestResult));
        Patch32(data, 16, VARN_ERR_NODE_REQUEST_TIMEOUT);
        if (error) *error = VARN_ERR_NODE_REQUEST_TIMEOUT;
        return g_engine->nodeRequestResult;
    }
    return 0;
}

// ---- Message records, built byte by byte as the engine builds them ----

std::string NodeRec(int32_t node, int32_t value = 0) {
    // 13 bytes: size, node and value of four each, then one byte. Most line events in these tests
    // use it; the value matters for busy, where it carries the cause.
    std::string r;
    WireWriter(r).u32(13).i32(node).i32(value).u8(0);
    return r;
}
// 17 bytes. The fourth field is 1 for a DTMF key; the malformed record test sends 0 there and
// expects the digit to be ignored. The cast through unsigned char keeps a character above 127 from
// turning into a negative key.
std::string DigitRec(int32_t node, char digit) {
    std::string r;
    WireWriter(r).u32(17).i32(node).i32(static_cast<unsigned char>(digit)).i32(1).u8(0);
    return r;
}
std::string TimerRec(uint32_t id, uint32_t count = 1) {
    std::string r;
    WireWriter(r).u32(12).u32(id).u32(count);
    return r;
}
// NodeRec without the closing byte, 12 in all; the line error message has this form.
std::string ValueRec(int32_t node, int32_t value) {
    std::string r;
    WireWriter(r).u32(12).i32(node).i32(value);
    return r;
}
std::string CallRec(int32_t node, std::string_view number, std::string_view root) {
    std::string r;
    WireWriter(r).u32(155).i32(node).fixedText(number, 65).zeros(4).fixedText("", 33).zeros(4).i32(0)
        .fixedText(root, 33).zeros(4);
    return r;
}
// Six fields of four bytes make 24, and zeros fill the record up to its 176. `objectAct` has to
// repeat the value the request carried as "act", which is the session's number in these tests.
std::string NodeAnswerRec(uint32_t objectAct, int32_t result, int32_t error, int32_t node) {
    std::string r;
    WireWriter(r).u32(176).u32(objectAct).i32(0).i32(result).i32(error).i32(node).zeros(176 - 24);
    return r;
}

// ---- Reading back what the library asked for ----

std::string Phrase(WireReader in) {
    // The identifiers start at 12 and there is room for 32 of two bytes, which ends at 76, where
    // the PlayOnes byte sits. 65535 ends a shorter list: 11, 65535 reads as "11". A full list has
    // no end mark, hence the bound on the loop.
    in.seek(12);
    std::string out;
    for (int i = 0; i < 32; ++i) {
        uint16_t id = in.u16();
        if (id == 65535) break;
        out += (out.empty() ? "" : ",") + std::to_string(id);
    }
    return out;
}

// Turns a call into one short line, so a test can compare a whole sequence, order included, with a
// list of texts. A command without a case of its own still gives a line, "CODE n", so an
// unexpected call breaks the comparison instead of going unnoticed.
std::string Describe(const Call& c) {
    WireReader in(c.record);
    // Each helper opens a reader of its own, so the fields can be read in any order and inside one
    // expression without one read moving the place of another.
    auto at32 = [&](size_t offset) {
        WireReader r(c.record);
        r.seek(offset);
        return r.i32(-99999);
    };
    auto text = [&](size_t offset) {
        WireReader r(c.record);
        std::string s;
        if (r.seek(offset)) r.zText(s);
        return s;
    };
    switch (c.code) {
    case VARN_SYS_CHANNEL_ON: return "ON " + std::to_string(at32(4));
    case VARN_SYS_RELEASE_CHANNEL: return "RELEASE " + std::to_string(at32(4));
    case VARN_SYS_CHANNEL_OFF: return "OFF " + std::to_string(at32(4));
    case VARN_SYS_PLAY_PHRASE: {
        WireReader r(c.record);
        r.seek(76);
        return "PLAY " + std::to_string(at32(4)) + " [" + Phrase(in) + "] ones=" + std::to_string(r.u8(9));
    }
    case VARN_SYS_SET_TIMER: {
        WireReader r(c.record);
        r.seek(4);
        uint8_t periodic = r.u8();
        return "SET " + std::to_string(r.u32()) + (periodic ? " periodic" : "");
    }
    case VARN_SYS_KILL_TIMER: {
        WireReader r(c.record);
        r.seek(9);
        return "KILL " + std::to_string(r.u32());
    }
    case VARN_SYS_NODE_REQUEST: {
        WireReader r(c.record);
        r.seek(101);
        // Initializers in one declaration run from left to right, so this reads offset 101 and
        // then 102. The group's text follows at 103.
        uint8_t noAcoustics = r.u8(), takeOnly = r.u8();
        return "NODEREQ act=" + std::to_string(at32(4)) + " async=" + std::to_string(at32(8)) +
               " node=" + std::to_string(at32(20)) + " aon=" + std::to_string(at32(24)) +
               " cat=" + std::to_string(at32(28)) + " number=" + text(32) + " noAcoustics=" +
               std::to_string(noAcoustics) + " takeOnly=" + std::to_string(takeOnly) + " group=" + text(103) +
               " length=" + std::to_string(c.record.size());
    }
    case VARN_SYS_DIAL:
        return "DIAL " + std::to_string(at32(4)) + " aon=" + std::to_string(at32(8)) + " cat=" +
               std::to_string(at32(12)) + " number=" + text(16);
    case VARN_SYS_SESSION_DESTROY: return c.record.empty() ? "DESTROY" : "DESTROY with a record";
    case VARN_SYS_LOG_TEXT: return "LOG " + text(12);
    // The text is whatever the record's size covers after the size field. A closing zero counted
    // in that size would become part of the line and fail the comparison.
    case VARN_SYS_CONFIG_TEXT: return "CFG " + c.record.substr(4);
    // Operation at 8, number of nodes at 9, node list from 17. In the expected texts CONF0 creates
    // a conference, CONF1 adds nodes and CONF5 destroys it. The calling session is shown too,
    // because a conference has to be handled in the name of the session that created it.
    case VARN_SYS_CONFERENCE: {
        WireReader r(c.record);
        r.seek(8);
        const uint8_t op = r.u8();
        const uint32_t count = r.u32();
        r.seek(17);
        std::string nodes;
        for (uint32_t i = 0; i < count; ++i) nodes += (i ? "," : "") + std::to_string(r.i32());
        return "CONF" + std::to_string(op) + " as " + std::to_string(c.session) + " conf=" + std::to_string(at32(4)) +
               " [" + nodes + "]";
    }
    // Only the command byte after the size is shown: in the conference tests 2 is the subscription
    // and 3 its undoing.
    case VARN_SYS_SERVER_COMMAND: return "SERVER " + std::to_string(static_cast<unsigned char>(c.record[4]));
    default: return "CODE " + std::to_string(c.code);
    }
}

using Commands = std::vector<std::string>;

// ---- The library, loaded as the engine loads it ----

class IvrLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        lib_ = varn::platform::DynamicLibrary::Open(kLibrary, &error);
        // A failed ASSERT leaves SetUp at once and the test body is skipped, but TearDown still
        // runs; that is why TearDown looks at lib_ first.
        ASSERT_TRUE(lib_) << error;
        open_ = lib_->Entry<VarnAutoOpenSession>(VARN_AUTO_OPEN_SESSION);
        openEx_ = lib_->Entry<VarnAutoOpenSessionEx>(VARN_AUTO_OPEN_SESSION_EX);
        process_ = lib_->Entry<VarnAutoProcessMessage>(VARN_AUTO_PROCESS_MESSAGE);
        enum_ = lib_->Entry<VarnAutoEnumScenarios>(VARN_AUTO_ENUM_SCENARIOS);
        defaults_ = lib_->Entry<VarnAutoGetScenarioDefaults>(VARN_AUTO_GET_SCENARIO_DEFAULTS);
        ASSERT_TRUE(open_ && openEx_ && process_ && enum_ && defaults_);
        g_engine = &engine_;
        engine_.process = process_;
        lib_->Entry<VarnAutoInitialize>(VARN_AUTO_INITIALIZE)();
    }
    void TearDown() override {
        if (lib_) lib_->Entry<VarnAutoFinalize>(VARN_AUTO_FINALIZE)();
        g_engine = nullptr;
    }

    // Opens an incoming call's session and returns the entry's result: 0 opened, 1 refused, with
    // the reason in `error`. The handle is dropped, since messages are addressed by session
    // number.
    int32_t Open(int32_t session, const char* scenario, const char* params, int32_t* error = nullptr) {
        int32_t handle = 0, err = -1;
        int32_t r = open_(&handle, session, scenario, params, &SysCallStandIn, error ? error : &err);
        return r;
    }
    int32_t OpenOutbound(int32_t session, const char* params, int32_t* error = nullptr) {
        // A generated session's redirect record: no node, the parameters' text at 50.
        std::string redirect;
        // The fields add up to 50 bytes, so the record's size and the offset of its text are the
        // same number: the text would begin right behind the record. The -1 for the node says that
        // the session has no line yet and must ask for one.
        WireWriter(redirect).u32(50).u32(50).u32(0).i32(-1).i64(-1).i32(-1).u8(0).u8(0).i32(-1).i32(-1).i32(-1)
            .i32(-1).i32(-1);
        int32_t handle = 0, err = -1;
        return openEx_(&handle, session, "Outbound", params, &SysCallStandIn, redirect.data(), error ? error : &err);
    }
    int32_t Send(int32_t session, uint32_t code, const std::string& record, int32_t* error = nullptr) {
        // An empty string still gives a non-zero address, so `{}` here stands for a message whose
        // record is of no interest. To send no record at all, a test calls process_ with 0 itself.
        return process_(session, code, reinterpret_cast<intptr_t>(record.data()), 0, 0, error);
    }
    // The system calls made since the last look, log texts left out.
    Commands Took() {
        // Empties the whole list, log texts included. A test that wants the logs must fetch them
        // with Logs or TookRaw before it calls this.
        std::lock_guard<std::mutex> guard(engine_.lock);
        Commands out;
        for (const Call& c : engine_.calls)
            if (c.code != VARN_SYS_LOG_TEXT) out.push_back(Describe(c));
        engine_.calls.clear();
        return out;
    }
    std::vector<Call> TookTariff() {
        std::lock_guard<std::mutex> guard(engine_.lock);
        // Tariff commands are kept out of Took, so the line sequences stay the same whether or not
        // a call detail record is written. They pile up until they are fetched here.
        return std::exchange(engine_.tariff, {});
    }
    std::vector<Call> TookRaw() {
        std::lock_guard<std::mutex> guard(engine_.lock);
        return std::exchange(engine_.calls, {});
    }

    // A greeting session on node 5 that has played its greeting and waits for a digit (timer 100).
    static constexpr const char* kGreetingParams =
        "GreetingPhrase=11\r\nOption1Phrase=21,22\r\noption#phrase=31\r\nOption*Phrase=32\r\nOptionAPhrase=33\r\n"
        "OptionBPhrase=34\r\nOptionCPhrase=35\r\nOption0Phrase=36\r\nDigitTimeout=3000\r\n"
        "InCall.Node=5\r\nInCall.AON=4951234567\r\nSystem.MaxPINErrors=3\r\n";
    // The first ONHOLD reports the line answered and starts the greeting; the second reports the
    // greeting over and starts the digit timer. The order matters: a step left out leaves the
    // session in an earlier state, where a digit or a timer does something else. The calls made so
    // far stay in the list for the test to check or drop.
    void ToWaitDigit(int32_t session) {
        ASSERT_EQ(Open(session, "Greeting", kGreetingParams), 0);
        Send(session, VARN_MSG_ONCALL, CallRec(5, "100", "main"));
        Send(session, VARN_MSG_ONHOLD, NodeRec(5));
        Send(session, VARN_MSG_ONVOICESTATE, NodeRec(5));
        Send(session, VARN_MSG_ONHOLD, NodeRec(5));
    }

    // A Conference caller on the node: answered, welcomed, the room's digit pressed.
    void EnterRoom(int32_t session, int32_t node, const char* params, char room) {
        ASSERT_EQ(Open(session, "Conference", params), 0);
        Send(session, VARN_MSG_ONCALL, CallRec(node, "100", "main"));
        Send(session, VARN_MSG_ONHOLD, NodeRec(node));
        // One key is enough because the callers of this helper pass RoomDigits=1, and one ONHOLD
        // because they pass an empty WelcomePhrase, so the session waits for the room number as
        // soon as the line is answered.
        Send(session, VARN_MSG_ONDTMF, DigitRec(node, room));
    }
    static std::string ConferenceInfo(int32_t conf, bool closed, std::vector<int32_t> nodes) {
        std::string r;
        WireWriter w(r);
        // The fixed part is 17 bytes, and the last field repeats 17 as the place where the nodes
        // begin. Each member adds four: a report of three has size 29. An empty list is a valid
        // report, used for a new conference and for a closed one.
        w.u32(17 + 4 * nodes.size()).i32(conf).u8(closed ? 1 : 0).u32(nodes.size()).u32(17);
        for (int32_t n : nodes) w.i32(n);
        return r;
    }
    // The log texts written since the last look; the other calls are dropped.
    Commands Logs() {
        Commands out;
        // The text runs from offset 12 to its closing zero; bytes behind the zero would otherwise
        // end up in the comparison.
        for (const Call& c : TookRaw())
            if (c.code == VARN_SYS_LOG_TEXT) out.push_back(c.record.substr(12, c.record.find('\0', 12) - 12));
        return out;
    }

    EngineStandIn engine_;
    std::unique_ptr<varn::platform::DynamicLibrary> lib_;
    VarnAutoOpenSession open_ = nullptr;
    VarnAutoOpenSessionEx openEx_ = nullptr;
    VarnAutoProcessMessage process_ = nullptr;
    VarnAutoEnumScenarios enum_ = nullptr;
    VarnAutoGetScenarioDefaults defaults_ = nullptr;
};

// The whole good path, message by message, looking at the calls after each one. Timer 100 is the
// wait for a digit and 101 the wait for the line to go on-hook; every other test with a greeting
// builds on this sequence.
TEST_F(IvrLibrary, CallerPressesOneAndHearsTheConfirmation) {
    ASSERT_EQ(Open(1001, "Greeting", kGreetingParams), 0);
    EXPECT_EQ(Took(), Commands{});

    Send(1001, VARN_MSG_ONCALL, CallRec(5, "100", "main"));
    EXPECT_EQ(Took(), Commands{"ON 5"});
    Send(1001, VARN_MSG_ONHOLD, NodeRec(5));
    auto raw = TookRaw();
    ASSERT_EQ(raw.size(), 1u);
    // The play-phrase record byte for byte: 77 bytes, node, identifier 11 then the end mark,
    // PlayOnes at 76; the calling session and the scenario's index come along.
    std::string expected;
    // 4 + 4 + 4 + 2 + 2 + 60 + 1 = 77. The identifier, the end mark and the 60 zeros fill the 64
    // bytes of the 32 places.
    WireWriter(expected).u32(77).i32(5).i32(0).u16(11).u16(65535).zeros(60).u8(1);
    EXPECT_EQ(raw[0].code, VARN_SYS_PLAY_PHRASE);
    EXPECT_EQ(raw[0].record, expected);
    EXPECT_EQ(raw[0].session, 1001);
    // 0 is the place of Greeting in the list that the enumeration entry returns.
    EXPECT_EQ(raw[0].scenario, 0);

    Send(1001, VARN_MSG_ONVOICESTATE, NodeRec(5));
    EXPECT_EQ(Took(), Commands{});
    Send(1001, VARN_MSG_ONHOLD, NodeRec(5));  // the greeting is over
    EXPECT_EQ(Took(), Commands{"SET 3000"});
    Send(1001, VARN_MSG_SESSION_REPORT_REQUEST, {});
    EXPECT_EQ(Took(), Commands{"CFG IVR Greeting Ses=1001, Node=5, Step=WaitDigit"});

    Send(1001, VARN_MSG_ONDTMF, DigitRec(5, '1'));
    EXPECT_EQ(Took(), (Commands{"KILL 100", "PLAY 5 [21,22] ones=1"}));
    Send(1001, VARN_MSG_ONVOICESTATE, NodeRec(5));
    Send(1001, VARN_MSG_ONHOLD, NodeRec(5));
    // Done: the line is switched off, and released once it is on-hook.
    EXPECT_EQ(Took(), (Commands{"OFF 5", "SET 5000"}));
    // After the switch-off a digit must not start another phrase; the session is only waiting for
    // the line now.
    Send(1001, VARN_MSG_ONDTMF, DigitRec(5, '2'));
    EXPECT_EQ(Took(), Commands{});
    Send(1001, VARN_MSG_ONOFFLINE, NodeRec(5));
    EXPECT_EQ(Took(), (Commands{"KILL 101", "RELEASE 5", "DESTROY"}));

    // The session is gone: later records for it are ignored.
    Send(1001, VARN_MSG_ONHOLD, NodeRec(5));
    // Timer 100 was this session's digit timer, so a record that arrives late for a finished
    // session must not bring it back.
    Send(1001, VARN_MSG_TIMER, TimerRec(100));
    EXPECT_EQ(Took(), Commands{});
}

TEST_F(IvrLibrary, NoDigitGetsTheTimeOutBranch) {
    ToWaitDigit(1002);
    EXPECT_EQ(Took(), (Commands{"ON 5", "PLAY 5 [11] ones=1", "SET 3000"}));
    Send(1002, VARN_MSG_TIMER, TimerRec(4242));  // not our timer
    EXPECT_EQ(Took(), Commands{});
    Send(1002, VARN_MSG_TIMER, TimerRec(100));
    EXPECT_EQ(Took(), Commands{"PLAY 5 [4] ones=1"});  // the default time-out phrase
    Send(1002, VARN_MSG_ONDTMF, DigitRec(5, '1'));     // too late: nothing changes
    EXPECT_EQ(Took(), Commands{});
    Send(1002, VARN_MSG_ONHOLD, NodeRec(5));
    EXPECT_EQ(Took(), (Commands{"OFF 5", "SET 5000"}));
    // The line never reports on-hook: released after the wait all the same.
    Send(1002, VARN_MSG_TIMER, TimerRec(101));
    // No KILL 101 this time: that timer has fired, so there is nothing left to stop.
    EXPECT_EQ(Took(), (Commands{"RELEASE 5", "DESTROY"}));
}

TEST_F(IvrLibrary, DigitsBranchOnTheirOption) {
    struct Case {
        const char* name;
        bool duringGreeting;
        char digit;
        Commands expected;
    } cases[] = {
        {"option 1 after the greeting", false, '1', {"KILL 100", "PLAY 5 [21,22] ones=1"}},
        {"an option set under any letter case", false, '#', {"KILL 100", "PLAY 5 [31] ones=1"}},
        {"no such option", false, '7', {"KILL 100", "PLAY 5 [3] ones=1"}},
        // The keys as the service's digit decoding hands them over.
        {"* arrives as B", false, 'B', {"KILL 100", "PLAY 5 [32] ones=1"}},
        {"# arrives as C", false, 'C', {"KILL 100", "PLAY 5 [31] ones=1"}},
        {"A arrives as D", false, 'D', {"KILL 100", "PLAY 5 [33] ones=1"}},
        {"B arrives as E", false, 'E', {"KILL 100", "PLAY 5 [34] ones=1"}},
        {"C arrives as F", false, 'F', {"KILL 100", "PLAY 5 [35] ones=1"}},
        {"D arrives as 0, the same as 0", false, '0', {"KILL 100", "PLAY 5 [36] ones=1"}},
        {"* itself", true, '*', {"PLAY 5 [32] ones=1"}},
        {"option 1 pressed during the greeting", true, '1', {"PLAY 5 [21,22] ones=1"}},
    };
    int32_t session = 1100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected texts name timer 100, so each case has to start counting there again.
        engine_.nextTimerId = 100;
        ASSERT_EQ(Open(++session, "Greeting", kGreetingParams), 0);
        Send(session, VARN_MSG_ONCALL, CallRec(5, "100", "main"));
        Send(session, VARN_MSG_ONHOLD, NodeRec(5));  // the greeting starts
        // Drops the ON and the first PLAY, which are the same in all cases.
        Took();
        if (c.duringGreeting) {
            Send(session, VARN_MSG_ONDTMF, DigitRec(5, c.digit));
            // No timer has been set while the greeting plays, which is why the two cases of this
            // branch expect no KILL before their phrase.
            EXPECT_EQ(Took(), Commands{});  // kept until the greeting ends
            Send(session, VARN_MSG_ONHOLD, NodeRec(5));
        } else {
            Send(session, VARN_MSG_ONHOLD, NodeRec(5));
            EXPECT_EQ(Took(), Commands{"SET 3000"});
            Send(session, VARN_MSG_ONDTMF, DigitRec(5, c.digit));
        }
        EXPECT_EQ(Took(), c.expected);
        // Ends the session, so the same node 5 is free for the next case; the calls this makes are
        // checked elsewhere.
        Send(session, VARN_MSG_ONOFFLINE, NodeRec(5));
        Took();
    }
}

// The scenario's parameters are read once and kept; sessions opened after they changed (or of
// another scenario entry with other parameters) follow the new ones.
TEST_F(IvrLibrary, ChangedScenarioParametersAreReadAnew) {
    // The second row differs from the first only in the appended call lines, so both share one
    // kept entry. The fourth goes back to the first text after another was used, and must not get
    // the third row's phrase. The last has no scenario lines at all and falls back to phrase 1.
    const struct {
        const char* params;
        const char* greeting;
    } opens[] = {
        {"GreetingPhrase=11\r\nInCall.Node=5\r\n", "PLAY 5 [11] ones=1"},
        {"GreetingPhrase=11\r\nInCall.Node=5\r\nInCall.AON=1\r\n", "PLAY 5 [11] ones=1"},
        {"GreetingPhrase=12,13\r\nPlayOnes=0\r\nInCall.Node=5\r\n", "PLAY 5 [12,13] ones=0"},
        {"GreetingPhrase=11\r\nInCall.Node=5\r\n", "PLAY 5 [11] ones=1"},
        {"InCall.Node=5\r\n", "PLAY 5 [1] ones=1"},
    };
    int32_t session = 1200;
    for (const auto& o : opens) {
        SCOPED_TRACE(o.params);
        ASSERT_EQ(Open(++session, "Greeting", o.params), 0);
        Send(session, VARN_MSG_ONCALL, CallRec(5, "100", "main"));
        Send(session, VARN_MSG_ONHOLD, NodeRec(5));
        EXPECT_EQ(Took(), (Commands{"ON 5", o.greeting}));
        Send(session, VARN_MSG_ONOFFLINE, NodeRec(5));
        Took();
    }
}

TEST_F(IvrLibrary, HangUpMidPhraseEndsTheSession) {
    ASSERT_EQ(Open(1003, "Greeting", kGreetingParams), 0);
    Send(1003, VARN_MSG_ONCALL, CallRec(5, "100", "main"));
    Send(1003, VARN_MSG_ONHOLD, NodeRec(5));
    Send(1003, VARN_MSG_ONVOICESTATE, NodeRec(5));
    EXPECT_EQ(Took(), (Commands{"ON 5", "PLAY 5 [11] ones=1"}));

    Send(1003, VARN_MSG_ONOFFLINE, NodeRec(6));  // another node's hang-up is not ours
    EXPECT_EQ(Took(), Commands{});
    int32_t releaseAnswer = 0;
    Send(1003, VARN_MSG_ONOFFLINE, NodeRec(5), &releaseAnswer);
    Commands all;
    for (const Call& c : TookRaw()) all.push_back(Describe(c));
    EXPECT_EQ(all, (Commands{"LOG IVR Greeting Ses=1003: caller hung up", "RELEASE 5",
                             "LOG IVR Greeting Ses=1003: call detail record 41 (node 5, from \"4951234567\" to \"100\"): written",
                             "DESTROY"}));
    // The channel was released by the library itself, so the engine must not free it again.
    EXPECT_EQ(releaseAnswer, 0);

    Send(1003, VARN_MSG_ONHOLD, NodeRec(5));
    Send(1003, VARN_MSG_ONDTMF, DigitRec(5, '1'));
    EXPECT_EQ(Took(), Commands{});
}

TEST_F(IvrLibrary, OutboundCallRequestsDialsAnnouncesAndReleases) {
    const char* params =
        "Number=5551234\r\nAnnouncePhrase=7,8\r\nNamedGroup=trunks\r\n"
        "InCall.Node=-1\r\nInCall.AONIndex=2\r\nInCall.Category=1\r\n";
    ASSERT_EQ(OpenOutbound(2001, params), 0);
    EXPECT_EQ(Took(), Commands{});
    EXPECT_EQ(Send(2001, VARN_MSG_REDIRECTED_CALL_OPENED, {}), 0);
    // The AON index and category come from the InCall. lines, because the scenario sets neither
    // itself; 60000 is the default call timeout. That timer is started before the request, so it
    // covers the wait for a node as well as the ringing.
    EXPECT_EQ(Took(), (Commands{"SET 60000", "NODEREQ act=2001 async=1 node=-1 aon=2 cat=1 number=5551234 "
                                             "noAcoustics=0 takeOnly=1 group=trunks length=176"}));
    // Being granted a node is not yet having it: dialling starts only with the ONTAKEN that
    // follows.
    Send(2001, VARN_MSG_NODE_REQUEST_ANSWER, NodeAnswerRec(2001, 0, 0, 9));
    EXPECT_EQ(Took(), Commands{});
    EXPECT_EQ(Send(2001, VARN_MSG_ONTAKEN, NodeRec(9)), 0);  // 0: the session keeps the node
    EXPECT_EQ(Took(), Commands{"DIAL 9 aon=2 cat=1 number=5551234"});
    Send(2001, VARN_MSG_ONDIALING, NodeRec(9));
    EXPECT_EQ(Took(), Commands{});
    Send(2001, VARN_MSG_ONANSWER, NodeRec(9));
    // The call timeout covers the time up to the answer, so it is stopped before the announcement
    // plays.
    EXPECT_EQ(Took(), (Commands{"KILL 100", "PLAY 9 [7,8] ones=1"}));
    Send(2001, VARN_MSG_ONVOICESTATE, NodeRec(9));
    Send(2001, VARN_MSG_ONHOLD, NodeRec(9));
    EXPECT_EQ(Took(), (Commands{"OFF 9", "SET 5000"}));
    // ONFREE ends the wait for the line just as ONOFFLINE does in the greeting test.
    Send(2001, VARN_MSG_ONFREE, NodeRec(9));
    EXPECT_EQ(Took(), (Commands{"KILL 101", "RELEASE 9", "DESTROY"}));
}

TEST_F(IvrLibrary, OutboundCallEndsOnEveryFailure) {
    struct Case {
        const char* name;
        int32_t sendResult;   // the node request's own result
        bool granted;         // the answer's Result 0 and the node taken
        uint32_t failCode;    // then this record arrives
        Commands expected;    // the calls after the node request
    } cases[] = {
        {"request not sent", 1, false, 0, {"DESTROY"}},
        {"no node for the number", 2, false, VARN_MSG_NODE_REQUEST_ANSWER, {"DESTROY"}},
        {"busy", 2, true, VARN_MSG_BUSY, {"RELEASE 9", "DESTROY"}},
        {"line error", 2, true, VARN_MSG_ONERROR, {"RELEASE 9", "DESTROY"}},
        {"no answer in time", 2, true, VARN_MSG_TIMER, {"RELEASE 9", "DESTROY"}},
    };
    int32_t session = 2100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_.nextTimerId = 100;
        // 1 makes the request fail at once, 2 lets it go out so that the failure can arrive later
        // as a message.
        engine_.nodeRequestResult = c.sendResult;
        ASSERT_EQ(OpenOutbound(++session, "Number=777\r\n"), 0);
        Send(session, VARN_MSG_REDIRECTED_CALL_OPENED, {});
        Commands start = Took();
        // A request that went out leaves two calls, the timer and the request. With result 1 the
        // session ends inside the same message, and its DESTROY makes three.
        ASSERT_EQ(start.size(), c.sendResult == 2 ? 2u : 3u);
        if (c.sendResult != 2) {
            EXPECT_EQ(Commands(start.begin() + 2, start.end()), c.expected);
            continue;
        }
        if (c.granted) {
            Send(session, VARN_MSG_NODE_REQUEST_ANSWER, NodeAnswerRec(static_cast<uint32_t>(session), 0, 0, 9));
            Send(session, VARN_MSG_ONTAKEN, NodeRec(9));
            EXPECT_EQ(Took(), Commands{"DIAL 9 aon=-1 cat=-1 number=777"});
        }
        // Each failure code needs the record form that belongs to it. The refused request answers
        // with Result 1 and no node; for the timer it is 100, the call timeout started at the
        // opening.
        if (c.failCode == VARN_MSG_NODE_REQUEST_ANSWER)
            Send(session, c.failCode, NodeAnswerRec(static_cast<uint32_t>(session), 1, 0x4000012, -1));
        else if (c.failCode == VARN_MSG_ONERROR)
            Send(session, c.failCode, ValueRec(9, 18));
        else if (c.failCode == VARN_MSG_TIMER)
            Send(session, c.failCode, TimerRec(100));
        else
            Send(session, c.failCode, NodeRec(9, 17));
        EXPECT_EQ(Took(), c.expected);
        // A node offered after the end is refused, so the engine frees it.
        EXPECT_EQ(Send(session, VARN_MSG_ONTAKEN, NodeRec(9)), 1);
    }
}

TEST_F(IvrLibrary, MalformedAndUnexpectedRecordsAreIgnored) {
    ToWaitDigit(1004);
    Took();
    // Each would be a digit, a hang-up, a timer or a call if the library read past its size field.
    std::string digit = DigitRec(5, '1');
    std::string shortDigit = digit;
    // One byte less than the layout's 17, while the bytes behind it would still read as a good
    // digit.
    Patch32(shortDigit.data(), 0, 16);
    std::string zeroSize = digit;
    Patch32(zeroSize.data(), 0, 0);
    // A size smaller than the size field itself. The zeros fill the memory up to 17 bytes, so only
    // the claimed size is wrong, not the memory behind it.
    std::string threeBytes = digit.substr(0, 3) + std::string(14, '\0');
    Patch32(threeBytes.data(), 0, 3);
    // ReadRecord asks for at least the layout's size, so this one is read; it is then ignored
    // because node 6 is not the session's line.
    std::string hugeSize = NodeRec(6);  // claims 4 GB; only the 13 bytes of the layout are read
    Patch32(hugeSize.data(), 0, 0xFFFFFFFFu);
    std::string pulseDigit;
    WireWriter(pulseDigit).u32(17).i32(5).i32('1').i32(0).u8(0);  // ONDIGIT, not a DTMF key
    std::string shortTimer = TimerRec(100);
    Patch32(shortTimer.data(), 0, 11);
    std::string shortOffline = NodeRec(5);
    Patch32(shortOffline.data(), 0, 12);

    struct Case {
        int32_t session;
        uint32_t code;
        const std::string* record;  // null: no record at all
    } cases[] = {
        {1004, VARN_MSG_ONDTMF, nullptr},
        {1004, VARN_MSG_ONDTMF, &shortDigit},
        {1004, VARN_MSG_ONDTMF, &zeroSize},
        {1004, VARN_MSG_ONDTMF, &threeBytes},
        {1004, VARN_MSG_ONDTMF, &pulseDigit},
        {1004, VARN_MSG_ONOFFLINE, &hugeSize},
        {1004, VARN_MSG_ONOFFLINE, &shortOffline},
        {1004, VARN_MSG_ONOFFLINE, nullptr},
        {1004, VARN_MSG_TIMER, &shortTimer},
        {1004, VARN_MSG_TIMER, nullptr},
        {1004, VARN_MSG_ONCALL, &digit},  // a second call record, and a too short one
        {1004, VARN_MSG_NODE_REQUEST_ANSWER, &digit},
        {1004, 0x10039999u, &digit},      // unknown codes
        {1004, 0, nullptr},
        {1004, VARN_MSG_SCENARIO_DELETING, nullptr},
        {VARN_NO_SESSION, VARN_MSG_SCENARIO_DELETING, nullptr},
        {777, VARN_MSG_ONDTMF, &digit},   // a session that is not open here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code);
        intptr_t record = c.record ? reinterpret_cast<intptr_t>(c.record->data()) : 0;
        // Called directly, because Send cannot pass a zero address. The null error pointer is part
        // of the check: the library has to cope with a caller who does not want the error. Each
        // record must return 0 and cause no system call other than a log text.
        EXPECT_EQ(process_(c.session, c.code, record, 0, 0, nullptr), 0);
        EXPECT_EQ(Took(), Commands{});
    }
    // The session went on untouched.
    Send(1004, VARN_MSG_ONDTMF, digit);
    // KILL 100 shows that the digit timer was still the one set before the bad records came, and
    // the phrase that the session was still waiting for its digit.
    EXPECT_EQ(Took(), (Commands{"KILL 100", "PLAY 5 [21,22] ones=1"}));
}

TEST_F(IvrLibrary, OpeningRefusesWhatItCannotRun) {
    struct Case {
        const char* name;
        bool ex;
        const char* scenario;
        const char* params;
        bool withSysCall;
        // The reasons in order: 1 an unknown scenario, 2 no system call entry, 3 a scenario opened
        // through the wrong entry for its kind of call, 4 an outbound call without a number, and
        // 5, checked after the loop, a session number already in use.
        int32_t error;  // 0: opens
    } cases[] = {
        {"greeting by its name, any letter case", false, "gREETING", nullptr, true, 0},
        {"an empty name runs the greeting", false, "", "", true, 0},
        {"unknown scenario", false, "Survey", "", true, 1},
        {"no system call entry", false, "Greeting", "", false, 2},
        {"outbound on an incoming call", false, "Outbound", "Number=1", true, 3},
        {"greeting without a call", true, "Greeting", "", true, 3},
        {"outbound without a number", true, "Outbound", "Number=\r\n", true, 4},
    };
    int32_t session = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t handle = 0, error = -1;
        VarnSysCall sys = c.withSysCall ? &SysCallStandIn : nullptr;
        // Every case takes a new number, refused or not, so that a refusal can never be the
        // "already open" one.
        int32_t r = c.ex ? openEx_(&handle, ++session, c.scenario, c.params, sys, nullptr, &error)
                         : open_(&handle, ++session, c.scenario, c.params, sys, &error);
        EXPECT_EQ(r, c.error == 0 ? 0 : 1);
        EXPECT_EQ(error, c.error);
    }
    int32_t error = -1;
    // 3001 is the session of the first case, which opened and was never ended.
    EXPECT_EQ(Open(3001, "Greeting", "", &error), 1);  // already open
    EXPECT_EQ(error, 5);
    // Neither opening nor refusing touches a line: the first command is made only when a message
    // arrives.
    EXPECT_EQ(Took(), Commands{});
}

TEST_F(IvrLibrary, ListsItsScenariosAndTheirDefaults) {
    int32_t count = 0, extra = -1;
    // Without an array the call only tells how many scenarios there are.
    EXPECT_EQ(enum_(nullptr, &count, &extra), 0);
    ASSERT_EQ(count, 3);
    std::vector<VarnScenarioNameRec> names(4);
    // The caller states the size of every entry, and the library checks it before it writes a
    // name. The fourth entry is there to show that room to spare does no harm: `count` goes in as
    // 4 and comes back as 3.
    for (auto& n : names) n.Size = VARN_SCENARIO_NAME_REC_SIZE;
    count = 4;
    EXPECT_EQ(enum_(names.data(), &count, &extra), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(names[0].Name, "Greeting");
    EXPECT_STREQ(names[1].Name, "Outbound");
    EXPECT_STREQ(names[2].Name, "Conference");

    // Filled with 'x', so that text the library did not write cannot pass for its own.
    std::vector<char> buffer(VARN_SCENARIO_DEFAULTS_SIZE, 'x');
    int32_t size = VARN_SCENARIO_DEFAULTS_SIZE;
    defaults_("Greeting", buffer.data(), &size, &extra);
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(size)),
              "GreetingPhrase=1\r\nDigitTimeout=5000\r\nOption1Phrase=2\r\nInvalidPhrase=3\r\n"
              "TimeoutPhrase=4\r\nPlayOnes=1\r\n");
    // 8 bytes hold 7 characters and the closing zero: exactly "Number=". The size that comes back
    // leaves the zero out, and the lower-case name shows that letter case does not matter here.
    size = 8;  // a buffer too small gets the text cut, still terminated
    defaults_("outbound", buffer.data(), &size, &extra);
    EXPECT_EQ(size, 7);
    EXPECT_STREQ(buffer.data(), "Number=");
}

// The exports both sample libraries answer the same way (samples/scenario_library.h), at their
// edges, loaded as the engine loads them.
TEST(SampleLibraries, TheListTheDefaultsAndThePerformanceRecordAtTheirEdges) {
    // Both libraries get the same checks, since they answer these exports alike. No initialize
    // call is needed for them, and no session is opened.
    for (const char* name : {"IVR", "Remote"}) {
        SCOPED_TRACE(name);
        std::string error;
        auto lib = varn::platform::DynamicLibrary::Open(
            std::string(VARN_DIST_DIR) + "/Scenarios/" + name + varn::platform::kLibrarySuffix, &error);
        ASSERT_TRUE(lib) << error;
        auto enumerate = lib->Entry<VarnAutoEnumScenarios>(VARN_AUTO_ENUM_SCENARIOS);
        auto defaults = lib->Entry<VarnAutoGetScenarioDefaults>(VARN_AUTO_GET_SCENARIO_DEFAULTS);
        auto performance = lib->Entry<VarnAutoGetPerformanceInfo>(VARN_AUTO_GET_PERFORMANCE_INFO);
        ASSERT_TRUE(enumerate && defaults && performance);

        // A record of another size gets no name, and the call says that it failed.
        VarnScenarioNameRec rec{};
        // One byte off the known layout is enough to be refused; `count` then says that no entry
        // was filled.
        rec.Size = VARN_SCENARIO_NAME_REC_SIZE - 1;
        int32_t count = 1, extra = -1;
        EXPECT_EQ(enumerate(&rec, &count, &extra), 1);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(extra, 0);
        EXPECT_STREQ(rec.Name, "");
        count = 0;  // none asked for
        EXPECT_EQ(enumerate(&rec, &count, &extra), 0);
        EXPECT_EQ(count, 0);

        // Starts with a text in it, so an empty result proves that the library wrote the closing
        // zero even when it failed.
        char buffer[16] = "x";
        int32_t size = sizeof buffer;
        EXPECT_EQ(defaults("NoSuchScenario", buffer, &size, &extra), 1);
        EXPECT_EQ(size, 0);
        EXPECT_STREQ(buffer, "");
        size = 0;
        EXPECT_EQ(defaults("", buffer, &size, &extra), 1);  // no room at all

        // The first word is the record's size, the second the number to be filled in. A size of 4
        // has no room for it, so 77 must still stand after the refusal; with 8 it becomes 0, as no
        // session is open.
        uint32_t info[2] = {4, 77};
        int32_t err = 0;
        EXPECT_EQ(performance(info, &err), 1);
        EXPECT_EQ(err, VARN_ERR_RECORD);
        EXPECT_EQ(info[1], 77u);
        info[0] = 8;
        EXPECT_EQ(performance(info, &err), 0);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(info[1], 0u);  // no session open
    }
}

TEST_F(IvrLibrary, ExportsOnlyTheScenarioInterface) {
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(varn::platform::ReadLibraryExports(kLibrary, names, &error)) << error;
    std::sort(names.begin(), names.end());
    // Compared as a complete list, so an extra symbol fails the test as surely as a missing one.
    // The sorting makes the order in the library's table irrelevant.
    EXPECT_EQ(names, (std::vector<std::string>{"autoEnumScenarios", "autoFinalize", "autoGetPerformanceInfo",
                                               "autoGetScenarioDefaults", "autoInitialize", "autoOpenSession",
                                               "autoOpenSessionEx", "autoProcessMessage", "autoRunAutomatic",
                                               "autoSdkVersion"}));
}

// The timer thread and the main thread deliver to one session at the same moment: exactly one
// branch is taken, and sessions on other threads run beside it.
TEST_F(IvrLibrary, TimerAndDigitRacingTakeOneBranch) {
    constexpr int kSessions = 200;
    for (int i = 0; i < kSessions; ++i) {
        int32_t session = 5000 + i;
        // Every round needs its digit timer to be 100, the number the timer thread reports.
        engine_.nextTimerId = 100;
        ToWaitDigit(session);
        TookRaw();
        // Both threads spin on this flag, so they reach the library as close together as they can;
        // without it the first thread would often be done before the second had started. The flag
        // and the session are captured by reference, which holds because both threads are joined
        // within the round.
        std::atomic<bool> go{false};
        std::thread timer([&] {
            while (!go) std::this_thread::yield();
            Send(session, VARN_MSG_TIMER, TimerRec(100));
        });
        std::thread digit([&] {
            while (!go) std::this_thread::yield();
            Send(session, VARN_MSG_ONDTMF, DigitRec(5, '1'));
        });
        go = true;
        timer.join();
        digit.join();
        Commands took = Took();
        // Only the phrases are counted, because the rest depends on who wins: the digit gives KILL
        // 100 and phrases 21,22, the timer gives phrase 4 alone. Two PLAY lines would mean that
        // both got through, none that each left it to the other.
        long plays = std::count_if(took.begin(), took.end(), [](const std::string& s) { return s.rfind("PLAY", 0) == 0; });
        ASSERT_EQ(plays, 1) << "session " << session;
        Send(session, VARN_MSG_ONHOLD, NodeRec(5));
        // Whichever branch was taken, the session goes on the same way: one ONHOLD ends its
        // phrase, and the next timer is 101.
        ASSERT_EQ(Took(), (Commands{"OFF 5", "SET 5000"}));
        Send(session, VARN_MSG_ONOFFLINE, NodeRec(5));
        ASSERT_EQ(Took(), (Commands{"KILL 101", "RELEASE 5", "DESTROY"}));
    }
}

TEST_F(IvrLibrary, WritesACallDetailRecordForTheCallItServes) {
    struct Case {
        const char* extraParams;
        int32_t tariffResult;
        std::vector<uint32_t> codes;
    } cases[] = {
        {"", 0, {VARN_SYS_TAR_CALL_STARTED, VARN_SYS_TAR_CALL_ANSWERED, VARN_SYS_TAR_CALL_ENDED}},
        {"TariffDriver=2\r\n", 0, {VARN_SYS_TAR_CALL_STARTED, VARN_SYS_TAR_CALL_ANSWERED, VARN_SYS_TAR_CALL_ENDED}},
        {"TariffDriver=-1\r\n", 0, {}},
        // No tariff library, or its driver not working: the start fails, nothing follows, the call goes on.
        {"", 1, {VARN_SYS_TAR_CALL_STARTED}},
    };
    int32_t session = 2001;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.extraParams) + " result " + std::to_string(c.tariffResult));
        engine_.tariffResult = c.tariffResult;
        // The extra line goes first, so it stands among the scenario's own parameters, ahead of
        // the InCall. lines that end them.
        const std::string params = std::string(c.extraParams) + kGreetingParams;
        ASSERT_EQ(Open(session, "Greeting", params.c_str()), 0);
        Send(session, VARN_MSG_ONCALL, CallRec(5, "100", "main"));
        Send(session, VARN_MSG_ONHOLD, NodeRec(5));
        Send(session, VARN_MSG_ONOFFLINE, NodeRec(5));
        bool logged = false;
        {
            std::lock_guard<std::mutex> guard(engine_.lock);
            // Looked up under the lock and before Took, which would throw the log texts away.
            for (const Call& call : engine_.calls)
                logged = logged || (call.code == VARN_SYS_LOG_TEXT &&
                                    call.record.find("IVR Greeting Ses=" + std::to_string(session) +
                                                     ": no call detail record, tariff result 1") != std::string::npos);
        }
        EXPECT_EQ(logged, c.tariffResult != 0);
        // The calls on the line are the same in all cases: whether a record is written, switched
        // off or refused must not change what the caller hears.
        EXPECT_EQ(Took(), (Commands{"ON 5", "PLAY 5 [11] ones=1", "RELEASE 5", "DESTROY"}));
        std::vector<Call> tariff = TookTariff();
        std::vector<uint32_t> codes;
        for (const Call& t : tariff) codes.push_back(t.code);
        EXPECT_EQ(codes, c.codes);
        for (size_t i = 0; i < tariff.size(); ++i) {
            WireReader r(tariff[i].record);
            ASSERT_EQ(r.u32(), sizeof(VarnTarCall));
            r.seek(16);
            const uint64_t tranID = static_cast<uint64_t>(r.i64());
            const uint32_t driver = std::string(c.extraParams).find("=2") != std::string::npos ? 2 : 0;
            EXPECT_EQ(tranID, VARN_TAR_TRANID(i == 0 ? 0 : 41, driver)) << i;
            r.seek(48);
            EXPECT_EQ(r.i32(), 5);
            EXPECT_EQ(tariff[i].session, session);
            if (i == 0) {
                std::string calling, called;
                // The calling number at 60 and the called one at 92 are checked in the start
                // record only.
                r.seek(60);
                r.zText(calling);
                r.seek(92);
                r.zText(called);
                EXPECT_EQ(calling, "4951234567");
                EXPECT_EQ(called, "100");
            }
        }
        // An answer after the end is nothing the session acts on.
        VarnTarCall answer{};
        answer.Header.Size = sizeof answer;
        std::string rec(reinterpret_cast<const char*>(&answer), sizeof answer);
        // A well-formed answer of the right size, so it is the ended session, not a bad record,
        // that makes the library ignore it.
        Send(session, VARN_MSG_TARIFF_BASE + VARN_TAR_KIND_CALL_ENDED, rec);
        EXPECT_EQ(Took(), Commands{});
        ++session;
    }
}

// The library answers a record later, once it is written or not: the session waits (bounded) for
// the answer to the call's end before it ends, and logs every record that was not written with
// its call.
TEST_F(IvrLibrary, WaitsForTheEndOfItsRecordAndLogsARecordNotWritten) {
    const std::string which = "call detail record 41 (node 5, from \"4951234567\" to \"100\")";
    struct Case {
        const char* name;
        uint32_t startError;  // the start's answer (0 written)
        int endAnswer;        // 0 written, 1 an error, 2 none (the wait runs out), 3 the engine asks to end
        Commands after;       // after the line ended and after the end's answer (or the wait)
        std::vector<std::string> logs;
    } cases[] = {
        {"written", 0, 0, {"RELEASE 5", "SET 10000", "KILL 100", "DESTROY"}, {which + ": written"}},
        {"end refused", 0, 1, {"RELEASE 5", "SET 10000", "KILL 100", "DESTROY"},
         {which + ": the end was not written, error 0xF0000024"}},
        {"start refused", VARN_TAR_ERR_DATABASE, 0, {"RELEASE 5", "SET 10000", "KILL 100", "DESTROY"},
         {which + ": the start was not written, error 0xF0000024", which + ": written"}},
        {"no answer", 0, 2, {"RELEASE 5", "SET 10000", "DESTROY"},
         {"the end of the call's detail record not answered by the tariff library within 10000 ms; it may still be written"}},
        {"end of session", 0, 3, {"RELEASE 5", "SET 10000", "KILL 100", "DESTROY"},
         {"the end of the call's detail record not answered by the tariff library before the end of the session; it may "
          "still be written"}},
    };
    int32_t session = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the automatic answer off, the test itself decides when an answer comes, and whether
        // it comes at all.
        engine_.answerTariff = false;
        engine_.nextTimerId = 100;
        ++session;
        ASSERT_EQ(Open(session, "Greeting", kGreetingParams), 0);
        Send(session, VARN_MSG_ONCALL, CallRec(5, "100", "main"));
        std::vector<Call> sent = TookTariff();
        ASSERT_EQ(sent.size(), 1u);
        auto answer = [&](const Call& request, uint32_t error) {
            std::string rec = request.record;
            Patch32(rec.data(), 16, 41);
            Patch32(rec.data(), 24, 0xF0000000u + error);
            Patch32(rec.data(), 28, error ? 1 : 0);
            Send(session, VARN_MSG_TARIFF_BASE + (request.code - VARN_SYS_TARIFF_BASE), rec);
        };
        answer(sent[0], c.startError);
        Send(session, VARN_MSG_ONHOLD, NodeRec(5));
        // Drops the calls up to here, and with them the log line of a refused start.
        Took();
        TookRaw();
        Send(session, VARN_MSG_ONOFFLINE, NodeRec(5));
        sent = TookTariff();
        ASSERT_EQ(sent.size(), 2u);  // the answer time, the end
        EXPECT_EQ(sent[1].code, VARN_SYS_TAR_CALL_ENDED);
        if (c.endAnswer <= 1) answer(sent[1], c.endAnswer ? VARN_TAR_ERR_DATABASE : 0);
        // The greeting was cut off before a digit timer was set, so timer 100 is the 10000 ms wait
        // for the end's answer. When it fires there is nothing to kill, and that case alone
        // expects no KILL 100. An answer or a request to end stops the timer first.
        if (c.endAnswer == 2) Send(session, VARN_MSG_TIMER, TimerRec(100));
        if (c.endAnswer == 3) Send(session, VARN_MSG_END_SESSION_REQUEST, {});
        Commands all, logs;
        for (const Call& call : TookRaw()) {
            if (call.code != VARN_SYS_LOG_TEXT) all.push_back(Describe(call));
            else if (call.record.find("caller hung up") == std::string::npos)
                logs.push_back(call.record.substr(12 + std::string("IVR Greeting Ses=3001: ").size(),
                                                  call.record.find('\0', 12) - 12 - std::string("IVR Greeting Ses=3001: ").size()));
        }
        EXPECT_EQ(all, c.after);
        std::vector<std::string> expectedLogs = c.logs;
        if (c.startError) expectedLogs.erase(expectedLogs.begin());  // logged when it came, above
        EXPECT_EQ(logs, expectedLogs);
        // Nothing more once it has ended.
        answer(sent[1], 0);
        EXPECT_EQ(Took(), Commands{});
    }
}

// The call's end carries the release cause of how it ended (Q.850).
TEST_F(IvrLibrary, TheRecordsEndCarriesTheCauseOfTheCallsEnd) {
    struct Case {
        uint32_t code;
        std::string record;
        int32_t cause;
    } cases[] = {
        {VARN_MSG_ONOFFLINE, NodeRec(5), 16},
        {VARN_MSG_ONFREE, NodeRec(5), 16},
        {VARN_MSG_BUSY, NodeRec(5, 17), 17},
        {VARN_MSG_ONERROR, ValueRec(5, 18), 41},
        {VARN_MSG_END_SESSION_REQUEST, "", 16},
    };
    int32_t session = 3100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Each case ends a call that was answered and is playing its greeting, so only the way it
        // ends differs. 16 is a normal end and 17 busy. A line error gives 41 whatever value its
        // record carries, here 18.
        ASSERT_EQ(Open(++session, "Greeting", kGreetingParams), 0);
        Send(session, VARN_MSG_ONCALL, CallRec(5, "100", "main"));
        Send(session, VARN_MSG_ONHOLD, NodeRec(5));
        Send(session, c.code, c.record);
        std::vector<Call> sent = TookTariff();
        ASSERT_EQ(sent.size(), 3u);
        ASSERT_EQ(sent[2].code, VARN_SYS_TAR_CALL_ENDED);
        WireReader r(sent[2].record);
        r.seek(124);
        EXPECT_EQ(r.i32(), c.cause);
        EXPECT_EQ(Took().back(), "DESTROY");
    }
}

// Three callers of room 7: the first creates the conference and keeps it; the others are added
// in its name; its reports reach the others too; the last one leaving has it destroyed.
TEST_F(IvrLibrary, ConferenceRoomBelongsToItsFirstCaller) {
    // An empty welcome phrase and a one-digit room let a single key finish the entry.
    // TariffDriver=-1 turns the call detail records off, so a session that ends does not wait for
    // one.
    const char* params = "WelcomePhrase=\r\nRoomDigits=1\r\nSubscribe=connection\r\nTariffDriver=-1\r\n";
    auto enter = [&](int32_t session, int32_t node) { EnterRoom(session, node, params, '7'); };
    auto info = &IvrLibrary::ConferenceInfo;
    auto logs = [&]() { return Logs(); };
    enter(1, 11);
    EXPECT_EQ(Took(), (Commands{"ON 11", "SERVER 2", "SET 10000", "KILL 100", "CONF0 as 1 conf=0 [11]"}));
    enter(2, 12);  // before the hardware reported the conference: it waits
    // There is a conference for room 7 already but it has not been reported, so no CONF line
    // appears: adding the second caller now would come too early.
    EXPECT_EQ(Took(), (Commands{"ON 12", "SERVER 2", "SET 10000", "KILL 101"}));
    Send(1, VARN_MSG_CONFERENCE_INFO, info(77, false, {}));
    // One report lets in everybody who waited, the creator's own node 11 included, in one command
    // made by session 1.
    EXPECT_EQ(Took(), Commands{"CONF1 as 1 conf=77 [11,12]"});
    enter(3, 13);
    EXPECT_EQ(Took(), (Commands{"ON 13", "SERVER 2", "SET 10000", "KILL 102", "CONF1 as 1 conf=77 [13]"}));
    Send(1, VARN_MSG_CONFERENCE_INFO, info(77, false, {11, 12, 13}));
    // The report was sent to session 1 alone, yet each of the three sessions logs it: the owner
    // passes it on to the room.
    EXPECT_EQ(logs(), (Commands{"IVR Conference Ses=1: room 7: conference 77 has 3 members",
                                "IVR Conference Ses=2: room 7: conference 77 has 3 members",
                                "IVR Conference Ses=3: room 7: conference 77 has 3 members"}));

    // The first caller leaves: its session stays and keeps the conference.
    Send(1, VARN_MSG_ONOFFLINE, NodeRec(11));
    // No SERVER 3 and no DESTROY. Session 1 has lost its line but lives on, because the conference
    // exists in its name and the other two are still talking.
    EXPECT_EQ(Took(), Commands{"RELEASE 11"});
    Send(2, VARN_MSG_ONOFFLINE, NodeRec(12));
    EXPECT_EQ(Took(), (Commands{"RELEASE 12", "SERVER 3", "DESTROY"}));
    // The last caller leaves: the owner destroys the conference and ends once it is reported closed.
    Send(3, VARN_MSG_ONOFFLINE, NodeRec(13));
    // The last three texts belong to two sessions: 3 ends, then 1 destroys the conference and sets
    // timer 103, a bound on the wait for the report that it is closed.
    EXPECT_EQ(Took(), (Commands{"RELEASE 13", "SERVER 3", "DESTROY", "CONF5 as 1 conf=77 []", "SET 5000"}));
    Send(1, VARN_MSG_CONFERENCE_INFO, info(77, true, {}));
    // The owner's subscription is undone only here, with its own end, and not when its caller hung
    // up.
    EXPECT_EQ(Took(), (Commands{"SERVER 3", "KILL 103", "DESTROY"}));
}

// Every way a Conference session ends undoes its subscription, once: the engine keeps it for a
// session that never does, and restores it at every reconnection.
TEST_F(IvrLibrary, ConferenceUnsubscribesOnEveryEnd) {
    const char* params = "WelcomePhrase=\r\nRoomDigits=1\r\nSubscribe=connection\r\nTariffDriver=-1\r\n";
    struct Step {
        uint32_t code;
        std::string record;
    };
    const struct Case {
        const char* name;
        bool refuseCreate;
        std::vector<Step> steps;  // after the answer and the welcome; the last one ends the session
        Commands ending;
    } cases[] = {
        {"no room number: the time-out phrase, then on-hook", false,
         {{VARN_MSG_TIMER, TimerRec(100)}, {VARN_MSG_ONHOLD, NodeRec(21)}, {VARN_MSG_ONOFFLINE, NodeRec(21)}},
         {"KILL 101", "SERVER 3", "RELEASE 21", "DESTROY"}},
        {"no room number, and the line never reports on-hook", false,
         {{VARN_MSG_TIMER, TimerRec(100)}, {VARN_MSG_ONHOLD, NodeRec(21)}, {VARN_MSG_TIMER, TimerRec(101)}},
         {"SERVER 3", "RELEASE 21", "DESTROY"}},
        {"hang-up during the time-out phrase", false,
         {{VARN_MSG_TIMER, TimerRec(100)}, {VARN_MSG_ONOFFLINE, NodeRec(21)}},
         {"SERVER 3", "RELEASE 21", "DESTROY"}},
        {"hang-up while the room number is entered", false, {{VARN_MSG_ONOFFLINE, NodeRec(21)}},
         {"SERVER 3", "KILL 100", "RELEASE 21", "DESTROY"}},
        {"end of session requested", false, {{VARN_MSG_END_SESSION_REQUEST, {}}},
         {"SERVER 3", "KILL 100", "RELEASE 21", "DESTROY"}},
        {"the conference refused", true, {{VARN_MSG_ONDTMF, DigitRec(21, '5')}},
         {"KILL 100", "CONF0 as 2105 conf=0 [21]", "SERVER 3", "RELEASE 21", "DESTROY"}},
    };
    int32_t session = 2100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_.nextTimerId = 100;
        // Anything but 2 refuses the create, which ends the session instead of leaving the caller
        // alone in a room without a conference.
        engine_.createResult = c.refuseCreate ? 0 : 2;
        ASSERT_EQ(Open(session, "Conference", params), 0);
        Send(session, VARN_MSG_ONCALL, CallRec(21, "100", "main"));
        Send(session, VARN_MSG_ONHOLD, NodeRec(21));
        EXPECT_EQ(Took(), (Commands{"ON 21", "SERVER 2", "SET 10000"}));
        // The steps before the last only bring the session to the right state, and Took drops
        // their calls. What the last step causes is compared in full, so a second SERVER 3 or a
        // missing one is seen.
        for (size_t i = 0; i + 1 < c.steps.size(); ++i) Send(session, c.steps[i].code, c.steps[i].record);
        Took();
        Send(session, c.steps.back().code, c.steps.back().record);
        EXPECT_EQ(Took(), c.ending);
        // Repeats the hang-up for a session that has ended: the subscription must not be undone
        // twice.
        Send(session, VARN_MSG_ONOFFLINE, NodeRec(21));  // gone: nothing more
        EXPECT_EQ(Took(), Commands{});
        // The session number is part of one expected text, "CONF0 as 2105", which belongs to the
        // sixth case. A case added before it shifts that number.
        ++session;
    }
}

// The room table follows the conference's real state: a room whose conference is going, or went
// before it was ready, takes no caller in; the callers it held enter anew or end.
TEST_F(IvrLibrary, ConferenceRoomFollowsItsConference) {
    const char* params = "WelcomePhrase=\r\nRoomDigits=1\r\nTariffDriver=-1\r\n";
    // The calls made, the timers left out.
    auto took = [&] {
        Commands out;
        for (std::string& c : Took())
            if (c.rfind("SET ", 0) != 0 && c.rfind("KILL ", 0) != 0 && c.rfind("ON ", 0) != 0) out.push_back(c);
        return out;
    };
    {
        SCOPED_TRACE("a caller entering while the owner destroys the conference starts a new one");
        EnterRoom(31, 31, params, '3');
        EXPECT_EQ(took(), Commands{"CONF0 as 31 conf=0 [31]"});  // conference 77
        Send(31, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(77, false, {}));
        EXPECT_EQ(took(), Commands{"CONF1 as 31 conf=77 [31]"});
        Send(31, VARN_MSG_ONOFFLINE, NodeRec(31));
        EXPECT_EQ(took(), (Commands{"RELEASE 31", "CONF5 as 31 conf=77 []"}));
        // Session 31 still exists and waits for its conference to close, but the room no longer
        // points to it. Caller 32 therefore creates conference 78 instead of being added to one
        // that is going.
        EnterRoom(32, 32, params, '3');
        EXPECT_EQ(took(), Commands{"CONF0 as 32 conf=0 [32]"});  // conference 78
        // The closing of 77 arrives when room 3 already belongs to session 32. It must end session
        // 31 alone and leave the new room as it is, which the report of 78 below then shows.
        Send(31, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(77, true, {}));
        EXPECT_EQ(took(), Commands{"DESTROY"});
        Send(32, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(78, false, {}));
        EXPECT_EQ(took(), Commands{"CONF1 as 32 conf=78 [32]"});
        Send(32, VARN_MSG_ONOFFLINE, NodeRec(32));
        Send(32, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(78, true, {}));
        EXPECT_EQ(took(), (Commands{"RELEASE 32", "CONF5 as 32 conf=78 []", "DESTROY"}));
    }
    {
        SCOPED_TRACE("the owner leaves before the conference was reported; the next caller is not left waiting");
        EnterRoom(41, 41, params, '4');
        EXPECT_EQ(took(), Commands{"CONF0 as 41 conf=0 [41]"});  // conference 79
        Send(41, VARN_MSG_ONOFFLINE, NodeRec(41));
        // The conference was never reported ready, but the create had already returned its number,
        // so it can be destroyed as 79. The owner stays until that is confirmed.
        EXPECT_EQ(took(), (Commands{"RELEASE 41", "CONF5 as 41 conf=79 []"}));
        EnterRoom(42, 42, params, '4');
        EXPECT_EQ(took(), Commands{"CONF0 as 42 conf=0 [42]"});  // conference 80
        Send(41, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(79, true, {}));
        EXPECT_EQ(took(), Commands{"DESTROY"});
        Send(42, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(80, false, {}));
        EXPECT_EQ(took(), Commands{"CONF1 as 42 conf=80 [42]"});
        Send(42, VARN_MSG_ONOFFLINE, NodeRec(42));
        Send(42, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(80, true, {}));
        EXPECT_EQ(took(), (Commands{"RELEASE 42", "CONF5 as 42 conf=80 []", "DESTROY"}));
    }
    {
        SCOPED_TRACE("closed before it was ready: the caller waiting for it enters anew");
        EnterRoom(61, 61, params, '6');
        EnterRoom(62, 62, params, '6');
        EXPECT_EQ(took(), Commands{"CONF0 as 61 conf=0 [61]"});  // conference 81; 62 waits
        Send(61, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(81, true, {}));
        // A single message to session 61 causes all of this: the owner releases its line and ends,
        // and the waiting caller 62 enters the empty room again, now as the one who creates the
        // conference.
        EXPECT_EQ(took(), (Commands{"RELEASE 61", "DESTROY", "CONF0 as 62 conf=0 [62]"}));  // conference 82
        Send(62, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(82, false, {}));
        EXPECT_EQ(took(), Commands{"CONF1 as 62 conf=82 [62]"});
        Send(62, VARN_MSG_ONOFFLINE, NodeRec(62));
        Send(62, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(82, true, {}));
        EXPECT_EQ(took(), (Commands{"RELEASE 62", "CONF5 as 62 conf=82 []", "DESTROY"}));
    }
    {
        SCOPED_TRACE("closed while callers talk in it: they end");
        EnterRoom(81, 81, params, '8');
        EnterRoom(82, 82, params, '8');
        Send(81, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(83, false, {}));
        EXPECT_EQ(took(), (Commands{"CONF0 as 81 conf=0 [81]", "CONF1 as 81 conf=83 [81,82]"}));
        Send(81, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(83, true, {}));
        // Unlike the caller who was still waiting above, these two were already in the conference,
        // so both are released and ended and nothing is created anew. No CONF5 either, as the
        // conference is already closed.
        EXPECT_EQ(took(), (Commands{"RELEASE 81", "DESTROY", "RELEASE 82", "DESTROY"}));
        EnterRoom(83, 83, params, '8');  // the room starts anew
        EXPECT_EQ(took(), Commands{"CONF0 as 83 conf=0 [83]"});
        Send(83, VARN_MSG_ONOFFLINE, NodeRec(83));
        Send(83, VARN_MSG_CONFERENCE_INFO, ConferenceInfo(84, true, {}));
        // Closed before it was ever reported ready, and after its only caller had left: the owner
        // just ends, with nobody to hand the room to.
        EXPECT_EQ(took(), (Commands{"RELEASE 83", "CONF5 as 83 conf=84 []", "DESTROY"}));
    }
}

}  // namespace
