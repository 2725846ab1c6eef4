/*
 * Carries out the system calls of scenario libraries. A call enters through
 * tChansSessions::SysCall, which passes the gate and finds the registered part; tSysCalls::SysCall
 * then picks a handler by the group in the code. Handlers check the command record's size before
 * reading its fields by offset, and write their answers back into the same record. Work on nodes
 * and channel sessions is done under the table lock, but a node request waits for its answer
 * without it. In the node requests and media operations, a result of 2 means that the work was
 * handed on, 1 that it was not.
 */
#include "engine/sys_calls.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "blk/blk.h"
#include "blk/handler_registry.h"
#include "blk/send_to_blk.h"
#include "engine/chans_sessions.h"
#include "log/service_log.h"
#include "mainthread/active_rmt_list.h"
#include "mainthread/main_thread.h"
#include "mainthread/server_link.h"
#include "platform/text_format.h"
#include "platform/wire.h"
#include "sdk/record_utils.h"
#include "services/system_timers.h"

namespace varn {

namespace {

// The error left by a recording command when the code is not one of the four known ones or no
// recording service is present. It is also the starting value handed to the service, so it stands
// if the service sets none.
constexpr int32_t kRecordingUnavailable = 2;

void SetError(int32_t* errorOut, int32_t code) {
    if (errorOut) *errorOut = code;
}

// Lets a handler set its error and leave with 1 in one statement. The result is 1 even when the
// caller gave no place for the error.
int32_t Fail(int32_t* errorOut, int32_t code) {
    SetError(errorOut, code);
    return 1;
}

// The bytes of a command record as far as its size field reaches; empty for an absent record.
std::string_view RecordBytes(const void* data) {
    if (!data) return {};
    return std::string_view(static_cast<const char*>(data), RecordSize(data));
}

// A record of at least `minimum` bytes (and never less than its size field), or none.
bool HasRecord(const void* data, uint32_t minimum) { return data && RecordSize(data) >= std::max<uint32_t>(minimum, 4); }

// A zero-terminated text within `size` bytes from offset (the record's end bounds it too), cut to
// `limit` characters.
std::string TextAt(std::string_view rec, size_t offset, size_t size, size_t limit) {
    // substr throws when its start lies past the end, so a field beyond a short record has to be
    // caught here. After that, a size reaching past the end is clipped, and a missing zero leaves
    // only the limit: an 8-byte field with limit 7 holding 1234 and a zero gives 1234, and one
    // without a zero gives its first 7 characters.
    if (offset >= rec.size()) return {};
    std::string_view t = rec.substr(offset, size);
    t = t.substr(0, std::min(t.find('\0'), limit));
    return std::string(t);
}
// A text field of a record's checked struct: at its offset, within its size, cut one short of it
// (the room of the terminating zero).
#define TEXT_FIELD(rec, Record, field) \
    TextAt(rec, offsetof(Record, field), sizeof(Record::field), sizeof(Record::field) - 1)

// Only writes the log line; the caller still has to choose the result and the error.
void NotAvailable(int32_t sessionID, uint32_t code) {
    ServiceLog(MakeLogLine(SesTag(sessionID), "SysCall", Format("Cmd=0x%08X", code), "FAIL", {},
                           "not available in this build yet"));
}

// An empty value leaves the whole item out of the text, so an absent number is not sent as a blank
// one. Numeric items are never empty, and a zero still goes out as 0.
void AddItem(std::string& text, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    text.append(name).append("=").append(value).append("\r\n");
}

// Frames a request text for the server: type byte 18, the length, the text and a closing zero
// number. The fixed parts take 1 + 4 + 4 = 9 bytes, so a text of 30 bytes gives a payload of 39.
std::string Payload18(std::string_view text) {
    std::string payload;
    payload.reserve(9 + text.size());
    WireWriter(payload).u8(18).u32(static_cast<uint32_t>(text.size())).bytes(text).u32(0);
    return payload;
}

}  // namespace

tSysCalls::tSysCalls(tChansSessions& table, tSystemTimers& timers) : tSysCalls(table, timers, Options{}) {}

// Fills in each callback the options leave empty, so that the handlers can call them without
// testing first. Calling an empty std::function would throw.
tSysCalls::tSysCalls(tChansSessions& table, tSystemTimers& timers, Options options)
    : table_(table),
      timers_(timers),
      options_(std::move(options)),
      operators_(std::make_unique<tOperatorCalls>(table, ActiveRMTList())) {
    if (!options_.LinkRegistered) options_.LinkRegistered = [] { return LinkState.load() == varn::Registered; };
    if (!options_.PostCfgText)
        options_.PostCfgText = [](int32_t id, std::string_view text) {
            MainThread.Use([&](TRoruduzuvUdivozuMainThread& t) { t.PostCfgText(id, text); });
        };
    if (!options_.MainThreadValue) options_.MainThreadValue = [] { return 0; };
}

bool tSysCalls::Registered() const { return options_.LinkRegistered(); }

// --- Dispatch -----------------------------------------------------------------------------------------

int32_t tSysCalls::SysCall(int32_t scenarioID, int32_t sessionID, uint32_t code, void* data, intptr_t arg5,
                           intptr_t arg6, int32_t* errorOut) {
    // Success is set before anything else, because several paths return without touching the
    // error: codes of another kind, unknown groups and the handlers' own defaults all answer 0
    // with this value.
    SetError(errorOut, VARN_ERR_OK);
    if (VARN_SYS_CODE_KIND(code) != 2) return 0;
    switch (VARN_SYS_GROUP(code)) {
    case VARN_SYS_GROUP_NOOP:
        return 0;
    case VARN_SYS_GROUP_SESSION:
        // Transfer commands share the session group but also need arg5 and arg6, so they are split
        // off before the other session commands.
        if (IsTransferCommand(code)) return TransferCommand(sessionID, code, data, arg5, arg6, errorOut);
        return SessionCommand(scenarioID, sessionID, code, data, errorOut);
    case VARN_SYS_GROUP_TIMER:
        return TimerCommand(sessionID, code, data, errorOut);
    case VARN_SYS_GROUP_CHANNEL:
        return ChannelCommand(sessionID, code, data, errorOut);
    case VARN_SYS_GROUP_TARIFF:
        // The tariff service is optional. Without it the command is logged and refused, unlike an
        // unknown group, which is quietly answered with 0.
        if (TariffBridgePart* tariff = table_.Services().Tariff) return tariff->TariffCommand(sessionID, code, data, errorOut);
        NotAvailable(sessionID, code);
        return Fail(errorOut, VARN_ERR_RECORD);
    case VARN_SYS_GROUP_QUEUE:
        return QueueCommand(sessionID, code, data, errorOut);
    case VARN_SYS_GROUP_RECORDING:
        return RecordingCommand(sessionID, code, data, errorOut);
    default:
        return 0;
    }
}

// --- Session commands ---------------------------------------------------------------------------------

int32_t tSysCalls::SessionCommand(int32_t, int32_t sessionID, uint32_t code, void* data, int32_t* errorOut) {
    switch (code) {
    case VARN_SYS_SESSION_DESTROY:
        return SessionDestroy(sessionID);
    case VARN_SYS_LOG_TEXT: {
        if (!HasRecord(data, 4)) return Fail(errorOut, VARN_ERR_RECORD);
        const std::string_view rec = RecordBytes(data);
        // Passing the record's size as both bounds means the text ends at its first zero or at the
        // end of the record, with no other limit.
        ServiceLog(TextAt(rec, VARN_LOG_TEXT_OFFSET, rec.size(), rec.size()));
        return 0;
    }
    case VARN_SYS_GET_SYSTEM_PARAM:
        return GetSystemParam(sessionID, data, errorOut);
    case VARN_SYS_CONFIG_TEXT: {
        if (!HasRecord(data, 4)) return Fail(errorOut, VARN_ERR_RECORD);
        const std::string_view rec = RecordBytes(data);
        // The text is whatever follows the 4-byte size field and is not cut at a zero here: a
        // 9-byte record passes 5 bytes, a 4-byte record an empty text.
        options_.PostCfgText(sessionID, rec.size() < 5 ? std::string_view() : rec.substr(4));
        return 0;
    }
    case VARN_SYS_PLUGIN_MESSAGE:
        return table_.PluginMessageSysCall(sessionID, data, errorOut);
    case VARN_SYS_MESSAGE_SERVICE_SEND:
        return table_.MessageServiceSendSysCall(sessionID, data, errorOut);
    case VARN_SYS_REDIRECT_TARGETS_REQUEST:
        return operators_->RedirectTargetsRequest(sessionID, errorOut);
    case VARN_SYS_SERVER_COMMAND:
        return operators_->ServerCommand(sessionID, data, errorOut);
    case VARN_SYS_OPERATOR_DESCRIPTION:
        return operators_->OperatorDescriptionRequest(sessionID, data, errorOut);
    default:
        return 0;  // 0x2001000F and the codes outside the group's range
    }
}

// Undoes everything a session holds in a single hold of the table lock, so that other holders of
// the lock don't see it half taken down. A session without queues, timers or nodes goes through
// the same steps, and the result is 0 in each case.
int32_t tSysCalls::SessionDestroy(int32_t sessionID) {
    TBLK& blk = table_.Blk();
    {
        platform::ScopedLock g(table_.Mutex());  // the session's binding, transfers, queues and nodes
        // The chosen service of a transfer learns that the source ended; the other candidates are
        // released; then the binding goes.
        table_.CloseSessionTransfer(sessionID);
        table_.ReleaseSessionID(sessionID);
        table_.DropCollected(sessionID);
        // Having no queue entry or timer to remove is normal at this point, so the errors of both
        // calls are dropped.
        int32_t ignored = 0;
        table_.Queues().QueueRemoveEverywhere(sessionID, &ignored);
        timers_.KillOwnerTimers(sessionID, &ignored);
        // Zero means no session and is what an unbound node carries, so the steps below must not
        // run for it.
        if (sessionID != 0) {
            tSessionNodes nodes;
            table_.NodesOfSession(sessionID, nodes);
            for (size_t i = 0; i < nodes.size(); ++i) {
                const int32_t node = nodes[i];
                tChanSession* s = table_.GetSession(node);
                // The list is a copy, and giving back an earlier node may have changed later
                // bindings. A node that no longer belongs to this session is left alone.
                if (!s || s->SessionID != sessionID) continue;
                ServiceLog(MakeLogLine(Format("Ses=%d,Node=%d", sessionID, node), "AutoSessionDestroy", "FREE CHAN"));
                // The binding is cleared before the node is given back, so nothing that looks up
                // the node's session during TakeNode finds the ended one.
                table_.SetSessionID(node, *s, 0);
                blk.TakeNode(node, 0, 0);
            }
            operators_->EndSessionConferences(sessionID);
            options_.PostCfgText(sessionID, {});
        }
    }
    ServiceLog(MakeLogLine(SesTag(sessionID), "AutoSessionDestroy", {}, "OK"));
    return 0;
}

// Reads one value by index and stores it as 4 bytes in the buffer whose address the record
// carries. The record itself receives only the size needed; an unknown index or a missing node or
// session fails without writing to the buffer.
int32_t tSysCalls::GetSystemParam(int32_t sessionID, void* data, int32_t* errorOut) {
    // The index, then the buffer's address (as wide as an address) and the buffer's size.
    if (!HasRecord(data, sizeof(VarnCmdSystemParam))) return Fail(errorOut, VARN_ERR_RECORD);
    const std::string_view rec = RecordBytes(data);
    WireReader r(rec);
    r.seek(offsetof(VarnCmdSystemParam, Index));
    const int32_t index = r.i32();
    const uint64_t address = VARN_SYSTEM_PARAM_ADDRESS_SIZE == 8 ? static_cast<uint64_t>(r.i64()) : r.u32();
    const uint32_t size = r.u32();
    // Stored before the buffer is checked, so a caller whose buffer is absent or too small still
    // gets the size it has to provide.
    Store32At(data, offsetof(VarnCmdSystemParam, Size), 4);
    char* buffer = reinterpret_cast<char*>(static_cast<uintptr_t>(address));
    if (!buffer || size < 4) return Fail(errorOut, VARN_ERR_RECORD);

    TBLK& blk = table_.Blk();
    const SystemParamBlock& block = blk.SystemParams();
    auto byteAt = [&](size_t offset) { return static_cast<int32_t>(block.Byte(offset)); };
    // Two-byte fields are read as unsigned here and as signed in signed16At: the bytes FF FF give
    // 65535 from this one and -1 from the other.
    auto fieldAt = [&](size_t offset, size_t n) {
        const std::string bytes = block.Read(offset, n);
        WireReader f(bytes);
        return n == 2 ? static_cast<int32_t>(f.u16()) : f.i32();
    };
    auto signed16At = [&](size_t offset) {
        const std::string bytes = block.Read(offset, 2);
        return static_cast<int32_t>(static_cast<int16_t>(WireReader(bytes).u16()));
    };
    int32_t value = 0;
    switch (index) {
    // Indexes 1 to 4 return the stored number times 1000, so a stored 30 is given as 30000.
    case 1: value = byteAt(769) * 1000; break;
    case 2: value = byteAt(768) * 1000; break;
    case 3: value = signed16At(1032) * 1000; break;
    case 4: value = signed16At(1030) * 1000; break;
    case 5: value = options_.MainThreadValue(); break;
    // The buffer size selects the node. Size 4 takes the calling session's own node; size 8 takes
    // the node number the caller has put in the buffer's first 4 bytes, which the answer then
    // overwrites. Other sizes end as no value.
    case 6: {
        int32_t node = -1;
        if (size == 4) {
            node = table_.NodeOfSession(sessionID);
        } else if (size == 8) {
            node = WireReader(buffer, 4).i32(-1);
        }
        // Held until CallId has been copied, since the node record belongs to the hardware control
        // object and may change once the lock is released.
        platform::ScopedLock g(blk.Mutex());
        const NodeRec* n = (size == 4 || size == 8) ? blk.NodeAt(node) : nullptr;
        if (!n) return Fail(errorOut, VARN_ERR_NO_VALUE);
        value = n->CallId;
        break;
    }
    case 7: {
        platform::ScopedLock g(blk.Mutex());
        tChanSession* s = table_.FindSession(sessionID);
        if (!s) return Fail(errorOut, VARN_ERR_NO_VALUE);
        value = s->CallParam1;
        break;
    }
    case 10: value = blk.Identity().ServiceNumber; break;
    case 11: value = fieldAt(1450, 4); break;
    case 12: value = fieldAt(8, 2); break;
    case 13: value = byteAt(770); break;
    case 14: value = byteAt(771); break;
    case 23: value = fieldAt(1235, 4); break;
    case 24: value = fieldAt(12, 2); break;
    case 29: value = blk.OwnId(); break;
    default: return Fail(errorOut, VARN_ERR_NO_VALUE);
    }
    // Just 4 bytes are written, even into a larger buffer; for index 6 with size 8 the second half
    // stays as the caller left it.
    Store32At(buffer, 0, static_cast<uint32_t>(value));
    return 0;
}

// --- Timers -----------------------------------------------------------------------------------------

int32_t tSysCalls::TimerCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut) {
    if (code != VARN_SYS_SET_TIMER && code != VARN_SYS_KILL_TIMER) return 0;
    // Periodic at 4, Interval at 5, TimerID at 9: a record of only 4 bytes would be read past its end.
    if (!HasRecord(data, sizeof(VarnCmdTimer))) return Fail(errorOut, VARN_ERR_RECORD);
    const std::string_view rec = RecordBytes(data);
    WireReader r(rec);
    r.seek(offsetof(VarnCmdTimer, Periodic));
    const bool periodic = r.u8() != 0;
    const uint32_t interval = r.u32();
    // SetTimer receives this by address and may change it, so the set branch writes it back to the
    // record, where the scenario finds the identifier to use when it kills the timer. The kill
    // branch only reads it.
    uint32_t timerID = r.u32();
    int32_t error = 0;
    int32_t result = 0;
    if (code == VARN_SYS_SET_TIMER) {
        result = timers_.SetTimer(&timerID, sessionID, &error, interval, periodic);
        Store32At(data, offsetof(VarnCmdTimer, TimerID), timerID);
    } else {
        result = timers_.KillTimer(timerID, sessionID, &error);
    }
    SetError(errorOut, error);
    return result;
}

