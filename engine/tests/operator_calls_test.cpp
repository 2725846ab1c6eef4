// Operators, server notifications and conferences over a real TBLK, the real channel sessions
// table and the engine's test scenario library: the records the scenario receives, the payloads
// the server gets and the ownership rules of conferences.
#include <atomic>
#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "engine/event_records.h"
#include "engine/operator_calls.h"
#include "engine/sys_calls.h"
#include "sys_call_engine_test.h"
#include "mainthread/active_rmt_list.h"
#include "platform/text_format.h"
#include "sdk/varn_sdk.h"
#include "services/call_manager.h"
#include "services/system_timers.h"

namespace varn::testing {
namespace {

// One 128-byte workstation record of the server's list.
std::string WorkstationRecord(int32_t id, int32_t op, std::string_view type, bool busy, char fill = 'a') {
    // Offsets, all within 128 bytes: id at 0, operator at 4, type at 8, three texts at 34 (25
    // bytes), 60 (20) and 81 (25), a 17-byte run at 107 and the busy flag at 124. Bytes 33, 59, 80
    // and 106 stay NUL and end the texts, so a type may hold at most 25 characters.
    std::string r(TActiveRMTList::kRecordSize, '\0');
    std::string head;
    WireWriter(head).i32(id).i32(op);
    r.replace(0, 8, head);
    r.replace(8, type.size(), type);
    // The three texts use neighbouring letters: fill 'a' gives runs of a, b and c. A builder that
    // copies the wrong text is caught by the letter alone.
    r.replace(34, 25, std::string(25, fill));
    r.replace(60, 20, std::string(20, static_cast<char>(fill + 1)));
    r.replace(81, 25, std::string(25, static_cast<char>(fill + 2)));
    // Each byte holds its own offset, 107 to 123, so a copy shifted by even one byte compares
    // unequal.
    for (size_t k = 107; k < 124; ++k) r[k] = static_cast<char>(k);
    r[124] = busy ? 1 : 0;
    return r;
}

// Replaces the whole list, since Update takes a complete message. The fixture empties the list
// before and after each test, so nothing set here leaks into the next one.
void SetWorkstations(const std::vector<std::string>& records) {
    // The message code 141 comes first and the records follow without padding. The total length
    // must therefore be 1 + 128 * n for the list to be read.
    std::string payload(1, static_cast<char>(141));
    for (const std::string& r : records) payload += r;
    ActiveRMTList().Update(std::move(payload));
}

// Builds the binary records a scenario passes in and the reports the hardware sends, and picks the
// hardware's commands out of the sent messages. Tests can then compare exact bytes in both
// directions.
class OperatorTest : public SysCallEngineTest {
protected:
    // Each field gets a different value, so swapped fields show up in the payload. The four bytes
    // of TaskID differ too, which also exposes a wrong byte order.
    static VarnCmdServerCommand ServerCmd(uint8_t op) {
        VarnCmdServerCommand c{};
        c.Length = sizeof c;
        c.Operation = op;
        c.TaskID = 0x01020304;
        c.CallNode = 5;
        c.Type = 'Q';
        c.Node = 6;
        return c;
    }
    // A conference command with its member nodes after the header.
    static std::string ConfCmd(uint8_t op, int32_t conference, std::vector<int32_t> nodes) {
        // The header takes 17 bytes: length at 0, conference at 4, operation at 8, node count at 9
        // and the offset of the node list at 13. With two nodes the length is 17 + 8 = 25. Tests
        // that spoil a record patch these offsets directly.
        std::string r;
        WireWriter w(r);
        w.u32(static_cast<uint32_t>(17 + 4 * nodes.size())).i32(conference).u8(op).u32(nodes.size()).u32(17);
        for (int32_t n : nodes) w.i32(n);
        return r;
    }
    // The record goes in as writable memory because a successful create stores the new conference
    // number in it at offset 4. Callers read it back from the same string.
    int32_t Conf(int32_t session, std::string& rec, int32_t& error) { return Call(session, VARN_SYS_CONFERENCE, rec.data(), error); }
    // The hardware's conference report (msConferenceInfo).
    void ConferenceInfo(int32_t conference, bool closed, std::vector<int32_t> nodes) {
        // The top bit of the conference number tells a closed conference from an open one, so
        // conference 5 is reported closed as 0x80000005. The member nodes follow a 16-bit zero.
        std::string ops(1, '\x10');
        WireWriter w(ops);
        w.u32(static_cast<uint32_t>(conference) | (closed ? 0x80000000u : 0)).u16(0);
        for (int32_t n : nodes) w.i32(n);
        Hardware(ops);
    }
    std::vector<std::string> HardwareCommands() {
        std::vector<std::string> out;
        // Messages for the server and for the hardware land in the same list. A first byte of 8
        // marks the hardware's, and it is cut off so that tests compare the bare command.
        for (const std::string& p : sent_.Sent())
            if (!p.empty() && p[0] == 8) out.push_back(p.substr(1));
        return out;
    }
    static std::string Le32(int32_t v) {
        std::string s;
        WireWriter(s).i32(v);
        return s;
    }

};

// --- Redirect targets and operator descriptions -----------------------------------------------------

TEST_F(OperatorTest, RedirectTargetsWithoutRoutesAreAnEmptyRecord) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    // The starting value does not matter: Call sets the error to -7 before each system call. A 0
    // seen afterwards was therefore written by the engine.
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_REDIRECT_TARGETS_REQUEST, nullptr, error), 0);
    EXPECT_EQ(error, 0);
    auto got = Messages("0x10010002");
    ASSERT_EQ(got.size(), 1u);
    // The record is its own length, 8, and a count of 0. The string's size is given explicitly
    // because the NUL bytes would otherwise end it early.
    EXPECT_EQ(RecordBytes(got[0]), std::string("\x08\0\0\0\0\0\0\0", 8));
    // A session the engine does not know has no scenario: nothing is sent.
    EXPECT_EQ(Call(4242, VARN_SYS_REDIRECT_TARGETS_REQUEST, nullptr, error), 0);
    // Messages keeps returning what arrived earlier, so an unchanged count of 1 proves that the
    // second request added nothing.
    EXPECT_EQ(Messages("0x10010002").size(), 1u);
}

