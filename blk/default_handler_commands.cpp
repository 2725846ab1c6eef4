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

void ConnectTrace(const char* what, int32_t node, int32_t nodeTo, const NodeRec& a, const NodeRec& b, int mode) {
    BlkTrace(Format("%s ( [Node=%d, NodeTo=%d, IntStateNode=%d, IntStateNodeTo=%d, Mode=%d]", what, node, nodeTo,
                       a.IntState, b.IntState, mode));
}

// A line in insWStatus is asked for its status and held with the answer; `from` names the command
// in the trace line.
void StatusThenHold(int32_t node, NodeRec& n, const char* from) {
    SendToBlk(CmdGetNodeStatus(node));
    n.TimeOut = 4000;
    BlkTrace(Format("Send CMGETNODESTATUS (%s) [Node=%d, NewIntState=\"%s\", OldIntState=%d, TimeOut=%d (ms)]", from,
                       node, "insWHold", n.IntState, n.TimeOut));
    n.IntState = insWHold;
    n.PendingPhrase.clear();
}

bool IsMultimedia(TBLK& blk, int32_t node) { return dynamic_cast<TMMediaHandler*>(blk.HandlerOf(node)) != nullptr; }

}  // namespace

void TDefaultHandler::ChanOff(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (DeferWhileWaiting(*n, 0x03, node, 5000)) return;
    SendToBlk(CmdDisconnect(node));
    n->IntState = insReset;
    n->TimeOut = 5000;
}

void TDefaultHandler::ChanOffReason(TBLK& blk, int32_t node, uint8_t reason) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (Waiting(*n)) {
        std::string p = Packet(0x03, node);
        WireWriter(p).i32(reason);
        QueueAdd(n->CmdQueue, p, 5000);
        return;
    }
    SendToBlk(CmdDisconnect(node, reason));
    n->IntState = insReset;
    n->TimeOut = 5000;
}

void TDefaultHandler::ChanBridge(TBLK& blk, int32_t node, int32_t node2, std::string_view number) {
    NodeRec* n = blk.NodeAt(node);
    if (!n || !IsValidNode(node2)) return;
    switch (n->IntState) {
        case insCall:
        case insDial:
        case insAnswered:
        case insHold:
        case insConnected:
            SendToBlk(CmdStoreNumber(node2, EncodeDialString(number)));
            SendToBlk(CmdConnect(node, node2, 2));
            break;
        case insWReady:
        case insWHold:
        case insVoice:
        case insConference:
        case insWConnect:
        case insWStatus: {
            std::string p = ConnectPacket(node, node2, 0x02);
            WireWriter(p).u8(0).bytes(number);
            QueueAdd(n->CmdQueue, p, 5000);
            break;
        }
        default: break;
    }
}

void TDefaultHandler::ChanOn(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    BlkTrace(Format("TDefaultHandler.ChanOn [Node=%d, IntState=%d,  TimeOut=%d (ms)] ->IGNORE", node, n->IntState,
                       n->TimeOut));
}

void TDefaultHandler::ChanHold(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (DeferWhileWaiting(*n, 0x04, node, 2000)) return;
    switch (n->IntState) {
        case insCall:
        case insAnswered:
        case insHold:
        case insVoice:
        case insConference:
        case insConnected: break;
        case insWStatus: StatusThenHold(node, *n, "ChanHold"); return;
        default: return;
    }
    if (!n->PendingPhrase.empty()) {
        ConnectPhrase(blk, node, {}, 0);  // stops the voice and comes back here
        return;
    }
    const int32_t peer = n->IntState == insConnected ? n->PeerNode : -1;
    n->PeerNode = -1;
    auto hold = [](int32_t which, NodeRec& r) {
        r.TimeOut = 4000;
        BlkTrace(Format("Send CMHOLD (ChanHold) [Node=%d, NewIntState=\"%s\", OldIntState=%d, TimeOut=%d (ms)]",
                           which, "insWHold", r.IntState, r.TimeOut));
        r.IntState = insWHold;
        SendToBlk(CmdHold(which));
    };
    if (n->State != nsConference) hold(node, *n);
    if (NodeRec* p = blk.NodeAt(peer); p && p->IntState == insConnected && p->State != nsConference) {
        p->PeerNode = -1;
        hold(peer, *p);
    }
}

void TDefaultHandler::ChanAlerting(TBLK&, int32_t node, uint8_t value) { SendToBlk(CmdFree(node, value)); }

