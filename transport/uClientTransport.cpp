/*
 * Keeps a connection to a server through a library loaded on the first SetConnected(true), which
 * also creates one termination and starts the attempt. The outcome arrives later in static
 * callbacks, which get their object back from UserData. ConnectedEvent, set and reset only by the
 * connect and disconnect callbacks, is what Connected() reports. A received packet goes to the
 * receive handler as a copy or, without a handler, into a ring buffer under ReceiveLock. Handlers
 * are copied under HandlerLock and run outside it.
 */
#include "transport/uClientTransport.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/caught_failure.h"
#include "platform/dynamic_library.h"
#include "platform/program_path.h"
#include "platform/wire.h"

namespace varn {

namespace {

// Atomic because it is registered on one thread and read in Post, which also runs on the library's
// threads.
std::atomic<WindowMessagePoster> g_poster{nullptr};

// Blanks and tabs around an item, or around a host, do not count: the library trims them too.
std::string Trimmed(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t");
    // Text of blanks alone has no first character to keep; without this test substr would throw.
    if (b == std::string_view::npos) return {};
    // For a blank, a tab, srv1 and a blank, b is 2 and the last kept position is 5, so 5 - 2 + 1 =
    // 4 characters remain.
    return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// Text in a buffer the library filled: at most n characters, ending at the first zero.
std::string BufferText(const char* buffer, size_t n) {
    return std::string(buffer, strnlen(buffer, n));
}

// A data handler gets a copy of the packet in a buffer of its own; the copy is freed afterwards
// unless the handler took it over (set it to none). False when there is no handler for the packet.
bool HandCopy(TZEK_VARNClient* self, const TZEK_VARNClientData& h, const void* Data, uint32_t Size,
              const char* handlerName) {
    // An empty packet counts as one without a handler, even when a handler is set.
    if (!h || Size < 1) return false;
    void* copy = std::malloc(Size);
    // Answers true although no handler ran, so DataCallback does not put the packet into the ring
    // buffer instead.
    if (!copy) return true;
    std::memcpy(copy, Data, Size);
    try {
        h(self, copy, Size);
    } catch (...) {
        LogCaughtFailure(std::string("TZEK_VARNClient.") + handlerName + "(Size=" + std::to_string(Size) + ")");
    }
    // Also reached after the handler has thrown. A handler that took the copy over has set it to
    // nullptr, and freeing that does nothing.
    std::free(copy);
    return true;
}

}  // namespace

std::vector<std::string> ServerListItems(const std::string& text) {
    std::vector<std::string> items;
    // Without this an empty text would give one empty item, as a text of blanks alone does.
    if (text.empty()) return items;
    std::string item;
    size_t i = 0;
    while (true) {
        item.clear();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    // A doubled quote stands for one quote inside the item, so "a ""b"" c" gives a
                    // "b" c. A comma between the quotes belongs to the item, and a missing closing
                    // quote makes the item run to the end of the text.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        item.push_back('"');
                        i += 2;
                        continue;
                    }
                    // What stands between the closing quote and the next comma is skipped: "a" x,b
                    // gives a and b.
                    ++i;
                    break;
                }
                item.push_back(text[i++]);
            }
            while (i < text.size() && text[i] != ',') ++i;
        } else {
            while (i < text.size() && text[i] != ',') item.push_back(text[i++]);
        }
        items.push_back(Trimmed(item));
        // The end is tested after the item is stored, so a comma at the very end adds an empty
        // last item: a, gives a and an empty text.
        if (i >= text.size()) break;
        ++i;  // the comma
    }
    return items;
}

void SetWindowMessagePoster(WindowMessagePoster Poster) { g_poster = Poster; }

void ManualResetEvent::Set() {
    {
        std::lock_guard lock(m_);
        set_ = true;
    }
    // Notified after the lock is released, so that a woken thread does not run straight into it.
    // All waiters are woken, and the event stays set until Reset.
    cv_.notify_all();
}

void ManualResetEvent::Reset() {
    std::lock_guard lock(m_);
    set_ = false;
}

