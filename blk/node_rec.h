// Runtime record of one node, owned by TBLK and guarded by its lock.
#pragma once

#include <cstdint>
#include <string>

namespace varn {

// Internal states of the channel handler state machine.
enum IntStateValue : uint8_t {
    insIdle = 0,
    insCall = 1,
    insWReady = 2,
    insDial = 4,
    insDialPause = 5,
    insFree = 6,
    insBusy = 7,
    insAnswered = 9,
    insHold = 10,
    insWHold = 11,
    insVoice = 12,
    insConference = 13,
    insWConnect = 14,
    insConnected = 15,
    insReset = 16,
    insError = 17,
    insWStatus = 19,
};

// Line states reported to the session engine (State, with the state-changed event).
enum NodeStateValue : uint8_t {
    nsIdle = 0,
    nsHold = 1,        // on hold, available
    nsTalk = 2,        // connected
    nsVoice = 3,       // playing voice
    nsIncoming = 4,    // incoming call
    nsBusy = 5,
    nsDialling = 6,
    nsReleased = 9,    // released by the far end
    nsAnswered = 10,   // an outgoing call answered
    nsLineError = 11,
    nsConference = 13,
    nsBlocked = 14,
    nsBridged = 15,
};

// Direction of the node's call (CallDir).
enum CallDirection : uint8_t {
    cdNone = 0,
    cdIncoming = 1,
    cdOutgoing = 2,
};

struct NodeRec {
    explicit NodeRec(int32_t node) : Node(node) {}

    const int32_t Node;         // its number in the node table
    int32_t Owner = -1;         // service holding the node; -1 free
    uint8_t State = nsIdle;     // line state reported to the session engine
    uint8_t IntState = insIdle;
    int32_t TimeOut = -1;       // ms, counted down each second; -1 or 0: not waiting
    std::string CmdQueue;       // deferred commands
    std::string PendingPhrase;
    int32_t PeerNode = -1;
    int32_t WaitNode = -1;
    uint8_t PlayOnes = 0;
    std::string Digits;
    std::string DialRest;
    int32_t AONIndex = 0;
    int32_t CallCategory = 0;
    std::string AON;
    int32_t CallId = 0;
    int32_t ErrorCode = 0;
    uint8_t CallDir = cdNone;
    int32_t OwnerExtA = -1;
    int32_t OwnerExtB = -1;
    int32_t DtmfTimeOut = -1;
    std::string DtmfRest;
    std::string CallInfoText;
};

}  // namespace varn
