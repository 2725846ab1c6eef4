// The application protocol's texts: message records turned into event lines, the session line,
// error names, the keys as users write them. Pure functions of their input, so the library's
// threads and the tests share them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace remote {

constexpr int kProtocolVersion = 1;
// A line from the application longer than this (without its newline) closes the connection.
constexpr size_t kMaxLineBytes = 65536;

// Error numbers of the protocol itself (replies to lines the library cannot carry out); the
// system call interface's own codes keep their numbers.
enum ProtocolError : int32_t {
    kErrBadLine = 0x7F000001,     // not one JSON object
    kErrBadCommand = 0x7F000002,  // no "cmd", or a command this version does not know
    kErrBadField = 0x7F000003,    // a field missing or of the wrong type or range
    kErrBusy = 0x7F000004,        // another answer, play, collect or hangup is still running
    kErrHangup = 0x7F000005,      // the call ended while the command waited
    kErrTimeout = 0x7F000006,     // the line did not report in time
    kErrNoNode = 0x7F000007,      // the session has no node for a channel command
};

// The name of an error number: "OK", "RECORD", "NODE", ..., "BAD_LINE"; "ERROR" when unknown.
const char* ErrorName(int32_t code);
// {"name":"...","number":N}
std::string ErrorObject(int32_t code);

// The key a user pressed for the character the hardware's digit decoding delivers ('B' -> "*",
// 'C' -> "#", 'D'..'F' -> "A".."C"); empty for anything else.
std::string KeyName(int32_t value);

// Whether an event name asks the application for a command (the command time-out runs after it).
bool EventNeedsCommand(std::string_view name);

// One event line (no newline) for a message record copied out of autoProcessMessage. A record
// shorter than its layout, or a code without a name, gives the generic "message" event with the
// bytes in hex. `name` gets the event's name.
std::string EventLine(uint32_t code, std::string_view record, std::string& name);

// The first line of a session: version, session, node, scenario, parameters and variables
// (the Params text of the open call, CP1251, split into the scenario's lines and the dotted
// variable names), and the caller's and called numbers.
std::string SessionLine(int32_t session, std::string_view scenario, std::string_view params);

// Value of the first `Name=Value` line of a Params text, case-insensitive name; empty when absent.
std::string ParamValue(std::string_view params, std::string_view name);

// Copies a record into `out` when the bytes and the record's own size field cover T's layout.
template <typename T>
bool ReadRecord(std::string_view record, T& out) {
    std::memset(&out, 0, sizeof(T));
    uint32_t size = 0;
    if (record.size() < sizeof(T)) return false;
    std::memcpy(&size, record.data(), sizeof(size));
    if (size < sizeof(T)) return false;
    std::memcpy(&out, record.data(), sizeof(T));
    return true;
}

std::string Hex(std::string_view bytes);
// False on odd length or a character that is not a hex digit.
bool FromHex(std::string_view hex, std::string& bytes);

}  // namespace remote