bool ManualResetEvent::IsSet() const {
    std::lock_guard lock(m_);
    return set_;
}

bool ManualResetEvent::Wait(uint32_t timeoutMs) const {
    std::unique_lock lock(m_);
    // The state is tested again under the lock at each wake-up, so a spurious one does not end the
    // wait. A timeout of 0 only asks for the present state, and a Reset soon after Set can still
    // leave a waiter waiting.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
}

const std::string& TZEK_VARNClient::DefaultLibraryName() {
    static const std::string name = std::string("cl_varn_transport") + platform::kLibrarySuffix;
    return name;
}

TZEK_VARNClient::TZEK_VARNClient(void* Owner)
    : Owner_(Owner), LibraryPath_(DefaultLibraryName()), ReceiveBuffer(new uint8_t[kReceiveBufferSize]) {}

TZEK_VARNClient::~TZEK_VARNClient() {
    {
        // Cleared first, so that the disconnect made below is not reported to an owner that is
        // letting go of this object.
        std::lock_guard lock(HandlerLock);
        OnDisconnected = nullptr;
        OnConnected = nullptr;
    }
    GetDesconnectReason_ = nullptr;
    SetConnected(false);
    // Destroying the termination stops the library's thread, so no callback outlives this object.
    if (Termination_ > 0 && DestroyTermination_) DestroyTermination_(Termination_);
    Termination_ = -1;
    // Unloaded only after the termination is destroyed, because until then the library's thread
    // may still run its code.
    Library.reset();
}

void TZEK_VARNClient::SetLibraryPath(std::string Path) { LibraryPath_ = std::move(Path); }

void TZEK_VARNClient::ClearEntryPoints() {
    SendToServer_ = nullptr;
    ConnectToServer_ = nullptr;
    DisconnectFromServer_ = nullptr;
    GetConnectionInfo_ = nullptr;
    CreateTermination_ = nullptr;
    DestroyTermination_ = nullptr;
    SetSendLoadInfoEvent_ = nullptr;
    GetDesconnectReason_ = nullptr;
}

// False only when the file cannot be loaded at all; a library lacking an entry point is unloaded
// with LastError 5 and true is returned (no event for that case).
bool TZEK_VARNClient::LoadLibrary() {
    Library = platform::DynamicLibrary::OpenOrBesideProgram(LibraryPath_);
    if (!Library) return false;
    SendToServer_ = Library->Entry<SendToServerProc>("SendToServer");
    ConnectToServer_ = Library->Entry<ConnectToServerProc>("ConnectToServer");
    DisconnectFromServer_ = Library->Entry<DisconnectFromServerProc>("DisconnectFromServer");
    GetConnectionInfo_ = Library->Entry<GetConnectionInfoProc>("GetConnectionInfo");
    CreateTermination_ = Library->Entry<CreateTerminationProc>("CreateTermination");
    DestroyTermination_ = Library->Entry<DestroyTerminationProc>("DestroyTermination");
    SetSendLoadInfoEvent_ = Library->Entry<SetSendLoadInfoEventProc>("SetSendLoadInfoEvent");
    GetDesconnectReason_ = Library->Entry<GetDesconnectReasonProc>("GetDesconnectReason");
    // SetSendLoadInfoEvent and GetDesconnectReason are optional; their callers test the pointers
    // before use.
    if (!SendToServer_ || !ConnectToServer_ || !GetConnectionInfo_ || !DisconnectFromServer_ || !CreateTermination_ ||
        !DestroyTermination_) {
        ClearEntryPoints();
        Library.reset();
        LastError_ = kErrorNoLibrary;
    }
    return true;
}