TEST_F(OperatorTest, RedirectTargetsFollowTheRoutesAndTheWorkstations) {
    // The four stations separate type from state: 31 is a free WSService, 32 a busy one, 33 a busy
    // station of another type, and 34 is free but of a type that no route below picks.
    SetWorkstations({WorkstationRecord(31, 1, "WSService", false), WorkstationRecord(32, 1, "WSService", true),
                     WorkstationRecord(33, 2, "RORUDUZUVUdivozu", true), WorkstationRecord(34, 2, "Other", false)});
    tAutoCallManager& routes = Table().CallManager();
    // The pair starting at 9 belongs to another scenario, so target 10 must not appear in the
    // answer.
    for (auto [source, target] : {std::pair{kKeeping, 8}, {9, 10}, {kKeeping, 11}}) routes.AddIntRedirect(source, target);
    struct Ext {
        uint8_t direction;
        int32_t service, scenario, third;
    };
    for (const Ext& e : {Ext{0, 33, kKeeping, 40}, {0, 99, kKeeping, 41},  // listed / not listed
                         {0, -2, kKeeping, 42}, {0, -4, kKeeping, 43},     // free workstations / automation services
                         {1, 31, kKeeping, 44}, {0, 31, 9, 45},            // incoming / another scenario's
                         {0, -3, kKeeping, 46}}) {
        tExtRedirect r;
        r.Direction = e.direction;
        r.ServiceID = e.service;
        r.ScenarioID = e.scenario;
        r.Third = e.third;
        routes.AddExtRedirect(r);
    }
    const int32_t ses = OfferAndTake(0, kKeeping);
    int32_t error = 0;
    Call(ses, VARN_SYS_REDIRECT_TARGETS_REQUEST, nullptr, error);
    auto got = Messages("0x10010002");
    ASSERT_EQ(got.size(), 1u);
    const std::string rec = RecordBytes(got[0]);
    // Internal routes come first with service -1, then the external ones in the order they were
    // added. Service -2 becomes the free station 31, and -4 becomes 33 although that one is busy.
    // Targets 41, 44, 45 and 46 drop out: unlisted service, direction 1, another scenario, and a
    // service number -3 that yields no entry.
    const std::vector<std::pair<int32_t, int32_t>> want = {{-1, 8}, {-1, 11}, {33, 40}, {31, 42}, {33, 43}};
    // Five entries of 12 bytes after the 8-byte header make 68 bytes.
    ASSERT_EQ(rec.size(), 8 + 12 * want.size());
    EXPECT_EQ(I32At(rec, 0), static_cast<int32_t>(rec.size()));
    EXPECT_EQ(I32At(rec, 4), static_cast<int32_t>(want.size()));
    for (size_t k = 0; k < want.size(); ++k) {
        // An entry holds its own length, the service and the target. The first one thus has them
        // at 8, 12 and 16, the second at 20, 24 and 28.
        EXPECT_EQ(I32At(rec, 8 + 12 * k), 12);
        EXPECT_EQ(I32At(rec, 12 + 12 * k), want[k].first) << k;
        EXPECT_EQ(I32At(rec, 16 + 12 * k), want[k].second) << k;
    }
}

TEST_F(OperatorTest, OperatorWithoutWorkstationGetsTheBareRecord) {
    SetWorkstations({WorkstationRecord(31, 1, "WSService", false)});
    const int32_t ses = OfferAndTake(0, kKeeping);
    // Two 4-byte headers in a row form the 8-byte request: its length, then the operator's number.
    VarnRecHeader ask[2] = {{8}, {77}};  // operator 77 has no workstation
    int32_t error = 0;
    Call(ses, VARN_SYS_OPERATOR_DESCRIPTION, ask, error);
    EXPECT_EQ(error, VARN_ERR_RECORD);  // stays whatever happens
    auto got = Messages("0x1001000F");
    ASSERT_EQ(got.size(), 1u);
    // 57 bytes are length and operator (8), a 25-byte text with its NUL (26), a 20-byte text with
    // its NUL (21) and a 16-bit workstation count (2). With no workstation, only the length and
    // the operator are not zero.
    std::string want(57, '\0');
    want[0] = 57;
    want[4] = 77;
    EXPECT_EQ(RecordBytes(got[0]), want);
    EXPECT_TRUE(log_.Has("SYSTEM: get operator [77] description request"));
    EXPECT_TRUE(log_.Has("SYSTEM: operator [77] info: [size=57,regcount=0]"));
    EXPECT_TRUE(log_.Has("SYSTEM: get operator [77] description request answer"));
}

