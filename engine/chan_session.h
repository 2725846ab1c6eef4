// One channel session per served node: which scenario session owns the channel, the phase of the
// call on it, and the events held back while the call is handed between scenario sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace varn {

enum TChanSessionState : uint8_t {
    cssEmpty = 0,
    cssWaitIncomingNode = 1,
    cssProcessIncomingCall = 2,
    cssDestroing = 3,  // named, never entered
    cssWaitOutgoingNode = 4,
    cssProcessOutgoingCall = 5,
    cssWaitFreeNode = 6,
    cssWaitIncomingRedirect = 7,
    cssWaitOutgoingRedirect = 8,
};

// "cssEmpty" ... "cssWaitOutgoingRedirect"; any other value "cssUnknown".
std::string_view GetStateName(uint8_t state);

// One cached event: its code, when it was cached, and a private copy of its record (empty when
// the event had none).
struct tChanCashElement {
    uint32_t Code = 0;
    uint32_t Tick = 0;
    std::string Data;
};

// Its fields are under TBLK's lock: the table hands a session out only to a holder of that lock
// (tChansSessions::GetSession, which the compiler checks), and every change is made there.
struct tChanSession {
    uint8_t State = cssEmpty;
    int32_t SessionID = 0;
    int32_t TransferSessionID = 0;
    int32_t AONIndex = -1;
    int32_t Category = 0;
    int32_t CallParam1 = -1;
    int32_t CallParam2 = -1;
    int32_t ScenarioNumber = -1;
    // The DTMF digits not yet read (the get digit system call), at most kDigitsLimit: the server
    // decides how many come, and a scenario that never reads them would keep every one.
    std::string Digits;
    static constexpr size_t kDigitsLimit = 1024;
    std::string NumberIn;
    int32_t OutAONIndex = 0;
    int32_t OutCategory = 0;
    std::string OutNumber;
    uint32_t FreeTick = 0xFFFFFFFFu;
    std::string AON;
    bool TakeOnly = false;
    std::string DialString;
    std::string Root;
    int32_t SignSpec = 0;
    std::deque<tChanCashElement> Cache;  // "RCASH"
    bool CacheOn = false;

    // The channel leaves its scenario session: no owner, nothing cached, events flow again.
    void DropCache() {
        Cache.clear();
        CacheOn = false;
    }
};

// The engine's bracketed log line: "[tag] name(params)->result(details) //comment" with the parts
// that are empty left out.
std::string MakeLogLine(std::string_view tag, std::string_view name, std::string_view params = {},
                        std::string_view result = {}, std::string_view details = {},
                        std::string_view comment = {});
// "Node=%d" and "Ses=%d", the usual tags.
std::string NodeTag(int32_t node);
std::string SesTag(int32_t sessionID);

}  // namespace varn
