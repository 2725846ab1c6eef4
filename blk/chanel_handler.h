// Channel handlers: one object per line type of the channel table, holding no per-node data.
// Every operation gets the hardware control object and the record of the node it acts on (its
// number is NodeRec::Node); all state is in the NodeRec. TBLK looks the record up where the node
// number arrives and calls its handler inside its lock, which the operations require (checked by
// clang's thread-safety analysis).
#pragma once

#include <cstdint>
#include <string_view>

#include "blk/blk.h"
#include "blk/node_rec.h"
#include "platform/thread_annotations.h"

namespace varn {

// Puts a line's behaviour behind virtual dispatch, so code holding a TChanelHandler need not know
// which class answers. One object serves all the nodes of its line type, so a field added to a
// handler would be shared between them; what must survive a call belongs in the NodeRec. Each
// operation is pure virtual: a new one needs a body in TDefaultHandler, or in every concrete
// handler, before any of them can be created.
class TChanelHandler {
public:
    // Virtual so that deleting a handler through a TChanelHandler pointer also runs the destructor
    // of the derived class.
    virtual ~TChanelHandler() = default;

    // In the handler table's slot order; the slots without a caller (18, 23, 30, 36, 37, 44)
    // have no operation here.
    virtual void ChanReset(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    // No line type below overrides ProcessQueue or TerminateSequence, so a change to their bodies
    // in TDefaultHandler reaches every line.
    virtual void ProcessQueue(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void TerminateSequence(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    // Most line types bring their own version. TSLMoutHandler keeps the default one, while
    // TAdaseDInOutHandler and TMMediaHandler take theirs from their direct parents.
    virtual void OnTimeOut(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    // Separate from OnTimeOut: a line type that overrides OnTimeOut still gets the default
    // reaction here.
    virtual void OnDtmfTimeOut(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnLineError(TBLK& blk, NodeRec& n, int32_t code) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnNoTransite(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    // The digits come as a view, which owns nothing. A handler that needs them after the call
    // returns must copy them; the same holds for the other text parameters of this interface.
    virtual void OnNumber(TBLK& blk, NodeRec& n, std::string_view digits) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnCallInfo(TBLK& blk, NodeRec& n, std::string_view info) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnAON(TBLK& blk, NodeRec& n, std::string_view digits) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnOnline(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnOffLine(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnCall(TBLK& blk, NodeRec& n, int32_t callId) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnFree(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnBusy(TBLK& blk, NodeRec& n, int32_t cause) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnAnswer(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnReadyForNum(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnVoiceOperation(TBLK& blk, NodeRec& n, std::string_view data,
                                  uint8_t mode) VARN_REQUIRES(blk.Mutex()) = 0;
    // The four OnConnected operations have identical parameter lists, so calling the wrong one
    // compiles without complaint. The other node arrives only as a number: its record is not
    // passed, and the number has to be a valid index before it is used for a lookup.
    virtual void OnConnected(TBLK& blk, NodeRec& n, int32_t nodeTo) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnConnected1(TBLK& blk, NodeRec& n, int32_t nodeTo) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnConnected2(TBLK& blk, NodeRec& n, int32_t nodeTo) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnConnectedFS(TBLK& blk, NodeRec& n, int32_t nodeTo) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void OnBlocking(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    // The length is passed apart from data, and nothing in the signature ties it to data.size(),
    // so code that reads by length has to check it against the view first.
    virtual void OnModemOperation(TBLK& blk, NodeRec& n, int32_t length, std::string_view data,
                                  uint8_t operation) VARN_REQUIRES(blk.Mutex()) = 0;
    // byte6 stands before byte5, and three uint8_t parameters follow each other, so the compiler
    // does not notice arguments given in the wrong order.
    virtual void OnExtVoice(TBLK& blk, NodeRec& n, std::string_view list, uint8_t byte6, uint8_t byte5,
                            uint8_t code) VARN_REQUIRES(blk.Mutex()) = 0;
    // ChanOff and ChanOffReason are two independent virtuals. TMGLHandler and TGarnHandler
    // override only the first, so a release with a reason runs the default body even on those
    // lines; look at both when changing how a line is released.
    virtual void ChanOff(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void ChanOffReason(TBLK& blk, NodeRec& n, uint8_t reason) VARN_REQUIRES(blk.Mutex()) = 0;
    // Only the first node has its record passed in; node2 is a plain number, as nodeTo is
    // elsewhere.
    virtual void ChanBridge(TBLK& blk, NodeRec& n, int32_t node2,
                            std::string_view number) VARN_REQUIRES(blk.Mutex()) = 0;
    // The operation that varies most with the line type: of the classes derived from
    // TDefaultHandler, TMMediaHandler alone does not declare its own and uses that of
    // TSLMInOutHandler.
    virtual void ChanOn(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void ChanHold(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void ChanAlerting(TBLK& blk, NodeRec& n, uint8_t value) VARN_REQUIRES(blk.Mutex()) = 0;
    // aonIndex and callCategory are neighbours of the same type, so a swapped pair compiles. The
    // dial helpers of TDefaultHandler keep this same order, which lets an override pass its
    // arguments straight through.
    virtual void DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                            int32_t callCategory) VARN_REQUIRES(blk.Mutex()) = 0;
    // Takes the digits alone, without an index or a category. Overriding DialNumber does not
    // affect it, and the line types below all share the default version.
    virtual void DialDTMF(TBLK& blk, NodeRec& n, std::string_view number) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void RepeatCall(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void ConnectPhrase(TBLK& blk, NodeRec& n, std::string_view phrase,
                               uint8_t playCount) VARN_REQUIRES(blk.Mutex()) = 0;
    // Has the same parameters as ConnNodeToListen but is dispatched separately: TMMediaHandler
    // replaces this one and keeps the default ConnNodeToListen.
    virtual void ConnMatr(TBLK& blk, NodeRec& n, int32_t nodeTo) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void ConnNodeToListen(TBLK& blk, NodeRec& n, int32_t nodeTo) VARN_REQUIRES(blk.Mutex()) = 0;
    // listen comes before confId, and bool and int32_t convert into each other silently. Passing 5
    // and true in the wrong order would compile and give listen = true with confId = 1.
    virtual void AddToConference(TBLK& blk, NodeRec& n, bool listen, int32_t confId) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void RemoveFromConference(TBLK& blk, NodeRec& n, int32_t confId) VARN_REQUIRES(blk.Mutex()) = 0;
    // The parameter order differs from OnModemOperation, where the operation comes last.
    // TMMediaHandler is the one class that overrides the pair, so a change to the default versions
    // leaves multimedia lines alone unless its overrides call them.
    virtual void ModemOperation(TBLK& blk, NodeRec& n, uint8_t operation, int32_t length,
                                std::string_view data) VARN_REQUIRES(blk.Mutex()) = 0;
    virtual void DoExtVoiceOperation(TBLK& blk, NodeRec& n, uint8_t mediaType, std::string_view voice,
                                     int32_t mode) VARN_REQUIRES(blk.Mutex()) = 0;
};

// The behaviour every line type starts from: the state machine of a node with its time-outs, the
// reaction to every hardware event, and the channel commands with their deferral rules.
class TDefaultHandler : public TChanelHandler {
public:
    // The lock requirement is repeated on each override because the analysis checks a call against
    // the declaration it names, which may be that of a derived class. The override keyword turns a
    // signature that no longer matches the interface into a compile error; in the line types
    // below, a mismatch could otherwise leave the inherited body running unnoticed.
    void ChanReset(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ProcessQueue(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void TerminateSequence(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnTimeOut(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnDtmfTimeOut(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnLineError(TBLK& blk, NodeRec& n, int32_t code) override VARN_REQUIRES(blk.Mutex());
    void OnNoTransite(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnNumber(TBLK& blk, NodeRec& n, std::string_view digits) override VARN_REQUIRES(blk.Mutex());
    void OnCallInfo(TBLK& blk, NodeRec& n, std::string_view info) override VARN_REQUIRES(blk.Mutex());
    void OnAON(TBLK& blk, NodeRec& n, std::string_view digits) override VARN_REQUIRES(blk.Mutex());
    void OnOnline(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnOffLine(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnCall(TBLK& blk, NodeRec& n, int32_t callId) override VARN_REQUIRES(blk.Mutex());
    void OnFree(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnBusy(TBLK& blk, NodeRec& n, int32_t cause) override VARN_REQUIRES(blk.Mutex());
    void OnAnswer(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnReadyForNum(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnVoiceOperation(TBLK& blk, NodeRec& n, std::string_view data,
                          uint8_t mode) override VARN_REQUIRES(blk.Mutex());
    void OnConnected(TBLK& blk, NodeRec& n, int32_t nodeTo) override VARN_REQUIRES(blk.Mutex());
    void OnConnected1(TBLK& blk, NodeRec& n, int32_t nodeTo) override VARN_REQUIRES(blk.Mutex());
    void OnConnected2(TBLK& blk, NodeRec& n, int32_t nodeTo) override VARN_REQUIRES(blk.Mutex());
    void OnConnectedFS(TBLK& blk, NodeRec& n, int32_t nodeTo) override VARN_REQUIRES(blk.Mutex());
    void OnBlocking(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnModemOperation(TBLK& blk, NodeRec& n, int32_t length, std::string_view data,
                          uint8_t operation) override VARN_REQUIRES(blk.Mutex());
    void OnExtVoice(TBLK& blk, NodeRec& n, std::string_view list, uint8_t byte6, uint8_t byte5,
                    uint8_t code) override VARN_REQUIRES(blk.Mutex());
    void ChanOff(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ChanOffReason(TBLK& blk, NodeRec& n, uint8_t reason) override VARN_REQUIRES(blk.Mutex());
    void ChanBridge(TBLK& blk, NodeRec& n, int32_t node2, std::string_view number) override VARN_REQUIRES(blk.Mutex());
    void ChanOn(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ChanHold(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ChanAlerting(TBLK& blk, NodeRec& n, uint8_t value) override VARN_REQUIRES(blk.Mutex());
    void DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override VARN_REQUIRES(blk.Mutex());
    void DialDTMF(TBLK& blk, NodeRec& n, std::string_view number) override VARN_REQUIRES(blk.Mutex());
    void RepeatCall(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ConnectPhrase(TBLK& blk, NodeRec& n, std::string_view phrase,
                       uint8_t playCount) override VARN_REQUIRES(blk.Mutex());
    void ConnMatr(TBLK& blk, NodeRec& n, int32_t nodeTo) override VARN_REQUIRES(blk.Mutex());
    void ConnNodeToListen(TBLK& blk, NodeRec& n, int32_t nodeTo) override VARN_REQUIRES(blk.Mutex());
    void AddToConference(TBLK& blk, NodeRec& n, bool listen, int32_t confId) override VARN_REQUIRES(blk.Mutex());
    void RemoveFromConference(TBLK& blk, NodeRec& n, int32_t confId) override VARN_REQUIRES(blk.Mutex());
    void ModemOperation(TBLK& blk, NodeRec& n, uint8_t operation, int32_t length,
                        std::string_view data) override VARN_REQUIRES(blk.Mutex());
    void DoExtVoiceOperation(TBLK& blk, NodeRec& n, uint8_t mediaType, std::string_view voice,
                             int32_t mode) override VARN_REQUIRES(blk.Mutex());

protected:
    // Building blocks shared by the line-type handlers.
    // Seize-or-hold: defers ChanOn while the node waits, seizes a line holding an incoming call.
    // False when the state is left to the caller.
    bool SeizeOrHold(TBLK& blk, NodeRec& n, int32_t deferTime) VARN_REQUIRES(blk.Mutex());
    // Like the other helpers here, this is not virtual: line types can call it but not replace it,
    // and it cannot be reached through a TChanelHandler. A change to its body therefore affects
    // every handler that uses it.
    void HoldTransition(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex());
    // Takes the same arguments as OnCall, so an override can hand an accepted call straight on.
    void IncomingCall(TBLK& blk, NodeRec& n, int32_t callId) VARN_REQUIRES(blk.Mutex());
    // OnCall of the lines that release a call arriving during a reset and ignore a repeated one.
    void CallUnlessReset(TBLK& blk, NodeRec& n, int32_t callId) VARN_REQUIRES(blk.Mutex());
    // Shares the parameter list of DialNumber, so a trunk's override can forward to it unchanged.
    void TrunkDial(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                   int32_t callCategory) VARN_REQUIRES(blk.Mutex());
    // Not to be confused with RepeatCall: a call to Repeat is bound to this one body, while
    // RepeatCall is dispatched to the version of the line type.
    void Repeat(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex());
    void TrunkFree(TBLK& blk, NodeRec& n) VARN_REQUIRES(blk.Mutex());
    // DialNumber of the lines that seize with cmRepeatCall and send no number.
    void RepeatDial(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) VARN_REQUIRES(blk.Mutex());
    // Adds stateName to the arguments of OnLineError. It is a bare pointer, so the text must stay
    // alive at least until the call returns.
    void SoftLineError(TBLK& blk, NodeRec& n, int32_t code, const char* stateName) VARN_REQUIRES(blk.Mutex());
    // Receives everything a later dial needs. The number is only a view of the caller's text, so
    // whatever is kept for later has to be a copy.
    void DeferDial(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                   int32_t callCategory) VARN_REQUIRES(blk.Mutex());
    // The gate of a dial that sends the number: deferred while the node waits; a line that is not
    // idle is asked for its status and reset instead (the trunk dial also drops the phrase). True
    // when the number is not to be sent now.
    bool DeferOrResetDial(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex, int32_t callCategory,
                          bool dropPhrase) VARN_REQUIRES(blk.Mutex());
};

// Telephone sets.
class TPAHandler : public TDefaultHandler {
public:
    // Operations not declared in this class, such as OnFree, OnBusy, ChanOff and RepeatCall, run
    // the TDefaultHandler version for telephone sets.
    void OnTimeOut(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnNumber(TBLK& blk, NodeRec& n, std::string_view digits) override VARN_REQUIRES(blk.Mutex());
    void OnOnline(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnCall(TBLK& blk, NodeRec& n, int32_t callId) override VARN_REQUIRES(blk.Mutex());
    void ChanOn(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override VARN_REQUIRES(blk.Mutex());
};

// Outgoing trunks: the line is seized by DialNumber only.
class TSLMoutHandler : public TDefaultHandler {
public:
    // This class is also the base of TALInOutHandler and, through it, of TAdaseDInOutHandler. Both
    // override OnOnline, ChanOn and DialNumber again, so changes to those three reach them only
    // where their bodies call this version.
    void OnOnline(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    // Inherited as it stands by TALInOutHandler and TAdaseDInOutHandler, so an edit meant for
    // outgoing trunks also changes subscriber lines. The same goes for RepeatCall below.
    void OnFree(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ChanOn(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override VARN_REQUIRES(blk.Mutex());
    void RepeatCall(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
};

// Two-way trunks.
class TSLMInOutHandler : public TDefaultHandler {
public:
    // TMMediaHandler derives from this class and redeclares DialNumber alone out of this list, so
    // a change to any other method here applies to multimedia lines too.
    void OnTimeOut(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnOnline(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnCall(TBLK& blk, NodeRec& n, int32_t callId) override VARN_REQUIRES(blk.Mutex());
    void OnFree(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ChanOn(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override VARN_REQUIRES(blk.Mutex());
    void RepeatCall(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
};

// Incoming trunks.
class TSLinHandler : public TDefaultHandler {
public:
    // DialNumber and RepeatCall are not overridden, so a dial requested on an incoming trunk is
    // handled by the TDefaultHandler versions.
    void OnTimeOut(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnOnline(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnCall(TBLK& blk, NodeRec& n, int32_t callId) override VARN_REQUIRES(blk.Mutex());
    void ChanOn(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
};

// Long-distance lines.
class TMGLHandler : public TDefaultHandler {
public:
    // Long-distance lines replace the reset as well as the release (ChanOff), which apart from
    // them only TGarnHandler does. Check both classes when the default reset or release changes.
    void ChanReset(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnTimeOut(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnOnline(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnCall(TBLK& blk, NodeRec& n, int32_t callId) override VARN_REQUIRES(blk.Mutex());
    void OnFree(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnBusy(TBLK& blk, NodeRec& n, int32_t cause) override VARN_REQUIRES(blk.Mutex());
    // The single override of OnReadyForNum; the other line types answer this event with the
    // default version.
    void OnReadyForNum(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ChanOff(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ChanOn(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override VARN_REQUIRES(blk.Mutex());
    void RepeatCall(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
};

// Operator headsets: the line stays available after a release.
class TGarnHandler : public TDefaultHandler {
public:
    // ChanReset, OnBusy and ChanOff are all overridden, so the default versions of these do not by
    // themselves decide how a headset line is released. OnCall, OnFree and DialNumber stay with
    // TDefaultHandler.
    void ChanReset(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnTimeOut(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnOnline(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnBusy(TBLK& blk, NodeRec& n, int32_t cause) override VARN_REQUIRES(blk.Mutex());
    void ChanOff(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ChanOn(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
};

// Subscriber lines.
class TALInOutHandler : public TSLMoutHandler {
public:
    // Needed here because the parent, TSLMoutHandler, has no time-out handling of its own and
    // would fall through to the default.
    void OnTimeOut(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnOnline(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    // Among the line types, only this class and TAdaseDInOutHandler react to OnOffLine in their
    // own way.
    void OnOffLine(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnCall(TBLK& blk, NodeRec& n, int32_t callId) override VARN_REQUIRES(blk.Mutex());
    void OnBusy(TBLK& blk, NodeRec& n, int32_t cause) override VARN_REQUIRES(blk.Mutex());
    void ChanOn(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override VARN_REQUIRES(blk.Mutex());
};

// Bit 7 of the line flags' low byte selects the variant.
class TAdaseDInOutHandler : public TALInOutHandler {
public:
    // The variant bit is mask 0x80 of the flags: 0x180 has it set, 0x17F does not. One object
    // serves nodes of both variants, so the choice is a matter of the node at hand and cannot be
    // stored in the handler. OnTimeOut, OnCall and OnBusy come from TALInOutHandler.
    void OnOnline(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void OnOffLine(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void ChanOn(TBLK& blk, NodeRec& n) override VARN_REQUIRES(blk.Mutex());
    void DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override VARN_REQUIRES(blk.Mutex());
};

// Multimedia lines.
class TMMediaHandler : public TSLMInOutHandler {
public:
    // Multimedia lines use the two-way trunk's OnTimeOut, OnOnline, OnCall, OnFree, ChanOn and
    // RepeatCall; OnNumber, the modem operations and ConnMatr replace default versions instead.
    void OnNumber(TBLK& blk, NodeRec& n, std::string_view digits) override VARN_REQUIRES(blk.Mutex());
    void OnModemOperation(TBLK& blk, NodeRec& n, int32_t length, std::string_view data,
                          uint8_t operation) override VARN_REQUIRES(blk.Mutex());
    void DialNumber(TBLK& blk, NodeRec& n, std::string_view number, int32_t aonIndex,
                    int32_t callCategory) override VARN_REQUIRES(blk.Mutex());
    void ConnMatr(TBLK& blk, NodeRec& n, int32_t nodeTo) override VARN_REQUIRES(blk.Mutex());
    void ModemOperation(TBLK& blk, NodeRec& n, uint8_t operation, int32_t length,
                        std::string_view data) override VARN_REQUIRES(blk.Mutex());
};

// Time to wait for the far end after a number was sent on a trunk: 12000 ms unless bit 5 of the
// line flags asks for a time per dialled digit.
int32_t DialTimeOut(int32_t lineFlags, std::string_view encoded);

}  // namespace varn