// --- Queues -------------------------------------------------------------------------------------------

int32_t tSysCalls::QueueCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut) {
    platform::ScopedLock g(table_.Blk().Mutex());  // the system queues
    // This error goes with the result 1 for an unknown queue code. A record that is too short
    // replaces it with the record error.
    SetError(errorOut, 2);
    if (code != VARN_SYS_QUEUE_ADD && code != VARN_SYS_QUEUE_FIND && code != VARN_SYS_QUEUE_REMOVE) return 1;
    if (!HasRecord(data, VARN_SYS_MIN_QUEUE)) return Fail(errorOut, VARN_ERR_RECORD);
    const int32_t queueID = I32At(RecordBytes(data), offsetof(VarnCmdQueue, QueueID));
    int32_t error = 2;
    // Goes back into the record whatever the outcome, so a queue call that sets no position leaves
    // -1 there and not the caller's old value.
    int32_t position = -1;
    tSystemQueues& q = table_.Queues();
    const int32_t result = code == VARN_SYS_QUEUE_ADD    ? q.QueueAdd(queueID, sessionID, &error, &position)
                           : code == VARN_SYS_QUEUE_FIND ? q.QueueFind(queueID, sessionID, &error, &position)
                                                         : q.QueueRemove(queueID, sessionID, &error, &position);
    Store32At(data, offsetof(VarnCmdQueue, Position), static_cast<uint32_t>(position));
    SetError(errorOut, error);
    return result;
}

