/*
 * Turns the Key=Value text a session is opened with into typed settings for the greeting, outbound
 * and conference scenarios. Every lookup ends in the multi-key ParamText::Find; Text, Number and
 * the phrase and transfer parsers work on what it gives, and the Read functions fill the settings
 * from those. Reading has no failure result: an absent or unusable number takes its fallback, and
 * an unusable phrase or transfer token is dropped. ParamText only views the text, so the caller's
 * text must outlive it and the views Find returns. GreetingSettingsCache is the one part with
 * shared state, kept under its mutex.
 */
#include "scenario_params.h"

#include <algorithm>
#include <charconv>

namespace ivr {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view s) {
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// Our keys are ASCII; a CP1251 letter never folds onto an ASCII one, so ASCII folding suffices.
bool SameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// A value outside 0 to 86,400,000 (24 hours) is replaced by the fallback, not clamped:
// "DigitTimeout=-1" gives 5000 in a greeting.
uint32_t Milliseconds(const ParamText& p, std::string_view key, uint32_t fallback) {
    int64_t v = p.Number(key, fallback);
    constexpr int64_t kMax = 24LL * 3600 * 1000;
    return v < 0 || v > kMax ? fallback : static_cast<uint32_t>(v);
}

int32_t Int32(const ParamText& p, std::string_view key, int32_t fallback) {
    int64_t v = p.Number(key, fallback);
    return v < INT32_MIN || v > INT32_MAX ? fallback : static_cast<int32_t>(v);
}

}  // namespace

std::optional<std::string_view> ParamText::Find(std::string_view key) const {
    std::optional<std::string_view> value;
    Find(&key, &value, 1);
    return value;
}

void ParamText::Find(const std::string_view* keys, std::optional<std::string_view>* values, size_t count) const {
    for (size_t i = 0; i < count; ++i) values[i].reset();
    size_t left = count;
    std::string_view rest = text_;
    while (!rest.empty() && left > 0) {
        size_t end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        // Only one separator is cut off, so CR LF leaves an empty line behind; it has no '=' and
        // is skipped below.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = Trim(line.substr(0, eq));
        for (size_t i = 0; i < count; ++i) {
            // A filled slot is not overwritten, which is what makes the first line win. There is
            // no break after a match, so a key asked for twice fills both its slots.
            if (values[i] || !SameKey(name, keys[i])) continue;
            values[i] = Trim(line.substr(eq + 1));
            --left;
        }
    }
}

std::string ParamText::Text(std::string_view key, std::string_view fallback) const {
    auto v = Find(key);
    // A key present with no value gives an empty text, not the fallback: "InvalidPhrase=" means no
    // phrase, while leaving the line out means phrase 3.
    return std::string(v ? *v : fallback);
}

int64_t ParamText::Number(std::string_view key, int64_t fallback) const { return NumberOf(Find(key), fallback); }

int64_t ParamText::NumberOf(std::optional<std::string_view> v, int64_t fallback) {
    if (!v || v->empty()) return fallback;
    int64_t out = 0;
    auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    // The whole value must be one number: "5s", "+5" and a value beyond 64 bits all give the
    // fallback.
    if (ec != std::errc() || ptr != v->data() + v->size()) return fallback;
    return out;
}

Phrase ParsePhrase(std::string_view text) {
    Phrase p;
    while (!text.empty() && p.count < p.ids.size()) {
        size_t b = text.find_first_not_of(",; \t");
        if (b == std::string_view::npos) break;
        text.remove_prefix(b);
        size_t e = text.find_first_of(",; \t");
        std::string_view token = text.substr(0, e);
        text = e == std::string_view::npos ? std::string_view{} : text.substr(e);
        uint32_t id = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), id);
        // 65535 is left out because it is the end mark of a phrase in the play-phrase record. "11,
        // x;70000 22" gives 11 and 22.
        if (ec == std::errc() && ptr == token.data() + token.size() && id < 65535)
            p.ids[p.count++] = static_cast<uint16_t>(id);
    }
    return p;
}

std::optional<Transfer> ParseTransfer(std::string_view text) {
    auto number = [](std::string_view t, int32_t& out) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        return !t.empty() && ec == std::errc() && p == t.data() + t.size();
    };
    Transfer t;
    const size_t colon = text.find(':');
    // "3" keeps service -1, this service. In the two-part form an explicit -1 is refused, so
    // "-2:4" is taken and "-1:4" is not.
    if (colon == std::string_view::npos) {
        if (!number(text, t.scenario)) return std::nullopt;
    } else if (!number(text.substr(0, colon), t.service) || !number(text.substr(colon + 1), t.scenario) ||
               t.service == -1) {
        return std::nullopt;
    }
    if (t.scenario < 0) return std::nullopt;
    t.set = true;
    return t;
}

GreetingSettings ReadGreetingSettings(const ParamText& params) {
    GreetingSettings s;
    s.node = Int32(params, "InCall.Node", -1);
    s.greeting = ParsePhrase(params.Text("GreetingPhrase", "1"));
    s.invalid = ParsePhrase(params.Text("InvalidPhrase", "3"));
    s.timeout = ParsePhrase(params.Text("TimeoutPhrase", "4"));
    s.digitTimeoutMs = Milliseconds(params, "DigitTimeout", 5000);
    s.playOnes = params.Number("PlayOnes", 1) != 0;
    // Option<key>Phrase for the DTMF keys; only option 1 has a default.
    std::string key = "Option?Phrase";
    for (size_t i = 0; i < kOptionKeys.size(); ++i) {
        // Index 6 is the '?' of the template, replaced by each key in turn.
        key[6] = kOptionKeys[i];
        s.options[i] = ParsePhrase(params.Text(key, kOptionKeys[i] == '1' ? "2" : ""));
    }
    std::string transferKey = "Option?Transfer";
    for (size_t i = 0; i < kOptionKeys.size(); ++i) {
        transferKey[6] = kOptionKeys[i];
        if (auto t = ParseTransfer(params.Text(transferKey, ""))) s.transfers[i] = *t;
    }
    return s;
}

