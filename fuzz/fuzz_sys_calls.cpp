// System calls as a hostile scenario library makes them, through the entry the engine hands to
// every session (engine_fixture.h): on the sessions that hold the fixture's nodes, on session 0
// and on identifiers of no session; every group's codes and codes outside them; records of any
// content and size. Each record lies in a buffer of exactly the extent its size field gives
// (never below the four bytes of that field), so a read or write past a record is caught; the one
// address a record carries, the system parameter's buffer, points at a buffer of exactly the size
// the record gives for it.
//
// Input: calls, each a selector byte, a code byte (an index into the known codes, or a raw code in
// the next four bytes), the session when the selector asks for one by identifier or index, a
// 16-bit record length and the record's bytes. The selector's bits 0-1 give the session: the one
// that holds the node the record names (where every node-level record has it), one of the running
// sessions by the next byte, session 0, or a 32-bit identifier; bit 2: no record; bit 3: no error
// variable.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "bridges/recording_bridge.h"
#include "bridges/tariff_bridge.h"
#include "engine/sys_calls.h"
#include "fuzz/engine_fixture.h"
#include "sdk/record_utils.h"
#include "sdk/varn_syscalls.h"
#include "sdk/varn_tariff.h"

namespace {

using namespace varn;

constexpr uint32_t kCodes[] = {
    VARN_SYS_SESSION_DESTROY, VARN_SYS_LOG_TEXT, VARN_SYS_GET_SYSTEM_PARAM, VARN_SYS_REDIRECT_TARGETS_REQUEST,
    VARN_SYS_REDIRECT, VARN_SYS_REDIRECT_HANDOVER, VARN_SYS_SEND_REDIRECT_DATA, VARN_SYS_WAIT_REDIRECT_DATA,
    VARN_SYS_PLUGIN_MESSAGE, VARN_SYS_CONFIG_TEXT, VARN_SYS_SESSION_MESSAGE, VARN_SYS_SESSION_MESSAGE_2,
    VARN_SYS_SERVER_COMMAND, VARN_SYS_SESSION_NO_EFFECT, VARN_SYS_MESSAGE_SERVICE_SEND, VARN_SYS_OPERATOR_DESCRIPTION,
    VARN_SYS_SET_TIMER, VARN_SYS_KILL_TIMER, VARN_SYS_RELEASE_CHANNEL, VARN_SYS_CHANNEL_ON, VARN_SYS_HOLD,
    VARN_SYS_PLAY_PHRASE, VARN_SYS_CHANNEL_OFF, VARN_SYS_NODE_REQUEST, VARN_SYS_CONNECT, VARN_SYS_ALERTING,
    VARN_SYS_DIAL, VARN_SYS_LISTEN, VARN_SYS_CONFERENCE, VARN_SYS_BRIDGE, VARN_SYS_DIAL_DTMF,
    VARN_SYS_NODE_LIST_REQUEST, VARN_SYS_GET_DIGIT, VARN_SYS_MEDIA, VARN_SYS_TARIFF_QUERY, VARN_SYS_TAR_CALL_STARTED,
    VARN_SYS_TAR_CALL_ENDED, VARN_SYS_TAR_AUTHORIZE, VARN_SYS_QUEUE_ADD, VARN_SYS_QUEUE_FIND, VARN_SYS_QUEUE_REMOVE,
    VARN_SYS_START_PLAY_MESSAGE, VARN_SYS_STOP_PLAY_MESSAGE, VARN_SYS_START_RECORD_FILE, VARN_SYS_STOP_RECORD_FILE,
    0x20070001u, 0x10010001u,
};
constexpr size_t kRecordLimit = 4096;
constexpr uint32_t kParamBufferLimit = 16;

// The bridges the table calls, with no library loaded: the records' checks run, nothing is played
// or recorded.
struct Bridges : TariffBridgePart, RecordingBridgePart {
    TTariffBridge Tariff;
    TRecordingBridge Recording;
    int32_t TariffCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut) override {
        return Tariff.TariffCommand(sessionID, code, data, errorOut);
    }
    void Initialize(Notification) override {}
    void Finalize() override {}
    int32_t RecordingStartPlay(int32_t node, const char* file, int32_t* err) override {
        return Recording.RecordingStartPlay(node, file, err);
    }
    int32_t RecordingStopPlay(int32_t node, int32_t* err) override { return Recording.RecordingStopPlay(node, err); }
    int32_t RecordingStartRecord(int32_t node, const char* file, int32_t* err) override {
        return Recording.RecordingStartRecord(node, file, err);
    }
    int32_t RecordingStopRecord(int32_t node, int32_t* err) override { return Recording.RecordingStopRecord(node, err); }
};

