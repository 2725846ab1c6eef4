// tTPKTServerWrapper: one listening server of the TPKT server transport library, loaded at run
// time; the library's callbacks reach the owner's handlers through the process-wide holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/srv_VARN_TPKT_Transport/srv_VARN_TPKT_Transport.h"

namespace varn {

namespace platform {
class DynamicLibrary;
}

class tTPKTServerWrapper {
public:
    using TSpareEvent = std::function<void(tTPKTServerWrapper* Sender)>;
    using TClientDataEvent =
        std::function<void(tTPKTServerWrapper* Sender, int32_t ClientID, int32_t Length, const void* Data)>;
    using TClientLinkEvent =
        std::function<void(tTPKTServerWrapper* Sender, int32_t ClientID, int32_t Port, const char* Address)>;

    // File name of the library: looked up by the system's search, then in the program's folder.
    static const std::string& DefaultLibraryName();

    tTPKTServerWrapper();
    ~tTPKTServerWrapper();
    tTPKTServerWrapper(const tTPKTServerWrapper&) = delete;
    tTPKTServerWrapper& operator=(const tTPKTServerWrapper&) = delete;

    // A path with a folder is loaded as it is (tests point this at the built library).
    void SetLibraryPath(std::string Path) { LibraryPath_ = std::move(Path); }

    bool Start(const std::string& Host, int32_t Port, TSpareEvent OnSpare, TClientDataEvent OnClientData,
               TClientLinkEvent OnClientConnect, TClientLinkEvent OnClientDisconnect);
    int32_t Stop();
    bool SendToClient(int32_t ClientID, const void* Data, int32_t Length);
    bool SendToAll(const void* Data, int32_t Length);
    bool DisconnectClient(int32_t ClientID);

    bool Active() const { return Active_; }
    int32_t ServerHandle() const { return ServerHandle_; }
    const std::string& Host() const { return Host_; }
    int32_t Port() const { return Port_; }

private:
    static int32_t VARN_STDCALL SpareCallback(int32_t ServerHandle, int32_t ClientID, const void* A, int32_t B);
    static int32_t VARN_STDCALL DataCallback(int32_t ServerHandle, int32_t ClientID, const void* Data, int32_t Length);
    static int32_t VARN_STDCALL ConnectCallback(int32_t ServerHandle, int32_t ClientID, const char* Address,
                                                int32_t Port);
    static int32_t VARN_STDCALL DisconnectCallback(int32_t ServerHandle, int32_t ClientID, const char* Address,
                                                   int32_t Port);
    void ClearEntryPoints();

    SrvTpktSpareCallback ServerSpareCallback = nullptr;
    SrvTpktDataCallback ServerDataCallback = nullptr;
    SrvTpktLinkCallback ServerConnectCallback = nullptr;
    SrvTpktLinkCallback ServerDisconnectCallback = nullptr;
    TSpareEvent OnSpare;
    TClientDataEvent OnClientData;
    TClientLinkEvent OnClientConnect;
    TClientLinkEvent OnClientDisconnect;
    SendToProc SendTo_ = nullptr;
    SendToClientProc SendToClient_ = nullptr;
    SendToAllProc SendToAll_ = nullptr;
    DisconnectClientProc DisconnectClient_ = nullptr;
    StopTPKTServerProc StopTPKTServer_ = nullptr;
    StartTPKTServerProc StartTPKTServer_ = nullptr;
    std::unique_ptr<platform::DynamicLibrary> Library;
    std::string Host_;
    int32_t Port_ = 0;
    std::atomic<bool> Active_{false};
    std::atomic<int32_t> ServerHandle_{-1};
    std::string LibraryPath_;
};

// The running wrappers, so that a callback (which carries only a server handle) finds its own.
// The handlers run under the lock: once a wrapper is removed, none of its handlers runs any more.
class tTPKTServerWrapperHolder {
public:
    static tTPKTServerWrapperHolder& Instance();
    void Add(tTPKTServerWrapper* Wrapper);
    void Remove(tTPKTServerWrapper* Wrapper);
    template <typename F>
    void WithWrapper(int32_t ServerHandle, F&& f) {
        std::lock_guard lock(Lock);
        for (tTPKTServerWrapper* w : Wrappers)
            if (w->ServerHandle() == ServerHandle) {
                f(*w);
                return;
            }
    }

private:
    friend class tTPKTServerWrapper;
    std::recursive_mutex Lock;
    std::vector<tTPKTServerWrapper*> Wrappers;
};

}  // namespace varn