void TZEK_VARNClient::SetConnected(bool Value) {
    // Both errors are cleared on each call, even when the state asked for is already reached.
    LastError_ = 0;
    LastConnectionErr_ = 0;
    // Connected() turns true only in ConnectCallback. While an attempt is pending, true therefore
    // asks the library again and false returns here.
    if (Value == Connected()) return;
    if (Value) {
        if (!Library && !LoadLibrary()) {
            LastError_ = kErrorNoLibrary;
            // Runs on the caller's thread, unlike the events that come from the library's
            // callbacks.
            if (auto h = Handler(OnDisconnected)) h(this);
        }
        // The termination is kept across disconnects and used for later attempts.
        // ConnectionParams_ is read only here, so a change after a successful creation does not
        // reach it. LoadLibrary can return true with the library unloaded, hence the test of
        // Library.
        if (Termination_ <= 0 && Library && CreateTermination_) {
            int32_t t = -1;
            LastError_ = CreateTermination_(ConnectionParams_.c_str(), &DataCallback, &DataSentCallback,
                                            &DisconnectCallback, &ConnectCallback, &t, this);
            Termination_ = t;
        }
        // Whether load information is wanted is settled at each connect. A first OnSendLoadInfo
        // handler set afterwards is called only after another connect, while replacing an existing
        // one works at once.
        if (SetSendLoadInfoEvent_)
            SetSendLoadInfoEvent_(Termination_, LoadInfoParam, Handler(OnSendLoadInfo) ? &LoadInfoCallback : nullptr);
        if (Termination_ > 0 && ConnectToServer_) {
            // 0 starts the attempt on the library's thread, whose failure may already be stored.
            if (const int32_t error = ConnectToServer_(Termination_); error != 0) LastError_ = error;
        }
        return;
    }
    if (SetSendLoadInfoEvent_) SetSendLoadInfoEvent_(Termination_, 0, nullptr);
    // Connected() stays true until DisconnectCallback resets the event.
    if (Termination_ > 0 && Library && DisconnectFromServer_) LastError_ = DisconnectFromServer_(Termination_);
}

// The ring buffer has a fixed size, so the value is ignored.
void TZEK_VARNClient::SetReceiveCapacity(uint32_t) {
    std::lock_guard lock(ReceiveLock);
}

void TZEK_VARNClient::SetSendCapacity(uint32_t) {
    std::lock_guard lock(SendLock);
}

// Callbacks run a copy of the handler outside the lock, so a handler may replace itself. An old
// handler may still be running after this returns; the same holds for the other setters.
void TZEK_VARNClient::SetOnConnected(TZEK_VARNClientConnectProc H) {
    std::lock_guard lock(HandlerLock);
    OnConnected = std::move(H);
}
void TZEK_VARNClient::SetOnDisconnected(TZEK_VARNClientDisconnectedProc H) {
    std::lock_guard lock(HandlerLock);
    OnDisconnected = std::move(H);
}
void TZEK_VARNClient::SetOnDataSend(TZEK_VARNClientData H) {
    std::lock_guard lock(HandlerLock);
    OnDataSend = std::move(H);
}
// Packets already in the ring buffer are not passed to a handler set later.
void TZEK_VARNClient::SetOnDataReceive(TZEK_VARNClientData H) {
    std::lock_guard lock(HandlerLock);
    OnDataReceive = std::move(H);
}
void TZEK_VARNClient::SetOnSendLoadInfo(TZEK_VARNClientLoadInfoProc H) {
    std::lock_guard lock(HandlerLock);
    OnSendLoadInfo = std::move(H);
}

void TZEK_VARNClient::Send(const void* Data, uint32_t Size) {
    // Without a loaded library this does nothing, and the library's answer is not passed on to the
    // caller.
    if (SendToServer_) SendToServer_(Termination_, Data, Size);
}

