// The message records the engine hands to scenario sessions, built through the wire writer in the
// published layouts (sdk/varn_messages.h). Fixed-size records fit the short buffer reserved up
// front; only the variable-length kinds grow.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sdk/varn_messages.h"

namespace varn::records {

// Sizes of the published layouts; the SDK header checks each against its table.
inline constexpr uint32_t kIncomingCallSize = sizeof(VarnIncomingCallRec);
inline constexpr uint32_t kAonSize = sizeof(VarnAonRec);
inline constexpr uint32_t kDigitSize = sizeof(VarnDigitRec);
inline constexpr uint32_t kNodeSize = sizeof(VarnNodeRec);
inline constexpr uint32_t kValueSize = sizeof(VarnValueRec);
inline constexpr uint32_t kVoiceSize = sizeof(VarnVoiceRec);
inline constexpr uint32_t kNumberSize = sizeof(VarnNumberRec);
inline constexpr uint32_t kExtDataHeader = sizeof(VarnExtDataRec);
inline constexpr uint32_t kConferenceHeader = sizeof(VarnConferenceRec);
inline constexpr uint32_t kTimerSize = sizeof(VarnTimerRec);
inline constexpr uint32_t kRecordingSize = sizeof(VarnRecordingRec);
inline constexpr size_t kNumberMax = 256;

std::string IncomingCall(int32_t Node, std::string_view CalledNumber, std::string_view SecondNumber,
                         int32_t CallAttribute, std::string_view Root);
std::string Aon(int32_t Node, std::string_view AON);
std::string Digit(int32_t Node, int32_t Value, int32_t Kind);
std::string Node(int32_t Node, int32_t Value, bool CommandsPending);
std::string Value(int32_t Node, int32_t Value);
// Value 0 is 65535 unless the text holds its two bytes; pairs the text does not hold stay 0.
std::string Voice(int32_t Node, int32_t Value, std::string_view Data, uint8_t Flag);
// The number cut to 256 bytes, zero-terminated within 257, and the length copied.
std::string Number(int32_t Node, std::string_view Number);
std::string ExtData(int32_t Node, int32_t Type, int32_t Value, int32_t SecondValue, std::string_view Data);
std::string Conference(int32_t Conference, bool Closed, std::span<const int32_t> Members);
std::string Timer(uint32_t TimerID, uint32_t FireCount);
std::string Recording(int32_t Node, int32_t First, int32_t Second);

}  // namespace varn::records
