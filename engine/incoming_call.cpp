// Incoming calls: the server's offer, the take of the node, and the opening of the scenario session
// once the server confirms the node; the same confirmation completes outgoing and redirected calls.

#include "blk/blk.h"
#include "blk/dial_number.h"
#include "blk/handler_registry.h"
#include "blk/hardware_packets.h"
#include "engine/chans_sessions.h"
#include "engine/event_records.h"
#include "engine/variable_lines.h"
#include "log/service_log.h"
#include "platform/cp1251.h"
#include "platform/fatal_fault.h"
#include "platform/text_format.h"
#include "platform/wire.h"
#include "sdk/varn_messages.h"

namespace varn {

namespace {
using namespace varlines;

// DialOut cuts the number at the first character refused here, so "8123#45" is dialled from
// "8123"; a space or a plus sign ends it as well.
bool IsDialKeep(char c) {
    return c == '/' || c == '\\' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
}  // namespace

// --- The offer -------------------------------------------------------------------------------------

void tChansSessions::IncomingCall(const IncomingCallRec& call, int32_t category) {
    const int32_t node = call.Node;
    ServiceLog(MakeLogLine(NodeTag(node), "CallParams",
                           Format("AONindex=%d, N_Scenario=%d", call.AONIndex, call.ScenarioNumber)));
    // The channel session's state and call fields: the release system call writes them from a
    // library thread under the same lock.
    platform::ScopedLock g(blk_.Mutex());
    tChanSession* session = GetSession(node);
    // The hold on a freed node has no timer here: it is ended by the next offer that arrives at
    // least kFreeNodeHoldMs after FreeTick. An earlier offer still finds cssWaitFreeNode and is
    // ignored below.
    if (session && session->State == cssWaitFreeNode && Now() - session->FreeTick >= kFreeNodeHoldMs)
        session->State = cssEmpty;
    if (!session) return;
    if (session->State != cssEmpty) {
        ServiceLog(MakeLogLine(NodeTag(node), "Bad State for Channel Session - Call Ignored",
                               Format("State=\"%s\", Root=\"%s\", N_Scenario=%d",
                                      std::string(GetStateName(session->State)).c_str(), call.Root.c_str(),
                                      call.ScenarioNumber)));
        return;
    }
    // Checked before any call field is written and before the node is requested, so an offer for
    // an inactive scenario leaves the channel session empty and ready for the next one.
    if (activeSessions_->GetScenarioState(call.ScenarioNumber) != scsActive) {
        ServiceLog(MakeLogLine(NodeTag(node), "No SCENARIO",
                               Format("Root=\"%s\", N_Scenario=%d", call.Root.c_str(), call.ScenarioNumber)));
        return;
    }
    // The state and call fields are stored before TakeNode because the session is opened later, in
    // NodeTaken, which chooses its action by this state and has nothing but these fields to recall
    // the offer.
    session->State = cssWaitIncomingNode;
    session->AONIndex = call.AONIndex;
    session->Category = category;
    session->CallParam1 = call.CallParam1;
    session->CallParam2 = call.CallParam2;
    session->ScenarioNumber = call.ScenarioNumber;
    session->Root = call.Root;
    session->SignSpec = call.SignSpec;
    blk_.TakeNode(node, 1, 0);
}

// --- The node-owner event ---------------------------------------------------------------------------

void tChansSessions::NodeTaken(int32_t node, uint8_t mode, int32_t serviceID) {
    platform::ScopedLock g(blk_.Mutex());  // the node's channel session and its binding
    tChanSession* session = GetSession(node);
    // The event counts as our own take when the mode is 1 and the owner is this service; a release
    // or another owner goes down the clean-up path below.
    const bool takenByUs = mode == 1 && serviceID == blk_.OwnId();
    if (!session) {
        if (!takenByUs) return;
        ServiceLog(std::string("SYSTEM: KERNEL BUG??? TAKEN NODE №"_cp1251) + std::to_string(node) + ", but there are no DESCRIBERS!!!");
        ServiceLog(std::string("SYSTEM: NODE №"_cp1251) + std::to_string(node) + " UNTAKEN...");
        FreeNode(node);
        return;
    }
    if (!takenByUs) {
        session->State = cssEmpty;
        // Both identifiers are copied before the binding is cleared, because the error still has
        // to be delivered to those sessions after the node has been detached from them.
        const int32_t sessionID = session->SessionID;
        const int32_t transferID = session->TransferSessionID;
        SetSessionID(node, *session, 0);
        session->TransferSessionID = 0;
        session->DropCache();
        if (sessionID != 0) {
            session->AON.clear();
            MarkTaken(node, false);
            const std::string record = records::Value(node, kNodeReleasedError);
            // The transfer session hears of the loss after the bound session, and not at all when
            // the first delivery returns false.
            if (DeliverStraight(sessionID, VARN_MSG_ONERROR, record.data()) && transferID != 0)
                DeliverStraight(transferID, VARN_MSG_ONERROR, record.data());
        }
        return;
    }
    // Marked before the state is looked at, since the handlers below may deliver messages or dial
    // on the node. The paths that end at the bottom of the function undo the mark and give the
    // node back.
    MarkTaken(node, true);
    switch (session->State) {
    case cssWaitIncomingNode:
        // During shutdown no new session is opened: the case breaks out to the common end, which
        // frees the node just confirmed.
        if (!Terminating()) {
            OpenIncomingSession(node, *session);
            return;
        }
        break;
    case cssWaitOutgoingNode:
        CompleteOutgoingCall(node, *session);
        return;
    // In both redirect states this confirmation just advances the state; no session is opened and
    // no message is sent from here.
    case cssWaitIncomingRedirect:
        session->State = cssProcessIncomingCall;
        return;
    case cssWaitOutgoingRedirect:
        session->State = cssProcessOutgoingCall;
        return;
    default:
        break;
    }
    MarkTaken(node, false);
    FreeNode(node);
}

std::string tChansSessions::IncomingCallVariables(int32_t node, const tChanSession& session, std::string_view params) {
    // The text is layered: scenario parameters first, then the node's call information with each
    // line prefixed (a line "X=1" becomes "InCall.X=1"), then the real node number, and last the
    // defaults.
    std::string text(params);
    if (!text.empty() && text.back() != '\n') text.append("\r\n");
    std::string callInfo;
    if (NodeRec* n = blk_.NodeAt(node)) callInfo = n->CallInfoText;
    ForEachLine(callInfo, [&](size_t, size_t, std::string_view line) {
        if (!line.empty()) text.append("InCall.").append(line).append("\r\n");
    });

    // Removed before being added, so that a node number given by the scenario parameters or the
    // call information cannot stand in for the real one.
    RemoveLines(text, "InCall.Node");
    AddLine(text, "InCall.Node", std::to_string(node));
    const SystemParamBlock& block = blk_.SystemParams();
    const std::string pinBytes = block.Read(12, 2);
    const std::string maratoryBytes = block.Read(1235, 4);
    const std::string aonIndex = std::to_string(session.AONIndex), category = std::to_string(session.Category),
                      signSpec = std::to_string(session.SignSpec),
                      maxPinErrors = std::to_string(WireReader(pinBytes).u16()),
                      maratory = std::to_string(WireReader(maratoryBytes).i32());
    const NamedValue defaults[] = {
        {"InCall.AONIndex", aonIndex},
        {"InCall.Category", category},
        {"InCall.AON", TrimText(session.AON)},
        {"InCall.NumberIn", TrimText(session.NumberIn)},
        {"InCall.CallRootName", TrimText(session.Root)},
        {"InCall.SignSpec", signSpec},
        {"System.MaxPINErrors", maxPinErrors},
        {"System.Maratory", maratory},
    };
    AddMissing(text, defaults);
    return text;
}

void tChansSessions::OpenIncomingSession(int32_t node, tChanSession& session) {
    const int32_t newID = NewSessionID();
    std::string params;
    // With no valid identifier OpenSession is not called and the entry stays null, so both
    // failures share the clean-up path below.
    std::shared_ptr<TScenarioEntry> entry =
        newID > 0 ? activeSessions_->OpenSession(newID, session.ScenarioNumber, params) : nullptr;
    // The called number of this call, before "InCall.NumberIn" is made from it (not the last call's).
    std::string secondNumber;
    int32_t callAttribute = 0;
    if (NodeRec* n = blk_.NodeAt(node)) {
        session.NumberIn = DecodeDigits(n->Digits);
        secondNumber = n->AON;
        callAttribute = n->CallId;
    }
    const std::string variables = IncomingCallVariables(node, session, params);
    if (!entry) {
        ServiceLog(MakeLogLine(NodeTag(node), "AutoOpenSession", {}, "FAIL", "SCNEntry = nil", "no session opened"));
        OpenFailureCleanUp(node, session);
        return;
    }
    const std::string& scenarioName = entry->ScenarioName;
    int32_t handle = 0;
    int32_t error = 0;
    // Lives until the function returns, so it spans the library's open call as well as the
    // delivery of the first message.
    platform::FaultSessionScope named(newID);
    const int32_t result = entry->autoOpenSession(&handle, newID, scenarioName.c_str(), variables.c_str(),
                                                  &tChansSessions::SysCall, &error);
    // Only 0 counts as opened here, unlike GenerateScenario, which also accepts 2. On failure the
    // node is unbound and freed first, and then the session identifier is released.
    if (result != 0) {
        ServiceLog(MakeLogLine(NodeTag(node), "AutoOpenSession", {}, "FAIL",
                               Format("Error=0x%x", static_cast<uint32_t>(error)), "no session opened"));
        OpenFailureCleanUp(node, session);
        ReleaseSessionID(newID);
        return;
    }
    // State and binding are in place before VARN_MSG_ONCALL is delivered, so a scenario that acts
    // on the node while handling that message finds it already bound to its session.
    session.State = cssProcessIncomingCall;
    SetSessionID(node, session, newID);
    session.Digits.clear();
    ServiceLog(MakeLogLine(NodeTag(node), "AutoOpenSession", {}, "OK",
                           Format("Ses=%d, Scenario=\"%s\"", newID, scenarioName.c_str())));
    const std::string record = records::IncomingCall(node, session.NumberIn, secondNumber, callAttribute, session.Root);
    DeliverStraight(newID, VARN_MSG_ONCALL, record.data());
}

void tChansSessions::OpenFailureCleanUp(int32_t node, tChanSession& session) {
    session.State = cssEmpty;
    SetSessionID(node, session, 0);
    session.DropCache();
    // The phrase, if there is one, is connected before FreeNode, while the node is still held; an
    // empty phrase goes straight to the release.
    const std::string phrase = blk_.NodePrefixText(node, 6);
    if (!phrase.empty()) {
        blk_.ChanOn(node);
        blk_.ConnectPhraseEx(node, phrase, 2);
    }
    FreeNode(node);
}

void tChansSessions::CompleteOutgoingCall(int32_t node, tChanSession& session) {
    session.State = cssProcessOutgoingCall;
    const std::string record = records::Node(node, 0, CommandsPending(node));
    // Starts at -1 so that a delivery which sets no result is taken as a refusal. The session
    // keeps the node only when the message is delivered and answered with 0 or 2.
    int32_t result = -1;
    if (DeliverStraight(session.SessionID, VARN_MSG_ONTAKEN, record.data(), nullptr, &result) &&
        (result == 0 || result == 2)) {
        // A take-only session keeps the node without dialling. Otherwise a non-empty DialString
        // wins over OutNumber.
        if (!session.TakeOnly)
            DialOut(node, session.DialString.empty() ? session.OutNumber : session.DialString, session.OutAONIndex,
                    session.OutCategory);
        return;
    }
    SetSessionID(node, session, 0);
    ServiceLog(std::string("SYSTEM: RESOURCE WATCHDOG - FREE NODE №"_cp1251) + std::to_string(node) + " AS UNNECESSARY");
    FreeNode(node);
}

// --- Dialling -----------------------------------------------------------------------------------------

void tChansSessions::DialOut(int32_t node, std::string_view number, int32_t aonIndex, int32_t category) {
    // NodeTaken already holds this mutex when it gets here through CompleteOutgoingCall, so the
    // lock has to be re-entrant on one thread.
    platform::ScopedLock g(blk_.Mutex());
    if (!blk_.IsNodeMine(node)) return;
    const SystemParamBlock& block = blk_.SystemParams();
    const bool escaped = block.AonIndexEscaped();
    // An invalid index falls back to the service default, and if that is invalid too, to -1, which
    // leaves aonText empty and is passed on to DialNumber as it is.
    if (!TBLK::IsValidAONIndex(aonIndex, escaped)) {
        aonIndex = blk_.Identity().DefaultAONIndex;
        if (!TBLK::IsValidAONIndex(aonIndex, escaped)) aonIndex = -1;
    }
    std::string aonText;
    if (aonIndex >= 0) {
        // Slots are 9 bytes long and lie in two areas: index 15 is at 883 + 135 = 1018, while
        // index 16 is at 1311 + 144 = 1455, because the second base is also multiplied from index
        // 0.
        const size_t offset = aonIndex < 16 ? 883 + 9 * static_cast<size_t>(aonIndex) : 1311 + 9 * static_cast<size_t>(aonIndex);
        const std::string slot = block.Read(offset, 9);
        // The first byte is the text length, limited to 8 and to the bytes actually read: a length
        // byte of 5 gives 5 characters, one of 200 gives at most 8.
        if (!slot.empty()) aonText = slot.substr(1, std::min<size_t>(static_cast<uint8_t>(slot[0]), std::min<size_t>(8, slot.size() - 1)));
    }
    size_t keep = 0;
    while (keep < number.size() && IsDialKeep(number[keep])) ++keep;
    const std::string_view kept = number.substr(0, keep);
    const ChannelRec* rec = blk_.ChannelAt(node);
    std::string_view rule;
    if (rec) {
        // The longer prefix must be tested first, since a number starting with "810" also starts
        // with "8". So "81044" uses the text at 171, "8495" the one at 70 and "2345" the one at
        // 272; without a channel record the rule stays empty.
        if (kept.starts_with("810")) rule = rec->Counted(171, 100);
        else if (kept.starts_with("8")) rule = rec->Counted(70, 100);
        else rule = rec->Counted(272, 89);
    }
    const std::string converted = ConvertDialNumber(block, aonText, kept, rule);
    blk_.DialNumber(node, converted, aonIndex, category);
}

// --- Helpers ------------------------------------------------------------------------------------------

void tChansSessions::FreeNode(int32_t node) { blk_.TakeNode(node, 0, 0); }

bool tChansSessions::CommandsPending(int32_t node) {
    platform::ScopedLock g(blk_.Mutex());
    // A node with no record counts as having nothing pending; otherwise a positive TimeOut or a
    // non-empty queue is enough. The answer goes into the record sent with VARN_MSG_ONTAKEN.
    const NodeRec* n = blk_.NodeAt(node);
    return n && (n->TimeOut > 0 || !n->CmdQueue.empty());
}

}  // namespace varn
