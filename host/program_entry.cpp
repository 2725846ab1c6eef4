/*
 * Turns the first command-line word into one action and runs it between creating and freeing the
 * global log. RunProgram stores the command line and checks the platform, then DispatchCommand
 * looks the word up in the mode table, and the chosen mode runs, installs, removes or stops the
 * service. Application mode and the terminate command are two processes that meet through a named
 * event, whose name both derive from the program folder and instance index. Within application
 * mode, the console handler and the thread running ServiceMain share the handler pointer and the
 * terminate event, each under its own lock.
 */
#include "host/program_entry.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>

#include "host/host_state.h"
#include "host/service_event_log.h"
#include "host/service_parts.h"
#include "host/service_wrapper.h"
#include "log/global_log.h"
#include "platform/command_line.h"
#include "platform/console_control.h"
#include "platform/cp1251.h"
#include "platform/fatal_fault.h"
#include "platform/service_dispatcher.h"
#include "platform/named_event.h"
#include "platform/program_path.h"
#include "platform/standard_output.h"
#include "platform/system_info.h"
#include "settings/settings.h"

namespace varn {

namespace {

// Not const, because CommandModes hands out a writable view through which an entry's action can be
// replaced. UsageText keeps its own separate list, so a new mode has to be entered in both places
// to show up in the help.
CommandMode g_modes[] = {
    {"-s", "service mode", RunServiceMode},
    {"-i", "install service", InstallServiceCommand},
    {"-I", "install and start service", InstallAndStartServiceCommand},
    {"-u", "uninstall service", UninstallServiceCommand},
    {"-d", "run as application", RunApplicationMode},
    {"-t", "terminate previous application instance", TerminateDebugInstance},
    {"-T", "init tarific configuration", WriteDefaultTariffConfigCommand},
};

// The console control handler of application mode while it is installed.
std::mutex g_consoleControlLock;
// Points at a local of RunApplicationMode, so it is non-null only while that object lives; read
// and write it under g_consoleControlLock.
platform::ConsoleControl* g_consoleControl = nullptr;

}  // namespace

// Index 0 gives the bare base name and index 2 gives the name with "2" appended; a negative index
// also gives the bare name.
std::string ServiceName() {
    int32_t index = InstanceIndex();
    std::string name = kServiceBaseName;
    if (index > 0) name += std::to_string(index);
    return name;
}

std::string DebugTerminateEventName(const std::string& programFolder, int32_t index) {
    // The same folder however it is spelt (a link, a trailing separator).
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing; the path is then
    // used as it was given.
    std::string folder = std::filesystem::weakly_canonical(programFolder, ec).string();
    if (ec) folder = programFolder;
    while (folder.size() > 1 && folder.back() == platform::kPathSeparator) folder.pop_back();
    // FNV-1a: a long folder must not make the name longer than the system allows.
    uint64_t digest = 1469598103934665603ull;
    // The unsigned char matters: a signed char above 127 would be sign-extended and flip the upper
    // bits of the digest. Running and terminating instances must compute the same value, so any
    // change here breaks -t between old and new copies.
    for (unsigned char c : folder) digest = (digest ^ c) * 1099511628211ull;
    // The longest tail is 29 characters: two underscores, 11 for the lowest 32-bit index and 16
    // hex digits, plus the terminator. Unlike in ServiceName, index 0 is written out too, as
    // "_0_".
    char tail[48];
    std::snprintf(tail, sizeof tail, "_%d_%016llx", static_cast<int>(index), static_cast<unsigned long long>(digest));
    return kDebugTerminateEventName + std::string(tail);
}

std::string OwnDebugTerminateEventName() { return DebugTerminateEventName(platform::ProgramFolder(), InstanceIndex()); }

std::span<CommandMode> CommandModes() { return g_modes; }

// The text is put together first and written with one call, since the console handler's thread may
// print while the main thread does.
void ConsoleMessage(std::string_view text, bool noBanner) {
    std::string out;
    if (!noBanner) {
        out += "\r\n";
        out += kProgramTitle;
        out += " v";
        out += platform::ProgramVersionText();
        out += "\r\n";
    }
    out += text;
    out += "\r\n";
    platform::WriteStandardOutput(out);
}

std::string UsageText(std::string_view programFileName) {
    static constexpr struct {
        const char* option;
        const char* description;
    } kLines[] = {
        {"-i [service index] ", "install service\r\n"},
        {"-I [service index] ", "install and start service\r\n"},
        {"-u [service index] ", "uninstall service\r\n"},
        {"-d", "run as application (for debug purposes)\r\n"},
        {"-t [index]", "terminate previous application instance (for debug purposes)\r\n"},
        {"-T", "init tarific configuration\r\n\r\n"},
    };
    std::string out = "Usage:     ";
    out += programFileName;
    out += " <command>\r\n\r\n<Commands>\r\n";
    for (const auto& l : kLines) {
        char buf[64];
        // Pads the option to 19 characters, the exact length of "-i [service index] ", so that all
        // descriptions start in the same column. A longer option would push its own description to
        // the right.
        std::snprintf(buf, sizeof buf, "  %-19s", l.option);
        out += buf;
        out += l.description;
    }
    out += "IMPORTANT: Commands are case sensitive!";
    return out;
}

void RunServiceMode(const CommandMode&) {
    platform::InstallFatalFaultHandler();
    LogWriteRaw(" -------------------------------------- ");
    // The bar is not an ASCII character, so this line is converted to cp1251, unlike the plain
    // dashes around it.
    LogWriteRaw("¦ VARN Roruduzuv Udivozu: Service mode ¦"_cp1251);
    LogWriteRaw(" -------------------------------------- ");
    ResetServiceCheckPoint();
    std::string error;
    if (!platform::RunServiceDispatcher(ServiceMain, &error, ServiceName()))
        ServiceEventLog(ServiceEventType::Error, "Service not installed.");
}

void InstallServiceCommand(const CommandMode&) { InstallService(InstanceIndex(), false); }
void InstallAndStartServiceCommand(const CommandMode&) { InstallService(InstanceIndex(), true); }
void UninstallServiceCommand(const CommandMode&) { UninstallService(InstanceIndex(), false); }

void RunApplicationMode(const CommandMode&) {
    platform::InstallFatalFaultHandler();
    // Set before the first ServiceEventLog call, so that this message already counts as
    // application mode and stays out of the system log.
    ApplicationMode = true;
    ServiceEventLog(ServiceEventType::Information, "\r\n\r\n\r\nVARN Roruduzuv Udivozu: Application mode.\r\n");
    ConsoleMessage("Running as application. Press Ctrl+C to stop.", false);
    {
        platform::ConsoleControl console(ConsoleCtrlHandler);
        {
            std::lock_guard lock(g_consoleControlLock);
            g_consoleControl = &console;
        }
        // Blocks on this thread until the service stops. Afterwards the pointer is cleared under
        // the lock while console still exists; locals are destroyed in reverse order, so the lock
        // is released first and the handler object goes last.
        ServiceMain();
        std::lock_guard lock(g_consoleControlLock);
        g_consoleControl = nullptr;
    }
}

// Returns false for events it does not handle, leaving them to others. The two locks are taken one
// after the other, never nested, so no lock order has to be kept with the other threads.
bool ConsoleCtrlHandler(uint32_t CtrlType) {
    using namespace platform;
    if (CtrlType != kCtrlCEvent && CtrlType != kCtrlBreakEvent && CtrlType != kCtrlCloseEvent &&
        CtrlType != kCtrlLogoffEvent && CtrlType != kCtrlShutdownEvent)
        return false;
    ConsoleMessage("Stop signal received. Terminating...", true);
    {
        std::lock_guard lock(g_consoleControlLock);
        // The pointer is null once ServiceMain has returned, and a late event then skips the
        // removal.
        if (g_consoleControl) g_consoleControl->RemoveHandler();
    }
    std::lock_guard lock(DebugTerminateEventLock);
    if (DebugTerminateEvent) DebugTerminateEvent->Signal();
    // Before ServiceMain has made its event, the stop would be lost (and the handler is gone).
    else StopRequested = true;
    return true;
}

void TerminateDebugInstance(const CommandMode&) {
    ApplicationMode = true;
    ServiceEventLog(ServiceEventType::Information, "*** Terminating debug instance.");
    std::string error;
    // Opens the event but never creates it, so failure here means that no instance of this folder
    // and index has one.
    auto event = platform::NamedEvent::OpenExisting("Global\\" + OwnDebugTerminateEventName(), &error);
    if (event) {
        ServiceEventLog(ServiceEventType::Information, "*** Terminating debug instance: OK");
        event->Signal();
        event.reset();
        ConsoleMessage("Terminate event sent successfully. Application shutdown initiated.", false);
    } else {
        ServiceEventLog(ServiceEventType::Error, "*** Terminating debug instance: FAIL: " + error);
        ConsoleMessage("Application not detected. Nothing to do. Sorry.", false);
    }
}

// An empty or unknown word matches no entry and ends in the usage text. Actions return nothing, so
// RunProgram's exit code is 0 in that case too.
void DispatchCommand(std::string_view word) {
    for (const CommandMode& mode : CommandModes()) {
        if (mode.Word == word) {
            mode.Action(mode);
            return;
        }
    }
    ConsoleMessage(UsageText(platform::ProgramFileName()), false);
}

bool CheckPlatform(std::string_view osName, std::string* error) {
    if (osName == platform::kRequiredSystemName) return true;
    if (error) *error = std::string("This is not ") + platform::kRequiredSystemTitle + "! Are you crazy?!";
    return false;
}

int RunProgram(int argc, const char* const* argv) {
    // Must come first: the instance index used by the modes is read from the stored command line.
    platform::SetCommandLine(argc, argv);
    std::string error;
    if (!CheckPlatform(platform::OperatingSystemName(), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    try {
        CreateGlobalLog(ProgramGlobalLogSetup(SettingsFileName()));
        DispatchCommand(argc > 1 ? std::string_view(argv[1]) : std::string_view());
        FreeGlobalLog();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        // Also reached when CreateGlobalLog itself throws, so FreeGlobalLog has to accept that no
        // log was made.
        FreeGlobalLog();
        return 1;
    }
    return 0;
}

}  // namespace varn