void TDefaultHandler::DialNumber(TBLK&, int32_t, std::string_view, int32_t, int32_t) {}
void TDefaultHandler::RepeatCall(TBLK&, int32_t) {}
void TDefaultHandler::ModemOperation(TBLK&, int32_t, uint8_t, int32_t, std::string_view) {}

void TDefaultHandler::DialDTMF(TBLK& blk, int32_t node, std::string_view number) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (n->DtmfTimeOut > 0) {
        n->DtmfRest.append(number);
        return;
    }
    std::string codes;
    size_t i = 0;
    for (; i < number.size() && number[i] != '.'; ++i)
        if (int c = DtmfCode(number[i]); c >= 0) codes.push_back(static_cast<char>(c));
    size_t shown = i < number.size() ? i + 1 : i;  // up to and including the "." where it stopped
    if (i + 1 < number.size()) {
        n->DtmfTimeOut = 1000;
        n->DtmfRest.assign(number.substr(i + 1));
        BlkTrace(Format("set DialDTMF timeout  [Node=%d, NumberWait=\"%s\", TimeOut=%d (ms)]", node,
                           n->DtmfRest.c_str(), n->DtmfTimeOut));
    }
    if (codes.empty()) return;
    SendToBlk(CmdStoreNumber(node, codes));
    BlkTrace(Format("send DialDTMF [Node=%d, Number=\"%.*s\"]", node, static_cast<int>(shown), number.data()));
}

void TDefaultHandler::ConnectPhrase(TBLK& blk, int32_t node, std::string_view phrase, uint8_t playCount) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    std::string e = Packet(cmConnectVoice, node);
    WireWriter(e).u8(playCount).bytes(phrase);
    BlkTrace(Format("Try Send ConnectPhrase [Node=%d, IntState=\"%d\", State=%d, TimeOut=%d, PlayCount=%d, "
                       "PhraseLength=%d, CurrVoiceLength=%d, S_phrase=\"%s\"]",
                       node, n->IntState, n->State, n->TimeOut, playCount, static_cast<int>(phrase.size()),
                       static_cast<int>(n->PendingPhrase.size()), PhraseWords(phrase).c_str()));
    if (phrase.size() < 2) {
        n->PendingPhrase.clear();
        QueueTrim(n->CmdQueue);
        ChanHold(blk, node);
        BlkTrace(Format("Send HOLD TDefaultHandler.ConnectPhrase (empty voice) [Node=%d, NewIntState=%d, State=%d, "
                           "TimeOut=%d (ms)]",
                           node, n->IntState, n->State, n->TimeOut));
        return;
    }
    if (Waiting(*n)) {
        QueueAdd(n->CmdQueue, e, 2000);
        return;
    }
    auto send = [&] { SendToBlk(std::string(1, static_cast<char>(kHardwareCommand)) + e); };
    switch (n->IntState) {
        case insCall:
        case insDial:
            send();
            n->PendingPhrase.assign(phrase);
            break;
        case insAnswered:
        case insHold:
        case insWConnect:
            if (n->PendingPhrase.empty()) {
                n->IntState = insVoice;
                n->PlayOnes = playCount != 0;
                send();
                n->PendingPhrase.assign(phrase);
                n->TimeOut = 4000;
            } else {
                if (!n->PlayOnes) ConnectPhrase(blk, node, {}, 0);
                QueueInsertFront(n->CmdQueue, e, 2000);
            }
            break;
        case insConnected:
            ChanHold(blk, node);
            BlkTrace(Format("Send HOLD TDefaultHandler.ConnectPhrase (insConnected) [Node=%d, NewIntState=\"%s\", "
                               "State=%d, TimeOut=%d (ms)]",
                               node, "insConnected", n->State, n->TimeOut));
            QueueAdd(n->CmdQueue, e, 2000);
            break;
        case insWStatus: StatusThenHold(node, *n, "ConnectPhrase"); break;
        default: break;
    }
}

