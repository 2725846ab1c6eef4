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

    tSysCalls(tChansSessions& table, tSystemTimers& timers);
    tSysCalls(tChansSessions& table, tSystemTimers& timers, Options options);

    int32_t SysCall(int32_t scenarioID, int32_t sessionID, uint32_t code, void* data, intptr_t arg5, intptr_t arg6,
                    int32_t* errorOut) override;

    // The node request text (message 18 without its framing) of a node request record, or of a
    // list request record; empty when the record is too short to hold its fields.
    static std::string NodeRequestText(int32_t sessionID, std::string_view rec, uint32_t syncEvent);
    static std::string NodeListRequestText(int32_t sessionID, std::string_view rec);

    // Operators, server notifications and conferences.
    tOperatorCalls& Operators() { return *operators_; }

private:
    int32_t SessionCommand(int32_t scenarioID, int32_t sessionID, uint32_t code, void* data, int32_t* errorOut);
    int32_t TimerCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut);
    int32_t ChannelCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut);
    int32_t QueueCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut);
    int32_t RecordingCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut);

    int32_t SessionDestroy(int32_t sessionID);

    // Redirects and messages between sessions (sys_calls_transfer.cpp).
    static bool IsTransferCommand(uint32_t code);
    int32_t TransferCommand(int32_t sessionID, uint32_t code, void* data, intptr_t arg5, intptr_t arg6,
                            int32_t* errorOut);
    int32_t Redirect(int32_t sessionID, void* data, int32_t* errorOut);
    int32_t RedirectHandOver(int32_t sessionID, void* data, intptr_t arg5, intptr_t arg6, int32_t* errorOut);
    int32_t SendToSession(int32_t sessionID, void* data, int32_t* errorOut);
    int32_t HandOverToSession(int32_t sessionID, void* data, int32_t* errorOut);
    int32_t GetSystemParam(int32_t sessionID, void* data, int32_t* errorOut);
    int32_t NodeRequest(int32_t sessionID, void* data, int32_t* errorOut);
    // Sends the request (or answers it locally): 0 answered locally (Error written to the
    // record), 1 not sent, 2 sent.
    int32_t SendNodeRequest(int32_t sessionID, void* data, uint32_t syncEvent);
    int32_t NodeListRequest(int32_t sessionID, void* data, int32_t* errorOut);
    int32_t GetDigit(int32_t sessionID, void* data, int32_t* errorOut) VARN_REQUIRES(table_.Mutex());
    int32_t MediaOperation(void* data, int32_t node, int32_t* errorOut);

    // The channel session of the node when the node is the caller's: within range, held by this
    // service, with a channel session whose SessionID or TransferSessionID is the caller's.
    tChanSession* CallersNode(int32_t node, int32_t sessionID) VARN_REQUIRES(table_.Mutex());
    bool Registered() const;

    tChansSessions& table_;
    tSystemTimers& timers_;
    Options options_;
    std::unique_ptr<tOperatorCalls> operators_;
};

}  // namespace varn
