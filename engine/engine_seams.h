// The engine services that the channel sessions table calls but that are built after it (system
// calls, tariff and recording bridges), handed to the table when it is made (host/ hands the
// service's); where one is missing the table says so in the log and does what the service does
// without that object.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace varn {

// The system call entry handed to every scenario session. The engine brings its own (tSysCalls);
// one handed in here takes its place.
class SysCallPart {
public:
    virtual ~SysCallPart() = default;
    virtual int32_t SysCall(int32_t scenarioID, int32_t sessionID, uint32_t code, void* data, intptr_t arg5,
                            intptr_t arg6, int32_t* errorOut) = 0;
};

// The voice recording library bridge.
class RecordingBridgePart {
public:
    virtual ~RecordingBridgePart() = default;
    using Notification = std::function<void(int32_t kind, int32_t node, int32_t first, int32_t second)>;
    virtual void Initialize(Notification onNotification) = 0;
    virtual void Finalize() = 0;
    // The library's operations: its result, and its error code through Err.
    virtual int32_t RecordingStartPlay(int32_t node, const char* fileName, int32_t* err) = 0;
    virtual int32_t RecordingStopPlay(int32_t node, int32_t* err) = 0;
    virtual int32_t RecordingStartRecord(int32_t node, const char* fileName, int32_t* err) = 0;
    virtual int32_t RecordingStopRecord(int32_t node, int32_t* err) = 0;
};

// The tariff library bridge: the tariff group of system calls (0x2004xxxx).
class TariffBridgePart {
public:
    virtual ~TariffBridgePart() = default;
    virtual int32_t TariffCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut) = 0;
};

// The objects outlive the table.
struct EngineServiceParts {
    SysCallPart* SysCalls = nullptr;
    TariffBridgePart* Tariff = nullptr;
    RecordingBridgePart* Recording = nullptr;
};

}  // namespace varn
