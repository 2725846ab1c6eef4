// The read-only views of udivozu-cfg: status, the scenario table, sessions, nodes and the live log,
// as a table for people or as JSON (Session::Json) for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfg_commands.h"

namespace udivozu {

// Link state and registration result by name, uptime (when the service runs on this machine),
// open sessions, nodes held by sessions, tariff driver states.
int Status(Session& s, uint16_t port);
int ScenarioList(Session& s);
int SessionsView(Session& s);
int NodesView(Session& s);
// follow: until interrupted or the connection drops (count 0) or count lines; otherwise until
// count lines or no line for the time-out. The time-out always bounds the first answer.
int Log(Session& s, int count, bool follow);

// Columns aligned for a terminal (widths in characters of UTF-8 text).
void PrintTable(std::ostream& out, const std::vector<std::string>& head,
                const std::vector<std::vector<std::string>>& rows);

}  // namespace udivozu
