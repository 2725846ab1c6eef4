// The text a session is opened with: the scenario's own parameters followed by the call's
// variables, one Key=Value line each. What the two scenarios of this library take from it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ivr {

// Key=Value lines (CR LF, LF or CR separated). Keys are matched without regard to letter case;
// the first line with a key wins, so a scenario parameter set by the administrator comes before
// anything the engine appends.
class ParamText {
public:
    explicit ParamText(std::string_view text) : text_(text) {}
    std::optional<std::string_view> Find(std::string_view key) const;
    // Several keys in one walk of the text: values[i] is what Find(keys[i]) gives.
    void Find(const std::string_view* keys, std::optional<std::string_view>* values, size_t count) const;
    std::string Text(std::string_view key, std::string_view fallback) const;
    // A decimal integer; the fallback when the key is absent or its value is not a number.
    int64_t Number(std::string_view key, int64_t fallback) const;
    static int64_t NumberOf(std::optional<std::string_view> value, int64_t fallback);

private:
    std::string_view text_;
};

// A phrase: up to 32 voice identifiers, as the play-phrase command carries them.
struct Phrase {
    std::array<uint16_t, 32> ids{};
    uint8_t count = 0;
    bool Empty() const { return count == 0; }
};
// Identifiers separated by commas, semicolons or blanks; values that are not 0..65534 are skipped.
Phrase ParsePhrase(std::string_view text);

// Where a key sends the caller instead of playing a phrase: another scenario of this service
// (service -1) or a scenario of another service (-2 any operator workstation, -4 any automation
// service, or a service's identifier).
struct Transfer {
    bool set = false;
    int32_t service = -1;
    int32_t scenario = -1;
};
// Option<key>Transfer: "SCENARIO" or "SERVICE:SCENARIO"; nothing for another text.
std::optional<Transfer> ParseTransfer(std::string_view text);

struct GreetingSettings {
    int32_t node = -1;              // InCall.Node; the ONCALL record's node takes precedence
    Phrase greeting;
    std::array<Phrase, 16> options{};  // by OptionIndex of the key
    std::array<Transfer, 16> transfers{};  // by OptionIndex; a transfer wins over the phrase
    Phrase invalid;
    Phrase timeout;
    uint32_t digitTimeoutMs = 5000;
    bool playOnes = true;
};
GreetingSettings ReadGreetingSettings(const ParamText& params);

// The greeting settings of the texts sessions are opened with, the scenario's own part read once:
// the engine appends the call's variables ("InCall.", "System." lines) after the scenario's
// parameters, and only the node comes from them. A scenario whose parameters changed is read anew.
class GreetingSettingsCache {
public:
    GreetingSettings Read(std::string_view text);

private:
    static constexpr size_t kScenarios = 16;  // texts kept; more are read each time anew
    std::mutex m_;
    std::vector<std::pair<std::string, GreetingSettings>> known_;
};
// The DTMF keys that can have an option, by the names users write: "0123456789*#ABCD".
inline constexpr std::string_view kOptionKeys = "0123456789*#ABCD";
// The option slot of a digit as an ONDTMF record carries it, or -1. The service hands keys over as
// its digit decoding makes them: '*' as 'B', '#' as 'C', A-C as 'D'-'F', and D as '0', the same as
// 0 (so OptionD can never be told apart); '*' and '#' themselves are taken too.
int OptionIndex(int32_t key);

struct OutboundSettings {
    std::string number;
    Phrase announce;
    int32_t aonIndex = -1;
    int32_t category = -1;
    std::string namedGroup;
    uint32_t callTimeoutMs = 60000;
    bool playOnes = true;
    std::string reportPlugin;  // the plugin told about each step; empty: none
};
OutboundSettings ReadOutboundSettings(const ParamText& params);

struct ConferenceSettings {
    int32_t node = -1;              // InCall.Node; the ONCALL record's node takes precedence
    Phrase welcome;                 // asks for the room number
    Phrase timeout;                 // no room number in time
    uint32_t roomDigits = 3;        // a room number ends with '#' or after this many digits
    uint32_t digitTimeoutMs = 10000;
    bool listen = false;            // the caller only listens to the room
    int32_t subscribe = -1;         // manager notifications to subscribe to: -1 none, 0 call, 1 connection, 2 conference
    bool playOnes = true;
};
ConferenceSettings ReadConferenceSettings(const ParamText& params);

// The default parameter text of a scenario (Key=Value CR LF lines), empty for an unknown one.
std::string_view DefaultParams(std::string_view scenario);

}  // namespace ivr
