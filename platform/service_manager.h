// The system's service manager. On Windows the service control manager itself; elsewhere systemd:
// one unit file per service in the unit folder, driven through systemctl. The folder and the
// command are those of the system unless the environment names a stand-in (VARN_SYSTEMD_UNIT_DIR,
// VARN_SYSTEMCTL): tests and packaging use that. Commands run with an argument vector, never
// through a shell.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varn::platform {

#ifndef _WIN32
inline constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";
inline constexpr const char* kDefaultSystemctl = "/bin/systemctl";
inline constexpr const char* kUnitFolderVariable = "VARN_SYSTEMD_UNIT_DIR";
inline constexpr const char* kSystemctlVariable = "VARN_SYSTEMCTL";
#endif

// The Windows error numbers that callers show for these two cases.
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorServiceExists = 1073;

struct ServiceError {
    int Code = 0;
    std::string Text;
};

#ifndef _WIN32
// Runs a program with its arguments and waits for it.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // The program's exit status, or -1 with the error when it could not be run.
    virtual int Run(const std::vector<std::string>& argv, ServiceError* error) = 0;
};

// Runs argv[0] as a child process (no search path, no shell), output to ours.
std::unique_ptr<CommandRunner> MakeProcessRunner();
#endif

struct ServiceDefinition {
    std::string Name;                      // letters, digits, '_', '-'; the unit is Name + ".service"
    std::string DisplayName;               // CP1251; a comment line of the unit
    std::string Description;               // CP1251
    std::vector<std::string> CommandLine;  // the program's full path and its arguments
    bool AutomaticStart = true;            // enabled for the system's start
    uint32_t ServiceType = 0x10;           // Windows: SERVICE_WIN32_OWN_PROCESS
    uint32_t ErrorControl = 1;             // Windows: SERVICE_ERROR_NORMAL
};

#ifndef _WIN32
// The unit file's text; Type=notify, the service reports its state to the notify socket.
std::string UnitFileText(const ServiceDefinition& definition);
// The command line as systemd reads ExecStart: words with anything beyond plain path characters
// are quoted and escaped, '%' and '$' doubled, so no part of a path is read as a specifier,
// a variable, a separator or a further line.
std::string ExecStartText(const std::vector<std::string>& argv);
#endif

class ServiceManager {
public:
#ifndef _WIN32
    ServiceManager(std::string unitFolder, std::string systemctl, std::unique_ptr<CommandRunner> runner);
    std::string UnitPath(std::string_view name) const;
#endif
    // The system's manager (here: its folder and command, or the stand-ins the environment names).
    static std::unique_ptr<ServiceManager> Open();

    // False, with error 1060 and its text, when the service is not installed.
    bool Exists(std::string_view name, ServiceError* error = nullptr) const;

    // Creates the service with its description (error 1073 when one exists, which is left as it is
    // but gets the description). Here: writes the unit, reloads the manager and enables it for
    // automatic start; when the manager refuses, the unit file is taken back.
    bool Create(const ServiceDefinition& definition, ServiceError* error);
    bool Start(std::string_view name, ServiceError* error);
    // Asks the service to stop and waits until it has.
    bool Stop(std::string_view name, ServiceError* error);
    // Deletes the service; error 1060 when there is none. Here: disables the unit, deletes its file
    // and reloads the manager; fails only when the file stays.
    bool Delete(std::string_view name, ServiceError* error);

private:
#ifdef _WIN32
    ServiceManager() = default;
#else
    bool Systemctl(std::vector<std::string> args, ServiceError* error);
    bool CheckName(std::string_view name, ServiceError* error) const;

    std::string unitFolder_;
    std::string systemctl_;
    std::unique_ptr<CommandRunner> runner_;
#endif
};

}  // namespace varn::platform