TEST_F(OperatorTest, OperatorDescriptionListsEveryWorkstationOfTheOperator) {
    // The fills start at 'a', 'k' and 'p', so no two stations share a text letter. Any text in the
    // result can be traced to one record.
    const std::string first = WorkstationRecord(31, 5, "WSService", false, 'a');
    const std::string other = WorkstationRecord(32, 6, "WSService", false, 'k');
    const std::string last = WorkstationRecord(33, 5, "WSService", true, 'p');
    SetWorkstations({first, other, last});
    // The builder is called directly with the list, so neither a session nor a system call takes
    // part.
    const std::string rec = records::OperatorDescription(5, ActiveRMTList());
    // Stations 31 and 33 belong to operator 5 and 32 does not: 57 + 2 * 77 = 211 bytes.
    ASSERT_EQ(rec.size(), 57u + 2 * 77);
    EXPECT_EQ(rec.substr(8, 25), last.substr(34, 25));  // texts of the last match
    EXPECT_EQ(rec[33], '\0');
    EXPECT_EQ(rec.substr(34, 20), last.substr(60, 20));
    EXPECT_EQ(rec[54], '\0');
    // The count is 16 bits wide, low byte first.
    EXPECT_EQ(rec.substr(55, 2), std::string("\x02\x00", 2));
    // Entries follow the fixed part in list order, at 57 and 134. The operator's two texts above
    // are overwritten by each match, while every match keeps an entry of its own here.
    for (const auto& [at, ws] : {std::pair<size_t, const std::string*>{57, &first}, {57 + 77, &last}}) {
        const std::string e = rec.substr(at, 77);
        EXPECT_EQ(e.substr(0, 4), ws->substr(0, 4));
        EXPECT_EQ(e.substr(4, 25), ws->substr(8, 25));
        EXPECT_EQ(e[29], '\0');
        EXPECT_EQ(e.substr(30, 25), ws->substr(81, 25));
        EXPECT_EQ(e[55], '\0');
        // The 17-byte run at 107 is split into 9 and 8 bytes that lie side by side in the entry,
        // at 56 and 65. The busy flag follows at 73.
        EXPECT_EQ(e.substr(56, 9), ws->substr(107, 9));
        EXPECT_EQ(e.substr(65, 8), ws->substr(116, 8));
        EXPECT_EQ(e[73], (*ws)[124]);
    }
    // A list whose length is not a whole number of records is not read.
    ActiveRMTList().Update(std::string(1, static_cast<char>(141)) + first + "xyz");
    // The one complete record in front of the stray bytes is ignored as well, so the operator gets
    // the bare 57 bytes.
    EXPECT_EQ(records::OperatorDescription(5, ActiveRMTList()).size(), 57u);
}

// --- Subscriptions and server commands -----------------------------------------------------------------

