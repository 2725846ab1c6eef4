/*
 * Builds the byte strings of the hardware packets and converts digits between text and the codes
 * those packets carry. The command builders start with Command or NodeCommand and append their
 * arguments through a WireWriter bound to the same string, so the order of the chained calls is
 * the packet layout. ExtVoiceMessage writes its own header instead. EncodeDialString, AonPrefix
 * and CategoryPrefix return fragments that the caller joins before passing them to CmdStoreNumber.
 * Nothing is sent or remembered here.
 */
#include "blk/hardware_packets.h"

#include <charconv>

#include "blk/message_codes.h"
#include "platform/text_format.h"
#include "platform/wire.h"

namespace varn {
namespace {

// The reserve counts just the bytes after the two header bytes. It is a capacity hint: a wrong
// value costs a reallocation, but the packet stays the same.
std::string Command(uint8_t code, size_t reserve = 4) {
    std::string s;
    s.reserve(2 + reserve);
    s.push_back(static_cast<char>(kHardwareCommand));
    s.push_back(static_cast<char>(code));
    return s;
}

// Callers may append to the result, as CmdFree does with its value byte. CmdDestroyConference puts
// a conference number in the node's place.
std::string NodeCommand(uint8_t code, int32_t node) {
    std::string s = Command(code);
    WireWriter(s).i32(node);
    return s;
}

}  // namespace

std::string CmdSeizure(int32_t node) { return NodeCommand(cmSeizure, node); }

std::string CmdConnect(int32_t first, int32_t second) {
    std::string s = Command(cmConnect, 8);
    WireWriter(s).i32(first).i32(second);
    return s;
}

std::string CmdConnect(int32_t first, int32_t second, uint8_t mode) {
    std::string s = Command(cmConnect, 9);
    WireWriter(s).i32(first).i32(second).u8(mode);
    return s;
}

std::string CmdDisconnect(int32_t node) { return NodeCommand(cmDisconnect, node); }

std::string CmdDisconnect(int32_t node, uint8_t reason) {
    std::string s = NodeCommand(cmDisconnect, node);
    WireWriter(s).u8(reason);
    return s;
}

std::string CmdHold(int32_t node) { return NodeCommand(cmHold, node); }
std::string CmdRepeatCall(int32_t node) { return NodeCommand(cmRepeatCall, node); }

std::string CmdStoreNumber(int32_t node, std::string_view dialBytes) {
    std::string s = Command(cmStoreNumber, 4 + dialBytes.size());
    WireWriter(s).i32(node).bytes(dialBytes);
    return s;
}

std::string CmdFree(int32_t node, uint8_t value) {
    std::string s = NodeCommand(cmFree, node);
    WireWriter(s).u8(value);
    return s;
}

// The node comes first here, while the add and remove commands put the conference first. Both are
// int32_t, so the compiler won't notice a swap.
std::string CmdCreateConference(int32_t node, int32_t confNo) {
    std::string s = Command(cmCreateConference, 8);
    WireWriter(s).i32(node).i32(confNo);
    return s;
}

std::string CmdDestroyConference(int32_t confNo) { return NodeCommand(cmDestroyConference, confNo); }

std::string CmdAddNodeToConference(int32_t confNo, int32_t node) {
    std::string s = Command(cmAddNodeToConference, 8);
    WireWriter(s).i32(confNo).i32(node);
    return s;
}

std::string CmdAddNodeToConferenceIn(int32_t confNo, int32_t node) {
    std::string s = Command(cmAddNodeToConferenceIn, 8);
    WireWriter(s).i32(confNo).i32(node);
    return s;
}

std::string CmdRemoveNodeFromConference(int32_t confNo, int32_t node) {
    std::string s = Command(cmRemoveNodeFromConference, 8);
    WireWriter(s).i32(confNo).i32(node);
    return s;
}

std::string CmdConnectVoice(int32_t node, uint8_t playCount, std::string_view phrase) {
    std::string s = Command(cmConnectVoice, 5 + phrase.size());
    WireWriter(s).i32(node).u8(playCount).bytes(phrase);
    return s;
}

std::string CmdGetNodeStatus(int32_t node) { return NodeCommand(cmGetNodeStatus, node); }

std::string CmdModemOperation(int32_t node, uint8_t operation, std::string_view data) {
    std::string s = Command(cmModemOperation, 5 + data.size());
    WireWriter(s).i32(node).u8(operation).bytes(data);
    return s;
}

std::string ExtVoiceMessage(uint8_t mediaType, int32_t node, int32_t mode, std::string_view voice) {
    std::string s;
    WireWriter w(s);
    w.u8(kExtVoiceMessage).u8(mediaType).i32(node);
    // Media type 0 without a mode or without voice ends after the node, at six bytes. Other media
    // types still get the mode byte, with -1 going out as FF.
    if (mediaType == 0 && (mode == -1 || voice.empty())) return s;
    w.u8(static_cast<uint8_t>(mode & 0xFF));
    size_t i = 0;
    while (i < voice.size()) {
        size_t end = voice.find_first_of(", ", i);
        if (end == std::string_view::npos) end = voice.size();
        std::string_view item = voice.substr(i, end - i);
        // At the end of the text this sets i one past the size, which ends the loop. The blank
        // after a comma yields an empty item, skipped below.
        i = end + 1;
        // from_chars takes a minus sign but no plus, so "+3" would otherwise be dropped.
        if (!item.empty() && item.front() == '+') item.remove_prefix(1);
        int32_t v = 0;
        auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
        // The whole item must be a number that fits 32 bits: "12, -1,7x,+3" yields 12 and 3.
        if (item.empty() || ec != std::errc() || p != item.data() + item.size() || v == -1) continue;
        w.i32(v);
    }
    return s;
}

// Each character adds at most one byte, so the reserve suffices. Characters without a rule, such
// as blanks and dashes, vanish.
std::string EncodeDialString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool zeroIsTen = false;  // switched by the raw bytes 0x2A ('*') and 0x23 ('#')
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '0') {
            // "/2A0/230" becomes 2A 0A 23 00. A plain '*' or '#' gives 11 or 12 and does not
            // switch the zero.
            out.push_back(static_cast<char>(zeroIsTen ? 10 : 0));
        } else if (c >= '1' && c <= '9') {
            out.push_back(static_cast<char>(c - '0'));
        } else if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
            out.push_back(static_cast<char>(HexValue(c)));
        } else if (c == '*') {
            out.push_back(11);
        } else if (c == '#') {
            out.push_back(12);
        } else if (c == 'G' || c == 'g') {
            // "G3" gives 83. Without a hex digit after it, G gives 80 and the next character is
            // encoded on its own.
            int v = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            if (v >= 0) ++i;
            out.push_back(static_cast<char>(0x80 + (v >= 0 ? v : 0)));
        } else if (c == '/' || c == '\\') {
            int v = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            // A slash without a hex digit is dropped. One digit is enough and a third is not
            // taken: "/7" gives 07.
            if (v < 0) continue;
            ++i;
            int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            if (low >= 0) {
                v = v * 16 + low;
                ++i;
            }
            if (v == 0x2A) zeroIsTen = true;
            if (v == 0x23) zeroIsTen = false;
            out.push_back(static_cast<char>(v));
        }
    }
    return out;
}

