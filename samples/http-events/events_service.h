// The HTTP side of the HttpEvents plugin, without sockets: each request is answered from its
// method, path and body. It raises external events through the plugin's system call, hands
// messages to scenario sessions and keeps the messages that scenarios send to the plugin until a
// client collects them. Every answer is a JSON object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace httpevents {

struct Limits {
    size_t MaxBodyBytes = 65536;       // a larger request body is refused with 413
    size_t MaxQueuedMessages = 100;    // per session; the oldest goes first
    size_t MaxSessions = 1000;         // sessions with kept messages; more are refused
    size_t MaxEventNameLength = 60;    // the external events table's limit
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

    EventsService(Limits limits, RaiseEvent raise, SendToSession send);

    // Any thread; never waits for the service.
    Response Handle(const Request& request);
    // A scenario's message for the plugin (Command_Plugin); false when refused (too large, too many
    // sessions).
    bool Keep(int32_t SessionID, std::string_view Data);
    const Limits& Limit() const { return limits_; }

private:
    Response Event(const std::string& name, const std::string& body);
    Response SendMessage(int32_t session, const std::string& body);
    Response Collect(int32_t session);

    Limits limits_;
    RaiseEvent raise_;
    SendToSession send_;
    std::mutex lock_;  // guards kept_
    std::map<int32_t, std::deque<std::string>> kept_;
};

// A form body (a=1&b=2, percent-encoded, UTF-8) as the parameter text of an external event: the
// pairs in CP1251 joined by commas, an item with a blank, comma, quote or control character in
// double quotes. False for a pair without a name or "=".
bool FormToParams(std::string_view form, std::string& params);
// Percent-decoding with "+" as a blank; false for a broken escape.
bool DecodeForm(std::string_view text, std::string& out);
// A JSON string literal of CP1251 text.
std::string JsonString(std::string_view cp1251);

}  // namespace httpevents