TEST_F(OperatorTest, ServerCommandsSendTheirPayloadsAndKeepTheListsSorted) {
    // One row per operation. The message is the two-byte head, the session identifier and then
    // this payload, which is empty unless the operation concerns a task.
    struct Case {
        uint8_t op;
        std::string payload;  // after the session identifier
        const char* head;
    };
    const std::string task = Le32(0x01020304);
    const std::vector<Case> cases = {
        {0, "", "\x09\x15"}, {1, "", "\x09\x17"}, {2, "", "\x09\x12"}, {3, "", "\x09\x13"}, {4, "", std::string("\x0C\x00", 2).c_str()},
        {5, "", "\x0C\x02"}, {6, task + Le32(5) + "Q" + Le32(6), "\x0C\x01"}, {7, task, "\x0C\x01"}, {8, "", "\x0C\x01"},
    };
    for (const Case& c : cases) {
        sent_.Clear();
        VarnCmdServerCommand cmd = ServerCmd(c.op);
        int32_t error = -1;
        // The call returns 2 with error 0 when a command is accepted, and 1 with an error code
        // when it is refused.
        EXPECT_EQ(Call(12, VARN_SYS_SERVER_COMMAND, &cmd, error), 2) << int(c.op);
        EXPECT_EQ(error, 0);
        // The head of operation 4 ends in a NUL byte, which a conversion from a C string would
        // drop, so it is built with an explicit length.
        const std::string head = c.op == 4 ? std::string("\x0C\x00", 2) : std::string(c.head);
        // Comparing the whole list also proves that each command sends exactly one message.
        // Operation 6 sends 2 + 4 + 13 = 19 bytes.
        ASSERT_EQ(sent_.Sent(), std::vector<std::string>{head + Le32(12) + c.payload}) << int(c.op);
    }
    // 16909060 is 0x01020304 in decimal and 81 is the code of 'Q'.
    EXPECT_TRUE(log_.Has("SYSTEM: socmdCOPMTaskAdd [SessionACT=12, COPMTaskID=16909060, COPMCallNode=5, COPMType=81, COPMNode=6]"));

    // Subscribing twice keeps one entry but asks the server twice; lists sort as the text does.
    sent_.Clear();
    // Session 12 comes twice to show that the list holds no duplicates, and 100 is there because
    // text order and number order disagree on it.
    for (int32_t ses : {12, 100, 12, 3}) {
        VarnCmdServerCommand cmd = ServerCmd(VARN_SERVER_CMD_CALL_SUBSCRIBE);
        int32_t error = 0;
        Call(ses, VARN_SYS_SERVER_COMMAND, &cmd, error);
    }
    EXPECT_EQ(sent_.Sent().size(), 4u);
    // As text "100" comes before "12", and "12" before "3". Code that searches this list must
    // compare in the same way.
    EXPECT_EQ(Table().CallManagerSubscribers().SubscriberArray(), (std::vector<int32_t>{100, 12, 3}));
    VarnCmdServerCommand off = ServerCmd(VARN_SERVER_CMD_CALL_UNSUBSCRIBE);
    int32_t error = 0;
    Call(100, VARN_SYS_SERVER_COMMAND, &off, error);
    EXPECT_EQ(Table().CallManagerSubscribers().SubscriberArray(), (std::vector<int32_t>{12, 3}));
    EXPECT_TRUE(Table().ConnectionManagerSubscribers().SubscriberArray().empty());
}

