// The hardware control vocabulary: names of the event and command codes, and the minimum length
// of every event the service reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "blk/message_codes.h"

namespace varn {

// One filled entry of a name table.
struct TControlTableElement {
    std::string_view Name;
};

// Two tables of 256 entries; a code without a message has no entry.
class MessageCatalogue {
public:
    constexpr MessageCatalogue() {
#define VARN_BLK_FILL_EVENT(name, code) events_[code] = TControlTableElement{#name};
#define VARN_BLK_FILL_COMMAND(name, code) commands_[code] = TControlTableElement{#name};
        VARN_BLK_EVENTS(VARN_BLK_FILL_EVENT)
        VARN_BLK_COMMANDS(VARN_BLK_FILL_COMMAND)
#undef VARN_BLK_FILL_EVENT
#undef VARN_BLK_FILL_COMMAND
    }

    constexpr const TControlTableElement* Event(uint8_t code) const {
        return events_[code].Name.empty() ? nullptr : &events_[code];
    }
    constexpr const TControlTableElement* Command(uint8_t code) const {
        return commands_[code].Name.empty() ? nullptr : &commands_[code];
    }
    constexpr size_t EventCount() const { return Count(events_); }
    constexpr size_t CommandCount() const { return Count(commands_); }

private:
    static constexpr size_t Count(const std::array<TControlTableElement, 256>& t) {
        size_t n = 0;
        for (const auto& e : t) n += e.Name.empty() ? 0 : 1;
        return n;
    }
    std::array<TControlTableElement, 256> events_{};
    std::array<TControlTableElement, 256> commands_{};
};

inline constexpr MessageCatalogue kMessageCatalogue{};

// Name of a code, empty for an unused one.
constexpr std::string_view EventName(uint8_t code) {
    const auto* e = kMessageCatalogue.Event(code);
    return e ? e->Name : std::string_view{};
}
constexpr std::string_view CommandName(uint8_t code) {
    const auto* e = kMessageCatalogue.Command(code);
    return e ? e->Name : std::string_view{};
}

// Shortest well-formed event with this code, counted from the code byte on (the whole message
// length less the leading 0x6D). Codes the service does not read need only the code byte.
constexpr size_t MinEventLength(uint8_t code) {
    switch (code) {
        case msOffline: case msOnline: case msFree: case msAnswer: case msWaitReset:
        case msReadyForNum: case msBlocking: case msNoTransite:
        case msNumber: case msCall: case msBusy: case msOperConnected: case msAON:
        case msConferenceInfo: case msCallInfo:
            return 5;
        case msLineError: case msVoiceOperation: case msModemOperation:
            return 6;
        case msConnected:
            return 9;
        case msNodeParams:
            return 10;
        default:
            return 1;
    }
}

}  // namespace varn
