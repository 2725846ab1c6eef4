// tExternalEventsHolder: the administrator's table of named external events, each bound to the
// scenario number to start when a plugin raises the event. The table lives in the settings file
// ("ExternalEvents"), one 138-character hexadecimal line per 69-byte record, and every change is
// saved at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

// External event record, 69 bytes: Size (LE32, 69), Name (61 bytes, zero-terminated, at most 60
// characters), ScenarioID (LE32).
inline constexpr size_t kExternalEventSize = 69;
inline constexpr size_t kExternalEventNameSize = 61;
inline constexpr size_t kExternalEventTextSize = 2 * kExternalEventSize;

// A record with the name (cut to 60 characters) and the scenario number.
std::string MakeExternalEvent(std::string_view Name, int32_t ScenarioID);
// The record's name (up to its first zero byte) and scenario number; a short record reads as far
// as it goes (name empty, scenario -1 beyond its end).
std::string ExternalEventName(std::string_view Record);
int32_t ExternalEventScenario(std::string_view Record);

// The 69 bytes as two upper-case hexadecimal digits each (a short record is padded with zeros).
std::string ExternalEventToText(std::string_view Record);
// Reads a line into a record that starts as Size 69, an empty name and scenario -1. A line shorter
// than 138 characters is not read at all; a pair that is not hexadecimal leaves its byte as it
// was and reading goes on; characters after the 138th are ignored.
std::string ExternalEventFromText(std::string_view Line);

// The rows of the "ExternalEvents" table; connected at start-up to the settings store.
class tExternalEventsTable {
public:
    virtual ~tExternalEventsTable() = default;
    virtual std::vector<std::string> LoadExternalEvents() = 0;
    virtual void SaveExternalEvents(const std::vector<std::string>& Rows) = 0;
};

class tExternalEventsHolder {
public:
    // Reads every row of the table, in table order.
    explicit tExternalEventsHolder(tExternalEventsTable& Table);
    tExternalEventsHolder(const tExternalEventsHolder&) = delete;
    tExternalEventsHolder& operator=(const tExternalEventsHolder&) = delete;

    // Appends a copy (cut or padded to 69 bytes) with Size forced to 69; its index.
    int32_t AddExternalEvent(std::string_view Record);
    bool DeleteExternalEvent(int32_t Index);
    // Overwrites all 69 bytes.
    bool UpdateExternalEvent(int32_t Index, std::string_view Record);
    bool GetExternalEvent(int32_t Index, std::string& Record);
    std::vector<std::string> ExternalEvents();
    // The scenario of the first record whose name equals Name exactly (letter case counts); -1.
    int32_t FindScenarioByEventName(std::string_view Name);
    void SaveExternalEvents();

private:
    void SaveLocked();

    tExternalEventsTable& table_;
    std::mutex lock_;
    std::vector<std::string> events_;
};

}  // namespace varn
