// The service assembled in one place: TServiceParts makes the parts that the main thread and the
// channel sessions table call (the tariff and recording bridges, the configuration protocol, the
// library deployment) and hands each to those that call it in the main thread's setup. ServiceMain
// makes one before the main thread and destroys it after the thread.
#pragma once

#include <memory>

#include "host/program_entry.h"
#include "mainthread/main_thread.h"

namespace varn {

class TLibraryDeployment;
class TMainThreadConfigProtocol;

class TServiceParts {
public:
    TServiceParts();
    ~TServiceParts();
    TServiceParts(const TServiceParts&) = delete;
    TServiceParts& operator=(const TServiceParts&) = delete;

    // The running program's setup of the main thread with these parts; they must outlive the thread.
    MainThreadSetup Setup();

private:
    class TBridges;
    class TSessions;
    std::unique_ptr<TBridges> bridges_;
    std::unique_ptr<TMainThreadConfigProtocol> config_;
    std::unique_ptr<TLibraryDeployment> deployment_;
};

// "-T": the default tariff configuration beside the program. Its database password is the
// installation's setting "Tariff"/"DefaultPassword" of the program's settings file.
void WriteDefaultTariffConfigCommand(const CommandMode& mode);
inline constexpr const char* kDefaultTariffPassword = "masterkey";

}  // namespace varn
