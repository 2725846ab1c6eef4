// The administration commands of udivozu-cfg over one connection. Each returns the exit code:
// 0 done, 1 the service refused or did not confirm the change, 3 the connection dropped or the
// service did not answer in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cfg_connection.h"

namespace udivozu {

enum ExitCode { kOk = 0, kRefused = 1, kNoConnection = 2, kDropped = 3 };

struct Session {
    CfgConnection& Link;
    std::ostream& Out;
    std::ostream& Err;
    bool Utf8Terminal = true;  // service text is CP1251; shown and read in the terminal's encoding
    std::chrono::milliseconds Timeout{5000};
    bool Json = false;  // one JSON document (or one per line for streams) instead of text for people
};

struct SettingsChange {
    std::optional<int> LogLevel;
    std::optional<std::string> Server;
    std::optional<std::string> Reserve;
    std::optional<bool> UseReserve;
    std::optional<int> Port;
};

// count 0: until the connection drops.
int Stats(Session& s, int count);
int ScenarioShow(Session& s, int32_t id);
int ScenarioAdd(Session& s, int32_t id, const std::string& name, const std::string& params);
int ScenarioChange(Session& s, int32_t id, const std::string& params);
int ScenarioDelete(Session& s, int32_t id);
int SettingsShow(Session& s);
int SettingsSet(Session& s, const SettingsChange& change);
int Upload(Session& s, const std::string& path, const std::string& name);
int TimersList(Session& s);
int TimersAdd(Session& s, const std::string& text);
int TimersDelete(Session& s, int32_t index);
// External events: "INDEX NAME SCENARIO" per line. Add and change take a name and a scenario
// number, or add the 138 hexadecimal characters of a whole record.
int EventsList(Session& s);
int EventsAdd(Session& s, const std::string& hex);
int EventsAdd(Session& s, const std::string& name, int32_t scenario);
int EventsChange(Session& s, int32_t index, const std::string& name, int32_t scenario);
int EventsDelete(Session& s, int32_t index);
// Plugins: the plugin libraries of the plugin folder, or the loaded ones, "FILE|NAME" per line;
// loading and unloading by file name (the list of active plugins is saved by the service).
int PluginsList(Session& s, bool loaded);
int PluginsLoad(Session& s, const std::string& file, bool load);

// One external redirect: incoming (the services that may hand calls to Scenario) or outgoing.
struct ExtRoute {
    bool Incoming = true;
    int32_t Service = 0;  // -2 any operator workstation, -4 any automation service
    int32_t Scenario = 0;
    int32_t Third = -1;
    std::string Root;
};

// Both redirect tables, as far as their scenarios are configured.
int RoutesList(Session& s);
int RoutesAddExt(Session& s, const ExtRoute& route);
int RoutesAddInt(Session& s, int32_t source, int32_t target);
int RoutesChangeExt(Session& s, int32_t index, const ExtRoute& route);
int RoutesChangeInt(Session& s, int32_t index, int32_t source, int32_t target);
int RoutesDeleteExt(Session& s, int32_t index);
int RoutesDeleteInt(Session& s, int32_t index);

// Service text in the terminal's encoding, and terminal text in the service's.
std::string Show(const Session& s, std::string_view cp1251);
std::string FromTerminal(const Session& s, std::string_view text);
std::string Code(uint8_t code, std::string_view rest = {});
// Prints why no answer came and gives kDropped.
int Dropped(Session& s);
// Asks and waits for the reply with the same code.
std::optional<std::string> Ask(Session& s, std::string_view message, uint8_t replyCode);

// Parameters given as Key=Value items, joined as the service stores them (CR LF after each).
std::string JoinParams(const std::vector<std::string>& items);

}  // namespace udivozu
