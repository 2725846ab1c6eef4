/*
 * Turns the service's messages and log lines into values that can be shown. The parsers take one
 * whole message and return rows or fill a struct, passing over items they cannot read. SessionView
 * instead builds up state: session events and log lines both feed the same maps of sessions and
 * nodes through Touch, Hold and Close, so either source may report a session first. Times are kept
 * as the text the caller or the log line supplies.
 */
#include "service_view.h"

#include <cctype>
#include <charconv>
#include <climits>

#include "platform/date_time.h"
#include "platform/list_text.h"
#include "platform/text_format.h"
#include "platform/wire.h"

namespace udivozu {

const char* LinkStateName(int state) {
    switch (state) {
    case 0: return "connecting";
    case 1: return "registering";
    case 2: return "ready";
    default: return "unknown";
    }
}

// Zero and above mean success. A negative code without a name keeps its number in the text, so -5
// can still be told from -8.
std::string RegistrationName(int32_t result) {
    if (result >= 0) return "registered";
    switch (result) {
    case -1: return "unregistered workstation";
    case -2: return "another automation program is registered";
    case -3: return "wrong password";
    case -4: return "no account for the automation program in the operators' file";
    case -6: return "running on another computer";
    case -7: return "already running";
    case -10: return "registration error";
    case -13: return "incorrect registration parameters";
    default: return varn::Format("unknown registration error %d", result);
    }
}

// Our tariff library's "the driver's database cannot be opened or written now", as the service
// reports it (0xF0000000 + the library's code).
constexpr uint32_t kTariffDriverFailed = 0xF0000029u;

bool ParseStats(std::string_view message, ServiceStats& out) {
    // "e", sessions, tariff, then per driver its 28-byte record and the length of its queue.
    if (message.size() < 9 + 4 * 32) return false;
    varn::WireReader r(message);
    r.u8();
    out.Sessions = r.i32();
    out.Tariff = r.i32();
    for (DriverStats& d : out.Drivers) {
        r.skip(8);
        d.Pending = r.i32();
        d.Written = r.i32();
        r.skip(4);
        // Zero means the driver is there. Of the other cases only the one error code above counts
        // as failed; the rest show as "none".
        d.Present = r.i32() == 0;
        const uint32_t error = r.u32();
        d.Failed = !d.Present && error == kTariffDriverFailed;
        d.Queue = r.i32();
    }
    return r.ok();
}

const char* DriverStateName(const DriverStats& d) { return d.Present ? "ready" : d.Failed ? "failed" : "none"; }

std::string DriversJson(const ServiceStats& stats) {
    std::string j = "[";
    for (int i = 0; i < 4; ++i) {
        const DriverStats& d = stats.Drivers[i];
        j += varn::Format("%s{\"driver\":%d,\"state\":\"%s\",\"written\":%d,\"pending\":%d,\"queue\":%d}",
                          i ? "," : "", i, DriverStateName(d), d.Written, d.Pending, d.Queue);
    }
    return j + "]";
}

// Splits each item at its first and last triple bar and the middle at its first single bar:
// "5|||lib|Main|||ready" gives "5", "lib", "Main", "ready". An item with fewer than two separators
// is kept whole in the first column, so no entry disappears from the table.
std::vector<ScenarioRow> ParseScenarioTable(std::string_view list) {
    std::vector<ScenarioRow> rows;
    for (const std::string& item : varn::ReadListText(list)) {
        const size_t a = item.find("|||"), b = item.rfind("|||");
        if (a == std::string::npos || b == a) {
            rows.push_back({item, "", "", ""});
            continue;
        }
        const std::string name = item.substr(a + 3, b - a - 3);
        const size_t bar = name.find('|');
        rows.push_back({item.substr(0, a), name.substr(0, bar), bar == std::string::npos ? "" : name.substr(bar + 1),
                        item.substr(b + 3)});
    }
    return rows;
}

namespace {
// The whole text must be a number that fits: "12a", an empty text and an overflow all give none.
std::optional<int32_t> WholeNumber(std::string_view text) {
    int32_t v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}
}  // namespace

std::vector<OpenSessionRow> ParseOpenSessions(std::string_view message) {
    std::vector<OpenSessionRow> rows;
    if (message.empty() || static_cast<uint8_t>(message[0]) != kOpenSessionsCode) return rows;
    for (const std::string& item : varn::ReadListText(message.substr(1))) {
        // session|||node|||scenario|||name|||since; the name may hold single bars.
        const std::string_view text(item);
        // The first three separators are sought from the left and the fourth from the right,
        // leaving the name whatever lies between. "7|||2|||5|||lib|Main|||10:15:00" has them at 1,
        // 5, 9 and 20. A failed search carries npos on to c, so one test covers them all.
        const size_t a = text.find("|||");
        const size_t b = a == std::string_view::npos ? a : text.find("|||", a + 3);
        const size_t c = b == std::string_view::npos ? b : text.find("|||", b + 3);
        const size_t d = text.rfind("|||");
        if (c == std::string_view::npos || d <= c) continue;
        const auto id = WholeNumber(text.substr(0, a));
        const auto node = WholeNumber(text.substr(a + 3, b - a - 3));
        const auto scenario = WholeNumber(text.substr(b + 3, c - b - 3));
        if (!id || !node || !scenario) continue;
        // Every negative node number is shown as -1.
        rows.push_back({*id, *node < 0 ? -1 : *node, *scenario, std::string(text.substr(c + 3, d - c - 3)),
                        std::string(text.substr(d + 3))});
    }
    return rows;
}

// Looks for key followed by "=" and a decimal number, going on to the next occurrence when one
// does not fit: "Ses" skips "AutoSes=4" and takes 12 from "[Ses=12]".
std::optional<int32_t> NumberAfter(std::string_view text, std::string_view key) {
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        // A whole key: not the tail of a longer word.
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])))) continue;
        size_t p = at + key.size();
        if (p >= text.size() || text[p] != '=') continue;
        ++p;
        bool negative = p < text.size() && text[p] == '-';
        if (negative) ++p;
        int64_t v = 0;
        size_t digits = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 10) {
            v = v * 10 + (text[p++] - '0');
            ++digits;
        }
        // Tested before the sign is applied, so the smallest result is -2147483647.
        if (digits == 0 || v > INT32_MAX) continue;
        return static_cast<int32_t>(negative ? -v : v);
    }
    return std::nullopt;
}

