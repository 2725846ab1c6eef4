// The message records the engine hands to scenario sessions, built through the wire writer in the
// published layouts (sdk/varn_messages.h). Fixed-size records fit the short buffer reserved up
// front; only the variable-length kinds grow.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varn::records {

inline constexpr uint32_t kIncomingCallSize = 155;
inline constexpr uint32_t kAonSize = 45;
inline constexpr uint32_t kDigitSize = 17;
inline constexpr uint32_t kNodeSize = 13;
inline constexpr uint32_t kValueSize = 12;
inline constexpr uint32_t kVoiceSize = 77;
inline constexpr uint32_t kNumberSize = 269;
inline constexpr uint32_t kExtDataHeader = 28;
inline constexpr uint32_t kConferenceHeader = 17;
inline constexpr uint32_t kTimerSize = 12;
inline constexpr uint32_t kRecordingSize = 20;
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
