// Channel handlers: one object per line type of the channel table, holding no per-node data.
// Every operation gets the hardware control object and the node; all state is in the NodeRec.
// They run inside TBLK's lock.
#pragma once

#include <cstdint>
#include <string_view>

namespace varn {

class TBLK;

class TChanelHandler {
public:
    virtual ~TChanelHandler() = default;

    // In the handler table's slot order; the slots without a caller (18, 23, 30, 36, 37, 44)
    // have no operation here.
    virtual void ChanReset(TBLK& blk, int32_t node) = 0;
    virtual void ProcessQueue(TBLK& blk, int32_t node) = 0;
    virtual void TerminateSequence(TBLK& blk, int32_t node) = 0;
    virtual void OnTimeOut(TBLK& blk, int32_t node) = 0;
    virtual void OnDtmfTimeOut(TBLK& blk, int32_t node) = 0;
    virtual void OnLineError(TBLK& blk, int32_t node, int32_t code) = 0;
    virtual void OnNoTransite(TBLK& blk, int32_t node) = 0;
    virtual void OnNumber(TBLK& blk, int32_t node, std::string_view digits) = 0;
    virtual void OnCallInfo(TBLK& blk, int32_t node, std::string_view info) = 0;
    virtual void OnAON(TBLK& blk, int32_t node, std::string_view digits) = 0;
    virtual void OnOnline(TBLK& blk, int32_t node) = 0;
    virtual void OnOffLine(TBLK& blk, int32_t node) = 0;
    virtual void OnCall(TBLK& blk, int32_t node, int32_t callId) = 0;
    virtual void OnFree(TBLK& blk, int32_t node) = 0;
    virtual void OnBusy(TBLK& blk, int32_t node, int32_t cause) = 0;
    virtual void OnAnswer(TBLK& blk, int32_t node) = 0;
    virtual void OnReadyForNum(TBLK& blk, int32_t node) = 0;
    virtual void OnVoiceOperation(TBLK& blk, int32_t node, std::string_view data, uint8_t mode) = 0;
    virtual void OnConnected(TBLK& blk, int32_t node, int32_t nodeTo) = 0;
    virtual void OnConnected1(TBLK& blk, int32_t node, int32_t nodeTo) = 0;
    virtual void OnConnected2(TBLK& blk, int32_t node, int32_t nodeTo) = 0;
    virtual void OnConnectedFS(TBLK& blk, int32_t node, int32_t nodeTo) = 0;
    virtual void OnBlocking(TBLK& blk, int32_t node) = 0;
    virtual void OnModemOperation(TBLK& blk, int32_t node, int32_t length, std::string_view data,
                                  uint8_t operation) = 0;
    virtual void OnExtVoice(TBLK& blk, int32_t node, std::string_view list, uint8_t byte6, uint8_t byte5,
                            uint8_t code) = 0;
    virtual void ChanOff(TBLK& blk, int32_t node) = 0;
    virtual void ChanOffReason(TBLK& blk, int32_t node, uint8_t reason) = 0;
    virtual void ChanBridge(TBLK& blk, int32_t node, int32_t node2, std::string_view number) = 0;
    virtual void ChanOn(TBLK& blk, int32_t node) = 0;
    virtual void ChanHold(TBLK& blk, int32_t node) = 0;
    virtual void ChanAlerting(TBLK& blk, int32_t node, uint8_t value) = 0;
    virtual void DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                            int32_t callCategory) = 0;
    virtual void DialDTMF(TBLK& blk, int32_t node, std::string_view number) = 0;
    virtual void RepeatCall(TBLK& blk, int32_t node) = 0;
    virtual void ConnectPhrase(TBLK& blk, int32_t node, std::string_view phrase, uint8_t playCount) = 0;
    virtual void ConnMatr(TBLK& blk, int32_t node, int32_t nodeTo) = 0;
    virtual void ConnNodeToListen(TBLK& blk, int32_t node, int32_t nodeTo) = 0;
    virtual void AddToConference(TBLK& blk, int32_t node, bool listen, int32_t confId) = 0;
    virtual void RemoveFromConference(TBLK& blk, int32_t node, int32_t confId) = 0;
    virtual void ModemOperation(TBLK& blk, int32_t node, uint8_t operation, int32_t length,
                                std::string_view data) = 0;
    virtual void DoExtVoiceOperation(TBLK& blk, int32_t node, uint8_t mediaType, std::string_view voice,
                                     int32_t mode) = 0;
};

