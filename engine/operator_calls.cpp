/*
 * Answers the system calls that scenarios make about redirects, operators, server commands and
 * conferences, and delivers notifications to their sessions. The builders in records lay out a
 * binary record that starts with its own total size, and DeliverStraight then takes it by pointer
 * alone. The calls check the length of the caller's record before reading its fields, then change
 * the session table's shared lists, send a message or pass a command to the channel control.
 * Workstation records are read under the list's lock, and conference commands run under the
 * channel control's mutex. Refusals return 1, with the reason in errorOut where the caller gave
 * one.
 */
#include "engine/operator_calls.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "blk/blk.h"
#include "blk/send_to_blk.h"
#include "engine/chans_sessions.h"
#include "log/service_log.h"
#include "mainthread/active_rmt_list.h"
#include "platform/wire.h"
#include "services/call_manager.h"
#include "sdk/record_utils.h"
#include "sdk/varn_sdk.h"

namespace varn {

namespace {

// Workstation types of the server's list.
constexpr std::string_view kWorkstationType = "WSService";
constexpr std::string_view kAutomationType = "RORUDUZUVUdivozu";
constexpr int32_t kAnyFreeWorkstation = -2;
constexpr int32_t kAnyAutomation = -4;
// An error code for errorOut, not to be confused with the 2 that ServerCommand returns on success.
constexpr int32_t kUnknownOperation = 2;

template <typename... A>
std::string Format(const char* format, A... args) {
    char line[320];
    // snprintf returns the length the whole text would need, so a longer line is cut to 319
    // characters by the clamp below. The arguments pass unchecked and must match the format.
    int n = std::snprintf(line, sizeof line, format, args...);
    if (n < 0) return {};
    return std::string(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

int32_t Fail(int32_t* errorOut, int32_t code) {
    // Callers may pass null when they do not want the reason. The fixed 1 lets them refuse in a
    // single return statement.
    if (errorOut) *errorOut = code;
    return 1;
}

// A view into the list's own memory, not a copy: use it only while a ListLock is alive.
std::string_view Workstation(const uint8_t* rec) {
    return std::string_view(reinterpret_cast<const char*>(rec), TActiveRMTList::kRecordSize);
}

// The workstation list's records are used only while its lock is held: the next list frees them.
class ListLock {
public:
    explicit ListLock(const TActiveRMTList& list) : list_(list) { list_.Lock(); }
    ~ListLock() { list_.Unlock(); }
    // A copy would unlock the list a second time.
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    const TActiveRMTList& list_;
};

std::string_view RecordBytes(const void* data) {
    // The length comes from the record itself, so a null pointer must be caught before RecordSize
    // looks at it.
    if (!data) return {};
    return std::string_view(static_cast<const char*>(data), RecordSize(data));
}

}  // namespace

// --- Records ------------------------------------------------------------------------------------------

namespace records {

std::string RedirectTargets(int32_t scenario, const std::vector<std::pair<int32_t, int32_t>>& intRedirects,
                            const std::vector<tExtRedirect>& extRedirects, const TActiveRMTList& list) {
    std::string entries;
    uint32_t count = 0;
    auto add = [&](int32_t service, int32_t target) {
        // An entry starts with its own size, then the service and the target. Internal redirects
        // have no workstation and carry -1 as the service.
        WireWriter(entries).u32(sizeof(VarnRedirectTarget)).i32(service).i32(target);
        ++count;
    };
    for (const auto& [source, target] : intRedirects)
        if (source == scenario) add(-1, target);
    {
        // Taken once around all external routes, so they are matched against the same state of the
        // list.
        ListLock g(list);
        for (const tExtRedirect& r : extRedirects) {
            // Outgoing routes from the scenario; the third number is the scenario they go to.
            if (r.Direction != 0 || r.ScenarioID != scenario) continue;
            if (r.ServiceID > 0) {
                // A route to one particular workstation is left out if that workstation is not in
                // the list now.
                if (list.RecordByID(r.ServiceID)) add(r.ServiceID, r.Third);
                continue;
            }
            if (r.ServiceID != kAnyFreeWorkstation && r.ServiceID != kAnyAutomation) continue;
            // One route can yield many entries: with three free workstations, a route to any free
            // one adds three with the same target. The list ends at the first null record.
            for (size_t i = 0; const uint8_t* rec = list.RecordByIndex(i); ++i) {
                const TWorkstationInfo ws = TActiveRMTList::Describe(rec);
                // Being busy rules out a workstation only for the first kind; the automation type
                // is matched whether busy or not.
                const bool fits = r.ServiceID == kAnyFreeWorkstation ? ws.TypeName == kWorkstationType && !ws.Busy
                                                                     : ws.TypeName == kAutomationType;
                if (fits) add(ws.ID, r.Third);
            }
        }
    }
    std::string out;
    // The entries were gathered separately because the total size and the count stand in front of
    // them.
    out.reserve(sizeof(VarnRedirectTargetsRec) + entries.size());
    WireWriter(out).u32(static_cast<uint32_t>(sizeof(VarnRedirectTargetsRec) + entries.size())).u32(count).bytes(entries);
    return out;
}

std::string OperatorDescription(int32_t operatorID, const TActiveRMTList& list, uint16_t* countOut) {
    std::string entries;
    std::string_view last;
    uint16_t count = 0;
    std::string header;
    // Must stay locked until the header is written, since last still points into a list record at
    // that time.
    ListLock g(list);
    for (size_t i = 0; const uint8_t* rec = list.RecordByIndex(i); ++i) {
        const std::string_view ws = Workstation(rec);
        // The count is sent as 16 bits, so matches past 65535 are left out rather than letting it
        // wrap to 0.
        if (TActiveRMTList::Describe(rec).Operator != operatorID || count == UINT16_MAX) continue;
        last = ws;
        ++count;
        WireWriter w(entries);
        // Copies fixed ranges of the list record into a 77-byte entry. The texts are cut at 25
        // bytes and get a zero of their own. The offsets must follow the list's record layout.
        w.bytes(ws.substr(0, 4)).bytes(ws.substr(8, 25)).u8(0).bytes(ws.substr(81, 25)).u8(0);
        w.bytes(ws.substr(107, 4)).bytes(ws.substr(111, 4)).bytes(ws.substr(115, 1));
        w.bytes(ws.substr(116, 4)).bytes(ws.substr(120, 4)).bytes(ws.substr(124, 1));
        w.u8(0).u8(0).u8(0);
    }
    std::string out;
    out.reserve(sizeof(VarnOperatorDescriptionRec) + entries.size());
    WireWriter w(out);
    w.u32(static_cast<uint32_t>(sizeof(VarnOperatorDescriptionRec) + entries.size())).i32(operatorID);
    if (last.empty()) {
        // Without a match, 47 zero bytes take the place of the two texts, so the count stays at
        // offset 55 either way.
        out.append(25 + 1 + 20 + 1, '\0');
    } else {
        // These texts describe the operator and are taken from the last matching workstation.
        w.bytes(last.substr(34, 25)).u8(0).bytes(last.substr(60, 20)).u8(0);
    }
    w.u16(count).bytes(entries);
    if (countOut) *countOut = count;
    return out;
}

std::string ServerNotification(uint8_t type, uint8_t flag, int32_t value, std::string_view data) {
    std::string out;
    out.reserve(VARN_NOTIFICATION_DATA_OFFSET + data.size());
    WireWriter w(out);
    w.u32(static_cast<uint32_t>(VARN_NOTIFICATION_DATA_OFFSET + data.size())).u8(type).u8(flag);
    // The gap puts value at offset 19. With the three numbers from there on, 31 bytes precede the
    // data, and VARN_NOTIFICATION_DATA_OFFSET has to agree with that.
    out.append(13, '\0');
    w.i32(value).u32(VARN_NOTIFICATION_DATA_OFFSET).u32(static_cast<uint32_t>(data.size())).bytes(data);
    return out;
}

}  // namespace records

// --- Notification delivery (the main thread) ------------------------------------------------------------

void tChansSessions::DeliverCollected(int32_t sessionID, std::string_view data, int32_t kind, bool final) {
    // The kind goes into both the cache key and the notification type, so it is limited to 0 to 2.
    // Pieces for a session that is gone are not stored.
    if (kind < 0 || kind > 2 || !activeSessions_->GetSessionEntry(sessionID)) return;
    const int64_t key = CollectedKey(kind, sessionID);
    if (!final) {
        dataCache_->AppendData(key, data);
        return;
    }
    // The whole collection goes out once; the next one starts empty.
    const std::optional<std::string> whole = dataCache_->AppendAndTake(key, data);
    // No value means that the collection outgrew its limit. The session then gets no notification,
    // only the log tells of it.
    if (!whole) {
        ServiceLog(Format("[Debug] DeliverCollected: Ses=%d, Kind=%d: over %zu bytes collected, dropped", sessionID,
                          kind, kCollectedDataLimit));
        return;
    }
    // The types of the three kinds lie two apart: kind 2 gives VARN_NOTIFY_CALL_COLLECTED + 4.
    const std::string record = records::ServerNotification(static_cast<uint8_t>(VARN_NOTIFY_CALL_COLLECTED + 2 * kind),
                                                           1, 0, *whole);
    DeliverStraight(sessionID, VARN_MSG_SERVER_NOTIFICATION, record.data());
}

void tChansSessions::DropCollected(int32_t sessionID) {
    // Covers the same kinds that DeliverCollected accepts; a new kind must be added in both
    // places.
    for (int32_t kind = 0; kind <= 2; ++kind) dataCache_->RemoveData(CollectedKey(kind, sessionID));
}

void tChansSessions::DeliverSingle(int32_t sessionID, std::string_view data, int32_t kind, uint8_t flag) {
    // Bypasses the cache, so a single notification neither waits for collected pieces nor disturbs
    // them.
    if (kind < 0 || kind > 2) return;
    const std::string record =
        records::ServerNotification(static_cast<uint8_t>(VARN_NOTIFY_CALL_SINGLE + 2 * kind), flag, 0, data);
    DeliverStraight(sessionID, VARN_MSG_SERVER_NOTIFICATION, record.data());
}

void tChansSessions::DeliverConferenceReply(int32_t sessionID, int32_t value, std::string_view text) {
    const std::string record = records::ServerNotification(VARN_NOTIFY_CONF_REPLY, 0, value, text);
    DeliverStraight(sessionID, VARN_MSG_SERVER_NOTIFICATION, record.data());
}

// --- System calls ---------------------------------------------------------------------------------------

tOperatorCalls::tOperatorCalls(tChansSessions& table, const TActiveRMTList& workstations)
    : table_(table), workstations_(workstations) {}

int32_t tOperatorCalls::RedirectTargetsRequest(int32_t sessionID, int32_t* errorOut) {
    if (errorOut) *errorOut = VARN_ERR_OK;
    const int32_t scenario = table_.ActiveSessions().GetSessionScenarioID(sessionID);
    // A session without a scenario is no error: the call succeeds, but no message follows.
    if (scenario < 0) return 0;
    tAutoCallManager& routes = table_.CallManager();
    const std::string record =
        records::RedirectTargets(scenario, routes.IntRedirects(), routes.ExtRedirects(), workstations_);
    table_.DeliverStraight(sessionID, VARN_MSG_REDIRECT_TARGETS, record.data());
    return 0;
}

int32_t tOperatorCalls::OperatorDescriptionRequest(int32_t sessionID, void* data, int32_t* errorOut) {
    // The error stays "record" whatever happens: scenarios read the answer from the message.
    if (errorOut) *errorOut = VARN_ERR_RECORD;
    // Eight bytes are the record's size and the operator's ID at offset 4.
    if (!data || RecordSize(data) < 8) return 1;
    const int32_t operatorID = I32At(RecordBytes(data), 4);
    ServiceLog(Format("SYSTEM: get operator [%d] description request", operatorID));
    uint16_t count = 0;
    const std::string record = records::OperatorDescription(operatorID, workstations_, &count);
    ServiceLog(Format("SYSTEM: operator [%d] info: [size=%d,regcount=%d]", operatorID,
                      static_cast<int32_t>(record.size()), static_cast<int32_t>(count)));
    if (!table_.ActiveSessions().GetSessionEntry(sessionID)) return 1;
    ServiceLog(Format("SYSTEM: get operator [%d] description request answer", operatorID));
    // Starts as failure, so the call reports 1 unless the delivery sets another result.
    int32_t result = 1;
    table_.DeliverStraight(sessionID, VARN_MSG_OPERATOR_DESCRIPTION, record.data(), nullptr, &result);
    return result;
}

std::string tOperatorCalls::ServerCommandPayload(int32_t sessionID, std::string_view rec) {
    if (rec.size() < VARN_SYS_MIN_SERVER_COMMAND) return {};
    WireReader r(rec);
    r.seek(offsetof(VarnCmdServerCommand, Operation));
    const uint8_t operation = r.u8();
    r.seek(offsetof(VarnCmdServerCommand, TaskID));
    // The four reads follow one another without a seek, so these fields must stay adjacent and in
    // this order in the record.
    const int32_t taskID = r.i32();
    const int32_t callNode = r.i32();
    const uint8_t type = r.u8();
    const int32_t node = r.i32();
    // Indexed by operation, so the order of rows must match the operation numbers. The last three
    // operations share one head.
    static constexpr uint8_t kHeads[][2] = {{9, 0x15}, {9, 0x17}, {9, 0x12}, {9, 0x13}, {12, 0},
                                            {12, 2},   {12, 1},   {12, 1},   {12, 1}};
    // The empty payload is the sign by which ServerCommand recognises an unknown operation.
    if (operation >= std::size(kHeads)) return {};
    std::string payload;
    // The longest payload, that of a task add: 2 head bytes, 4 for the session, then 4 + 4 + 1 +
    // 4.
    payload.reserve(19);
    WireWriter w(payload);
    w.u8(kHeads[operation][0]).u8(kHeads[operation][1]).i32(sessionID);
    if (operation == VARN_SERVER_CMD_COPM_TASK_ADD) w.i32(taskID).i32(callNode).u8(type).i32(node);
    if (operation == VARN_SERVER_CMD_COPM_TASK) w.i32(taskID);
    return payload;
}

int32_t tOperatorCalls::ServerCommand(int32_t sessionID, void* data, int32_t* errorOut) {
    // Nothing past the record's own length is read: a short record is refused whole.
    if (!data || RecordSize(data) < VARN_SYS_MIN_SERVER_COMMAND) return Fail(errorOut, VARN_ERR_RECORD);
    const std::string_view rec = RecordBytes(data).substr(0, VARN_SYS_MIN_SERVER_COMMAND);
    // Built before anything changes, so an unknown operation leaves the collected data and the
    // subscriptions as they were.
    const std::string payload = ServerCommandPayload(sessionID, rec);
    if (payload.empty()) return Fail(errorOut, kUnknownOperation);
    // Whatever the session was collecting before the command is stale now.
    table_.DropCollected(sessionID);
    const uint8_t operation = static_cast<uint8_t>(rec[offsetof(VarnCmdServerCommand, Operation)]);
    // Subscriptions are updated here before the command goes out. Operations without a list of
    // their own are just passed on.
    switch (operation) {
    case VARN_SERVER_CMD_CALL_SUBSCRIBE: table_.CallManagerSubscribers().Add(sessionID); break;
    case VARN_SERVER_CMD_CALL_UNSUBSCRIBE: table_.CallManagerSubscribers().Remove(sessionID); break;
    case VARN_SERVER_CMD_CONN_SUBSCRIBE: table_.ConnectionManagerSubscribers().Add(sessionID); break;
    case VARN_SERVER_CMD_CONN_UNSUBSCRIBE: table_.ConnectionManagerSubscribers().Remove(sessionID); break;
    case VARN_SERVER_CMD_CONF_SUBSCRIBE: table_.ConferenceManagerSubscribers().Add(sessionID); break;
    case VARN_SERVER_CMD_CONF_UNSUBSCRIBE: table_.ConferenceManagerSubscribers().Remove(sessionID); break;
    case VARN_SERVER_CMD_COPM_TASK_ADD:
        ServiceLog(Format("SYSTEM: socmdCOPMTaskAdd [SessionACT=%d, COPMTaskID=%d, COPMCallNode=%d, COPMType=%d, COPMNode=%d]",
                          sessionID, I32At(rec, offsetof(VarnCmdServerCommand, TaskID)),
                          I32At(rec, offsetof(VarnCmdServerCommand, CallNode)),
                          static_cast<int32_t>(static_cast<uint8_t>(rec[offsetof(VarnCmdServerCommand, Type)])),
                          I32At(rec, offsetof(VarnCmdServerCommand, Node))));
        break;
    default: break;
    }
    SendToBlk(payload);
    return 2;
}

int32_t tOperatorCalls::ConferenceCommand(int32_t sessionID, void* data, int32_t* errorOut) {
    if (!data || RecordSize(data) < VARN_SYS_MIN_CONFERENCE) return Fail(errorOut, VARN_ERR_RECORD);
    const std::string_view rec = RecordBytes(data);
    WireReader r(rec);
    r.seek(offsetof(VarnCmdConference, Conference));
    // Conference, operation, count and offset are read in sequence and must stay adjacent in the
    // record.
    int32_t conference = r.i32();
    const uint8_t operation = r.u8();
    const uint32_t count = r.u32();
    const uint32_t offset = r.u32();
    // The member list must lie inside the record.
    if (count > 0 && (offset > rec.size() || count > (rec.size() - offset) / 4)) return Fail(errorOut, VARN_ERR_RECORD);
    // Allocated only after the check above, which bounds count by the record: with 40 bytes and
    // offset 32, at most 2 members pass. Dividing the space instead of multiplying count avoids an
    // overflow.
    std::vector<int32_t> nodes(count);
    WireReader list(rec);
    list.seek(offset);
    for (int32_t& n : nodes) n = list.i32();

    TBLK& blk = table_.Blk();
    tConfManager& members = table_.Conferences();
    platform::ScopedLock g(blk.Mutex());  // the conference members and their nodes
    switch (operation) {
    case VARN_CONF_CREATE: {
        // Only the first node is used here, or 0 when the list is empty; further nodes need an add
        // command.
        if (!blk.CreateConference(nodes.empty() ? 0 : nodes.front(), conference)) return Fail(errorOut, VARN_ERR_CONF_REFUSED);
        std::string number;
        WireWriter(number).i32(conference);
        // The new number goes back into the caller's own record, so that memory must be writable.
        // Copying bytes avoids any demand on its alignment.
        std::memcpy(static_cast<char*>(data) + offsetof(VarnCmdConference, Conference), number.data(), 4);
        // This entry is what the IsMember checks below look for: without it the session could
        // neither change nor end its conference.
        members.AddMember(sessionID, conference);
        return 2;
    }
    case VARN_CONF_ADD:
    case VARN_CONF_ADD_LISTENING:
    case VARN_CONF_ADD_2:
    case VARN_CONF_REMOVE: {
        // Membership is tested first, so a session that does not hold the conference gets that
        // error even with an empty node list.
        if (!members.IsMember(sessionID, conference)) return Fail(errorOut, VARN_ERR_CONF_NOT_OWNER);
        if (nodes.empty()) return Fail(errorOut, VARN_ERR_RECORD);
        // Both plain add operations act alike; only the listening one passes true.
        const bool done = operation == VARN_CONF_REMOVE
                              ? blk.ConfRemoveNodes(conference, nodes)
                              : blk.ConfAddNodes(conference, nodes, operation == VARN_CONF_ADD_LISTENING);
        return done ? 2 : Fail(errorOut, VARN_ERR_CONF_REFUSED);
    }
    case VARN_CONF_DESTROY: {
        if (!members.IsMember(sessionID, conference)) return Fail(errorOut, VARN_ERR_CONF_NOT_OWNER);
        // The channel control answers false also when it sent the destroy of an established
        // conference; refused is only a conference it does not know.
        const bool active = std::find(blk.ActiveConfs.begin(), blk.ActiveConfs.end(), conference) != blk.ActiveConfs.end();
        // Looked up before the destroy call, whose own answer cannot tell an unknown conference
        // from an established one.
        const bool pending = std::find(blk.PendingConfs.begin(), blk.PendingConfs.end(), conference) != blk.PendingConfs.end();
        if (!active && !pending) return Fail(errorOut, VARN_ERR_CONF_REFUSED);
        // A conference not yet confirmed is only forgotten: no report of its end will come.
        if (blk.DestroyConference(conference)) members.RemoveConference(conference);
        return 2;
    }
    default:
        // An unknown operation changes nothing and leaves errorOut untouched.
        return 0;
    }
}

void tOperatorCalls::EndSessionConferences(int32_t sessionID) {
    tConfManager& members = table_.Conferences();
    // The session's entries are removed only after this loop, because they are what tells which
    // conferences to destroy. The result of each destroy is ignored, as all the entries go anyway.
    for (int32_t conference : members.ConferencesOfSession(sessionID)) table_.Blk().DestroyConference(conference);
    members.RemoveSession(sessionID);
}

}  // namespace varn
