#include "blk/chanel_handler.h"

#include "blk/blk.h"

namespace varn {

void TDefaultHandler::ChanReset(TBLK& blk, int32_t node) {
    NodeRec* n = blk.NodeAt(node);
    if (!n) return;
    n->State = 0;
    n->IntState = insIdle;
    n->CallDir = 0;
    n->ErrorCode = 0;
    n->TimeOut = -1;
    n->PeerNode = -1;
    n->WaitNode = -1;
    n->AON.clear();
    n->PendingPhrase.clear();
    n->CmdQueue.clear();
    if (blk.IsNodeMine(node)) blk.EvState.Fire(node, 0);
}

void TDefaultHandler::OnExtVoice(TBLK& blk, int32_t node, std::string_view list, uint8_t byte6,
                                 uint8_t byte5, uint8_t code) {
    if (IsValidNode(node)) blk.EvExtVoice.Fire(node, code, list, byte6, byte5);
}

// TODO(state machine): the operations below are still empty.
void TDefaultHandler::ProcessQueue(TBLK&, int32_t) {}
void TDefaultHandler::TerminateSequence(TBLK&, int32_t) {}
void TDefaultHandler::OnTimeOut(TBLK&, int32_t) {}
void TDefaultHandler::OnDtmfTimeOut(TBLK&, int32_t) {}
void TDefaultHandler::OnLineError(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::OnNoTransite(TBLK&, int32_t) {}
void TDefaultHandler::OnNumber(TBLK&, int32_t, std::string_view) {}
void TDefaultHandler::OnCallInfo(TBLK&, int32_t, std::string_view) {}
void TDefaultHandler::OnAON(TBLK&, int32_t, std::string_view) {}
void TDefaultHandler::OnOnline(TBLK&, int32_t) {}
void TDefaultHandler::OnOffLine(TBLK&, int32_t) {}
void TDefaultHandler::OnCall(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::OnFree(TBLK&, int32_t) {}
void TDefaultHandler::OnBusy(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::OnAnswer(TBLK&, int32_t) {}
void TDefaultHandler::OnReadyForNum(TBLK&, int32_t) {}
void TDefaultHandler::OnVoiceOperation(TBLK&, int32_t, std::string_view, uint8_t) {}
void TDefaultHandler::OnConnected(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::OnConnected1(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::OnConnected2(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::OnConnectedFS(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::OnBlocking(TBLK&, int32_t) {}
void TDefaultHandler::OnModemOperation(TBLK&, int32_t, int32_t, std::string_view, uint8_t) {}
void TDefaultHandler::ChanOff(TBLK&, int32_t) {}
void TDefaultHandler::ChanOffReason(TBLK&, int32_t, uint8_t) {}
void TDefaultHandler::ChanBridge(TBLK&, int32_t, int32_t, std::string_view) {}
void TDefaultHandler::ChanOn(TBLK&, int32_t) {}
void TDefaultHandler::ChanHold(TBLK&, int32_t) {}
void TDefaultHandler::ChanAlerting(TBLK&, int32_t, uint8_t) {}
void TDefaultHandler::DialNumber(TBLK&, int32_t, std::string_view, int32_t, int32_t) {}
void TDefaultHandler::DialDTMF(TBLK&, int32_t, std::string_view) {}
void TDefaultHandler::RepeatCall(TBLK&, int32_t) {}
void TDefaultHandler::ConnectPhrase(TBLK&, int32_t, std::string_view, uint8_t) {}
void TDefaultHandler::ConnMatr(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::ConnNodeToListen(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::AddToConference(TBLK&, int32_t, bool, int32_t) {}
void TDefaultHandler::RemoveFromConference(TBLK&, int32_t, int32_t) {}
void TDefaultHandler::ModemOperation(TBLK&, int32_t, uint8_t, int32_t, std::string_view) {}
void TDefaultHandler::DoExtVoiceOperation(TBLK&, int32_t, uint8_t, std::string_view, int32_t) {}

}  // namespace varn