TEST_F(OperatorTest, BadServerCommandsSendNothing) {
    // A valid server command drops what its session has collected. This entry must survive to the
    // end, which shows that a rejected command is checked before anything is dropped.
    Table().DataCache().AppendData(12, "kept");
    // Operation 8 is the last one accepted in the test above, so 9 is the first number past the
    // range. It gets error 2, not the record error used for malformed records.
    VarnCmdServerCommand cmd = ServerCmd(9);
    int32_t error = 0;
    EXPECT_EQ(Call(12, VARN_SYS_SERVER_COMMAND, &cmd, error), 1);
    EXPECT_EQ(error, 2);
    // A record of 20 bytes: what lies after it (an operation that would subscribe) is not read.
    cmd = ServerCmd(VARN_SERVER_CMD_CALL_SUBSCRIBE);
    cmd.Length = 20;
    EXPECT_EQ(Call(12, VARN_SYS_SERVER_COMMAND, &cmd, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
    EXPECT_EQ(Call(12, VARN_SYS_SERVER_COMMAND, nullptr, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
    EXPECT_TRUE(sent_.Sent().empty());
    EXPECT_TRUE(Table().CallManagerSubscribers().SubscriberArray().empty());
    EXPECT_TRUE(Table().DataCache().FindData(12));
}

TEST_F(OperatorTest, AServerCommandFirstDropsWhatTheSessionWasCollecting) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    const int32_t other = OfferAndTake(1, kKeeping);
    // The last argument, false, says that more pieces follow, so all three kinds stay in the
    // cache.
    for (int32_t kind = 0; kind <= 2; ++kind) Table().DeliverCollected(ses, "old", kind, false);
    Table().DeliverCollected(other, "other", 0, false);
    // The command concerns the connection manager, yet the collections of all three kinds must go.
    VarnCmdServerCommand cmd = ServerCmd(VARN_SERVER_CMD_CONN_SUBSCRIBE);
    int32_t error = 0;
    Call(ses, VARN_SYS_SERVER_COMMAND, &cmd, error);
    for (int32_t kind = 0; kind <= 2; ++kind)
        EXPECT_FALSE(Table().DataCache().FindData(tChansSessions::CollectedKey(kind, ses))) << kind;
    // Kind 0 is stored under the plain session identifier, so it can be looked up without
    // CollectedKey.
    EXPECT_TRUE(Table().DataCache().FindData(other));
    Table().DeliverCollected(ses, "new", 1, true);
    auto got = Messages("0x1001000B");
    ASSERT_EQ(got.size(), 1u);
    // The data starts at offset 31. Had the earlier piece of kind 1 survived, this would read
    // "oldnew".
    EXPECT_EQ(RecordBytes(got[0]).substr(31), "new");
}

// --- Notification delivery -----------------------------------------------------------------------------

TEST_F(OperatorTest, CollectedNotificationsGoOutWholeWithTheirLastPiece) {
    // Pieces gather in the cache under a key made of kind and session. The piece flagged as last
    // is appended, the whole goes out as one record, and the entry is removed.
    const int32_t ses = OfferAndTake(0, kKeeping);
    Table().DeliverCollected(ses, "one,", 1, false);
    Table().DeliverCollected(ses, "two,", 1, false);
    EXPECT_TRUE(Messages("0x1001000B").empty());
    EXPECT_EQ(Table().DataCache().FindData(tChansSessions::CollectedKey(1, ses))->Data, "one,two,");
    Table().DeliverCollected(ses, "three", 1, true);
    auto got = Messages("0x1001000B");
    ASSERT_EQ(got.size(), 1u);
    std::string want = std::string(31, '\0') + "one,two,three";
    // Length is 31 + 13 = 44, which fits in the lowest byte. The data's offset, 31, is stored at
    // 23 and its size, 13, at 27.
    want[0] = static_cast<char>(want.size());
    want[4] = 11;  // the connection manager's collected data
    want[5] = 1;
    want[23] = 31;
    want[27] = 13;
    EXPECT_EQ(RecordBytes(got[0]), want);
    // Delivered once: the next collection starts empty.
    Table().DeliverCollected(ses, "four", 1, true);
    got = Messages("0x1001000B");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(RecordBytes(got[1]).substr(31), "four");
    EXPECT_EQ(Table().DataCache().Count(), 0u);
    // A session that no longer exists: dropped, and nothing stays behind.
    Table().DeliverCollected(4242, "gone", 0, true);
    // Even a last piece goes nowhere without a session, so the count stays at 2.
    EXPECT_EQ(Messages("0x1001000B").size(), 2u);
    EXPECT_EQ(Table().DataCache().Count(), 0u);
}

// Every kind of every session collects on its own, whatever the distance between the sessions'
// identifiers: the call manager's data of one session never joins another one's connection data.
TEST_F(OperatorTest, CollectionsOfKindsAndSessionsNeverMeet) {
    const int32_t a = OfferAndTake(0, kKeeping);
    // The distances are chosen against keys that add a multiple of 10000 per kind. With such keys,
    // kind 1 of session a would meet kind 0 of b at distance 10000, and kind 2 would do so at
    // 20000.
    for (const auto& [distance, node] : {std::pair{10000, 1}, std::pair{20000, 2}}) {
        Table().SeedNextSessionID(a + distance);
        const int32_t b = OfferAndTake(node, kKeeping);
        ASSERT_EQ(b, a + distance);
        // Kind 0 of the later session, then kinds 1 and 2 of the earlier one, interleaved.
        Table().DeliverCollected(b, "B0,", 0, false);
        Table().DeliverCollected(a, "a1,", 1, false);
        Table().DeliverCollected(a, "a2,", 2, false);
        Table().DeliverCollected(b, "B1,", 1, false);
        // Records of the previous round are still in the list, so this round's four are counted
        // from here.
        const size_t before = Messages("0x1001000B").size();
        Table().DeliverCollected(a, "end", 1, true);
        Table().DeliverCollected(a, "end", 2, true);
        Table().DeliverCollected(b, "end", 0, true);
        Table().DeliverCollected(b, "end", 1, true);
        const auto got = Messages("0x1001000B");
        ASSERT_EQ(got.size(), before + 4) << distance;
        const struct {
            int32_t session;
            uint8_t type;
            // The rows follow the order of the closing pieces above. The record type depends on
            // the kind: 9 for kind 0, 11 for kind 1 and 13 for kind 2.
            const char* data;
        } want[] = {{a, 11, "a1,end"}, {a, 13, "a2,end"}, {b, 9, "B0,end"}, {b, 11, "B1,end"}};
        for (size_t i = 0; i < 4; ++i) {
            const std::string rec = RecordBytes(got[before + i]);
            EXPECT_EQ(got[before + i].Int("SessionID"), want[i].session) << distance << " " << i;
            EXPECT_EQ(static_cast<uint8_t>(rec[4]), want[i].type) << distance << " " << i;
            EXPECT_EQ(rec.substr(31), want[i].data) << distance << " " << i;
        }
        EXPECT_EQ(Table().DataCache().Count(), 0u) << distance;
        int32_t error = 0;
        Call(b, VARN_SYS_SESSION_DESTROY, nullptr, error);
    }
}

// Collected pieces for sessions that do not exist could never go out: none is kept, however many
// the server sends; and what a session collected goes with the session.
TEST_F(OperatorTest, CollectedDataIsKeptOnlyForASessionThatExists) {
    // About a megabyte goes to a thousand unknown sessions across all three kinds. Without the
    // check for an existing session, each piece would leave an entry that nothing ever removes.
    for (int32_t i = 0; i < 1000; ++i) Table().DeliverCollected(1000000 + i, std::string(1000, 'x'), i % 3, false);
    EXPECT_EQ(Table().DataCache().Count(), 0u);
    const int32_t ses = OfferAndTake(0, kKeeping);
    for (int32_t kind = 0; kind <= 2; ++kind) Table().DeliverCollected(ses, "piece", kind, false);
    EXPECT_EQ(Table().DataCache().Count(), 3u);
    int32_t error = 0;
    Call(ses, VARN_SYS_SESSION_DESTROY, nullptr, error);
    EXPECT_EQ(Table().DataCache().Count(), 0u);
    // A piece can still arrive after its session has ended. It must not create an entry again.
    Table().DeliverCollected(ses, "late", 0, false);
    EXPECT_EQ(Table().DataCache().Count(), 0u);
}

TEST_F(OperatorTest, ACollectionPastTheLimitIsDroppedWhole) {
    // Pieces past the limit drop their collection: its last piece delivers nothing, and the next
    // collection starts afresh.
    const int32_t ses = OfferAndTake(0, kKeeping);
    // One MiB per piece fills the collection to exactly the limit, provided the limit stays a
    // whole number of MiB. Otherwise the byte count checked after the loop would not match.
    const std::string piece(1u << 20, 'p');
    for (size_t sent = 0; sent < tChansSessions::kCollectedDataLimit; sent += piece.size())
        Table().DeliverCollected(ses, piece, 0, false);
    // Reaching the limit exactly is still allowed; only the next piece goes over it.
    EXPECT_EQ(Table().DataCache().Bytes(), tChansSessions::kCollectedDataLimit);
    // The first extra piece drops the collection. The second must not start a new one, or the
    // scenario would later receive a tail without its beginning.
    Table().DeliverCollected(ses, piece, 0, false);
    Table().DeliverCollected(ses, piece, 0, false);
    EXPECT_EQ(Table().DataCache().Bytes(), 0u);
    // The last piece ends the dropped collection. It delivers nothing itself, but from here on the
    // session can collect again.
    Table().DeliverCollected(ses, "end", 0, true);
    EXPECT_TRUE(Messages("0x1001000B").empty());
    EXPECT_TRUE(log_.Has(Format("[Debug] DeliverCollected: Ses=%d, Kind=0: over %zu bytes collected, dropped", ses,
                                tChansSessions::kCollectedDataLimit)));
    Table().DeliverCollected(ses, "next", 0, true);
    auto got = Messages("0x1001000B");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(RecordBytes(got[0]).substr(31), "next");
    EXPECT_EQ(Table().DataCache().Count(), 0u);
}

TEST_F(OperatorTest, SingleNotificationsAndConferenceRepliesCarryTheirFields) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    Table().DeliverSingle(ses, "ab", 0, 7);
    Table().DeliverSingle(ses, "cd", 2, 0);
    Table().DeliverConferenceReply(ses, -5, "OK");
    // The unknown session adds no record, hence three records for four deliveries.
    Table().DeliverSingle(4242, "gone", 0, 1);
    auto got = Messages("0x1001000B");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(RecordBytes(got[0]), records::ServerNotification(10, 7, 0, "ab"));
    // Single notifications have types of their own: 10 for kind 0 and 14 for kind 2, one above the
    // collected type of the same kind.
    EXPECT_EQ(RecordBytes(got[1]), records::ServerNotification(14, 0, 0, "cd"));
    const std::string reply = RecordBytes(got[2]);
    EXPECT_EQ(reply.size(), 33u);
    EXPECT_EQ(reply[4], 15);
    // The conference reply carries its signed number at 19, which must come through as -5. Offset
    // and size of the text follow at 23 and 27.
    EXPECT_EQ(I32At(reply, 19), -5);
    EXPECT_EQ(I32At(reply, 23), 31);
    EXPECT_EQ(I32At(reply, 27), 2);
    EXPECT_EQ(reply.substr(31), "OK");
    EXPECT_EQ(reply.substr(6, 13), std::string(13, '\0'));
}

// --- Conferences ---------------------------------------------------------------------------------------

TEST_F(OperatorTest, ConferencesBelongToTheSessionThatCreatedThem) {
    const int32_t a = OfferAndTake(0, kKeeping);
    const int32_t b = OfferAndTake(1, kKeeping);
    // Conferences are refused while the link is down, so it has to be up before the create.
    Blk().SetHardwareLinkDown(false);
    // The status answers of the takes end the nodes' waits, so their commands go out at once.
    Hardware(std::string("\x00", 1) + NodeBytes(0));
    Hardware(std::string("\x00", 1) + NodeBytes(1));
    sent_.Clear();
    int32_t error = 0;
    std::string create = ConfCmd(VARN_CONF_CREATE, 0, {0});
    ASSERT_EQ(Conf(a, create, error), 2);
    // The request went in with conference 0, and the engine wrote the number it assigned into the
    // same record.
    const int32_t conf = I32At(create, 4);
    EXPECT_GT(conf, 0);
    EXPECT_EQ(HardwareCommands(), std::vector<std::string>{"\x10" + Le32(0) + Le32(conf)});
    // Ownership starts with the accepted create, before the hardware has answered.
    EXPECT_TRUE(Table().Conferences().IsMember(a, conf));

    // Not confirmed by the hardware yet: adding is refused.
    std::string add = ConfCmd(VARN_CONF_ADD, conf, {0});
    EXPECT_EQ(Conf(a, add, error), 1);
    EXPECT_EQ(error, VARN_ERR_CONF_REFUSED);
    // An open report confirms the conference. The same add record that was refused a moment ago is
    // now accepted.
    ConferenceInfo(conf, false, {});
    sent_.Clear();
    EXPECT_EQ(Conf(a, add, error), 2);
    std::string listen = ConfCmd(VARN_CONF_ADD_LISTENING, conf, {1});
    EXPECT_EQ(Conf(a, listen, error), 2);
    // A normal member and a listening one differ only in the command byte, 0x13 against 0x14.
    EXPECT_EQ(HardwareCommands(), (std::vector<std::string>{"\x13" + Le32(conf) + Le32(0), "\x14" + Le32(conf) + Le32(1)}));

    // Another session may neither change nor destroy it.
    for (uint8_t op : {VARN_CONF_ADD, VARN_CONF_ADD_LISTENING, VARN_CONF_ADD_2, VARN_CONF_REMOVE, VARN_CONF_DESTROY}) {
        std::string rec = ConfCmd(op, conf, {1});
        // The owner's error is expected here, not the refusal, so a scenario can tell a foreign
        // conference from one that is not ready.
        EXPECT_EQ(Conf(b, rec, error), 1) << int(op);
        EXPECT_EQ(error, VARN_ERR_CONF_NOT_OWNER) << int(op);
    }
    // No nodes, or a member list past the record's end.
    std::string none = ConfCmd(VARN_CONF_ADD, conf, {});
    // An add needs at least one node, whereas the destroy further down is accepted with none.
    EXPECT_EQ(Conf(a, none, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
    std::string past = ConfCmd(VARN_CONF_ADD, conf, {1});
    // Raises the count at offset 9 to 2 while the length stays 21. Two nodes would need 17 + 8 =
    // 25 bytes, so the second lies outside the record.
    past[9] = 2;
    EXPECT_EQ(Conf(a, past, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
    std::string shortRec = ConfCmd(VARN_CONF_CREATE, 0, {});
    // A length of 16 is one byte short of the 17-byte header.
    shortRec[0] = 16;
    EXPECT_EQ(Conf(a, shortRec, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);

    // The owner destroys it: the hardware is asked, and its report of the end reaches the owner.
    sent_.Clear();
    std::string destroy = ConfCmd(VARN_CONF_DESTROY, conf, {});
    EXPECT_EQ(Conf(a, destroy, error), 2);
    EXPECT_EQ(HardwareCommands(), std::vector<std::string>{"\x11" + Le32(conf)});
    ConferenceInfo(conf, true, {0, 1});
    auto got = Messages("0x10030012");
    // The first of the two records is the earlier confirmation, and the second reports the end
    // with the final members.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Int("SessionID"), a);
    EXPECT_EQ(RecordBytes(got[1]), records::Conference(conf, true, std::vector<int32_t>{0, 1}));
    EXPECT_FALSE(Table().Conferences().IsMember(a, conf));
    // Gone from the hardware: a second destroy is refused.
    EXPECT_EQ(Conf(a, destroy, error), 1);
    EXPECT_EQ(error, VARN_ERR_CONF_NOT_OWNER);
}

// The switch refuses a conference it was asked to create: the owner hears it closed, its membership
// ends, and a later destroy is the owner's mistake rather than a refusal of the hardware.
TEST_F(OperatorTest, AConferenceTheSwitchRefusesIsReportedClosedToItsOwner) {
    const int32_t a = OfferAndTake(0, kKeeping);
    Blk().SetHardwareLinkDown(false);
    int32_t error = 0;
    std::string create = ConfCmd(VARN_CONF_CREATE, 0, {0});
    ASSERT_EQ(Conf(a, create, error), 2);
    const int32_t conf = I32At(create, 4);
    ASSERT_TRUE(Table().Conferences().IsMember(a, conf));
    sent_.Clear();
    // The closed report comes without any open one before it, which is how a refusal by the switch
    // looks to the engine.
    ConferenceInfo(conf, true, {});
    const auto got = Messages("0x10030012");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Int("SessionID"), a);
    EXPECT_EQ(RecordBytes(got[0]), records::Conference(conf, true, std::vector<int32_t>{}));
    EXPECT_FALSE(Table().Conferences().IsMember(a, conf));
    EXPECT_TRUE(Table().Conferences().ConferencesOfSession(a).empty());
    // The switch has already closed the conference, so no destroy command may follow.
    EXPECT_TRUE(HardwareCommands().empty());
    std::string destroy = ConfCmd(VARN_CONF_DESTROY, conf, {});
    EXPECT_EQ(Conf(a, destroy, error), 1);
    EXPECT_EQ(error, VARN_ERR_CONF_NOT_OWNER);
}

TEST_F(OperatorTest, CreateIsRefusedWhileTheHardwareIsDown) {
    // Unlike its neighbours, this test never brings the hardware link up.
    const int32_t a = OfferAndTake(0, kKeeping);
    std::string create = ConfCmd(VARN_CONF_CREATE, 0, {});
    int32_t error = 0;
    EXPECT_EQ(Conf(a, create, error), 1);
    EXPECT_EQ(error, VARN_ERR_CONF_REFUSED);
    // A refused create must leave no membership behind, since no report would ever come to end it.
    EXPECT_TRUE(Table().Conferences().ConferencesOfSession(a).empty());
}

TEST_F(OperatorTest, SessionDestroyEndsTheSessionsConferences) {
    const int32_t a = OfferAndTake(0, kKeeping);
    Blk().SetHardwareLinkDown(false);
    int32_t error = 0;
    std::string first = ConfCmd(VARN_CONF_CREATE, 0, {0});
    std::string second = ConfCmd(VARN_CONF_CREATE, 0, {0});
    Conf(a, first, error);
    Conf(a, second, error);
    // Both conferences belong to the same session, but only the first is confirmed below. The
    // session's end then meets one of each state.
    const int32_t confirmed = I32At(first, 4), pending = I32At(second, 4);
    ConferenceInfo(confirmed, false, {});
    sent_.Clear();
    Call(a, VARN_SYS_SESSION_DESTROY, nullptr, error);
    const auto commands = HardwareCommands();
    // The destroy is searched for rather than compared with the whole list, because ending the
    // session may send other commands for its call too.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "\x11" + Le32(confirmed)), commands.end());
    EXPECT_TRUE(Table().Conferences().ConferencesOfSession(a).empty());
    // The one never confirmed was forgotten: when the hardware reports it after all, it is torn down.
    sent_.Clear();
    ConferenceInfo(pending, false, {});
    // With its owner gone nobody could end the late conference, so the engine answers the report
    // with a destroy.
    EXPECT_EQ(HardwareCommands(), std::vector<std::string>{"\x11" + Le32(pending)});
}

TEST_F(OperatorTest, AnOrphanConferenceIsDestroyed) {
    Blk().SetHardwareLinkDown(false);
    const int32_t a = OfferAndTake(0, kKeeping);
    int32_t error = 0;
    std::string create = ConfCmd(VARN_CONF_CREATE, 0, {0});
    Conf(a, create, error);
    const int32_t conf = I32At(create, 4);
    // Only the conference ownership is removed; the session itself is not destroyed. The report
    // below therefore finds a conference without an owner.
    Table().Conferences().RemoveSession(a);
    sent_.Clear();
    ConferenceInfo(conf, false, {3});
    // The number sign is not ASCII, so the literal is converted to code page 1251 to match the
    // bytes of the log.
    EXPECT_TRUE(log_.Has(std::string("SYSTEM: Unknown owner for existing conference №"_cp1251) + std::to_string(conf)));
    EXPECT_EQ(HardwareCommands(), std::vector<std::string>{"\x11" + Le32(conf)});
}

// --- Concurrency ---------------------------------------------------------------------------------------

// Scenario threads subscribe and unsubscribe while the main thread delivers notifications to
// whoever is listed (run under ThreadSanitizer in the sanitizer build).
TEST_F(OperatorTest, SubscriptionsChangeWhileNotificationsAreDelivered) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    // Tells the delivering loop when all six threads are through, so that deliveries overlap with
    // the whole run of changes.
    std::atomic<int> finished{0};
    std::vector<std::thread> scenarios;
    for (int t = 0; t < 6; ++t) {
        scenarios.emplace_back([&, t] {
            for (int k = 0; k < 300; ++k) {
                // Every third command is for the one real session, which all threads share. The
                // rest use a range per thread: thread 2 at k = 5 takes 1025, and no other thread
                // reaches it.
                const int32_t id = (k % 3 == 0) ? ses : 1000 + t * 10 + k % 7;
                // Operations 0 to 5 take no task data. Adding t shifts the cycle, so threads at
                // the same step send different operations.
                VarnCmdServerCommand cmd = ServerCmd(static_cast<uint8_t>((k + t) % 6));
                int32_t error = 0;
                tChansSessions::SysCall(0, id, VARN_SYS_SERVER_COMMAND, &cmd, 0, 0, &error);
            }
            finished.fetch_add(1);
        });
    }
    // The main thread's side, as the server link delivers: a pass over each list per message.
    for (size_t round = 0; finished.load() < 6 || round < 20; ++round) {
        // An identifier may be unsubscribed between the reading of the list and the delivery, and
        // many belong to no session. The loop makes at least 20 rounds even if the threads finish
        // first.
        for (int32_t e : Table().CallManagerSubscribers().SubscriberArray()) Table().DeliverSingle(e, "x", 0, 1);
        for (int32_t e : Table().ConnectionManagerSubscribers().SubscriberArray())
            Table().DeliverCollected(e, "y", 1, round % 2 != 0);
        for (int32_t e : Table().ConferenceManagerSubscribers().SubscriberArray()) Table().DeliverConferenceReply(e, 1, "OK");
    }
    // The lists are checked only after every thread has ended, when nothing changes them any more.
    for (auto& th : scenarios) th.join();
    for (auto* list : {&Table().CallManagerSubscribers(), &Table().ConnectionManagerSubscribers(),
                       &Table().ConferenceManagerSubscribers()}) {
        // Which identifiers remain depends on how the threads interleaved, so only the rules that
        // hold for any outcome are checked: text order and no duplicates.
        const auto ids = list->SubscriberArray();
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(), [](int32_t x, int32_t y) {
            return std::to_string(x) < std::to_string(y);
        }));
        EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), ids.size());
    }
}

}  // namespace
}  // namespace varn::testing
