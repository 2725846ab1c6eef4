// The tariff and recording bridges as the service runs them: one of each for the process, handed
// to the main thread (tariff start, notifications and finish), the engine (tariff and recording
// system calls, the recording library's initialisation with the sessions table) and the
// configuration protocol (driver statistics).
#pragma once

#include "bridges/recording_bridge.h"
#include "bridges/tariff_bridge.h"
#include "host/program_entry.h"

namespace varn {

class tChansSessions;

class ConfigTariffPart;

TTariffBridge& ServiceTariffBridge();
// The driver statistics for the configuration clients.
ConfigTariffPart* ServiceTariffStatistics();
// Registers the bridges with the main thread's and the engine's parts, keeping the others.
void RegisterServiceBridges();
// While the sessions table exists the tariff library's answers go to its sessions; none: dropped.
void AttachTariffAnswers(tChansSessions* table);

// "-T": the default tariff configuration beside the program. Its database password is the
// installation's setting "Tariff"/"DefaultPassword" of the program's settings file.
void WriteDefaultTariffConfigCommand(const CommandMode& mode);
inline constexpr const char* kDefaultTariffPassword = "masterkey";

}  // namespace varn