// --- Recording ----------------------------------------------------------------------------------------

int32_t tSysCalls::RecordingCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut) {
    SetError(errorOut, kRecordingUnavailable);
    // Starting needs a longer record than stopping, because the file name follows the node; the
    // two flags choose the minimum size and whether a name is read.
    const bool start = code == VARN_SYS_START_PLAY_MESSAGE || code == VARN_SYS_START_RECORD_FILE;
    const bool stop = code == VARN_SYS_STOP_PLAY_MESSAGE || code == VARN_SYS_STOP_RECORD_FILE;
    if (!start && !stop) return 1;
    if (!HasRecord(data, start ? VARN_SYS_MIN_RECORDING_DATA : VARN_SYS_MIN_RECORDING_STOP))
        return Fail(errorOut, VARN_ERR_RECORD);
    const std::string_view rec = RecordBytes(data);
    const int32_t node = I32At(rec, offsetof(VarnCmdRecording, Node));
    {
        platform::ScopedLock g(table_.Mutex());
        tChanSession* s = table_.GetSession(node);
        // Only the session bound to the node may record or play on it; the session of a transfer
        // is not accepted here, unlike in the channel commands. The lock ends with this check, so
        // the recording service is called without it.
        if (!s || s->SessionID != sessionID) return Fail(errorOut, VARN_ERR_NOT_OWNER);
    }
    RecordingBridgePart* bridge = table_.Services().Recording;
    if (!bridge) {
        NotAvailable(sessionID, code);
        return 1;
    }
    // The file name: the zero-terminated text at the start of the data, within the record.
    const size_t name = offsetof(VarnCmdRecording, Data);
    const std::string fileName = start ? TextAt(rec, name, rec.size() - name, rec.size()) : std::string();
    int32_t error = kRecordingUnavailable;
    int32_t result = 1;
    switch (code) {
    case VARN_SYS_START_PLAY_MESSAGE: result = bridge->RecordingStartPlay(node, fileName.c_str(), &error); break;
    case VARN_SYS_STOP_PLAY_MESSAGE: result = bridge->RecordingStopPlay(node, &error); break;
    case VARN_SYS_START_RECORD_FILE: result = bridge->RecordingStartRecord(node, fileName.c_str(), &error); break;
    // The default can only be the stop of a file recording, as other codes were turned away above.
    default: result = bridge->RecordingStopRecord(node, &error); break;
    }
    SetError(errorOut, error);
    return result;
}

