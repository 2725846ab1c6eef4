// The program entry: one command word per run, compared exactly and case-sensitively.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varn {

struct CommandMode {
    std::string_view Word;   // the exact command word
    std::string_view Title;  // what the mode does, for messages
    void (*Action)(const CommandMode& mode);
};

// The modes in the order they are compared; the first match wins. Parts built later put their own
// action into their mode's entry at start-up.
std::span<CommandMode> CommandModes();

// "-s": runs ServiceMain under the service manager.
void RunServiceMode(const CommandMode& mode);
// "-i", "-I", "-u".
void InstallServiceCommand(const CommandMode& mode);
void InstallAndStartServiceCommand(const CommandMode& mode);
void UninstallServiceCommand(const CommandMode& mode);
// "-d": runs ServiceMain in this console until Ctrl+C or -t.
void RunApplicationMode(const CommandMode& mode);
// "-t": tells a running application-mode instance to stop.
void TerminateDebugInstance(const CommandMode& mode);

// Console control events in application mode: asks the service to stop, once.
bool ConsoleCtrlHandler(uint32_t CtrlType);

// Runs the mode of the command word, or prints the usage text.
void DispatchCommand(std::string_view word);

// Unless noBanner, first the line "\r\n<title> v<version>\r\n"; then text as one line.
void ConsoleMessage(std::string_view text, bool noBanner);
std::string UsageText(std::string_view programFileName);

// Whether the operating system of that name is one the program runs on; error receives the message.
bool CheckPlatform(std::string_view osName, std::string* error);

// The whole program: checks the platform, creates the program-wide logger, dispatches, frees the
// logger. Returns the exit code.
int RunProgram(int argc, const char* const* argv);

}  // namespace varn
