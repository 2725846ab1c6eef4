// Packets of the hardware control protocol that the service builds, and the digit encodings used
// inside them. Every command starts with 0x08 and its code; integers are little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text_format.h"  // HexText of the traces

namespace varn {

std::string CmdSeizure(int32_t node);
// Without a mode (ConnMatr towards a node that is still waiting) and with one.
std::string CmdConnect(int32_t first, int32_t second);
std::string CmdConnect(int32_t first, int32_t second, uint8_t mode);
std::string CmdDisconnect(int32_t node);
std::string CmdDisconnect(int32_t node, uint8_t reason);
std::string CmdHold(int32_t node);
std::string CmdRepeatCall(int32_t node);
std::string CmdStoreNumber(int32_t node, std::string_view dialBytes);
std::string CmdFree(int32_t node, uint8_t value);
std::string CmdCreateConference(int32_t node, int32_t confNo);
std::string CmdDestroyConference(int32_t confNo);
std::string CmdAddNodeToConference(int32_t confNo, int32_t node);
std::string CmdAddNodeToConferenceIn(int32_t confNo, int32_t node);
std::string CmdRemoveNodeFromConference(int32_t confNo, int32_t node);
// The phrase is a run of 16-bit little-endian voice fragment numbers.
std::string CmdConnectVoice(int32_t node, uint8_t playCount, std::string_view phrase);
std::string CmdGetNodeStatus(int32_t node);
std::string CmdModemOperation(int32_t node, uint8_t operation, std::string_view data);

// External voice message (0xD4). Voice is decimal numbers separated by commas or blanks; items that
// are not numbers, and -1, are skipped.
std::string ExtVoiceMessage(uint8_t mediaType, int32_t node, int32_t mode, std::string_view voice);

// Text dial string to the dial bytes of cmStoreNumber.
std::string EncodeDialString(std::string_view text);
// Received msNumber / msAON digit codes to text.
std::string DecodeDigits(std::string_view bytes);
// DTMF code of one dial character, or -1 for a character without one.
int DtmfCode(char c);

// The bytes DialNumber puts between the node and the encoded number.
std::string AonPrefix(int32_t aonIndex, bool aonIndexEscaped);
std::string CategoryPrefix(int32_t callCategory);

}  // namespace varn