namespace {

// Takes the text after the first occurrence of key up to a comma, blank or closing parenthesis;
// key includes its equals sign. Empty when key is absent or nothing follows it.
std::string_view WordAfter(std::string_view text, std::string_view key) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return {};
    const size_t from = at + key.size();
    size_t to = from;
    while (to < text.size() && text[to] != ',' && text[to] != ' ' && text[to] != ')') ++to;
    return text.substr(from, to - from);
}

}  // namespace

// Since and the opened counter are set only on the first sight of an id. An id that returns after
// Close counts as a new session.
SessionInfo& SessionView::Touch(int32_t id, std::string_view now) {
    auto [it, added] = sessions_.try_emplace(id);
    if (added) {
        it->second.Id = id;
        it->second.Since = std::string(now);
        ++opened_;
    }
    return it->second;
}

void SessionView::Hold(int32_t node, const SessionInfo& s, std::string_view now) {
    NodeInfo& n = nodes_[node];
    // Repeated reports of the same holding must not restart Since; a new session or scenario name
    // does.
    if (n.Session == s.Id && n.Node == node && n.Scenario == s.Scenario) return;
    n.Node = node;
    n.Session = s.Id;
    n.Scenario = s.Scenario;
    n.Since = std::string(now);
}

// An unknown id is ignored, so a session whose end arrives both as an event and as a log line is
// counted once. Its nodes stay in the map with session 0, and Since then tells how long they have
// been free.
void SessionView::Close(int32_t id, std::string_view now) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    for (auto& [node, n] : nodes_)
        if (n.Session == id) {
            n.Session = 0;
            n.Scenario.clear();
            n.Since = std::string(now);
        }
    // Must be read before the erase, which destroys the entry.
    closedAfterOpening_ += it->second.SeenOpening;
    sessions_.erase(it);
    ++closed_;
}

void SessionView::OnSessionEvent(int32_t id, std::string_view text, std::string_view now) {
    // 0 marks a free node in Close, so it cannot serve as a session's id.
    if (id == 0) return;
    if (text.empty()) return Close(id, now);
    SessionInfo& s = Touch(id, now);
    s.Text = std::string(text);
    const std::string_view step = WordAfter(text, "Step=");
    // A text without a step leaves the last known one standing.
    if (!step.empty()) s.Step = std::string(step);
    if (auto node = NumberAfter(text, "Node"); node && *node >= 0) {
        s.Node = *node;
        Hold(*node, s, now);
    }
}

bool SessionView::OnMessage(std::string_view m, std::string_view now) {
    // One byte of code and four of session id come before the text.
    if (m.size() < 5) return false;
    varn::WireReader r(m);
    r.u8();
    const int32_t id = r.i32();
    std::string_view text = m.substr(5);
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);  // the empty text is one zero byte
    OnSessionEvent(id, text, now);
    return true;
}

// Returns true only when the line opened or closed a session here. The first 8 characters are the
// time, and the text starts at position 13.
bool SessionView::OnLogLine(std::string_view timed) {
    if (timed.size() < 14) return false;
    const std::string_view now = timed.substr(0, 8);
    const std::string_view line = timed.substr(13);
    if (line.find("] AutoOpenSession()->OK(") != std::string_view::npos && line.rfind("[Node=", 0) == 0) {
        // [Node=N] AutoOpenSession()->OK(Ses=S, Scenario="X")
        const auto node = NumberAfter(line, "Node");
        const auto ses = NumberAfter(line, "Ses");
        if (!node || !ses || *ses == 0) return false;
        SessionInfo& s = Touch(*ses, now);
        s.SeenOpening = true;
        const size_t q = line.find("Scenario=\"");
        if (q != std::string_view::npos) {
            const size_t from = q + 10, to = line.find('"', from);
            // Set before Hold, which copies the scenario name into the node. The name starts 10
            // characters on, past Scenario=" itself.
            if (to != std::string_view::npos) s.Scenario = std::string(line.substr(from, to - from));
        }
        s.Node = *node;
        Hold(*node, s, now);
        return true;
    }
    if (line.rfind("[Ses=", 0) == 0 && line.find("] AutoSessionDestroy()->OK") != std::string_view::npos) {
        const auto ses = NumberAfter(line, "Ses");
        // The end of a session that was never seen, or is already closed, changes nothing and is
        // reported as not used.
        if (!ses || !sessions_.count(*ses)) return false;
        Close(*ses, now);
        return true;
    }
    return false;
}

std::string JsonQuote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) out += varn::Format("\\u%04x", u);
            else out += c;
        }
    }
    return out + "\"";
}

// Eight characters with leading zeros, such as 09:05:03, the same width OnLogLine takes from a log
// line.
std::string ClockNow() {
    const varn::platform::DateTime t = varn::platform::LocalNow();
    return varn::Format("%02d:%02d:%02d", t.hour, t.minute, t.second);
}

}  // namespace udivozu