std::string DecodeDigits(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(bytes[i]);
        if (b >= 0xF0) {  // verbatim run up to a zero byte
            // This stops on the zero byte, which the outer loop then steps over. Without a zero
            // the run lasts to the end.
            for (++i; i < bytes.size() && bytes[i] != 0; ++i) out.push_back(bytes[i]);
            continue;
        }
        // Folds the second code range onto the first: 26 becomes 10 and reads '0', while 27 and 30
        // both become 11 and read 'B'. Codes 32 to 239 add no text.
        if (b >= 16 && b <= 29) b -= 16;
        else if (b >= 30 && b <= 31) b -= 19;
        if (b <= 9) out.push_back(static_cast<char>('0' + b));
        else if (b == 10) out.push_back('0');
        else if (b <= 15) out.push_back(static_cast<char>('B' + (b - 11)));
    }
    return out;
}

// 'D' sits below '1' at 0x10 and '0' follows '9' at 0x1A. Lower-case letters and 'E' have no code.
int DtmfCode(char c) {
    if (c >= '1' && c <= '9') return 0x10 + (c - '0');
    switch (c) {
        case '0': return 0x1A;
        case '*': return 0x1B;
        case '#': return 0x1C;
        case 'A': return 0x1D;
        case 'B': return 0x1E;
        case 'C': return 0x1F;
        case 'D': return 0x10;
        case 'F': return 0x20;
        default: return -1;
    }
}

std::string AonPrefix(int32_t aonIndex, bool aonIndexEscaped) {
    std::string s;
    if (aonIndexEscaped) {
        // "No index" (-1) goes out as 25 FF too: peers read the escape whatever the index.
        if (aonIndex < 255) {
            // Index 3 gives 25 03. An index of 255 or more gives no prefix.
            s.push_back(0x25);
            s.push_back(static_cast<char>(aonIndex));
        }
    } else if (aonIndex >= 0 && aonIndex <= 15) {
        // Unescaped, index 5 gives 45 and index 16 gives B0. Anything outside 0 to 31 adds
        // nothing.
        s.push_back(static_cast<char>(0x40 + aonIndex));
    } else if (aonIndex >= 16 && aonIndex <= 31) {
        s.push_back(static_cast<char>(aonIndex + 160));
    }
    return s;
}

std::string CategoryPrefix(int32_t callCategory) {
    std::string s;
    if (callCategory >= 0) {
        // One byte per hex digit, high one first: category 35 (0x23) gives 52 53. Bits above the
        // low eight are lost, and a negative category adds nothing.
        s.push_back(static_cast<char>(0x50 + ((callCategory >> 4) & 0x0F)));
        s.push_back(static_cast<char>(0x50 + (callCategory & 0x0F)));
    }
    return s;
}

}  // namespace varn
