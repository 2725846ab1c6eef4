/*
 * Turns binary message records into JSON event lines, and builds the session line, error objects
 * and hex texts that go with them. EventLine chooses a record layout by message code, copies the
 * bytes in with ReadRecord and writes the fields through ObjectWriter; while that fails the line
 * stays empty, and Generic then sends the raw bytes as hex. SessionLine and ParamValue both walk
 * the Params text through ForEachParam and both let the first line of a name win. Text fields are
 * converted from CP1251 to UTF-8 on the way out. Nothing is kept between calls, so they need no
 * order.
 */
#include "protocol.h"

#include <cstring>
#include <set>

#include "json.h"
#include "platform/cp1251.h"
#include "varn_sdk.h"

namespace remote {

namespace {

struct ErrorEntry {
    int32_t code;
    const char* name;
};

// ErrorName searches this from the top, so the first entry of a code decides its name. A code left
// out still reaches the application, as its number with the name ERROR.
constexpr ErrorEntry kErrors[] = {
    {VARN_ERR_OK, "OK"},
    {VARN_ERR_MEDIA_TYPE, "MEDIA_TYPE"},
    {VARN_ERR_RECORD, "RECORD"},
    {VARN_ERR_NOT_OWNER, "NOT_OWNER"},
    {VARN_ERR_NO_VALUE, "NO_VALUE"},
    {VARN_ERR_PLUGIN_REFUSED, "PLUGIN_REFUSED"},
    {VARN_ERR_NO_TIMER, "NO_TIMER"},
    {VARN_ERR_CONF_REFUSED, "CONF_REFUSED"},
    {VARN_ERR_NODE, "NODE"},
    {VARN_ERR_CONF_NOT_OWNER, "CONF_NOT_OWNER"},
    {VARN_ERR_FIRST_NODE, "FIRST_NODE"},
    {VARN_ERR_SECOND_NODE, "SECOND_NODE"},
    {VARN_ERR_NODE_REQUEST_TIMEOUT, "NODE_REQUEST_TIMEOUT"},
    {VARN_ERR_NODE_HELD, "NODE_HELD"},
    {VARN_ERR_NODE_HELD_DIALLED, "NODE_HELD_DIALLED"},
    {VARN_ERR_NODE_HELD_DIALLING, "NODE_HELD_DIALLING"},
    {VARN_ERR_NODE_HELD_ANSWERED, "NODE_HELD_ANSWERED"},
    {VARN_ERR_ANSWER_NO_CHANNEL, "ANSWER_NO_CHANNEL"},
    {VARN_ERR_ANSWER_NO_NODE, "ANSWER_NO_NODE"},
    {VARN_ERR_ANSWER_NODE_UNAVAILABLE, "ANSWER_NODE_UNAVAILABLE"},
    {VARN_ERR_NO_QUEUE, "NO_QUEUE"},
    {VARN_ERR_OFFER_NOBODY, "OFFER_NOBODY"},
    {kErrBadLine, "BAD_LINE"},
    {kErrBadCommand, "BAD_COMMAND"},
    {kErrBadField, "BAD_FIELD"},
    {kErrBusy, "BUSY"},
    {kErrHangup, "HANGUP"},
    {kErrTimeout, "TIMEOUT"},
    {kErrNoNode, "NO_NODE"},
};

// N is deduced from the array, so the scan stops at its end even when the text fills the field and
// no zero byte follows. A field of four holding '1', '2', 0, 'x' gives "12"; four digits without a
// zero give all four.
template <size_t N>
std::string Text(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return varn::cp1251::ToUtf8(std::string_view(field, n));
}

// Replaces whatever name the caller had set. "message" counts as informational in
// EventNeedsCommand, so a record that could not be read does not start the command time-out.
std::string Generic(uint32_t code, std::string_view record, std::string& name) {
    name = "message";
    return ObjectWriter().Str("event", "message").Int("code", code).Str("hex", Hex(record)).Done();
}

// Shared by the events that carry just a node and a value. An empty result tells EventLine that
// the record was too short, and it then falls back to Generic.
std::string NodeEvent(const char* event, std::string_view record, std::string& name) {
    VarnNodeRec rec;
    name = event;
    if (!ReadRecord(record, rec)) return {};
    return ObjectWriter().Str("event", event).Int("node", rec.Node).Int("value", rec.Value).Done();
}

// Works like NodeEvent for the four record and play reports; an empty result again means the
// record did not cover the layout.
std::string Recording(const char* event, std::string_view record, std::string& name) {
    VarnRecordingRec rec;
    name = event;
    if (!ReadRecord(record, rec)) return {};
    return ObjectWriter().Str("event", event).Int("node", rec.Node).Int("first", rec.First).Int("second", rec.Second).Done();
}

}  // namespace

// The result points to a string literal, so callers may keep it and must not free it.
const char* ErrorName(int32_t code) {
    for (const auto& e : kErrors)
        if (e.code == code) return e.name;
    return "ERROR";
}

// The number goes along with the name, so codes that share the name ERROR can still be told apart.
// kErrBusy gives {"name":"BUSY","number":2130706436}.
std::string ErrorObject(int32_t code) { return ObjectWriter().Str("name", ErrorName(code)).Int("number", code).Done(); }

// The value is a character code, not a digit's worth: 53 is '5' and gives "5". The letters are
// shifted, so 'D' gives "A", while 'A' itself has no key and gives an empty string.
std::string KeyName(int32_t value) {
    if (value >= '0' && value <= '9') return std::string(1, static_cast<char>(value));
    switch (value) {
    case 'B': return "*";
    case 'C': return "#";
    case 'D': return "A";
    case 'E': return "B";
    case 'F': return "C";
    default: return {};
    }
}

// The default is true: an event name added to EventLine starts the command time-out unless it is
// also listed here.
bool EventNeedsCommand(std::string_view name) {
    // Reports that only describe what is going on; everything else is the application's turn.
    constexpr std::string_view kInformational[] = {
        "phrase_start", "voice_state", "number", "aon", "dialing", "record_started", "record_stopped",
        "play_message_started", "play_message_stopped", "tariff", "session_report_request", "notification",
        "message", "connected", "bridged"};
    for (std::string_view n : kInformational)
        if (n == name) return false;
    return true;
}

// Each case sets the name and fills `line` only once its record has been read in full. An empty
// `line` after the switch is therefore the one sign of failure, and a new case must keep to that.
std::string EventLine(uint32_t code, std::string_view record, std::string& name) {
    std::string line;
    switch (code) {
    case VARN_MSG_ONCALL: {
        VarnIncomingCallRec rec;
        name = "call";
        if (ReadRecord(record, rec))
            line = ObjectWriter()
                       .Str("event", "call")
                       .Int("node", rec.Node)
                       .Str("called", Text(rec.CalledNumber))
                       .Str("second", Text(rec.SecondNumber))
                       .Int("attribute", rec.CallAttribute)
                       .Str("route", Text(rec.Root))
                       .Done();
        break;
    }
    case VARN_MSG_ONDTMF: {
        VarnDigitRec rec;
        name = "dtmf";
        if (ReadRecord(record, rec)) {
            const std::string key = KeyName(rec.Value);
            // A value without a key is sent as a bare null, not as an empty string, and "code"
            // carries the raw value either way. 'C' with Kind 1 gives event "dtmf", key "#" and
            // code 67.
            line = ObjectWriter()
                       .Str("event", rec.Kind == 1 ? "dtmf" : "digit")
                       .Int("node", rec.Node)
                       .Raw("key", key.empty() ? "null" : Quote(key))
                       .Int("code", rec.Value)
                       .Done();
            // Keeps the returned name in step with the "event" member just written.
            if (rec.Kind != 1) name = "digit";
        }
        break;
    }
    case VARN_MSG_ONVOICE: {
        VarnVoiceRec rec;
        if (ReadRecord(record, rec)) {
            // Value 1 is the end of a phrase, the same test Session::OnEvent uses to finish a
            // play. The two names also differ in effect: phrase_end asks the application for a
            // command, phrase_start does not.
            name = rec.Value == 1 ? "phrase_end" : "phrase_start";
            line = ObjectWriter().Str("event", name).Int("node", rec.Node).Done();
        }
        break;
    }
    case VARN_MSG_ONHOLD: line = NodeEvent("hold", record, name); break;
    case VARN_MSG_ONVOICESTATE: line = NodeEvent("voice_state", record, name); break;
    case VARN_MSG_ONOFFLINE: line = NodeEvent("offline", record, name); break;
    case VARN_MSG_ONDIALING: line = NodeEvent("dialing", record, name); break;
    case VARN_MSG_BUSY: line = NodeEvent("busy", record, name); break;
    case VARN_MSG_ONFREE: line = NodeEvent("free", record, name); break;
    case VARN_MSG_ONANSWER: line = NodeEvent("answer", record, name); break;
    case VARN_MSG_ONCONNECTED: line = NodeEvent("connected", record, name); break;
    case VARN_MSG_ONTAKEN: line = NodeEvent("taken", record, name); break;
    case VARN_MSG_ONERROR:
    case VARN_MSG_ONBRIDGED: {
        VarnValueRec rec;
        name = code == VARN_MSG_ONERROR ? "error" : "bridged";
        if (ReadRecord(record, rec)) line = ObjectWriter().Str("event", name).Int("node", rec.Node).Int("value", rec.Value).Done();
        break;
    }
    case VARN_MSG_ONAON: {
        VarnAonRec rec;
        name = "aon";
        if (ReadRecord(record, rec)) line = ObjectWriter().Str("event", "aon").Int("node", rec.Node).Str("number", Text(rec.AON)).Done();
        break;
    }
    case VARN_MSG_ONNUMBER: {
        VarnNumberRec rec;
        name = "number";
        if (ReadRecord(record, rec)) {
            // NumberLength comes from the record and may exceed the array, so it is cut to the
            // array's size before the view is made; otherwise the view would run past the field.
            const size_t n = rec.NumberLength < sizeof rec.Number ? rec.NumberLength : sizeof rec.Number;
            line = ObjectWriter().Str("event", "number").Int("node", rec.Node).Str("hex", Hex(std::string_view(rec.Number, n))).Done();
        }
        break;
    }
    case VARN_MSG_TIMER: {
        VarnTimerRec rec;
        name = "timer";
        if (ReadRecord(record, rec)) line = ObjectWriter().Str("event", "timer").Int("timer", rec.TimerID).Int("count", rec.FireCount).Done();
        break;
    }
    case VARN_MSG_NODE_REQUEST_ANSWER: {
        VarnCmdNodeRequest rec;
        name = "node_request_answer";
        if (ReadRecord(record, rec))
            line = ObjectWriter()
                       .Str("event", name)
                       .Int("tag", rec.ObjectACT)
                       .Int("result", rec.Result)
                       .Raw("error", ErrorObject(rec.Error))
                       .Int("node", rec.Node)
                       .Done();
        break;
    }
    case VARN_MSG_REDIRECTED_CALL_OPENED: {
        // No record is read here, so this event goes out whatever bytes came with it and cannot
        // turn into "message".
        name = "redirected_call_opened";
        line = ObjectWriter().Str("event", name).Done();
        break;
    }
    case VARN_MSG_REDIRECT_HANDOVER: {
        VarnRedirectHandoverRec rec;
        name = "transfer";
        if (ReadRecord(record, rec)) line = ObjectWriter().Str("event", name).Bool("accept", rec.Accept != 0).Int("session", rec.SessionID).Done();
        break;
    }
    case VARN_MSG_REDIRECT_DATA:
    case VARN_MSG_WAIT_REDIRECT_DATA: {
        VarnRedirectDataRec rec;
        name = code == VARN_MSG_REDIRECT_DATA ? "transfer_data" : "transfer_data_wanted";
        // The layout serves as a length check and gives the session; the hex then holds the entire
        // record, including bytes behind the fixed part.
        if (ReadRecord(record, rec)) line = ObjectWriter().Str("event", name).Int("session", rec.SessionID).Str("hex", Hex(record)).Done();
        break;
    }
    case VARN_MSG_CONFERENCE_INFO: {
        VarnConferenceRec rec;
        name = "conference";
        // The member list must start behind the fixed part and fit both the bytes received and the
        // record's own Length. Dividing the remaining bytes by 4 avoids an overflowing product:
        // with 8 bytes left, MemberCount may be at most 2. The last comparison is done in 64 bits
        // for the same reason.
        if (ReadRecord(record, rec) && rec.MembersOffset >= sizeof rec && rec.MembersOffset <= record.size() &&
            rec.MemberCount <= (record.size() - rec.MembersOffset) / 4 && rec.MembersOffset + 4ull * rec.MemberCount <= rec.Length) {
            std::string members = "[";
            for (uint32_t i = 0; i < rec.MemberCount; ++i) {
                int32_t node = 0;
                // MembersOffset need not be a multiple of 4, so the number is copied out instead
                // of being read through an int32_t pointer.
                std::memcpy(&node, record.data() + rec.MembersOffset + 4 * i, 4);
                if (i) members += ',';
                members += std::to_string(node);
            }
            members += ']';
            line = ObjectWriter().Str("event", name).Int("conference", rec.Conference).Bool("closed", rec.Closed != 0).Raw("members", members).Done();
        }
        break;
    }
    case VARN_MSG_END_SESSION_REQUEST: name = "end_request"; line = ObjectWriter().Str("event", name).Done(); break;
    case VARN_MSG_SESSION_REPORT_REQUEST: name = "session_report_request"; line = ObjectWriter().Str("event", name).Done(); break;
    case VARN_MSG_RECORD_FILE_STARTED: line = Recording("record_started", record, name); break;
    case VARN_MSG_RECORD_FILE_STOPPED: line = Recording("record_stopped", record, name); break;
    case VARN_MSG_PLAY_MESSAGE_STARTED: line = Recording("play_message_started", record, name); break;
    case VARN_MSG_PLAY_MESSAGE_STOPPED: line = Recording("play_message_stopped", record, name); break;
    default:
        // Tariff messages share the upper 16 bits and carry their kind in the lower 16: the base
        // plus 5 gives "kind":5.
        if ((code & 0xFFFF0000u) == VARN_MSG_TARIFF_BASE) {
            VarnTarHeader rec;
            name = "tariff";
            // Error goes out unsigned, so a value of -1 would appear as 4294967295.
            if (ReadRecord(record, rec))
                line = ObjectWriter()
                           .Str("event", name)
                           .Int("kind", code & 0xFFFFu)
                           .Int("result", rec.Result)
                           .Int("error", static_cast<uint32_t>(rec.Error))
                           .Int("tranid", static_cast<int64_t>(rec.TranID))
                           .Str("hex", Hex(record))
                           .Done();
        }
        break;
    }
    if (line.empty()) return Generic(code, record, name);
    return line;
}

namespace {

// Calls fn(name, value) for each `Name=Value` line of a Params text (CR LF or LF), in order;
// fn returns false to stop.
template <typename Fn>
void ForEachParam(std::string_view params, Fn fn) {
    size_t at = 0;
    while (at < params.size()) {
        size_t end = params.find('\n', at);
        // The last line needs no newline; `at` then moves past the end and the loop stops.
        if (end == std::string_view::npos) end = params.size();
        std::string_view line = params.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t eq = line.find('=');
        // Lines without '=' or with nothing before it are skipped. Only the first '=' splits, so
        // "A=b=c" gives the name "A" and the value "b=c".
        if (eq == std::string_view::npos || eq == 0) continue;
        if (!fn(line.substr(0, eq), line.substr(eq + 1))) return;
    }
}

}  // namespace

// An absent name and an empty value look the same to the caller, which suits callers that use a
// default for both.
std::string ParamValue(std::string_view params, std::string_view name) {
    std::string found;
    const std::string wanted = varn::cp1251::Lower(name);
    ForEachParam(params, [&](std::string_view key, std::string_view value) {
        // Comparing lengths first spares lowering names that cannot match. Returning true goes on
        // to the next line, false ends the walk.
        if (key.size() != name.size() || varn::cp1251::Lower(key) != wanted) return true;
        found = std::string(value);
        return false;
    });
    return found;
}

std::string SessionLine(int32_t session, std::string_view scenario, std::string_view params) {
    std::string parameters = "{", variables = "{";
    std::set<std::string> seen;
    int32_t node = -1;
    ForEachParam(params, [&](std::string_view name, std::string_view value) {
        const std::string lower = varn::cp1251::Lower(name);
        // Names are compared in lower case but sent as written, so "Menu=1" followed by "MENU=2"
        // yields only "Menu":"1".
        if (!seen.insert(lower).second) return true;  // the first line of a name wins
        const std::string key = varn::cp1251::ToUtf8(name);
        // A dot in the name decides the object: "InCall.AON" goes to the variables, "Menu" to the
        // parameters.
        std::string& into = key.find('.') == std::string::npos ? parameters : variables;
        // Longer than the opening brace means a member is already there and needs a comma after
        // it.
        if (into.size() > 1) into += ',';
        into += Quote(key) + ":" + Quote(varn::cp1251::ToUtf8(value));
        if (lower == "incall.node") {
            const std::string v(value);
            char* stop = nullptr;
            const long n = std::strtol(v.c_str(), &stop, 10);
            // The whole value must be a number; "12x" or an empty value leaves the node at -1.
            if (stop && *stop == '\0' && !v.empty()) node = static_cast<int32_t>(n);
        }
        return true;
    });
    return ObjectWriter()
        .Str("event", "session")
        .Int("version", kProtocolVersion)
        .Int("session", session)
        .Int("node", node)
        .Str("scenario", varn::cp1251::ToUtf8(scenario))
        .Raw("parameters", parameters + "}")
        .Raw("variables", variables + "}")
        .Str("caller", varn::cp1251::ToUtf8(ParamValue(params, "InCall.AON")))
        .Str("called", varn::cp1251::ToUtf8(ParamValue(params, "InCall.NumberIn")))
        .Done();
}

std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Taken as unsigned, since a negative char would shift to a negative index. 0xAF gives "af".
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Empty input is valid and gives no bytes. After false, `bytes` may hold the pairs decoded before
// the bad one, so use it only after true. "7f" gives 7 * 16 + 15 = 127.
bool FromHex(std::string_view hex, std::string& bytes) {
    bytes.clear();
    if (hex.size() % 2) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

}  // namespace remote
