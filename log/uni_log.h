// The program's logger: hourly files, with every line offered first to the log-server library
// when one is configured; only the lines it refuses go to the file.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "libs/logclient/log_client.h"
#include "log/file_log.h"
#include "platform/dynamic_library.h"

namespace varn {

// The log-server library beside the program.
inline const std::string kLogClientLibrary = std::string("LogClient") + platform::kLibrarySuffix;

class tUniLog : public tTimeSeparatedFileLog {
public:
    // params: the log-server parameters from the settings file; empty means no log server.
    // programName and moduleName are handed to the log server with every line. library is looked
    // up by the system's search, then, when it names no folder, in the program's folder.
    tUniLog(std::string pattern, std::string params, std::string programName, std::string moduleName,
            const platform::Clock& clock = platform::SystemClock(), std::string library = kLogClientLibrary);
    ~tUniLog() override;

    bool Write(std::string_view text) override;
    bool WritePrefixed(std::string_view text, std::string_view prefix) override;
    bool WriteRaw(std::string_view text) override;
    bool WriteRawPrefixed(std::string_view text, std::string_view prefix) override;
    // Each line is offered to the log server; the lines it refuses go to the files in one batch.
    bool WriteLines(const tLogLine* lines, size_t count) override;

    bool HasLogServer() const { return DLL_MessageToLogServer != nullptr; }
    // The result of the last call into the log server.
    bool LastLogServerResult() const { return LogServerAccepted.load(std::memory_order_relaxed); }

private:
    bool OfferToLogServer(std::string_view text, std::string_view prefix, bool timed);

    std::unique_ptr<platform::DynamicLibrary> LogClientModule;
    DLL_Initialize_t DLL_Initialize = nullptr;
    DLL_Finalize_t DLL_Finalize = nullptr;
    DLL_MessageToLogServer_t DLL_MessageToLogServer = nullptr;
    std::atomic<bool> LogServerAccepted{false};
    std::string ProgramName;
    std::string ModuleName;
};

}  // namespace varn