tSysCalls::Options SysCallOptions() {
    tSysCalls::Options options;
    options.NodeRequestTimeout = std::chrono::milliseconds(0);  // no answer comes: the fuzzer is the only peer
    options.LinkRegistered = [] { return true; };
    return options;
}

fuzzing::EngineFixture& Fixture() {
    static Bridges bridges;
    static EngineServiceParts services{nullptr, &bridges, &bridges};
    static fuzzing::EngineFixture f("fuzz_sys_calls", SysCallOptions(), &services);
    return f;
}

// Calls offered on every node while fewer than two sessions run.
void OfferCalls(fuzzing::EngineFixture& f) {
    if (f.table->ActiveSessions().SessionCount() >= 2) return;
    for (int32_t node = 0; node < fuzzing::kEngineNodes; ++node) f.OfferCall(node);
    f.PerformTasks();
}

// One call from the input; false when the input has ended.
bool CallOnce(fuzzing::EngineFixture& f, WireReader& in) {
    const uint8_t selector = in.u8();
    const uint8_t codeIndex = in.u8();
    if (!in.ok()) return false;
    const uint32_t code = codeIndex < std::size(kCodes) ? kCodes[codeIndex] : in.u32();
    enum { kNodesSession, kRunningSession, kSessionZero, kSessionByID };
    int32_t session = 0;
    if ((selector & 3) == kRunningSession) session = f.table->ActiveSessions().GetSessionIDByIndex(in.u8());
    if ((selector & 3) == kSessionByID) session = in.i32();
    std::string_view given;
    in.view(std::min<size_t>(in.u16(), std::min(in.remaining(), kRecordLimit)), given);
    if (!in.ok()) return false;
    if ((selector & 3) == kNodesSession && given.size() >= 8) {
        tChansSessions& table = *f.table;
        std::lock_guard g(table.Blk().Mutex());
        if (tChanSession* s = table.GetSession(WireReader(given.substr(4, 4)).i32())) session = s->SessionID;
    }

    // The record's extent: its size field, never past the bytes given, never below the field.
    std::string bytes(given);
    if (bytes.size() < 4) bytes.resize(4, '\0');
    uint32_t claimed = RecordSize(bytes.data());
    if (claimed > bytes.size()) {
        claimed = static_cast<uint32_t>(bytes.size());
        std::memcpy(bytes.data(), &claimed, 4);
    }
    const size_t extent = std::max<size_t>(claimed, 4);
    std::unique_ptr<char[]> record(new char[extent]);
    std::memcpy(record.get(), bytes.data(), extent);

    // The system parameter's buffer: exactly as large as the record says (at most 16 bytes).
    std::unique_ptr<char[]> buffer;
    if (code == VARN_SYS_GET_SYSTEM_PARAM && extent >= sizeof(VarnCmdSystemParam)) {
        uint64_t address = 0;
        uint32_t size = 0;
        std::memcpy(&address, record.get() + offsetof(VarnCmdSystemParam, Buffer), 8);
        std::memcpy(&size, record.get() + offsetof(VarnCmdSystemParam, Size), 4);
        size %= kParamBufferLimit + 1;
        std::memcpy(record.get() + offsetof(VarnCmdSystemParam, Size), &size, 4);
        if (address != 0) {
            buffer.reset(new char[size]);
            std::memset(buffer.get(), 0, size);
            address = reinterpret_cast<uintptr_t>(buffer.get());
        }
        std::memcpy(record.get() + offsetof(VarnCmdSystemParam, Buffer), &address, 8);
    }

    int32_t error = 0;
    tChansSessions::SysCall(1, session, code, (selector & 4) ? nullptr : record.get(), 0, 0,
                            (selector & 8) ? nullptr : &error);
    f.PerformTasks();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    varn::fuzzing::NoLeakCheckAfterEachRun(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::EngineFixture& f = Fixture();
    static size_t runs = 0;
    OfferCalls(f);
    WireReader in(data, size);
    for (int calls = 0; calls < 16 && CallOnce(f, in); ++calls) {
    }
    if (++runs % 256 == 0) f.ReleaseSessions();
    return 0;
}