// --- Node requests: the request texts -----------------------------------------------------------------

std::string tSysCalls::NodeRequestText(int32_t sessionID, std::string_view rec, uint32_t syncEvent) {
    // A record too short for the fixed fields gives an empty text. NodeRequest checks the same
    // length before it gets here.
    if (rec.size() < offsetof(VarnCmdNodeRequest, Reserved2)) return {};
    std::string text;
    text.reserve(256);
    AddItem(text, "SessionID", std::to_string(sessionID));
    // Printed as unsigned, so a field with all bits set reads 4294967295, while the same bits in
    // Node read -1.
    AddItem(text, "ObjectACT",
            std::to_string(static_cast<uint32_t>(I32At(rec, offsetof(VarnCmdNodeRequest, ObjectACT)))));
    AddItem(text, "Node", std::to_string(I32At(rec, offsetof(VarnCmdNodeRequest, Node))));
    AddItem(text, "NUMBER", TEXT_FIELD(rec, VarnCmdNodeRequest, NUMBER));
    AddItem(text, "AONIndex", std::to_string(I32At(rec, offsetof(VarnCmdNodeRequest, AONIndex))));
    AddItem(text, "Category", std::to_string(I32At(rec, offsetof(VarnCmdNodeRequest, Category))));
    AddItem(text, "NoAcoustics", std::to_string(U8At(rec, offsetof(VarnCmdNodeRequest, NoAcoustics))));
    AddItem(text, "TakeOnly", std::to_string(U8At(rec, offsetof(VarnCmdNodeRequest, TakeOnly))));
    AddItem(text, "TAKEFIRST", "1");
    // Ties the server's answer to the waiting call: the number comes from the event holder, or is
    // 0 when nobody waits.
    AddItem(text, "SYNCEVENT", std::to_string(syncEvent));
    AddItem(text, "NAMEDGROUP", TEXT_FIELD(rec, VarnCmdNodeRequest, NAMEDGROUP));
    // G_STEP lies beyond the length every request must have, so it is sent only when the record is
    // long enough to contain it.
    if (rec.size() >= VARN_SYS_NODE_REQUEST_G_STEP_LENGTH)
        AddItem(text, "G_STEP", std::to_string(I32At(rec, offsetof(VarnCmdNodeRequest, G_STEP))));
    return text;
}

