// TZEK_VARNClient: the service's connection to the central server over the client transport
// library, loaded at run time. The library's callbacks become the component's events; they run on
// the library's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "libs/cl_varn_transport/cl_varn_transport.h"

namespace varn {

namespace platform {
class DynamicLibrary;
}

class TZEK_VARNClient;

// The items of a connection parameter list (the central servers from the settings): separated by
// commas, each trimmed of blanks and tabs; an item may be enclosed in double quotes, with inner
// quotes doubled. None for an empty text.
std::vector<std::string> ServerListItems(const std::string& Params);

using TZEK_VARNClientConnectProc = std::function<void(TZEK_VARNClient* Sender)>;
using TZEK_VARNClientDisconnectedProc = std::function<void(TZEK_VARNClient* Sender)>;
// Data is a copy made with std::malloc. A receive handler may take it over by setting Data to
// nullptr; it then frees it with std::free.
using TZEK_VARNClientData = std::function<void(TZEK_VARNClient* Sender, void*& Data, uint32_t Size)>;
using TZEK_VARNClientLoadInfoProc = std::function<void(TZEK_VARNClient* Sender, int32_t Value, bool Flag)>;

// Notifications posted to WindowHwnd when it is not 0 (wParam = the component).
constexpr uint32_t kMsgClientDataStored = 1469;  // lParam = the new write position
constexpr uint32_t kMsgClientConnected = 1470;
constexpr uint32_t kMsgClientDisconnected = 1471;
constexpr uint32_t kMsgClientReceiveOverflow = 1473;

// There are no windows here: whoever owns window handles registers the poster at start-up.
// Without one, notifications are not delivered.
using WindowMessagePoster = void (*)(uint32_t Hwnd, uint32_t Message, uintptr_t WParam, intptr_t LParam);
void SetWindowMessagePoster(WindowMessagePoster Poster);

class ManualResetEvent {
public:
    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event is (or becomes) signalled within timeoutMs.
    bool Wait(uint32_t timeoutMs) const;

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

class TZEK_VARNClient {
public:
    static constexpr uint32_t kReceiveBufferSize = 1048576;
    static constexpr int32_t kErrorNoLibrary = 5;
    // File name of the library: looked up by the system's search, then in the program's folder.
    static const std::string& DefaultLibraryName();

    explicit TZEK_VARNClient(void* Owner = nullptr);
    ~TZEK_VARNClient();
    TZEK_VARNClient(const TZEK_VARNClient&) = delete;
    TZEK_VARNClient& operator=(const TZEK_VARNClient&) = delete;

    // A path with a folder is loaded as it is (tests point this at the built library).
    void SetLibraryPath(std::string Path);

    const std::string& ConnectionParams() const { return ConnectionParams_; }
    void SetConnectionParams(std::string Value) { ConnectionParams_ = std::move(Value); }
    bool Connected() const { return ConnectedEvent.IsSet(); }
    void SetConnected(bool Value);
    int32_t LastError() const { return LastError_; }
    void SetLastError(int32_t Value) { LastError_ = Value; }
    uint32_t ReceiveCapacity() const { return ReceiveBufferSize; }
    void SetReceiveCapacity(uint32_t Value);
    uint32_t SendCapacity() const { return 0; }
    void SetSendCapacity(uint32_t Value);
    uint32_t WindowHwnd() const { return WindowHwnd_; }
    void SetWindowHwnd(uint32_t Value) { WindowHwnd_ = Value; }
    std::string ConnectionInfo() const;
    std::string ConnectedServerWS() const;
    uint32_t LastConnectionErr() const { return LastConnectionErr_; }
    int32_t Termination() const { return Termination_; }

    void SetOnConnected(TZEK_VARNClientConnectProc Handler);
    void SetOnDisconnected(TZEK_VARNClientDisconnectedProc Handler);
    void SetOnDataSend(TZEK_VARNClientData Handler);
    void SetOnDataReceive(TZEK_VARNClientData Handler);
    void SetOnSendLoadInfo(TZEK_VARNClientLoadInfoProc Handler);

    void Send(const void* Data, uint32_t Size);

    // Set when a packet is stored into the empty ring buffer (packets without a receive handler).
    const ManualResetEvent& DataEvent() const { return DataEvent_; }
    const ManualResetEvent& ConnectedSignal() const { return ConnectedEvent; }

private:
    static int32_t VARN_STDCALL DataCallback(int32_t Termination, const void* Data, uint32_t Size, void* UserData);
    static int32_t VARN_STDCALL DataSentCallback(int32_t Termination, const void* Data, uint32_t Size,
                                                 void* UserData);
    static int32_t VARN_STDCALL ConnectCallback(int32_t Termination, void* UserData);
    static int32_t VARN_STDCALL DisconnectCallback(int32_t Termination, void* UserData);
    static int32_t VARN_STDCALL LoadInfoCallback(int32_t Termination, int32_t Value, uint8_t Flag, void* UserData);

    bool LoadLibrary();
    void ClearEntryPoints();
    void StoreReceived(const void* Data, uint32_t Size);
    void Post(uint32_t Message, intptr_t LParam);
    template <typename H>
    H Handler(const H& h) const {
        std::lock_guard lock(HandlerLock);
        return h;
    }

    void* Owner_;
    std::atomic<int32_t> Termination_{-1};
    std::string ConnectionParams_;
    ManualResetEvent ConnectedEvent;
    std::unique_ptr<platform::DynamicLibrary> Library;
    std::string LibraryPath_;
    std::counting_semaphore<1048576> ReceiveSignal{0};
    uint32_t ReceiveSignalCount = 0;  // under ReceiveLock: the semaphore must not pass its maximum
    uint32_t ReceiveReadPos = 0;
    uint32_t ReceiveWritePos = 0;
    const uint32_t ReceiveBufferSize = kReceiveBufferSize;
    std::unique_ptr<uint8_t[]> ReceiveBuffer;
    std::recursive_mutex ReceiveLock;
    std::counting_semaphore<1048576> SendSignal{0};
    std::recursive_mutex SendLock;

    SendToServerProc SendToServer_ = nullptr;
    ConnectToServerProc ConnectToServer_ = nullptr;
    DisconnectFromServerProc DisconnectFromServer_ = nullptr;
    GetConnectionInfoProc GetConnectionInfo_ = nullptr;
    CreateTerminationProc CreateTermination_ = nullptr;
    DestroyTerminationProc DestroyTermination_ = nullptr;
    SetSendLoadInfoEventProc SetSendLoadInfoEvent_ = nullptr;
    std::atomic<GetDesconnectReasonProc> GetDesconnectReason_{nullptr};

    std::atomic<int32_t> LastError_{0};
    mutable std::mutex HandlerLock;  // the handlers are set on one thread and called on the library's
    TZEK_VARNClientConnectProc OnConnected;
    TZEK_VARNClientDisconnectedProc OnDisconnected;
    TZEK_VARNClientLoadInfoProc OnSendLoadInfo;
    std::atomic<uint32_t> WindowHwnd_{0};
    ManualResetEvent DataEvent_;
    TZEK_VARNClientData OnDataSend;
    TZEK_VARNClientData OnDataReceive;
    int32_t LoadInfoParam = 0;
    std::atomic<uint32_t> LastConnectionErr_{0};
};

}  // namespace varn
