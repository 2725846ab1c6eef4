// The system's service manager (systemd) in place of the Windows one: one unit file per service in
// the unit folder, driven through systemctl. The folder and the command are those of the system
// unless the environment names a stand-in (VARN_SYSTEMD_UNIT_DIR, VARN_SYSTEMCTL): tests and
// packaging use that. Commands run with an argument vector, never through a shell.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varn::platform {

inline constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";
inline constexpr const char* kDefaultSystemctl = "/bin/systemctl";
inline constexpr const char* kUnitFolderVariable = "VARN_SYSTEMD_UNIT_DIR";
inline constexpr const char* kSystemctlVariable = "VARN_SYSTEMCTL";

// The Windows error numbers that callers show for these two cases.
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorServiceExists = 1073;

struct ServiceError {
    int Code = 0;
    std::string Text;
};

// Runs a program with its arguments and waits for it.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // The program's exit status, or -1 with the error when it could not be run.
    virtual int Run(const std::vector<std::string>& argv, ServiceError* error) = 0;
};

// Runs argv[0] as a child process (no search path, no shell), output to ours.
std::unique_ptr<CommandRunner> MakeProcessRunner();

struct ServiceDefinition {
    std::string Name;                      // letters, digits, '_', '-'; the unit is Name + ".service"
    std::string DisplayName;               // CP1251; a comment line of the unit
    std::string Description;               // CP1251
    std::vector<std::string> CommandLine;  // the program's full path and its arguments
    bool AutomaticStart = true;            // enabled for the system's start
};

// The unit file's text; Type=notify, the service reports its state to the notify socket.
std::string UnitFileText(const ServiceDefinition& definition);
// The command line as systemd reads ExecStart: words with anything beyond plain path characters
// are quoted and escaped, '%' and '$' doubled, so no part of a path is read as a specifier,
// a variable, a separator or a further line.
std::string ExecStartText(const std::vector<std::string>& argv);

class ServiceManager {
public:
    ServiceManager(std::string unitFolder, std::string systemctl, std::unique_ptr<CommandRunner> runner);
    // The system's folder and command, or the stand-ins the environment names.
    static std::unique_ptr<ServiceManager> Open();

    std::string UnitPath(std::string_view name) const;
    bool Exists(std::string_view name) const;

    // Writes the unit (error 1073 when one exists, which is left as it is), reloads the manager and
    // enables it for automatic start. When the manager refuses, the unit file is taken back.
    bool Create(const ServiceDefinition& definition, ServiceError* error);
    bool Start(std::string_view name, ServiceError* error);
    bool Stop(std::string_view name, ServiceError* error);
    // Disables the unit, deletes its file and reloads the manager; error 1060 when there is none.
    // Fails only when the file stays.
    bool Delete(std::string_view name, ServiceError* error);

private:
    bool Systemctl(std::vector<std::string> args, ServiceError* error);
    bool CheckName(std::string_view name, ServiceError* error) const;

    std::string unitFolder_;
    std::string systemctl_;
    std::unique_ptr<CommandRunner> runner_;
};

}  // namespace varn::platform