// Uses the same item format as a single node request, but names no node, and ListRequest=1 marks
// it as a list request. SYNCEVENT is taken from the scenario's record, since the engine registers
// no wait of its own for a list.
std::string tSysCalls::NodeListRequestText(int32_t sessionID, std::string_view rec) {
    if (rec.size() < sizeof(VarnCmdNodeListRequest)) return {};
    std::string text;
    text.reserve(200);
    AddItem(text, "SessionID", std::to_string(sessionID));
    AddItem(text, "NUMBER", TEXT_FIELD(rec, VarnCmdNodeListRequest, NUMBER));
    AddItem(text, "AONIndex", std::to_string(I32At(rec, offsetof(VarnCmdNodeListRequest, AONIndex))));
    AddItem(text, "Category", std::to_string(I32At(rec, offsetof(VarnCmdNodeListRequest, Category))));
    AddItem(text, "NoAcoustics", std::to_string(U8At(rec, offsetof(VarnCmdNodeListRequest, NoAcoustics))));
    AddItem(text, "SYNCEVENT",
            std::to_string(static_cast<uint32_t>(I32At(rec, offsetof(VarnCmdNodeListRequest, SYNCEVENT)))));
    AddItem(text, "NAMEDGROUP", TEXT_FIELD(rec, VarnCmdNodeListRequest, NAMEDGROUP));
    AddItem(text, "ListRequest", "1");
    return text;
}

// --- Node requests: sending and waiting --------------------------------------------------------------

int32_t tSysCalls::SendNodeRequest(int32_t sessionID, void* data, uint32_t syncEvent) {
    // Returns 0 when the request was answered here, 1 when the server link is not registered and 2
    // when it was sent.
    const std::string_view rec = RecordBytes(data);
    const int32_t node = I32At(rec, offsetof(VarnCmdNodeRequest, Node));
    TBLK& blk = table_.Blk();
    {
        platform::ScopedLock g(table_.Mutex());
        tChanSession* s = table_.GetSession(node);
        // The test for zero matters because a free node also carries session 0 and would otherwise
        // match a caller without a session.
        if (s && blk.IsNodeMine(node) && s->SessionID == sessionID && sessionID != 0) {
            // Already the caller's: answered here, nothing goes to the server.
            platform::ScopedLock nodes(blk.Mutex());  // the same lock, as the node records name it
            const NodeRec* n = blk.NodeAt(node);
            // A node without a record counts as idle, so it can still be dialled below.
            const uint8_t state = n ? n->IntState : static_cast<uint8_t>(insIdle);
            int32_t error = VARN_ERR_NODE_HELD;
            // Dialling starts only from a resting state and only if the channel session is not
            // marked TakeOnly. In other states the command changes nothing, and the error code
            // tells the scenario what the node is doing.
            if (!s->TakeOnly && (state == insIdle || state == insWStatus)) {
                std::string number(TrimText(TEXT_FIELD(rec, VarnCmdNodeRequest, NUMBER)));
                // When the requested number equals the session's OutNumber, the stored DialString
                // is dialled in its place. With OutNumber 204 and DialString 9204, a request for
                // 204 dials 9204, while 205 is dialled as given.
                if (number == s->OutNumber && !s->DialString.empty()) number = s->DialString;
                table_.DialOut(node, number, I32At(rec, offsetof(VarnCmdNodeRequest, AONIndex)),
                               I32At(rec, offsetof(VarnCmdNodeRequest, Category)));
                error = VARN_ERR_NODE_HELD_DIALLED;
            } else if (state == insDial || state == insDialPause) {
                error = VARN_ERR_NODE_HELD_DIALLING;
            } else if (state >= insAnswered && state <= insConnected) {
                error = VARN_ERR_NODE_HELD_ANSWERED;
            }
            Store32At(data, offsetof(VarnCmdNodeRequest, Error), static_cast<uint32_t>(error));
            return 0;
        }
    }
    // Tested only after the local answer, so a session can go on using a node it already holds
    // while the link is down. The table lock has been released by now.
    if (!Registered()) return 1;
    SendToBlk(Payload18(NodeRequestText(sessionID, rec, syncEvent)));
    return 2;
}

