/*
 * Answers requests of the events API from their method, path and body. Handle picks one of three
 * operations: POST /events/NAME raises an event, POST /sessions/ID/messages hands a message on,
 * and GET on that second path collects what Keep has stored for the session. Event names and
 * parameters are turned from UTF-8 into CP1251, and JSON answers are turned back. The one member
 * that changes after construction is kept_, used under lock_; log lines are gathered while the
 * lock is held and written once it is released.
 */
#include "events_service.h"

#include <vector>

#include "platform/cp1251.h"

namespace httpevents {

namespace {

constexpr int32_t kLastSessionID = 2147483636;

Response Json(int status, std::string body) { return Response{status, std::move(body)}; }
Response Error(int status, std::string_view text) { return ErrorResponse(status, text); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A session identifier: decimal digits only, 1 to the last identifier the service gives.
bool ParseSession(std::string_view text, int32_t& id) {
    // With ten digits at most, v stays below 10^10 and cannot overflow before the range check.
    // Leading zeros count as digits: "0000000007" is session 7, and one more zero is refused.
    if (text.empty() || text.size() > 10) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > kLastSessionID) return false;
    id = static_cast<int32_t>(v);
    return true;
}

// Splits "/a/b/c" into its parts; empty parts (a doubled or trailing "/") make the path unknown.
bool SplitPath(std::string_view path, std::vector<std::string_view>& parts) {
    // The parts are views into the caller's string and must not outlive it. "/events/start" gives
    // "events" and "start"; "/" and "/events/" fail on an empty part.
    if (path.empty() || path[0] != '/') return false;
    path.remove_prefix(1);
    while (true) {
        const size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (part.empty()) return false;
        parts.push_back(part);
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

bool NeedsQuotes(std::string_view item) {
    // Where char is signed, a CP1251 letter such as 0xC0 would be negative and pass for a control
    // character; as unsigned it is 192 and needs no quotes.
    for (unsigned char c : item)
        if (c <= ' ' || c == ',' || c == '"') return true;
    return item.empty();
}

}  // namespace

Response ErrorResponse(int status, std::string_view text) {
    return Json(status, "{\"error\":" + JsonString(text) + "}");
}

// On false, out holds whatever was decoded before the broken escape.
bool DecodeForm(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must be present: "%4" fails because 0 + 2 >= 2, while "%41" gives 4 * 16
            // + 1 = 65, the letter A.
            if (i + 2 >= text.size()) return false;
            const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// Splits at "&" and at the first "=" before decoding, so an encoded %26 or %3D stays part of a
// value. The form a=1&b=x+y becomes a=1,"b=x y". On false, params may hold the pairs converted so
// far.
bool FormToParams(std::string_view form, std::string& params) {
    params.clear();
    while (!form.empty()) {
        const size_t amp = form.find('&');
        const std::string_view pair = form.substr(0, amp);
        form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
        // A doubled or trailing "&" is harmless, and an empty form succeeds with empty params.
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string name, value;
        if (eq == 0 || eq == std::string_view::npos || !DecodeForm(pair.substr(0, eq), name) ||
            !DecodeForm(pair.substr(eq + 1), value))
            return false;
        std::string item = varn::cp1251::FromUtf8(name) + "=" + varn::cp1251::FromUtf8(value);
        if (!params.empty()) params.push_back(',');
        if (!NeedsQuotes(item)) {
            params += item;
            continue;
        }
        params.push_back('"');
        for (char c : item) {
            // An inner quote is doubled, so that it does not end the item: t="x" is written as
            // "t=""x""".
            if (c == '"') params.push_back('"');
            params.push_back(c);
        }
        params.push_back('"');
    }
    return true;
}

std::string JsonString(std::string_view cp1251) {
    const std::string utf8 = varn::cp1251::ToUtf8(cp1251);
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

EventsService::EventsService(Limits limits, RaiseEvent raise, SendToSession send, Log log,
                             std::function<Clock::time_point()> now)
    : limits_(limits), raise_(std::move(raise)), send_(std::move(send)), log_(std::move(log)), now_(std::move(now)) {}

Response EventsService::Handle(const Request& request) {
    std::vector<std::string_view> parts;
    if (!SplitPath(request.Path, parts)) return Error(404, "no such resource");
    // Holds the limit also for callers that have not measured the body themselves.
    if (request.Body.size() > limits_.MaxBodyBytes) return Error(413, "request body too large");
    const bool post = request.Method == "POST", get = request.Method == "GET";
    if (parts.size() == 2 && parts[0] == "events") {
        if (!post) return Error(405, "use POST");
        return Event(std::string(parts[1]), request.Body);
    }
    if (parts.size() == 3 && parts[0] == "sessions" && parts[2] == "messages") {
        int32_t session = 0;
        // The identifier is checked before the method, so a PUT with a bad one gets 400 and not
        // 405.
        if (!ParseSession(parts[1], session)) return Error(400, "bad session identifier");
        if (post) return SendMessage(session, request.Body);
        if (get) return Collect(session);
        return Error(405, "use GET or POST");
    }
    return Error(404, "no such resource");
}

Response EventsService::Event(const std::string& name, const std::string& body) {
    const std::string event = varn::cp1251::FromUtf8(name);
    // The length is taken after conversion, where a Cyrillic letter is one byte instead of the two
    // it has in UTF-8.
    if (event.empty() || event.size() > limits_.MaxEventNameLength) return Error(400, "bad event name");
    for (unsigned char c : event)
        if (c < 0x20) return Error(400, "bad event name");
    std::string params;
    if (!FormToParams(body, params)) return Error(400, "bad parameters: name=value pairs joined by &");
    // Without a raise_ callback the result is -3, which no case below names, so the answer is 500.
    // The client sees the raw result in the body either way.
    const int32_t result = raise_ ? raise_(event, params) : -3;
    int status = 500;
    switch (result) {
    case 0: status = 200; break;
    case -5: status = 404; break;  // no external event of that name
    case -2: case -6: status = 503; break;  // the service is stopping
    default: break;
    }
    return Json(status, "{\"event\":" + JsonString(event) + ",\"result\":" + std::to_string(result) + "}");
}

Response EventsService::SendMessage(int32_t session, const std::string& body) {
    // A missing callback and a refusal by it look the same to the client. Success is 202 and not
    // 200, as the message has only been passed on.
    if (!send_ || !send_(session, body)) return Error(503, "the service takes no messages now");
    return Json(202, "{\"session\":" + std::to_string(session) + ",\"queued\":true}");
}

Response EventsService::Collect(int32_t session) {
    std::deque<std::string> messages;
    std::vector<std::string> lines;
    {
        // Takes the whole queue out under the lock, so two clients cannot receive the same
        // message, and the JSON is built after release. Erasing the entry frees a place under
        // MaxSessions. A session with nothing kept gets 200 and an empty list.
        std::lock_guard g(lock_);
        auto it = kept_.find(session);
        if (it != kept_.end()) {
            messages.swap(it->second.Messages);
            kept_.erase(it);
        }
        // Comes after this session's own messages are taken, so overdue ones that no purge has
        // removed yet are still delivered.
        PurgeLocked(lines);
    }
    Write(lines);
    std::string body = "{\"session\":" + std::to_string(session) + ",\"messages\":[";
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i) body.push_back(',');
        body += JsonString(messages[i]);
    }
    body += "]}";
    return Json(200, std::move(body));
}

bool EventsService::Keep(int32_t session, std::string_view data) {
    const std::string who = "message of session " + std::to_string(session);
    // A queue limit of 0 has to be refused here: further down, 0 >= 0 would hold for a new, empty
    // queue and pop_front would run on it.
    if (data.size() > limits_.MaxBodyBytes || limits_.MaxQueuedMessages == 0) {
        Write({who + " refused: " + std::to_string(data.size()) + " bytes, more than MaxBodyBytes=" +
               std::to_string(limits_.MaxBodyBytes)});
        return false;
    }
    std::vector<std::string> lines;
    bool kept = true;
    {
        std::lock_guard g(lock_);
        // Purging first lets expired sessions make room before the MaxSessions check. It must also
        // precede find, since it may erase this very session's entry.
        PurgeLocked(lines);
        auto it = kept_.find(session);
        // Only a session without an entry is refused; one that has messages already can add more
        // at the limit.
        if (it == kept_.end() && kept_.size() >= limits_.MaxSessions) {
            lines.push_back(who + " refused: messages of MaxSessions=" + std::to_string(limits_.MaxSessions) +
                            " sessions are kept already");
            kept = false;
        } else {
            if (it == kept_.end()) it = kept_.emplace(session, Kept()).first;
            std::deque<std::string>& queue = it->second.Messages;
            // With a limit of 100, the 101st message pushes out the first and the size stays 100.
            if (queue.size() >= limits_.MaxQueuedMessages) {
                lines.push_back("oldest message of session " + std::to_string(session) +
                                " dropped: MaxQueuedMessages=" + std::to_string(limits_.MaxQueuedMessages) +
                                " are waiting to be collected");
                queue.pop_front();
            }
            queue.emplace_back(data);
            it->second.Touched = now_();
        }
    }
    // The log callback runs without lock_, which is not recursive, so it may call back into the
    // service without a deadlock.
    Write(lines);
    return kept;
}

void EventsService::Purge() {
    std::vector<std::string> lines;
    {
        std::lock_guard g(lock_);
        PurgeLocked(lines);
    }
    Write(lines);
}

// The caller must hold lock_. The now_ callback runs under it too, so it must not call the
// service, and it must be set, as it is not tested for being empty.
void EventsService::PurgeLocked(std::vector<std::string>& lines) {
    const Clock::time_point now = now_();
    for (auto it = kept_.begin(); it != kept_.end();) {
        // Touched is set by Keep alone. At exactly KeepTime the messages go: with 600 s, an age of
        // 599 s stays and 600 s is dropped.
        if (now - it->second.Touched < limits_.KeepTime) {
            ++it;
            continue;
        }
        lines.push_back(std::to_string(it->second.Messages.size()) + " messages of session " +
                        std::to_string(it->first) + " dropped: not collected within " +
                        std::to_string(limits_.KeepTime.count()) + " s");
        it = kept_.erase(it);
    }
}

void EventsService::Write(const std::vector<std::string>& lines) const {
    // Without a log the lines are discarded. Several threads can get here at once, so the callback
    // must cope with parallel calls.
    if (log_)
        for (const std::string& line : lines) log_(line);
}

}  // namespace httpevents
