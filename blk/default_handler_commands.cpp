// The channel commands of the default handler: each is sent now, deferred in the node's command
// queue while the node waits for the hardware, or ignored, by the node's state.
#include "blk/blk.h"
#include "blk/blk_trace.h"
#include "blk/chanel_handler.h"
#include "blk/handler_support.h"
#include "blk/hardware_packets.h"
#include "blk/message_codes.h"
#include "blk/send_to_blk.h"
#include "platform/text_format.h"

namespace varn {
using namespace handler;

namespace {

// Two bytes make one word, low byte first: the bytes 0x34 0x12 come out as 0x1234. An odd last
// byte is left out. Seven characters are reserved per word: "0x", four digits and a comma.
std::string PhraseWords(std::string_view phrase) {
    std::string s;
    s.reserve(phrase.size() / 2 * 7);
    for (size_t i = 0; i + 1 < phrase.size(); i += 2) {
        unsigned w = static_cast<uint8_t>(phrase[i]) | static_cast<uint8_t>(phrase[i + 1]) << 8;
        if (i) s += ',';
        s += "0x";
        for (int shift = 12; shift >= 0; shift -= 4) s += HexDigit(w >> shift);
    }
    return s;
}

void ConnectTrace(const char* what, const NodeRec& a, const NodeRec& b, int mode) {
    BlkTraceFormat("%s ( [Node=%d, NodeTo=%d, IntStateNode=%d, IntStateNodeTo=%d, Mode=%d]", what, a.Node, b.Node,
                      a.IntState, b.IntState, mode);
}

// A line in insWStatus is asked for its status and held with the answer; `from` names the command
// in the trace line.
void StatusThenHold(NodeRec& n, const char* from) {
    SendToBlk(CmdGetNodeStatus(n.Node));
    n.TimeOut = 4000;
    BlkTraceFormat("Send CMGETNODESTATUS (%s) [Node=%d, NewIntState=\"%s\", OldIntState=%d, TimeOut=%d (ms)]", from,
                      n.Node, "insWHold", n.IntState, n.TimeOut);
    // Set after the trace line, which prints the state being left as OldIntState. TimeOut is
    // already 4000 here, so Waiting is true and later commands that check it are deferred.
    n.IntState = insWHold;
    n.PendingPhrase.clear();
}

// False for a node without a handler too, since dynamic_cast of a null pointer gives null.
bool IsMultimedia(TBLK& blk, int32_t node) { return dynamic_cast<TMMediaHandler*>(blk.HandlerOf(node)) != nullptr; }

}  // namespace

// The disconnect starts a wait of its own: with TimeOut at 5000 Waiting is true, so a following
// command that checks it goes into CmdQueue. A disconnect asked for during a wait is queued and
// leaves IntState and TimeOut as they are.
void TDefaultHandler::ChanOff(TBLK&, NodeRec& n) {
    if (DeferWhileWaiting(n, 0x03, 5000)) return;
    SendToBlk(CmdDisconnect(n.Node));
    n.IntState = insReset;
    n.TimeOut = 5000;
}

void TDefaultHandler::ChanOffReason(TBLK&, NodeRec& n, uint8_t reason) {
    if (Waiting(n)) {
        // Same code 0x03 as the packet of ChanOff, with the reason as a further i32: 9 bytes
        // instead of 5.
        std::string p = Packet(0x03, n.Node);
        WireWriter(p).i32(reason);
        QueueAdd(n.CmdQueue, p, 5000);
        return;
    }
    SendToBlk(CmdDisconnect(n.Node, reason));
    n.IntState = insReset;
    n.TimeOut = 5000;
}

// The choice is made by IntState and not by Waiting: the first group of states sends at once, the
// second defers, the rest ignore the command. No branch changes IntState or TimeOut, so a bridge
// starts no wait here.
void TDefaultHandler::ChanBridge(TBLK&, NodeRec& n, int32_t node2, std::string_view number) {
    if (!IsValidNode(node2)) return;
    switch (n.IntState) {
        case insCall:
        case insDial:
        case insAnswered:
        case insHold:
        case insConnected:
            // The number goes to node2 ahead of the connect. It is encoded only on this path; the
            // queued packet below carries it as it was given.
            SendToBlk(CmdStoreNumber(node2, EncodeDialString(number)));
            SendToBlk(CmdConnect(n.Node, node2, 2));
            break;
        case insWReady:
        case insWHold:
        case insVoice:
        case insConference:
        case insWConnect:
        case insWStatus: {
            std::string p = ConnectPacket(n.Node, node2, 0x02);
            WireWriter(p).u8(0).bytes(number);
            QueueAdd(n.CmdQueue, p, 5000);
            break;
        }
        default: break;
    }
}

void TDefaultHandler::ChanOn(TBLK&, NodeRec& n) {
    BlkTraceFormat("TDefaultHandler.ChanOn [Node=%d, IntState=%d,  TimeOut=%d (ms)] ->IGNORE", n.Node, n.IntState,
                      n.TimeOut);
}

// Holds both ends of a connection: the PeerNode links are dropped on each side and each side gets
// its own hold command, which sets insWHold and a wait of 4000 ms. States not listed in the switch
// ignore the command.
void TDefaultHandler::ChanHold(TBLK& blk, NodeRec& n) {
    if (DeferWhileWaiting(n, 0x04, 2000)) return;
    switch (n.IntState) {
        case insCall:
        case insAnswered:
        case insHold:
        case insVoice:
        case insConference:
        case insConnected: break;
        case insWStatus: StatusThenHold(n, "ChanHold"); return;
        default: return;
    }
    // ConnectPhrase with an empty phrase clears PendingPhrase and calls ChanHold again. That
    // second pass finds the phrase gone and goes on below, so the two methods do not call each
    // other endlessly.
    if (!n.PendingPhrase.empty()) {
        ConnectPhrase(blk, n, {}, 0);  // stops the voice and comes back here
        return;
    }
    // Read before PeerNode is cleared on the next line, and taken into account only while this
    // node is insConnected.
    const int32_t peer = n.IntState == insConnected ? n.PeerNode : -1;
    n.PeerNode = -1;
    auto hold = [](NodeRec& r) {
        r.TimeOut = 4000;
        BlkTraceFormat("Send CMHOLD (ChanHold) [Node=%d, NewIntState=\"%s\", OldIntState=%d, TimeOut=%d (ms)]",
                          r.Node, "insWHold", r.IntState, r.TimeOut);
        r.IntState = insWHold;
        SendToBlk(CmdHold(r.Node));
    };
    // A node in nsConference gets no hold command and keeps its IntState; its peer is still
    // handled below.
    if (n.State != nsConference) hold(n);
    // The peer is held only if it is itself still insConnected. One that has moved on to another
    // state keeps that state and its PeerNode.
    if (NodeRec* p = blk.NodeAt(peer); p && p->IntState == insConnected && p->State != nsConference) {
        p->PeerNode = -1;
        hold(*p);
    }
}

void TDefaultHandler::ChanAlerting(TBLK&, NodeRec& n, uint8_t value) { SendToBlk(CmdFree(n.Node, value)); }

void TDefaultHandler::DialNumber(TBLK&, NodeRec&, std::string_view, int32_t, int32_t) {}
void TDefaultHandler::RepeatCall(TBLK&, NodeRec&) {}
void TDefaultHandler::ModemOperation(TBLK&, NodeRec&, uint8_t, int32_t, std::string_view) {}

// A "." splits the number: what precedes it is sent now, the rest is kept in DtmfRest with a
// timeout of 1000. For "12.34" the codes of 1 and 2 go out, DtmfRest becomes "34" and the trace
// shows "12.". Characters for which DtmfCode is negative are skipped.
void TDefaultHandler::DialDTMF(TBLK&, NodeRec& n, std::string_view number) {
    // During a pause new digits join the end of the rest; sent at once they would overtake the
    // digits already held back.
    if (n.DtmfTimeOut > 0) {
        n.DtmfRest.append(number);
        return;
    }
    std::string codes;
    size_t i = 0;
    for (; i < number.size() && number[i] != '.'; ++i)
        if (int c = DtmfCode(number[i]); c >= 0) codes.push_back(static_cast<char>(c));
    size_t shown = i < number.size() ? i + 1 : i;  // up to and including the "." where it stopped
    // A "." at the very end starts no pause, as nothing follows it. A "." at the start sets the
    // pause and sends nothing now.
    if (i + 1 < number.size()) {
        n.DtmfTimeOut = 1000;
        n.DtmfRest.assign(number.substr(i + 1));
        BlkTraceFormat("set DialDTMF timeout  [Node=%d, NumberWait=\"%s\", TimeOut=%d (ms)]", n.Node,
                          n.DtmfRest.c_str(), n.DtmfTimeOut);
    }
    if (codes.empty()) return;
    SendToBlk(CmdStoreNumber(n.Node, codes));
    BlkTraceFormat("send DialDTMF [Node=%d, Number=\"%.*s\"]", n.Node, static_cast<int>(shown), number.data());
}

void TDefaultHandler::ConnectPhrase(TBLK& blk, NodeRec& n, std::string_view phrase, uint8_t playCount) {
    // The same bytes serve the queue and the hardware: queue packets lack the leading command
    // byte, and send() below puts kHardwareCommand in front.
    std::string e = Packet(cmConnectVoice, n.Node);
    WireWriter(e).u8(playCount).bytes(phrase);
    BlkTraceFormat("Try Send ConnectPhrase [Node=%d, IntState=\"%d\", State=%d, TimeOut=%d, PlayCount=%d, "
                      "PhraseLength=%d, CurrVoiceLength=%d, S_phrase=\"%s\"]",
                      n.Node, n.IntState, n.State, n.TimeOut, playCount, static_cast<int>(phrase.size()),
                      static_cast<int>(n.PendingPhrase.size()), PhraseWords(phrase).c_str());
    // Less than one 2-byte word means "stop the voice". PendingPhrase must be cleared before
    // ChanHold, which would otherwise call back into this method. As this comes ahead of the
    // Waiting check, the queue is trimmed even during a wait, and ChanHold then defers the hold as
    // code 0x04.
    if (phrase.size() < 2) {
        n.PendingPhrase.clear();
        QueueTrim(n.CmdQueue);
        ChanHold(blk, n);
        BlkTraceFormat("Send HOLD TDefaultHandler.ConnectPhrase (empty voice) [Node=%d, NewIntState=%d, State=%d, "
                          "TimeOut=%d (ms)]",
                          n.Node, n.IntState, n.State, n.TimeOut);
        return;
    }
    if (Waiting(n)) {
        QueueAdd(n.CmdQueue, e, 2000);
        return;
    }
    auto send = [&] { SendToBlk(std::string(1, static_cast<char>(kHardwareCommand)) + e); };
    switch (n.IntState) {
        // The phrase is sent alongside the call or the dialling: IntState stays, and no wait is
        // started.
        case insCall:
        case insDial:
            send();
            n.PendingPhrase.assign(phrase);
            break;
        case insAnswered:
        case insHold:
        case insWConnect:
            // With no phrase pending, this one starts: insVoice and a wait of 4000 ms. PlayOnes is
            // false only for playCount 0, the repeated phrase that a later phrase or a connection
            // may break off.
            if (n.PendingPhrase.empty()) {
                n.IntState = insVoice;
                n.PlayOnes = playCount != 0;
                send();
                n.PendingPhrase.assign(phrase);
                n.TimeOut = 4000;
            } else {
                // A repeated phrase is stopped first, one with a play count is left running. The
                // insertion follows the stop, so that QueueTrim inside it works on the queue
                // without the new phrase.
                if (!n.PlayOnes) ConnectPhrase(blk, n, {}, 0);
                QueueInsertFront(n.CmdQueue, e, 2000);
            }
            break;
        case insConnected:
            // ChanHold separates the node from its peer first; the phrase then waits in the queue
            // instead of being sent into the connection.
            ChanHold(blk, n);
            BlkTraceFormat("Send HOLD TDefaultHandler.ConnectPhrase (insConnected) [Node=%d, NewIntState=\"%s\", "
                              "State=%d, TimeOut=%d (ms)]",
                              n.Node, "insConnected", n.State, n.TimeOut);
            QueueAdd(n.CmdQueue, e, 2000);
            break;
        case insWStatus: StatusThenHold(n, "ConnectPhrase"); break;
        default: break;
    }
}

void TDefaultHandler::ConnMatr(TBLK& blk, NodeRec& a, int32_t nodeTo) {
    NodeRec* b = blk.NodeAt(nodeTo);
    if (!b) return;
    auto defer = [&] {
        ConnectTrace("Add CONNECT to QUEUE", a, *b, 0);
        QueueAdd(a.CmdQueue, ConnectPacket(a.Node, nodeTo, 0x00), 5000);
    };
    if (Waiting(a) && !MayInterrupt(a)) {
        defer();
        return;
    }
    // While forced is set, the code below leaves IntState and TimeOut of both nodes alone instead
    // of moving them to insWConnect with a 5000 ms wait.
    bool forced = false;
    if (IsSLMLine(blk, a.Node) && a.IntState == insBusy) {
        a.IntState = insAnswered;
        forced = true;
    }
    if (IsSLMLine(blk, nodeTo) && b->IntState == insBusy) {
        a.IntState = insAnswered;
        forced = true;
    }
    // Used when one side is dialling or free. The connect argument is 0 if nodeTo has a multimedia
    // handler and 1 otherwise; neither node changes state or starts a wait.
    auto sendToDialling = [&](const char* what) {
        SendToBlk(CmdConnect(nodeTo, a.Node, IsMultimedia(blk, nodeTo) ? 0 : 1));
        ConnectTrace(what, a, *b, 1);
    };
    switch (a.IntState) {
        case insCall:
        case insAnswered:
        case insHold:
        case insWConnect:
        case insConnected:
            if (b->IntState == insDial || b->IntState == insFree) {
                sendToDialling("Send CONNECT TDefaultHandler.ConnMatr 2");
            } else if (b->IntState != insIdle) {
                // WaitNode and insWConnect are set on this node before blk.ConnMatr is called with
                // the nodes swapped. If that call leads back to this method and gets past its
                // queue check, it finds this node in insWConnect and sends the connect rather than
                // swapping once more.
                a.WaitNode = nodeTo;
                if (!forced) {
                    a.TimeOut = 5000;
                    a.IntState = insWConnect;
                }
                b->WaitNode = a.Node;
                if (Waiting(*b) && b->IntState != insWConnect) {
                    blk.ConnMatr(nodeTo, a.Node);  // the other side connects once it is free
                } else {
                    if (!forced) {
                        b->IntState = insWConnect;
                        b->TimeOut = 5000;
                    }
                    SendToBlk(CmdConnect(nodeTo, a.Node));
                    ConnectTrace("Send CONNECT TDefaultHandler.ConnMatr 3", a, *b, 0);
                }
            }
            break;
        case insDial:
        case insFree:
            if (!Waiting(*b)) sendToDialling("Send CONNECT TDefaultHandler.ConnMatr 1");
            else blk.ConnMatr(nodeTo, a.Node);
            break;
        // Reached when the timeout has ended but the state is still insWHold: the connection is
        // queued, as it would be during the wait.
        case insWHold: defer(); break;
        // In the remaining states, insIdle for one, the request is dropped with only this trace
        // line.
        default: ConnectTrace("Lost CONNECT to QUEUE", a, *b, 0); break;
    }
}

void TDefaultHandler::ConnNodeToListen(TBLK& blk, NodeRec& a, int32_t nodeTo) {
    NodeRec* b = blk.NodeAt(nodeTo);
    if (!b) return;
    if (Waiting(a) && !MayInterrupt(a)) {
        QueueAdd(a.CmdQueue, ConnectPacket(a.Node, nodeTo, 0x01), 5000);
        return;
    }
    if (IsSLMLine(blk, a.Node) && a.IntState == insBusy) a.IntState = insAnswered;
    auto listen = [&](const char* what) {
        SendToBlk(CmdConnect(nodeTo, a.Node, 1));
        ConnectTrace(what, a, *b, 1);
    };
    switch (a.IntState) {
        case insCall:
        case insAnswered:
        case insHold:
        case insWConnect:
        case insConnected:
            if (b->IntState == insDial || b->IntState == insFree) {
                listen("Send CONNECT TDefaultHandler.ConnNodeToListen 2");
                a.TimeOut = -1;
            } else {
                BlkTraceFormat("??? CONNECT TDefaultHandler.ConnNodeToListen ( [Node=%d, NodeTo=%d, "
                                  "NodeStates={%d,%d}, NodeToStates={%d,%d}, Mode=%d]",
                                  a.Node, nodeTo, a.State, a.IntState, b->State, b->IntState, 1);
                a.IntState = insWConnect;
                if (Waiting(*b) && b->IntState != insWConnect)
                    QueueAdd(a.CmdQueue, ConnectPacket(a.Node, nodeTo, 0x01), 5000);
                // Both timeouts are ended, so Waiting is false for either node and later commands
                // are not deferred. ConnMatr differs here: it gives both sides 5000 ms.
                a.WaitNode = -1;
                a.TimeOut = -1;
                b->WaitNode = -1;
                b->IntState = insWConnect;
                b->TimeOut = -1;
                listen("Send CONNECT TDefaultHandler.ConnNodeToListen 3");
            }
            break;
        case insDial:
        case insFree: listen("Send CONNECT TDefaultHandler.ConnNodeToListen 1"); break;
        default: break;
    }
}

void TDefaultHandler::AddToConference(TBLK&, NodeRec& n, bool listen, int32_t confId) {
    if (Waiting(n)) {
        std::string p = Packet(0x13, n.Node);
        WireWriter(p).i32(confId).u8(listen ? 1 : 0);
        QueueAdd(n.CmdQueue, p, 5000);
        return;
    }
    // The state changes at once and TimeOut is not touched, so joining a conference starts no
    // wait.
    n.IntState = insConference;
    SendToBlk(listen ? CmdAddNodeToConferenceIn(confId, n.Node) : CmdAddNodeToConference(confId, n.Node));
}

void TDefaultHandler::RemoveFromConference(TBLK&, NodeRec& n, int32_t confId) {
    if (Waiting(n)) {
        std::string p = Packet(0x15, n.Node);
        WireWriter(p).i32(confId);
        QueueAdd(n.CmdQueue, p, 5000);
        return;
    }
    // ChanHold sends no hold command to a node in nsConference, so leaving the conference has to
    // end that state. IntState is not changed here.
    if (n.State == nsConference) n.State = nsHold;
    SendToBlk(CmdRemoveNodeFromConference(confId, n.Node));
}

void TDefaultHandler::DoExtVoiceOperation(TBLK&, NodeRec& n, uint8_t mediaType, std::string_view voice,
                                          int32_t mode) {
    // Sent whether or not the node waits; nothing is queued and no field of the node changes.
    SendToBlk(ExtVoiceMessage(mediaType, n.Node, mode, voice));
}

}  // namespace varn