int32_t tSysCalls::NodeRequest(int32_t sessionID, void* data, int32_t* errorOut) {
    // Runs without the table lock. The record must hold the fields the request is built from.
    if (!HasRecord(data, offsetof(VarnCmdNodeRequest, Reserved2))) return Fail(errorOut, VARN_ERR_RECORD);
    // The record is preset to read as unanswered, so each path that gets no answer leaves defined
    // values in it.
    Store32At(data, offsetof(VarnCmdNodeRequest, Result), 1);
    Store32At(data, offsetof(VarnCmdNodeRequest, Error), VARN_ERR_NODE_REQUEST_TIMEOUT);
    // Stays 0 when a waiting request comes from a session without an active entry. Nothing is sent
    // then, and the record keeps its preset Result and Error.
    int32_t ret = 0;
    if (I32At(RecordBytes(data), offsetof(VarnCmdNodeRequest, Async)) != 0) {
        // An asynchronous request registers no event and passes 0 for it. The send result goes
        // into the record at once, and after a successful send Error still holds the preset
        // timeout code.
        ret = SendNodeRequest(sessionID, data, 0);
        Store32At(data, offsetof(VarnCmdNodeRequest, Result), static_cast<uint32_t>(ret));
    } else if (table_.ActiveSessions().GetSessionEntry(sessionID)) {
        // An event of this request's own: waiters of one library never wake each other.
        tSyncEvent event;
        tSyncEventHolder& sync = table_.SyncEvents();
        // Registered before sending, because an answer could arrive before the send returns and
        // would then find no one waiting. The record is registered with the event, so the answer
        // can be read back from it after the wait.
        const uint32_t syncEvent = sync.RegisterRequest(&event, data);
        const int32_t sent = SendNodeRequest(sessionID, data, syncEvent);
        ret = sent;
        if (sent != 2) {
            // Answered here or not sent: no answer is coming, so the record reads as one that got
            // none (Result 1); the call's result is the send result.
            sync.TakeRequest(syncEvent, nullptr);
        } else if (sync.WaitForAnswer(syncEvent, event, options_.NodeRequestTimeout)) {
            ret = I32At(RecordBytes(data), offsetof(VarnCmdNodeRequest, Result));
        } else {
            Store32At(data, offsetof(VarnCmdNodeRequest, Result), 1);  // no answer in time; Error stays 0x4000040
        }
    }
    SetError(errorOut, I32At(RecordBytes(data), offsetof(VarnCmdNodeRequest, Error)));
    return ret;
}

// Sends the request and returns without waiting: 2 when it went out, 1 when the link is not
// registered.
int32_t tSysCalls::NodeListRequest(int32_t sessionID, void* data, int32_t* errorOut) {
    // SYNCEVENT at 151 is the last field read; a shorter record would be read past its end.
    if (!HasRecord(data, sizeof(VarnCmdNodeListRequest))) return Fail(errorOut, VARN_ERR_RECORD);
    if (!Registered()) return 1;
    SendToBlk(Payload18(NodeListRequestText(sessionID, RecordBytes(data))));
    return 2;
}

// --- Channel commands ---------------------------------------------------------------------------------

tChanSession* tSysCalls::CallersNode(int32_t node, int32_t sessionID) {
    // Lets both the session bound to a node and the session of its transfer command it. The result
    // points into the table, so the caller has to hold the table lock for as long as it uses it.
    if (!IsValidNode(node) || !table_.Blk().IsNodeMine(node)) return nullptr;
    tChanSession* s = table_.GetSession(node);
    if (!s || (s->SessionID != sessionID && s->TransferSessionID != sessionID)) return nullptr;
    return s;
}

// Runs under the lock taken by ChannelCommand. Source 0 reads NumberIn and 1 reads Digits; the
// first character is returned as its code and taken off only if Remove is set. With Digits at 42
// and Remove set, the answer is 52, the code of 4, and 2 remains.
int32_t tSysCalls::GetDigit(int32_t sessionID, void* data, int32_t* errorOut) {
    const std::string_view rec = RecordBytes(data);
    tChanSession* s = table_.GetSession(I32At(rec, offsetof(VarnCmdGetDigit, Node)));
    const int32_t source = I32At(rec, offsetof(VarnCmdGetDigit, Source));
    if (!s || (s->SessionID != sessionID && s->TransferSessionID != sessionID) || (source != 0 && source != 1))
        return Fail(errorOut, VARN_ERR_NOT_OWNER);
    std::string& buffer = source == 0 ? s->NumberIn : s->Digits;
    if (buffer.empty()) return Fail(errorOut, VARN_ERR_NO_VALUE);
    // The cast to an unsigned byte keeps a character above 127 from being widened into a negative
    // number.
    Store32At(data, offsetof(VarnCmdGetDigit, Digit), static_cast<uint8_t>(buffer.front()));
    if (U8At(rec, offsetof(VarnCmdGetDigit, Remove)) != 0) buffer.erase(0, 1);
    return 0;
}

