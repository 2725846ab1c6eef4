// The HTTP side of the HttpEvents plugin, without sockets: each request is answered from its
// method, path and body. It raises external events through the plugin's system call, hands
// messages to scenario sessions and keeps the messages that scenarios send to the plugin until a
// client collects them. Every answer is a JSON object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace httpevents {

struct Limits {
    size_t MaxBodyBytes = 65536;       // a larger request body is refused with 413
    size_t MaxQueuedMessages = 100;    // per session; the oldest goes first
    size_t MaxSessions = 1000;         // sessions with kept messages; more are refused
    size_t MaxEventNameLength = 60;    // the external events table's limit
    // A session's messages neither added to nor collected for this long are dropped: the session
    // has ended, nothing will collect them.
    std::chrono::seconds KeepTime{600};
};

struct Request {
    std::string Method;  // "GET", "POST", ...
    std::string Path;    // already percent-decoded, without the query
    std::string Body;
};

struct Response {
    int Status = 200;
    std::string Body;  // JSON
};

class EventsService {
public:
    // The plugin's system call for event Name with the parameter text (name=value,...); its result.
    using RaiseEvent = std::function<int32_t(const std::string& Name, const std::string& Params)>;
    // A message for a session; false when it cannot be handed on (the plugin is not connected).
    using SendToSession = std::function<bool(int32_t SessionID, const std::string& Data)>;
    // A line for the plugin's log: every kept message that is dropped or refused.
    using Log = std::function<void(const std::string& Line)>;
    using Clock = std::chrono::steady_clock;

    EventsService(Limits limits, RaiseEvent raise, SendToSession send, Log log = {},
                  std::function<Clock::time_point()> now = Clock::now);

    // Any thread; never waits for the service.
    Response Handle(const Request& request);
    // A scenario's message for the plugin (Command_Plugin); false when refused (too large, too many
    // sessions). A full queue drops its oldest message.
    bool Keep(int32_t SessionID, std::string_view Data);
    // Drops the messages of sessions that have ended (untouched for KeepTime); also done by Keep.
    void Purge();
    const Limits& Limit() const { return limits_; }

private:
    Response Event(const std::string& name, const std::string& body);
    Response SendMessage(int32_t session, const std::string& body);
    Response Collect(int32_t session);

    struct Kept {
        std::deque<std::string> Messages;
        Clock::time_point Touched;
    };
    void PurgeLocked(std::vector<std::string>& lines);
    void Write(const std::vector<std::string>& lines) const;

    Limits limits_;
    RaiseEvent raise_;
    SendToSession send_;
    Log log_;
    std::function<Clock::time_point()> now_;
    std::mutex lock_;  // guards kept_
    std::map<int32_t, Kept> kept_;
};

// An error answer: the status and {"error":"text"}.
Response ErrorResponse(int status, std::string_view text);

// A form body (a=1&b=2, percent-encoded, UTF-8) as the parameter text of an external event: the
// pairs in CP1251 joined by commas, an item with a blank, comma, quote or control character in
// double quotes. False for a pair without a name or "=".
bool FormToParams(std::string_view form, std::string& params);
// Percent-decoding with "+" as a blank; false for a broken escape.
bool DecodeForm(std::string_view text, std::string& out);
// A JSON string literal of CP1251 text.
std::string JsonString(std::string_view cp1251);

}  // namespace httpevents
