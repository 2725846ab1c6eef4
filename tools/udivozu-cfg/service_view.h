// What an administration client knows of the service from the protocol's own messages: the link
// state and registration result by name, the statistics record, and the sessions and nodes as the
// session events (code 102) and the engine's log lines describe them. Shared by udivozu-cfg and
// the web console; texts are kept as the service sends them (CP1251).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace udivozu {

// "connecting", "registering", "ready"; "unknown" for other values.
const char* LinkStateName(int state);
// The registration result in words ("registered" for 0 and above).
std::string RegistrationName(int32_t result);

struct DriverStats {
    bool Present = false;  // the tariff library answered for this driver
    bool Failed = false;   // configured, but its database cannot be opened or written now
    int32_t Pending = 0, Written = 0, Queue = 0;
};
// "ready", "failed" or "none".
const char* DriverStateName(const DriverStats& driver);

// The statistics message (code 101): open sessions, the overall tariff value, four drivers.
struct ServiceStats {
    int32_t Sessions = 0;
    int32_t Tariff = 0;
    DriverStats Drivers[4];
};
// False for a message too short to hold the record.
bool ParseStats(std::string_view message, ServiceStats& out);

// The drivers as a JSON array: driver, state (DriverStateName), written, pending, queue.
std::string DriversJson(const ServiceStats& stats);

// One item of the scenario table (code 3): number, library, scenario name, state (CP1251).
struct ScenarioRow {
    std::string Id, Library, Scenario, State;
};
// The table's list (the message after its code); an item not of the form "N|||lib|name|||state"
// comes back whole as its Id.
std::vector<ScenarioRow> ParseScenarioTable(std::string_view list);

// Our own command of the service (a code the protocol leaves free): its table of open sessions.
inline constexpr uint8_t kOpenSessionsCode = 60;
struct OpenSessionRow {
    int32_t Id = 0;
    int32_t Node = -1;      // -1: none
    int32_t Scenario = -1;  // the scenario number
    std::string Name;       // library file, "|", scenario name (CP1251)
    std::string Since;      // "yyyy-mm-dd hh:nn:ss" of the opening
};
// The reply to that command (its code and the list); items not of its form are skipped.
std::vector<OpenSessionRow> ParseOpenSessions(std::string_view message);

struct SessionInfo {
    int32_t Id = 0;
    int32_t Node = -1;     // -1: not known yet
    std::string Scenario;  // as the engine named it when the session opened
    std::string Step;      // the "Step=" part of the scenario's own report, if any
    std::string Text;      // the scenario's last report
    std::string Since;     // hh:nn:ss of the first sight
    bool SeenOpening = false;  // its opening line was seen, not only its later reports
};

struct NodeInfo {
    int32_t Node = 0;
    int32_t Session = 0;  // 0: free
    std::string Scenario;
    std::string Since;  // hh:nn:ss of the last change
};

class SessionView {
public:
    // A session event: an empty text closes the session. Now is the hh:nn:ss of its arrival.
    void OnSessionEvent(int32_t id, std::string_view text, std::string_view now);
    // A log line as sent (code 1 without its code: "hh:nn:ss.zzz " and the line). True when it
    // changed a session or a node.
    bool OnLogLine(std::string_view timedLine);
    // A code 102 message; false when it is too short.
    bool OnMessage(std::string_view message, std::string_view now);

    const std::map<int32_t, SessionInfo>& Sessions() const { return sessions_; }
    const std::map<int32_t, NodeInfo>& Nodes() const { return nodes_; }
    uint64_t Opened() const { return opened_; }
    uint64_t Closed() const { return closed_; }
    // Sessions that closed after their opening was seen (the calls watched from start to end).
    uint64_t ClosedAfterOpening() const { return closedAfterOpening_; }

private:
    SessionInfo& Touch(int32_t id, std::string_view now);
    void Close(int32_t id, std::string_view now);
    void Hold(int32_t node, const SessionInfo& s, std::string_view now);
    std::map<int32_t, SessionInfo> sessions_;
    std::map<int32_t, NodeInfo> nodes_;
    uint64_t opened_ = 0, closed_ = 0, closedAfterOpening_ = 0;
};

// The value of "Key=<digits>" in text, if present.
std::optional<int32_t> NumberAfter(std::string_view text, std::string_view key);

// A JSON string literal of UTF-8 text, quotes included.
std::string JsonQuote(std::string_view utf8);

// "hh:nn:ss" of the local time now.
std::string ClockNow();

}  // namespace udivozu