int32_t tSysCalls::MediaOperation(void* data, int32_t node, int32_t* errorOut) {
    const std::string_view rec = RecordBytes(data);
    const int32_t mediaType = I32At(rec, offsetof(VarnCmdMedia, MediaType));
    const int32_t mode = I32At(rec, offsetof(VarnCmdMedia, Mode));
    const uint32_t offset = static_cast<uint32_t>(I32At(rec, offsetof(VarnCmdMedia, DataOffset)));
    const uint32_t length = static_cast<uint32_t>(I32At(rec, offsetof(VarnCmdMedia, DataLength)));
    // Compared by subtraction because a 32-bit sum could wrap: in a record of 120 bytes, offset
    // 100 with length 4294967280 would add up to 84 and seem to fit.
    if (offset > rec.size() || length > rec.size() - offset) return Fail(errorOut, VARN_ERR_RECORD);
    const std::string_view bytes = rec.substr(offset, length);
    TBLK& blk = table_.Blk();
    bool done = false;
    if (mediaType == 0 || mediaType == 1) {
        const std::string voice(bytes);
        ServiceLog(Format("SYSTEM: aBLK.DoExtVoiceOperation(Node=%d,MediaType=%d,Mode=%d,Voice=\"%s\")", node,
                          mediaType, mode, voice.c_str()));
        done = blk.DoExtVoiceOperation(node, static_cast<uint8_t>(mediaType), voice, mode);
    } else if (mediaType == 7) {
        done = blk.ModemOperation(node, static_cast<uint8_t>(mode), static_cast<int32_t>(length), bytes);
    } else {
        return Fail(errorOut, VARN_ERR_MEDIA_TYPE);
    }
    // A refusal by the hardware control object is reported as a node error; success gives 2 and
    // not 0.
    if (!done) return Fail(errorOut, VARN_ERR_NODE);
    return 2;
}