std::string TZEK_VARNClient::ConnectionInfo() const {
    if (!GetConnectionInfo_) return {};
    std::vector<char> buffer(60, '\0');
    uint32_t size = static_cast<uint32_t>(buffer.size());
    int32_t r = GetConnectionInfo_(Termination_, buffer.data(), &size);
    // The returned size is taken to include the closing zero: 21 means 20 characters. The test for
    // 0 keeps the subtraction from wrapping round.
    if (r == 0) return BufferText(buffer.data(), std::min<size_t>(size ? size - 1 : 0, buffer.size()));
    // The library has put the size it needs into size: if that is 75, the second call gets 75
    // bytes instead of 60.
    if (r == CL_VARN_ERR_BUFFER_TOO_SMALL && size > buffer.size()) {
        std::vector<char> bigger(size, '\0');
        uint32_t size2 = size;
        if (GetConnectionInfo_(Termination_, bigger.data(), &size2) == 0)
            return BufferText(bigger.data(), std::min<size_t>(size2, bigger.size()));
    }
    // After any other error the first buffer is used up to its first zero; it began zero-filled,
    // so an untouched one gives an empty text.
    return BufferText(buffer.data(), buffer.size());
}

std::string TZEK_VARNClient::ConnectedServerWS() const {
    std::string result = ConnectionParams_;
    // Without a connection the whole parameter list is returned, not a single host.
    if (!Connected()) return result;
    std::vector<std::string> items = ServerListItems(ConnectionParams_);
    if (items.empty()) return result;
    // The last item of the list is taken: srv1:5000, srv2:5000 leads to srv2. An item without a
    // colon is returned as it stands, with no name lookup.
    std::string host = items.back();
    size_t colon = host.find(':');
    if (colon == std::string::npos) return host;
    host = Trimmed(std::string_view(host).substr(0, colon));
    if (Library) {
        // Resolved at each call because the function is optional; without it the host from the
        // list is the answer.
        if (auto dns = Library->Entry<GetDNSFistServerNameProc>("GetDNSFistServerName")) {
            char buffer[101] = {};
            uint32_t size = sizeof buffer;
            // Here a value other than 0 means success, unlike the connect and information calls
            // above.
            if (dns(host.c_str(), buffer, &size)) return BufferText(buffer, std::min<size_t>(size, sizeof buffer));
        }
    }
    return host;
}

void TZEK_VARNClient::Post(uint32_t Message, intptr_t LParam) {
    // Read once, so that the handle tested is the one used even if another thread changes it
    // meanwhile.
    uint32_t hwnd = WindowHwnd_;
    if (hwnd == 0) return;
    if (WindowMessagePoster poster = g_poster) poster(hwnd, Message, reinterpret_cast<uintptr_t>(this), LParam);
}

void TZEK_VARNClient::StoreReceived(const void* Data, uint32_t Size) {
    std::lock_guard lock(ReceiveLock);
    // Adding the buffer size keeps the difference from going below zero: write position 100 and
    // read position 1048500 give 176 bytes in use.
    uint32_t used = (ReceiveWritePos + ReceiveBufferSize - ReceiveReadPos) % ReceiveBufferSize;
    uint32_t free = ReceiveBufferSize - used;
    // Computed in 64 bits, since adding 2 to a Size near the 32-bit limit would wrap round. The
    // length counts its own two bytes, so a packet of 10 bytes makes a record of 12 and the
    // longest packet has 65533.
    uint64_t record = uint64_t(Size) + 2;
    // The record's length field is 16 bits: a longer packet cannot be stored either.
    if (record > 0xFFFF || record >= free) {
        Post(kMsgClientReceiveOverflow, 0);
        return;
    }
    std::string header;
    WireWriter(header).u16(static_cast<uint16_t>(record));
    auto put = [this](const uint8_t* p, uint32_t n) {
        // Splits a piece that runs over the end: 10 bytes at position 1048570 put 6 at the end and
        // 4 at the start, and the write position becomes 4. The two length bytes can be split in
        // the same way.
        uint32_t first = std::min(n, ReceiveBufferSize - ReceiveWritePos);
        std::memcpy(ReceiveBuffer.get() + ReceiveWritePos, p, first);
        std::memcpy(ReceiveBuffer.get(), p + first, n - first);
        ReceiveWritePos = (ReceiveWritePos + n) % ReceiveBufferSize;
    };
    put(reinterpret_cast<const uint8_t*>(header.data()), 2);
    put(static_cast<const uint8_t*>(Data), Size);
    if (used == 0) DataEvent_.Set();
    if (ReceiveSignalCount < 1048576) {
        ++ReceiveSignalCount;
        ReceiveSignal.release();
    }
    // Posted once the record is complete. The poster runs with ReceiveLock still held, so it
    // should not wait for another thread that needs this lock.
    Post(kMsgClientDataStored, static_cast<intptr_t>(ReceiveWritePos));
}

