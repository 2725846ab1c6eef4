/*
 * Runs a TPKT server through function pointers taken from a library that is loaded on the first
 * Start. Start resolves the entry points, starts the server and lists the wrapper in the holder;
 * the static callbacks then look the wrapper up by server handle and run its handler. One
 * recursive lock covers both the list and the running handlers, so a slow handler also holds up
 * the callbacks of other wrappers. Sending and disconnecting take no lock of their own and work
 * only between a successful Start and the next Stop.
 */
#include "transport/tpkt_server_wrapper.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "libs/tpkt/tpkt.h"
#include "log/service_log.h"

#include "log/caught_failure.h"
#include "platform/dynamic_library.h"
#include "platform/program_path.h"

namespace varn {
namespace {

// A callback of the library runs the handler of the wrapper its server handle names. What fails
// there is logged with the callback (and the client) and never reaches the library; it answers 0.
template <typename F>
int32_t ToWrapper(int32_t serverHandle, const char* callback, std::optional<int32_t> clientID, F&& handler) {
    try {
        // A handle that no listed wrapper has is not an error: the handler is skipped and the
        // answer is still 0.
        tTPKTServerWrapperHolder::Instance().WithWrapper(serverHandle, handler);
    } catch (...) {
        std::string what = std::string("tTPKTServerWrapper.") + callback;
        if (clientID) what += " ClientID=" + std::to_string(*clientID);
        LogCaughtFailure(what);
    }
    return 0;
}

}  // namespace

tTPKTServerWrapperHolder& tTPKTServerWrapperHolder::Instance() {
    // The wrapper's constructor calls this, so the holder is complete before any wrapper is. A
    // wrapper with static storage is therefore destroyed first and can still take itself off the
    // list.
    static tTPKTServerWrapperHolder holder;
    return holder;
}

void tTPKTServerWrapperHolder::Add(tTPKTServerWrapper* Wrapper) {
    std::lock_guard lock(Lock);
    if (std::find(Wrappers.begin(), Wrappers.end(), Wrapper) == Wrappers.end()) Wrappers.push_back(Wrapper);
}

// Waits while a handler runs on another thread, because handlers hold the same lock; on the
// handler's own thread the recursive lock lets it through. Removing a wrapper that is not listed
// changes nothing, so the destructor can call this again after Stop.
void tTPKTServerWrapperHolder::Remove(tTPKTServerWrapper* Wrapper) {
    std::lock_guard lock(Lock);
    Wrappers.erase(std::remove(Wrappers.begin(), Wrappers.end(), Wrapper), Wrappers.end());
}

const std::string& tTPKTServerWrapper::DefaultLibraryName() {
    static const std::string name = std::string("srv_VARN_TPKT_Transport") + platform::kLibrarySuffix;
    return name;
}

tTPKTServerWrapper::tTPKTServerWrapper() : LibraryPath_(DefaultLibraryName()) {
    tTPKTServerWrapperHolder::Instance();  // exists before any callback can need it
}

tTPKTServerWrapper::~tTPKTServerWrapper() {
    if (Active_) Stop();
    tTPKTServerWrapperHolder::Instance().Remove(this);
}

// Must run before the library is unloaded, since these pointers lead into its code.
void tTPKTServerWrapper::ClearEntryPoints() {
    SendTo_ = nullptr;
    SendToClient_ = nullptr;
    SendToAll_ = nullptr;
    DisconnectClient_ = nullptr;
    StopTPKTServer_ = nullptr;
    StartTPKTServer_ = nullptr;
}

bool tTPKTServerWrapper::Start(const std::string& Host, int32_t Port, TSpareEvent OnSpare_,
                               TClientDataEvent OnClientData_, TClientLinkEvent OnClientConnect_,
                               TClientLinkEvent OnClientDisconnect_) {
    // Stop takes the wrapper off the list, so no callback on another thread can be using the
    // handlers that are replaced below.
    if (Active_) Stop();
    Host_ = Host;
    Port_ = Port;
    OnSpare = std::move(OnSpare_);
    OnClientData = std::move(OnClientData_);
    OnClientConnect = std::move(OnClientConnect_);
    OnClientDisconnect = std::move(OnClientDisconnect_);

    // Stop leaves the library loaded and the next Start uses it again. A changed LibraryPath_
    // therefore has no effect until a failed start has unloaded the library.
    if (!Library) Library = platform::DynamicLibrary::OpenOrBesideProgram(LibraryPath_);
    Active_ = false;
    if (!Library) return false;
    SendTo_ = Library->Entry<SendToProc>("SendTo");
    SendToClient_ = Library->Entry<SendToClientProc>("SendToClient");
    SendToAll_ = Library->Entry<SendToAllProc>("SendToAll");
    DisconnectClient_ = Library->Entry<DisconnectClientProc>("DisconnectClient");
    StopTPKTServer_ = Library->Entry<StopTPKTServerProc>("StopTPKTServer");
    StartTPKTServer_ = Library->Entry<StartTPKTServerProc>("StartTPKTServer");
    // SendTo is the one entry point that may be absent.
    if (!SendToClient_ || !DisconnectClient_ || !StopTPKTServer_ || !StartTPKTServer_ || !SendToAll_) {
        // Not usable: unloaded like any library that lacks a required entry point.
        ClearEntryPoints();
        Library.reset();
        return false;
    }

    // An event without a handler is given to the library as a null callback. The choice holds
    // until the next Start.
    ServerSpareCallback = OnSpare ? &SpareCallback : nullptr;
    ServerDataCallback = OnClientData ? &DataCallback : nullptr;
    ServerConnectCallback = OnClientConnect ? &ConnectCallback : nullptr;
    ServerDisconnectCallback = OnClientDisconnect ? &DisconnectCallback : nullptr;

    // Listed before the library can call back, so that no early callback goes astray; the
    // holder's lock keeps a callback from seeing the handle before it is stored.
    tTPKTServerWrapperHolder& holder = tTPKTServerWrapperHolder::Instance();
    int32_t handle;
    {
        std::unique_lock lock(holder.Lock);
        handle = StartTPKTServer_(Host_.c_str(), Port_, ServerSpareCallback, ServerDataCallback,
                                  ServerConnectCallback, ServerDisconnectCallback);
        // Only values above 0 are handles. The answer of a refused start is stored as well, so
        // ServerHandle() then returns that value and not -1.
        ServerHandle_ = handle;
        if (handle > 0) {
            // Set before the lock is released, so a connect handler waiting on another thread
            // finds the wrapper active and can answer with SendToClient at once.
            Active_ = true;
            holder.Add(this);
            return true;
        }
    }
    ClearEntryPoints();
    Library.reset();
    return false;
}

int32_t tTPKTServerWrapper::Stop() {
    if (!Active_) return 0;
    // Removal comes first: it waits for a running handler, and callbacks that arrive during the
    // library's stop find no wrapper and answer 0. Disconnects reported in that time therefore do
    // not reach OnClientDisconnect.
    tTPKTServerWrapperHolder::Instance().Remove(this);
    int32_t result = StopTPKTServer_ ? StopTPKTServer_(ServerHandle_) : 0;
    // Cleared only now, because the stop call above still needs the handle.
    ServerHandle_ = -1;
    Active_ = false;
    return result;
}

namespace {
// A message travels as one TPKT frame; a longer one is refused, and said so: a table or list that
// grew past the limit must not vanish without a word (the administrator's request then goes
// unanswered).
bool FitsOneFrame(int32_t length, const char* client) {
    // The limit itself still fits: a length of kMaxPayload is sent, one byte more is refused.
    if (length <= static_cast<int32_t>(tpkt::kMaxPayload)) return true;
    char line[200];
    std::snprintf(line, sizeof line, "[CFGServer] Message of %d bytes to %s not sent: longer than one TPKT frame (%d bytes)",
                  static_cast<int>(length), client, static_cast<int>(tpkt::kMaxPayload));
    ServiceLog(line);
    return false;
}
}  // namespace

bool tTPKTServerWrapper::SendToClient(int32_t ClientID, const void* Data, int32_t Length) {
    // Stop keeps the entry points set, so it is Active_ that ends sending.
    if (!Active_ || !SendToClient_) return false;
    if (!FitsOneFrame(Length, ("ClientID=" + std::to_string(ClientID)).c_str())) return false;
    return SendToClient_(ServerHandle_, ClientID, Data, Length) == 0;
}

bool tTPKTServerWrapper::SendToAll(const void* Data, int32_t Length) {
    if (!Active_ || !SendToAll_) return false;
    if (!FitsOneFrame(Length, "all clients")) return false;
    return SendToAll_(ServerHandle_, Data, Length) == 0;
}

bool tTPKTServerWrapper::DisconnectClient(int32_t ClientID) {
    return Active_ && DisconnectClient_ && DisconnectClient_(ServerHandle_, ClientID) == 0;
}

int32_t VARN_STDCALL tTPKTServerWrapper::SpareCallback(int32_t ServerHandle, int32_t, const void*, int32_t) {
    return ToWrapper(ServerHandle, "SpareCallback (OnSpare)", std::nullopt, [](tTPKTServerWrapper& w) {
        if (w.OnSpare) w.OnSpare(&w);
    });
}

int32_t VARN_STDCALL tTPKTServerWrapper::DataCallback(int32_t ServerHandle, int32_t ClientID, const void* Data,
                                                      int32_t Length) {
    // The handler runs before WithWrapper returns, so capturing by reference is enough. Data is
    // passed on without a copy, and the handler takes Length before Data, the reverse of the
    // library's order.
    return ToWrapper(ServerHandle, "DataCallback (OnClientData)", ClientID, [&](tTPKTServerWrapper& w) {
        if (w.OnClientData) w.OnClientData(&w, ClientID, Length, Data);
    });
}

int32_t VARN_STDCALL tTPKTServerWrapper::ConnectCallback(int32_t ServerHandle, int32_t ClientID, const char* Address,
                                                         int32_t Port) {
    // Port and Address change places here: the library gives the address first, the handler
    // expects the port first.
    return ToWrapper(ServerHandle, "ConnectCallback (OnClientConnect)", ClientID, [&](tTPKTServerWrapper& w) {
        if (w.OnClientConnect) w.OnClientConnect(&w, ClientID, Port, Address);
    });
}

int32_t VARN_STDCALL tTPKTServerWrapper::DisconnectCallback(int32_t ServerHandle, int32_t ClientID,
                                                            const char* Address, int32_t Port) {
    return ToWrapper(ServerHandle, "DisconnectCallback (OnClientDisconnect)", ClientID, [&](tTPKTServerWrapper& w) {
        if (w.OnClientDisconnect) w.OnClientDisconnect(&w, ClientID, Port, Address);
    });
}

}  // namespace varn