// The behaviour every line type starts from. ChanReset and OnExtVoice are complete; the other
// operations are still empty and get the state machine and the commands next.
class TDefaultHandler : public TChanelHandler {
public:
    void ChanReset(TBLK& blk, int32_t node) override;
    void ProcessQueue(TBLK& blk, int32_t node) override;
    void TerminateSequence(TBLK& blk, int32_t node) override;
    void OnTimeOut(TBLK& blk, int32_t node) override;
    void OnDtmfTimeOut(TBLK& blk, int32_t node) override;
    void OnLineError(TBLK& blk, int32_t node, int32_t code) override;
    void OnNoTransite(TBLK& blk, int32_t node) override;
    void OnNumber(TBLK& blk, int32_t node, std::string_view digits) override;
    void OnCallInfo(TBLK& blk, int32_t node, std::string_view info) override;
    void OnAON(TBLK& blk, int32_t node, std::string_view digits) override;
    void OnOnline(TBLK& blk, int32_t node) override;
    void OnOffLine(TBLK& blk, int32_t node) override;
    void OnCall(TBLK& blk, int32_t node, int32_t callId) override;
    void OnFree(TBLK& blk, int32_t node) override;
    void OnBusy(TBLK& blk, int32_t node, int32_t cause) override;
    void OnAnswer(TBLK& blk, int32_t node) override;
    void OnReadyForNum(TBLK& blk, int32_t node) override;
    void OnVoiceOperation(TBLK& blk, int32_t node, std::string_view data, uint8_t mode) override;
    void OnConnected(TBLK& blk, int32_t node, int32_t nodeTo) override;
    void OnConnected1(TBLK& blk, int32_t node, int32_t nodeTo) override;
    void OnConnected2(TBLK& blk, int32_t node, int32_t nodeTo) override;
    void OnConnectedFS(TBLK& blk, int32_t node, int32_t nodeTo) override;
    void OnBlocking(TBLK& blk, int32_t node) override;
    void OnModemOperation(TBLK& blk, int32_t node, int32_t length, std::string_view data,
                          uint8_t operation) override;
    void OnExtVoice(TBLK& blk, int32_t node, std::string_view list, uint8_t byte6, uint8_t byte5,
                    uint8_t code) override;
    void ChanOff(TBLK& blk, int32_t node) override;
    void ChanOffReason(TBLK& blk, int32_t node, uint8_t reason) override;
    void ChanBridge(TBLK& blk, int32_t node, int32_t node2, std::string_view number) override;
    void ChanOn(TBLK& blk, int32_t node) override;
    void ChanHold(TBLK& blk, int32_t node) override;
    void ChanAlerting(TBLK& blk, int32_t node, uint8_t value) override;
    void DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override;
    void DialDTMF(TBLK& blk, int32_t node, std::string_view number) override;
    void RepeatCall(TBLK& blk, int32_t node) override;
    void ConnectPhrase(TBLK& blk, int32_t node, std::string_view phrase, uint8_t playCount) override;
    void ConnMatr(TBLK& blk, int32_t node, int32_t nodeTo) override;
    void ConnNodeToListen(TBLK& blk, int32_t node, int32_t nodeTo) override;
    void AddToConference(TBLK& blk, int32_t node, bool listen, int32_t confId) override;
    void RemoveFromConference(TBLK& blk, int32_t node, int32_t confId) override;
    void ModemOperation(TBLK& blk, int32_t node, uint8_t operation, int32_t length,
                        std::string_view data) override;
    void DoExtVoiceOperation(TBLK& blk, int32_t node, uint8_t mediaType, std::string_view voice,
                             int32_t mode) override;
};

// Line-type handlers; their own overrides come with the state machine.
class TPAHandler : public TDefaultHandler {};          // telephone sets
class TSLMoutHandler : public TDefaultHandler {};      // outgoing trunks
class TSLMInOutHandler : public TDefaultHandler {};    // two-way trunks
class TSLinHandler : public TDefaultHandler {};        // incoming trunks
class TMGLHandler : public TDefaultHandler {};         // long-distance lines
class TGarnHandler : public TDefaultHandler {};        // operator headsets
class TALInOutHandler : public TSLMoutHandler {};      // subscriber lines
class TAdaseDInOutHandler : public TALInOutHandler {};
class TMMediaHandler : public TSLMInOutHandler {};     // multimedia lines

}  // namespace varn