int32_t VARN_STDCALL TZEK_VARNClient::DataCallback(int32_t, const void* Data, uint32_t Size, void* UserData) {
    auto* self = static_cast<TZEK_VARNClient*>(UserData);
    try {
        // Failures of the handler are already caught in HandCopy. An empty packet is stored as a
        // record of length 2 even when a handler is set.
        if (!HandCopy(self, self->Handler(self->OnDataReceive), Data, Size, "OnDataReceive"))
            self->StoreReceived(Data, Size);
    } catch (...) {
        LogCaughtFailure("TZEK_VARNClient.DataCallback(Size=" + std::to_string(Size) + ")");
    }
    return 0;
}

int32_t VARN_STDCALL TZEK_VARNClient::DataSentCallback(int32_t, const void* Data, uint32_t Size, void* UserData) {
    auto* self = static_cast<TZEK_VARNClient*>(UserData);
    try {
        // The answer is ignored: without a handler there is nothing to do for a sent packet.
        HandCopy(self, self->Handler(self->OnDataSend), Data, Size, "OnDataSend");
    } catch (...) {
        LogCaughtFailure("TZEK_VARNClient.DataSentCallback(Size=" + std::to_string(Size) + ")");
    }
    return 0;
}

int32_t VARN_STDCALL TZEK_VARNClient::ConnectCallback(int32_t, void* UserData) {
    auto* self = static_cast<TZEK_VARNClient*>(UserData);
    try {
        // Set before the handler runs, so that Connected() is already true inside it.
        self->ConnectedEvent.Set();
        if (auto h = self->Handler(self->OnConnected)) h(self);
        self->Post(kMsgClientConnected, 0);
    } catch (...) {
        LogCaughtFailure("TZEK_VARNClient.ConnectCallback (OnConnected)");
    }
    return 0;
}

int32_t VARN_STDCALL TZEK_VARNClient::DisconnectCallback(int32_t Termination, void* UserData) {
    auto* self = static_cast<TZEK_VARNClient*>(UserData);
    try {
        // Read once into a local, because the destructor may clear the pointer between the test
        // and the call. The reason is stored before the handler runs, so the handler can read
        // LastError() and LastConnectionErr().
        if (GetDesconnectReasonProc reason = self->GetDesconnectReason_) {
            uint32_t code = 0;
            self->LastError_ = reason(Termination, &code);
            self->LastConnectionErr_ = code;
        }
        // Has its own try so that a failing handler cannot keep the event from being reset and the
        // message from being posted.
        try {
            // When an established connection ends, Connected() is still true in here, so
            // SetConnected(true) from this handler only clears the errors and returns. A reconnect
            // has to come after the reset below.
            if (auto h = self->Handler(self->OnDisconnected)) h(self);
        } catch (...) {
            LogCaughtFailure("TZEK_VARNClient.DisconnectCallback (OnDisconnected)");
        }
        self->ConnectedEvent.Reset();
        self->Post(kMsgClientDisconnected, 0);
    } catch (...) {
        LogCaughtFailure("TZEK_VARNClient.DisconnectCallback");
    }
    return 0;
}

int32_t VARN_STDCALL TZEK_VARNClient::LoadInfoCallback(int32_t, int32_t Value, uint8_t Flag, void* UserData) {
    auto* self = static_cast<TZEK_VARNClient*>(UserData);
    try {
        if (auto h = self->Handler(self->OnSendLoadInfo)) h(self, Value, Flag != 0);
    } catch (...) {
        LogCaughtFailure("TZEK_VARNClient.LoadInfoCallback (OnSendLoadInfo)");
    }
    return 0;
}

}  // namespace varn
