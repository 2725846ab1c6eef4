// Names of the hardware control codes: events (ms*) arrive at the service in message 109,
// commands (cm*) leave it in message 8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn::sim {

// Codes the switch model reacts to or builds.
namespace ms {
constexpr uint8_t Offline = 0, Number = 1, Online = 2, Call = 3, Free = 4, Answer = 5, Busy = 6,
                  WaitReset = 7, ReadyForNum = 8, Connected = 9, AON = 11, Blocking = 12, LineError = 15,
                  ConferenceInfo = 16, VoiceOperation = 18, CallInfo = 20, ModemOperation = 32,
                  NodeParams = 67, NoTransite = 207;
}
namespace cm {
constexpr uint8_t Seizure = 1, Connect = 2, Disconnect = 3, Hold = 4, RepeatCall = 5, StoreNumber = 6,
                  Free = 8, CreateConference = 16, DestroyConference = 17, AddNodeToConference = 19,
                  AddNodeToConferenceIn = 20, RemoveNodeFromConference = 21, ConnectVoice = 22,
                  GetNodeStatus = 25, ModemOperation = 32;
}

// The catalogue name of a code, or empty when the code is not in the catalogue.
std::string_view EventName(uint8_t code);
std::string_view CommandName(uint8_t code);
// "msOnline" / "cmSeizure" (compared without regard to letter case) or a decimal code.
std::optional<uint8_t> EventCode(std::string_view name);
std::optional<uint8_t> CommandCode(std::string_view name);

}  // namespace varn::sim
