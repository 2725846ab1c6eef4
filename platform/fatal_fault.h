// The last word of a process that crashes. A fault that ends the process (a write through a bad
// pointer, a bus error, an arithmetic fault, an illegal instruction, an abort) writes one line to
// the current log file, the standard error and the system log: what happened, the library whose
// code was running when that can be told (one of those loaded through DynamicLibrary), and the
// session the faulting thread was serving. Then the process ends with a non-zero exit status, so
// that a service manager sees a failure and restarts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varn::platform {

// Exit status after a fault: 128 plus the signal's number here (139 for a write through a null
// pointer), as a shell reports a process killed by that signal.
inline constexpr int kFatalFaultExitBase = 128;

// Installs the handler for the whole process (once; later calls do nothing).
void InstallFatalFaultHandler();

// The file the last line is appended to; the hourly logger names each new file it starts.
void SetFatalFaultLogFile(const std::string& path);

// Code of a loaded library, for telling which library faulted. Called by DynamicLibrary for every
// library it loads; Name is the file name. The result is handed back to ForgetLoadedCode; -1 when
// the table is full (the library is then not named in a fault line).
int NoteLoadedCode(uintptr_t Start, uintptr_t End, const std::string& Name);
void ForgetLoadedCode(int Slot);
// The name noted for the code at the address; nullptr when it is none of them. Safe in a signal
// handler.
const char* LoadedCodeAt(uintptr_t Address);

// Names the session the calling thread serves while it exists (a call into a scenario library on
// the session's behalf); the previous one is named again afterwards.
class FaultSessionScope {
public:
    explicit FaultSessionScope(int32_t SessionID);
    ~FaultSessionScope();
    FaultSessionScope(const FaultSessionScope&) = delete;
    FaultSessionScope& operator=(const FaultSessionScope&) = delete;

private:
    int32_t previous_;
};

// The session named on the calling thread; 0 for none.
int32_t CurrentFaultSession();

}  // namespace varn::platform

namespace varn::platform::fatal_fault_detail {

// For the implementations of the handler; all of it safe in a signal handler.
// The line for a fault (no line end, no allocation), for example "[System] FATAL: signal 11
// (SIGSEGV), address 0x0, in library "x.so", session 5: the service ends": Kind and Number say
// what arrived, Name its name; the data address when there is one; the library that holds
// CodeAddress (or the address itself when it is none of them); the session of the calling thread.
// Returns its length (cut to Size - 1, zero-terminated).
size_t FormatLine(char* Buffer, size_t Size, const char* Kind, uint64_t Number, const char* Name, bool HasAddress,
                  uintptr_t DataAddress, uintptr_t CodeAddress);
// The log file noted last, zero-terminated; empty when none.
const char* LogFile();
// Seconds east of UTC, for the line's time prefix; noted with each log file (the implementation
// refreshes it outside the handler).
long UtcOffsetSeconds();
void RefreshUtcOffset();
void SetUtcOffsetSeconds(long Seconds);

}  // namespace varn::platform::fatal_fault_detail
