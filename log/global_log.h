// The program-wide logger and the free functions that write through it.
#pragma once

#include <string>
#include <string_view>

#include "log/file_log.h"
#include "log/uni_log.h"
#include "platform/date_time.h"

namespace varn {

// Where the program-wide logger writes and what it reads.
struct GlobalLogSetup {
    std::string ProgramFolder;     // with its trailing separator; Logs/ is made in it
    std::string ExeFileName;       // file name of the running program
    std::string ModuleFileName;    // file name of the module holding the logging code; empty: no logger
    std::string SettingsFileName;  // its "Debug" section names the log-server parameters
    const platform::Clock* Clock = nullptr;  // the system's clock when none
    std::string LogClientLibrary = kLogClientLibrary;
};

// The setup of the running program: its folder and file name, with the settings file it was given.
GlobalLogSetup ProgramGlobalLogSetup(std::string settingsFileName);

// Creates the program-wide logger (hourly files beside the program, optional log-server library).
// Does nothing when it exists already.
void CreateGlobalLog(const GlobalLogSetup& setup);
void FreeGlobalLog();

// The names set by CreateGlobalLog.
std::string ExeFileName();
std::string ModuleFileName();

// The hourly file name pattern for a program folder and module: folder + "Logs/YYYY_MM_DD/HH_" +
// module + ".log", with the names quoted so that nothing in them is read as a date-time field.
std::string GlobalLogPattern(std::string_view programFolder, std::string_view moduleFileName);

// Each returns false and does nothing when there is no program-wide logger, and false when the
// logger failed by raising; otherwise true, whatever the logger returned.
bool LogWrite(std::string_view text);
bool LogWriteRaw(std::string_view text);
// Prefix "BLK" for hardware traces, "HRD_EXCEPT" for hardware protocol exceptions.
bool LogWritePrefixed(std::string_view text, std::string_view prefix);
// Many lines at once, in order (the batches of the log streaming thread).
bool LogWriteLines(const tLogLine* lines, size_t count);

// Queues a timed line for a prefixed file of the program-wide logger and returns at once: the
// hardware trace is written off the thread that sends, by one log file thread, in order and many
// lines per write. Nothing queued is dropped while a logger exists; FreeGlobalLog writes what is
// still queued first.
void LogWritePrefixedQueued(std::string_view text, std::string_view prefix);
// Returns once every line queued before the call has been handed to the logger.
void FlushQueuedLogLines();

}  // namespace varn
