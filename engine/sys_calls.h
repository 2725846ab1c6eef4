// tSysCalls: the engine's system call entry. Scenario sessions reach it through
// tChansSessions::SysCall, from their own threads as well as re-entrantly from inside
// autoProcessMessage; it dispatches on the command group and acts on the channel sessions table,
// the hardware control object, the timers, the queues and the recording bridge.
//
// Locks: channel commands, queue commands and session destroy hold the hardware control lock
// (the table's lock) for their whole run. The node request holds no lock while it waits for the
// server's answer, which the main thread delivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/chans_sessions.h"
#include "engine/engine_seams.h"
#include "engine/operator_calls.h"
#include "engine/sys_call_options.h"

namespace varn {

class tSystemTimers;
struct tChanSession;

class tSysCalls : public SysCallPart {
public:
    using Options = tSysCallOptions;

    tSysCalls(tChansSessions& Table, tSystemTimers& Timers);
    tSysCalls(tChansSessions& Table, tSystemTimers& Timers, Options options);

    int32_t SysCall(int32_t ScenarioID, int32_t SessionID, uint32_t Code, void* Data, intptr_t Arg5, intptr_t Arg6,
                    int32_t* ErrorOut) override;

    // The node request text (message 18 without its framing) of a node request record, or of a
    // list request record; empty when the record is too short to hold its fields.
    static std::string NodeRequestText(int32_t SessionID, std::string_view Record, uint32_t SyncEvent);
    static std::string NodeListRequestText(int32_t SessionID, std::string_view Record);

    // Operators, server notifications and conferences.
    tOperatorCalls& Operators() { return *operators_; }

private:
    int32_t SessionCommand(int32_t ScenarioID, int32_t SessionID, uint32_t Code, void* Data, int32_t* ErrorOut);
    int32_t TimerCommand(int32_t SessionID, uint32_t Code, void* Data, int32_t* ErrorOut);
    int32_t ChannelCommand(int32_t SessionID, uint32_t Code, void* Data, int32_t* ErrorOut);
    int32_t QueueCommand(int32_t SessionID, uint32_t Code, void* Data, int32_t* ErrorOut);
    int32_t RecordingCommand(int32_t SessionID, uint32_t Code, void* Data, int32_t* ErrorOut);

    int32_t SessionDestroy(int32_t SessionID);

    // Redirects and messages between sessions (sys_calls_transfer.cpp).
    static bool IsTransferCommand(uint32_t Code);
    int32_t TransferCommand(int32_t SessionID, uint32_t Code, void* Data, intptr_t Arg5, intptr_t Arg6,
                            int32_t* ErrorOut);
    int32_t Redirect(int32_t SessionID, void* Data, int32_t* ErrorOut);
    int32_t RedirectHandOver(int32_t SessionID, void* Data, intptr_t Arg5, intptr_t Arg6, int32_t* ErrorOut);
    int32_t SendToSession(int32_t SessionID, void* Data, int32_t* ErrorOut);
    int32_t HandOverToSession(int32_t SessionID, void* Data, int32_t* ErrorOut);
    int32_t GetSystemParam(int32_t SessionID, void* Data, int32_t* ErrorOut);
    int32_t NodeRequest(int32_t SessionID, void* Data, int32_t* ErrorOut);
    // Sends the request (or answers it locally): 0 answered locally (Error written to the
    // record), 1 not sent, 2 sent.
    int32_t SendNodeRequest(int32_t SessionID, void* Data, uint32_t SyncEvent);
    int32_t NodeListRequest(int32_t SessionID, void* Data, int32_t* ErrorOut);
    int32_t GetDigit(int32_t SessionID, void* Data, int32_t* ErrorOut) VARN_REQUIRES(table_.Mutex());
    int32_t MediaOperation(void* Data, int32_t Node, int32_t* ErrorOut);

    // The channel session of the node when the node is the caller's: within range, held by this
    // service, with a channel session whose SessionID or TransferSessionID is the caller's.
    tChanSession* CallersNode(int32_t Node, int32_t SessionID) VARN_REQUIRES(table_.Mutex());
    bool Registered() const;

    tChansSessions& table_;
    tSystemTimers& timers_;
    Options options_;
    std::unique_ptr<tOperatorCalls> operators_;
};

}  // namespace varn
