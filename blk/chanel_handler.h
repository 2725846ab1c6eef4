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

// The behaviour every line type starts from: the state machine of a node with its time-outs, the
// reaction to every hardware event, and the channel commands with their deferral rules.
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

protected:
    // Building blocks shared by the line-type handlers.
    // Seize-or-hold: defers ChanOn while the node waits, seizes a line holding an incoming call.
    // False when the state is left to the caller.
    bool SeizeOrHold(TBLK& blk, int32_t node, int32_t deferTime);
    void HoldTransition(TBLK& blk, int32_t node);
    void IncomingCall(TBLK& blk, int32_t node, int32_t callId);
    // OnCall of the lines that release a call arriving during a reset and ignore a repeated one.
    void CallUnlessReset(TBLK& blk, int32_t node, int32_t callId);
    void TrunkDial(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex, int32_t callCategory);
    void Repeat(TBLK& blk, int32_t node);
    void TrunkFree(TBLK& blk, int32_t node);
    // DialNumber of the lines that seize with cmRepeatCall and send no number.
    void RepeatDial(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex, int32_t callCategory);
    void SoftLineError(TBLK& blk, int32_t node, int32_t code, const char* stateName);
    void DeferDial(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex, int32_t callCategory);
    // The gate of a dial that sends the number: deferred while the node waits; a line that is not
    // idle is asked for its status and reset instead (the trunk dial also drops the phrase). True
    // when the number is not to be sent now.
    bool DeferOrResetDial(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex, int32_t callCategory,
                          bool dropPhrase);
};

// Telephone sets.
class TPAHandler : public TDefaultHandler {
public:
    void OnTimeOut(TBLK& blk, int32_t node) override;
    void OnNumber(TBLK& blk, int32_t node, std::string_view digits) override;
    void OnOnline(TBLK& blk, int32_t node) override;
    void OnCall(TBLK& blk, int32_t node, int32_t callId) override;
    void ChanOn(TBLK& blk, int32_t node) override;
    void DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override;
};

// Outgoing trunks: the line is seized by DialNumber only.
class TSLMoutHandler : public TDefaultHandler {
public:
    void OnOnline(TBLK& blk, int32_t node) override;
    void OnFree(TBLK& blk, int32_t node) override;
    void ChanOn(TBLK& blk, int32_t node) override;
    void DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override;
    void RepeatCall(TBLK& blk, int32_t node) override;
};

// Two-way trunks.
class TSLMInOutHandler : public TDefaultHandler {
public:
    void OnTimeOut(TBLK& blk, int32_t node) override;
    void OnOnline(TBLK& blk, int32_t node) override;
    void OnCall(TBLK& blk, int32_t node, int32_t callId) override;
    void OnFree(TBLK& blk, int32_t node) override;
    void ChanOn(TBLK& blk, int32_t node) override;
    void DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override;
    void RepeatCall(TBLK& blk, int32_t node) override;
};

// Incoming trunks.
class TSLinHandler : public TDefaultHandler {
public:
    void OnTimeOut(TBLK& blk, int32_t node) override;
    void OnOnline(TBLK& blk, int32_t node) override;
    void OnCall(TBLK& blk, int32_t node, int32_t callId) override;
    void ChanOn(TBLK& blk, int32_t node) override;
};

// Long-distance lines.
class TMGLHandler : public TDefaultHandler {
public:
    void ChanReset(TBLK& blk, int32_t node) override;
    void OnTimeOut(TBLK& blk, int32_t node) override;
    void OnOnline(TBLK& blk, int32_t node) override;
    void OnCall(TBLK& blk, int32_t node, int32_t callId) override;
    void OnFree(TBLK& blk, int32_t node) override;
    void OnBusy(TBLK& blk, int32_t node, int32_t cause) override;
    void OnReadyForNum(TBLK& blk, int32_t node) override;
    void ChanOff(TBLK& blk, int32_t node) override;
    void ChanOn(TBLK& blk, int32_t node) override;
    void DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override;
    void RepeatCall(TBLK& blk, int32_t node) override;
};

// Operator headsets: the line stays available after a release.
class TGarnHandler : public TDefaultHandler {
public:
    void ChanReset(TBLK& blk, int32_t node) override;
    void OnTimeOut(TBLK& blk, int32_t node) override;
    void OnOnline(TBLK& blk, int32_t node) override;
    void OnBusy(TBLK& blk, int32_t node, int32_t cause) override;
    void ChanOff(TBLK& blk, int32_t node) override;
    void ChanOn(TBLK& blk, int32_t node) override;
};

// Subscriber lines.
class TALInOutHandler : public TSLMoutHandler {
public:
    void OnTimeOut(TBLK& blk, int32_t node) override;
    void OnOnline(TBLK& blk, int32_t node) override;
    void OnOffLine(TBLK& blk, int32_t node) override;
    void OnCall(TBLK& blk, int32_t node, int32_t callId) override;
    void OnBusy(TBLK& blk, int32_t node, int32_t cause) override;
    void ChanOn(TBLK& blk, int32_t node) override;
    void DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override;
};

// Bit 7 of the line flags' low byte selects the variant.
class TAdaseDInOutHandler : public TALInOutHandler {
public:
    void OnOnline(TBLK& blk, int32_t node) override;
    void OnOffLine(TBLK& blk, int32_t node) override;
    void ChanOn(TBLK& blk, int32_t node) override;
    void DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override;
};

// Multimedia lines.
class TMMediaHandler : public TSLMInOutHandler {
public:
    void OnNumber(TBLK& blk, int32_t node, std::string_view digits) override;
    void OnModemOperation(TBLK& blk, int32_t node, int32_t length, std::string_view data,
                          uint8_t operation) override;
    void DialNumber(TBLK& blk, int32_t node, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override;
    void ConnMatr(TBLK& blk, int32_t node, int32_t nodeTo) override;
    void ModemOperation(TBLK& blk, int32_t node, uint8_t operation, int32_t length,
                        std::string_view data) override;
};

// Time to wait for the far end after a number was sent on a trunk: 12000 ms unless bit 5 of the
// line flags asks for a time per dialled digit.
int32_t DialTimeOut(int32_t lineFlags, std::string_view encoded);

}  // namespace varn