namespace {
// Where the variables the engine appends begin: the first line naming an "InCall." or "System."
// variable.
size_t CallPartStart(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const std::string_view line = text.substr(at);
        // The prefixes are matched in exact letter case and only at the start of a line. With
        // "GreetingPhrase=11" on the first line and "InCall.Node=5" on the second the result is
        // 19: 17 characters and CR LF.
        if (line.starts_with("InCall.") || line.starts_with("System.")) return at;
        const size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) break;
        at = text.find_first_not_of("\r\n", end);
        if (at == std::string_view::npos) break;
    }
    return text.size();
}
}  // namespace

GreetingSettings GreetingSettingsCache::Read(std::string_view text) {
    const std::string_view scenario = text.substr(0, CallPartStart(text));
    GreetingSettings s;
    {
        std::lock_guard g(m_);
        // The key is the scenario's whole text, so a changed parameter simply misses and is
        // parsed. The lock is held over the parsing too, so two threads cannot add the same text
        // twice.
        auto it = std::find_if(known_.begin(), known_.end(), [&](const auto& k) { return k.first == scenario; });
        if (it != known_.end()) {
            s = it->second;
        } else {
            s = ReadGreetingSettings(ParamText(scenario));
            // At 16 texts the one added first goes, however often it was used.
            if (known_.size() == kScenarios) known_.erase(known_.begin());
            known_.emplace_back(std::string(scenario), s);
        }
    }
    // The kept settings never saw the call's lines, so the node is read for this call from the
    // part after the scenario's.
    s.node = Int32(ParamText(text.substr(scenario.size())), "InCall.Node", -1);
    return s;
}

int OptionIndex(int32_t key) {
    // One switch, so a key is mapped once: 'E' becomes 'B' and stays there, it does not go on to
    // '*'. The result is the place in kOptionKeys: 'B' gives 10, 'D' gives 12.
    switch (key) {
    case 'B': key = '*'; break;
    case 'C': key = '#'; break;
    case 'D': key = 'A'; break;
    case 'E': key = 'B'; break;
    case 'F': key = 'C'; break;
    default: break;
    }
    // Checked before the cast to char, which would cut 305 down to 49, the key '1'.
    if (key <= 0 || key > 127) return -1;
    size_t at = kOptionKeys.find(static_cast<char>(key));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

OutboundSettings ReadOutboundSettings(const ParamText& params) {
    OutboundSettings s;
    // A number given with the event that started the session comes before the scenario's own.
    s.number = params.Text("User.Number", "");
    if (s.number.empty()) s.number = params.Text("Number", "");
    s.announce = ParsePhrase(params.Text("AnnouncePhrase", "5"));
    // A negative or absent value takes the service's defaults, which a generated session carries
    // as variables.
    s.aonIndex = Int32(params, "AONIndex", -1);
    if (s.aonIndex < 0) s.aonIndex = Int32(params, "InCall.AONIndex", -1);
    s.category = Int32(params, "Category", -1);
    if (s.category < 0) s.category = Int32(params, "InCall.Category", -1);
    s.namedGroup = params.Text("NamedGroup", "");
    s.callTimeoutMs = Milliseconds(params, "CallTimeout", 60000);
    s.playOnes = params.Number("PlayOnes", 1) != 0;
    s.reportPlugin = params.Text("ReportPlugin", "");
    return s;
}

// The views point at string literals, so they stay valid as long as this library is loaded.
std::string_view DefaultParams(std::string_view scenario) {
    if (scenario.empty() || SameKey(scenario, "Greeting"))
        return "GreetingPhrase=1\r\nDigitTimeout=5000\r\nOption1Phrase=2\r\nInvalidPhrase=3\r\n"
               "TimeoutPhrase=4\r\nPlayOnes=1\r\n";
    if (SameKey(scenario, "Conference"))
        return "WelcomePhrase=8\r\nTimeoutPhrase=4\r\nRoomDigits=3\r\nDigitTimeout=10000\r\nListen=0\r\n"
               "Subscribe=\r\nPlayOnes=1\r\n";
    if (SameKey(scenario, "Outbound"))
        return "Number=\r\nAnnouncePhrase=5\r\nAONIndex=-1\r\nCategory=-1\r\nNamedGroup=\r\n"
               "CallTimeout=60000\r\nPlayOnes=1\r\nReportPlugin=\r\n";
    return {};
}

ConferenceSettings ReadConferenceSettings(const ParamText& params) {
    ConferenceSettings s;
    s.node = Int32(params, "InCall.Node", -1);
    s.welcome = ParsePhrase(params.Text("WelcomePhrase", "8"));
    s.timeout = ParsePhrase(params.Text("TimeoutPhrase", "4"));
    const int64_t digits = params.Number("RoomDigits", 3);
    // 0, 10 and more, and unreadable texts all give 3 digits.
    s.roomDigits = digits >= 1 && digits <= 9 ? static_cast<uint32_t>(digits) : 3;
    s.digitTimeoutMs = Milliseconds(params, "DigitTimeout", 10000);
    s.listen = params.Number("Listen", 0) != 0;
    const std::string subscribe = params.Text("Subscribe", "");
    s.subscribe = SameKey(subscribe, "call") ? 0 : SameKey(subscribe, "connection") ? 1 : SameKey(subscribe, "conference") ? 2 : -1;
    s.playOnes = params.Number("PlayOnes", 1) != 0;
    return s;
}

}  // namespace ivr