int32_t tSysCalls::ChannelCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut) {
    switch (code) {
    // Taken out before the table lock below, as this call may wait for the server's answer and
    // would keep the table locked all that time.
    case VARN_SYS_NODE_REQUEST:
        return NodeRequest(sessionID, data, errorOut);
    case VARN_SYS_NODE_LIST_REQUEST:
        return NodeListRequest(sessionID, data, errorOut);
    case VARN_SYS_CONFERENCE:
        return operators_->ConferenceCommand(sessionID, data, errorOut);
    default:
        break;
    }
    // Each known command has its own minimum record size, found before any field is read. A code
    // not listed is answered with 0 and its record is not looked at.
    uint32_t minimum = 0;
    switch (code) {
    case VARN_SYS_RELEASE_CHANNEL:
    case VARN_SYS_CHANNEL_ON:
    case VARN_SYS_HOLD:
    case VARN_SYS_PLAY_PHRASE:
    case VARN_SYS_CHANNEL_OFF:
    case VARN_SYS_CONNECT:
    case VARN_SYS_ALERTING:
    case VARN_SYS_LISTEN: minimum = VARN_SYS_MIN_CHANNEL; break;
    case VARN_SYS_DIAL:
    case VARN_SYS_DIAL_DTMF: minimum = VARN_SYS_MIN_DIAL; break;
    case VARN_SYS_BRIDGE: minimum = VARN_SYS_MIN_BRIDGE; break;
    case VARN_SYS_GET_DIGIT: minimum = VARN_SYS_MIN_GET_DIGIT; break;
    case VARN_SYS_MEDIA: minimum = VARN_SYS_MIN_MEDIA; break;
    default: return 0;
    }
    if (!HasRecord(data, minimum)) return Fail(errorOut, VARN_ERR_RECORD);
    const std::string_view rec = RecordBytes(data);
    // Every channel command's record has its node where the channel record has it.
    const int32_t node = I32At(rec, offsetof(VarnCmdChannel, Node));
    TBLK& blk = table_.Blk();
    platform::ScopedLock g(table_.Mutex());  // the caller's node and channel session while the command goes out
    // GetDigit comes before the common ownership check because it makes its own and reports a
    // different error.
    if (code == VARN_SYS_GET_DIGIT) return GetDigit(sessionID, data, errorOut);

    tChanSession* s = CallersNode(node, sessionID);
    if (!s) {
        // Commands that take a second node, and the media command, name the first node in their
        // error, so the scenario can tell which of the two was refused.
        const bool firstOfTwo = code == VARN_SYS_CONNECT || code == VARN_SYS_LISTEN || code == VARN_SYS_BRIDGE ||
                                code == VARN_SYS_MEDIA;
        return Fail(errorOut, firstOfTwo ? VARN_ERR_FIRST_NODE : VARN_ERR_NODE);
    }
    switch (code) {
    case VARN_SYS_RELEASE_CHANNEL:
        // Both the session and its transfer are unbound, and the time is noted as the wait for the
        // free node begins, before the node is given back. Neither session passes CallersNode for
        // this node afterwards.
        table_.SetSessionID(node, *s, 0);
        s->TransferSessionID = 0;
        s->State = cssWaitFreeNode;
        s->FreeTick = table_.TickNow();
        blk.TakeNode(node, 0, 0);
        return 0;
    case VARN_SYS_CHANNEL_ON: blk.ChanOn(node); return 0;
    case VARN_SYS_HOLD: blk.ChanHold(node); return 0;
    case VARN_SYS_PLAY_PHRASE: {
        // Each identifier as its low byte then its high byte, up to the first 65535.
        std::string voice;
        voice.reserve(64);
        WireReader r(rec);
        r.seek(offsetof(VarnCmdChannel, Voice));
        // Stops at the end mark or after VARN_VOICE_VALUES identifiers, and the mark itself is not
        // sent. Identifiers 5 and 258 become the bytes 05 00 02 01, a length of 4.
        for (int i = 0; i < VARN_VOICE_VALUES; ++i) {
            const uint16_t id = r.u16();
            if (id == VARN_VOICE_END) break;
            WireWriter(voice).u16(id);
        }
        ServiceLog("SYSTEM: Voice to BLK -> [Length=" + std::to_string(voice.size()) + "]");
        blk.ConnectPhraseEx(node, voice, U8At(rec, offsetof(VarnCmdChannel, PlayOnes)));
        return 0;
    }
    case VARN_SYS_CHANNEL_OFF: {
        const int32_t reason = I32At(rec, offsetof(VarnCmdChannel, Arg));
        // Zero and negative reasons mean that none was given and choose the call without one.
        if (reason > 0) blk.ChanOff(node, static_cast<uint8_t>(reason));
        else blk.ChanOff(node);
        return 0;
    }
    case VARN_SYS_CONNECT:
    case VARN_SYS_LISTEN: {
        const int32_t node2 = I32At(rec, offsetof(VarnCmdChannel, Arg));
        // Both nodes must be the caller's; otherwise a scenario could join its channel to another
        // session's.
        if (!CallersNode(node2, sessionID)) return Fail(errorOut, VARN_ERR_SECOND_NODE);
        if (code == VARN_SYS_CONNECT) blk.ConnMatr(node, node2);
        else blk.ConnNodeToListen(node, node2);
        return 0;
    }
    case VARN_SYS_ALERTING:
        blk.ChanAlerting(node, static_cast<uint8_t>(I32At(rec, offsetof(VarnCmdChannel, Arg))));
        return 0;
    case VARN_SYS_DIAL: {
        std::string number = TEXT_FIELD(rec, VarnCmdDial, Number);
        // Makes the same exchange of OutNumber for DialString as a node request for a held node.
        // The DTMF command below sends its digits as given.
        if (number == s->OutNumber && !s->DialString.empty()) number = s->DialString;
        table_.DialOut(node, number, I32At(rec, offsetof(VarnCmdDial, AONIndex)),
                       I32At(rec, offsetof(VarnCmdDial, Category)));
        return 0;
    }
    case VARN_SYS_DIAL_DTMF: blk.DialDTMF(node, TEXT_FIELD(rec, VarnCmdDial, Number)); return 0;
    case VARN_SYS_BRIDGE:
        // The number is the last part read from the record and may run on to its end, so it is
        // bounded by the record and not by a field size.
        blk.ChanBridge(node, I32At(rec, offsetof(VarnCmdBridge, Node2)),
                       TextAt(rec, offsetof(VarnCmdBridge, Number), rec.size(), rec.size()));
        return 0;
    case VARN_SYS_MEDIA: return MediaOperation(data, node, errorOut);
    default: return 0;
    }
}

// --- The table's system call entry, handed to the scenario libraries ------------------------------

int32_t VARN_CALL tChansSessions::SysCall(int32_t scenarioID, int32_t sessionID, uint32_t code, void* data,
                                          intptr_t arg5, intptr_t arg6, int32_t* errorOut) {
    // Library threads call at any time, also while the table is taken down: only through the gate,
    // which the table closes (and waits for the calls inside) before it frees anything.
    const bool admitted = SysCallGate.Enter();
    // The table is read only after admission, since a refused call has no promise that it still
    // exists. A null part means that no handler is registered, which is logged with a different
    // reason from a service that is stopping.
    tChansSessions* table = admitted ? ChansSessions.load() : nullptr;
    SysCallPart* part = table ? table->Services().SysCalls : nullptr;
    int32_t result = 1;
    if (part) {
        result = part->SysCall(scenarioID, sessionID, code, data, arg5, arg6, errorOut);
    } else {
        char command[16];
        std::snprintf(command, sizeof command, "Cmd=0x%08X", code);
        ServiceLog(MakeLogLine(SesTag(sessionID), "SysCall", command, "FAIL", {},
                               admitted ? "not available in this build yet" : "the service is stopping"));
        if (errorOut) *errorOut = VARN_ERR_RECORD;
    }
    // Comes after the last use of the table and only for admitted calls: leaving earlier would let
    // the table be freed during a call, and a missing Leave would keep the closing gate waiting.
    if (admitted) SysCallGate.Leave();
    return result;
}

}  // namespace varn
