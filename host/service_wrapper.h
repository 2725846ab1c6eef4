// The program's face towards the service manager: installs and removes one service per instance
// index, runs ServiceMain (which starts and stops the main thread), answers controls and reports
// status. In application mode ServiceMain runs the same way with the service manager left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/service_dispatcher.h"
#include "platform/service_manager.h"

namespace varn {

inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr const char* kServiceDescription = "VARN Roruduzuv Udivozu.";

// A handle on one service definition.
class TService {
public:
    TService(std::string Name, uint32_t Access);

    // Creates the service with the service's description; true also when it exists already (error 1073).
    bool Install(const std::string& DisplayName, const std::vector<std::string>& ServiceCommandLine, uint32_t Access,
                 uint32_t ServiceType, uint32_t StartType, uint32_t ErrorControl);
    bool Start();
    // Stops and deletes the service; false when there is none.
    bool Remove();

    // What the last failed operation left for the caller.
    const platform::ServiceError& LastError() const { return LastError_; }

private:
    std::string Name;
    uint32_t DesiredAccess;
    platform::ServiceError LastError_;
    std::unique_ptr<platform::ServiceManager> Manager_;
};

// The -i, -I and -u commands.
void InstallService(int32_t Index, bool StartAfter);
void UninstallService(int32_t Index, bool Silent);

// The service entry, in service mode on the dispatcher's thread, in application mode on the first
// thread; returns once the service has stopped.
void ServiceMain();
void ServiceCtrlHandler(uint32_t Control);
void ReportServiceStatus(uint32_t State, uint32_t Win32ExitCode, uint32_t WaitHint, uint32_t ServiceSpecificExitCode);
// Before the dispatcher starts.
void ResetServiceCheckPoint();

}  // namespace varn