void TDefaultHandler::ConnMatr(TBLK& blk, int32_t node, int32_t nodeTo) {
    NodeRec* a = blk.NodeAt(node);
    NodeRec* b = blk.NodeAt(nodeTo);
    if (!a || !b) return;
    auto defer = [&] {
        ConnectTrace("Add CONNECT to QUEUE", node, nodeTo, *a, *b, 0);
        QueueAdd(a->CmdQueue, ConnectPacket(node, nodeTo, 0x00), 5000);
    };
    if (Waiting(*a) && !MayInterrupt(*a)) {
        defer();
        return;
    }
    bool forced = false;
    if (IsSLMLine(blk, node) && a->IntState == insBusy) {
        a->IntState = insAnswered;
        forced = true;
    }
    if (IsSLMLine(blk, nodeTo) && b->IntState == insBusy) {
        a->IntState = insAnswered;
        forced = true;
    }
    auto sendToDialling = [&](const char* what) {
        SendToBlk(CmdConnect(nodeTo, node, IsMultimedia(blk, nodeTo) ? 0 : 1));
        ConnectTrace(what, node, nodeTo, *a, *b, 1);
    };
    switch (a->IntState) {
        case insCall:
        case insAnswered:
        case insHold:
        case insWConnect:
        case insConnected:
            if (b->IntState == insDial || b->IntState == insFree) {
                sendToDialling("Send CONNECT TDefaultHandler.ConnMatr 2");
            } else if (b->IntState != insIdle) {
                a->WaitNode = nodeTo;
                if (!forced) {
                    a->TimeOut = 5000;
                    a->IntState = insWConnect;
                }
                b->WaitNode = node;
                if (Waiting(*b) && b->IntState != insWConnect) {
                    blk.ConnMatr(nodeTo, node);  // the other side connects once it is free
                } else {
                    if (!forced) {
                        b->IntState = insWConnect;
                        b->TimeOut = 5000;
                    }
                    SendToBlk(CmdConnect(nodeTo, node));
                    ConnectTrace("Send CONNECT TDefaultHandler.ConnMatr 3", node, nodeTo, *a, *b, 0);
                }
            }
            break;
        case insDial:
        case insFree:
            if (!Waiting(*b)) sendToDialling("Send CONNECT TDefaultHandler.ConnMatr 1");
            else blk.ConnMatr(nodeTo, node);
            break;
        case insWHold: defer(); break;
        default: ConnectTrace("Lost CONNECT to QUEUE", node, nodeTo, *a, *b, 0); break;
    }
}

void TDefaultHandler::ConnNodeToListen(TBLK& blk, int32_t node, int32_t nodeTo) {
    NodeRec* a = blk.NodeAt(node);
    NodeRec* b = blk.NodeAt(nodeTo);
    if (!a || !b) return;
    if (Waiting(*a) && !MayInterrupt(*a)) {
        QueueAdd(a->CmdQueue, ConnectPacket(node, nodeTo, 0x01), 5000);
        return;
    }
    if (IsSLMLine(blk, node) && a->IntState == insBusy) a->IntState = insAnswered;
    auto listen = [&](const char* what) {
        SendToBlk(CmdConnect(nodeTo, node, 1));
        ConnectTrace(what, node, nodeTo, *a, *b, 1);
    };
    switch (a->IntState) {
        case insCall:
        case insAnswered:
        case insHold:
        case insWConnect:
        case insConnected:
            if (b->IntState == insDial || b->IntState == insFree) {
                listen("Send CONNECT TDefaultHandler.ConnNodeToListen 2");
                a->TimeOut = -1;
            } else {
                BlkTrace(Format("??? CONNECT TDefaultHandler.ConnNodeToListen ( [Node=%d, NodeTo=%d, "
                                   "NodeStates={%d,%d}, NodeToStates={%d,%d}, Mode=%d]",
                                   node, nodeTo, a->State, a->IntState, b->State, b->IntState, 1));
                a->IntState = insWConnect;
                if (Waiting(*b) && b->IntState != insWConnect)
                    QueueAdd(a->CmdQueue, ConnectPacket(node, nodeTo, 0x01), 5000);
                a->WaitNode = -1;
                a->TimeOut = -1;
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

void TDefaultHandler::AddToConference(TBLK& blk, int32_t node, bool listen, int32_t confId) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (Waiting(*n)) {
        std::string p = Packet(0x13, node);
        WireWriter(p).i32(confId).u8(listen ? 1 : 0);
        QueueAdd(n->CmdQueue, p, 5000);
        return;
    }
    n->IntState = insConference;
    SendToBlk(listen ? CmdAddNodeToConferenceIn(confId, node) : CmdAddNodeToConference(confId, node));
}

void TDefaultHandler::RemoveFromConference(TBLK& blk, int32_t node, int32_t confId) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    if (Waiting(*n)) {
        std::string p = Packet(0x15, node);
        WireWriter(p).i32(confId);
        QueueAdd(n->CmdQueue, p, 5000);
        return;
    }
    if (n->State == nsConference) n->State = nsHold;
    SendToBlk(CmdRemoveNodeFromConference(confId, node));
}

void TDefaultHandler::DoExtVoiceOperation(TBLK&, int32_t node, uint8_t mediaType, std::string_view voice,
                                          int32_t mode) {
    SendToBlk(ExtVoiceMessage(mediaType, node, mode, voice));
}

}  // namespace varn
