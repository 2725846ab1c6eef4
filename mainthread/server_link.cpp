/*
 * Keeps the connection to the server, registers the service on it and turns its messages into
 * calls on the rest of the program. ConnectAttempt chooses the server and the transport client;
 * the client's events move LinkState, and whichever side moves it from Disconnected to Connected
 * sends the registration. Arriving packets are unwrapped and queued as tasks, and IntNetData later
 * passes each payload to Dispatch, which selects the handler by the first byte. Outgoing payloads
 * get their envelope in SendPayload and leave at once, or together while the sending thread holds
 * the cork. clientLock_ guards the client pointer, which transport callbacks and senders share.
 */
#include "mainthread/server_link.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "log/caught_failure.h"
#include "mainthread/active_rmt_list.h"
#include "mainthread/link_envelope.h"
#include "mainthread/main_thread.h"
#include "mainthread/registration_text.h"
#include "mainthread/server_message_codes.h"
#include "platform/cp1251.h"
#include "platform/system_info.h"
#include "platform/wire.h"
#include "settings/settings.h"
#include "transport/uClientTransport.h"

namespace varn {

// Packs major into the top byte, minor into the 16 bits from bit 8 and release into the low byte:
// 5.2.7 becomes 0x05000207, which VersionText splits back into "5.2.7". The round trip needs a
// minor up to 65535 and a release up to 255.
uint32_t ProgramVersion() {
    const platform::ProgramVersion v = platform::ProgramVersionNumbers();
    return (static_cast<uint32_t>(v.major) << 24) + (static_cast<uint32_t>(v.minor) << 8) +
           static_cast<uint32_t>(v.release);
}

std::string ProgramVersionText() { return platform::ProgramVersionText(); }

std::string VersionText(uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 8) & 0xFFFF) + "." + std::to_string(v & 0xFF);
}

// Zero and above count as success. A code without a text of its own, such as -5, falls to the
// default, which appends the number.
std::string RegistrationResultText(int32_t result) {
    if (result >= 0) return std::string("Зарегистрирован"_cp1251);
    switch (result) {
    case -1: return std::string("Незарегистрированное рабочее место!"_cp1251);
    case -2: return std::string("В системе уже зарегистрирована одна программа автоматики!"_cp1251);
    case -3: return std::string("Пароль неверен!"_cp1251);
    case -4: return std::string("В файле Операторов нет учетной записи для программы автоматики!"_cp1251);
    case -6: return std::string("Программа уже запущена на другом компьютере!"_cp1251);
    case -7: return std::string("Программа уже запущена!"_cp1251);
    case -10: return std::string("Ошибка регистрации!"_cp1251);
    case -13: return std::string("Некорректные параметры регистрации!"_cp1251);
    default: return std::string("Неизвестная ошибка регистрации. Код "_cp1251) + std::to_string(result);
    }
}

namespace {
std::string Hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// The server's version is the first four bytes of the stored system parameters, so it is current
// only after a reply or a version block has replaced them.
uint32_t ServerVersion(const TBLK& blk) {
    const std::string first = blk.SystemParams().Read(0, 4);
    return WireReader(first).u32();
}

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

std::string WithEntry(uint8_t code, uint8_t sub, int32_t entry) {
    std::string s;
    WireWriter(s).u8(code).u8(sub).i32(entry);
    return s;
}
}  // namespace

TServerLink::TServerLink(TRoruduzuvUdivozuMainThread& owner) : owner_(owner) {
    sendBuffer_.reserve(kMaxPacketSize);
    SetBlkLinkSender(this);
}

// The client goes first, while this object is still the registered sender; the registration made
// in the constructor is then taken back.
TServerLink::~TServerLink() {
    Disconnect();
    SetBlkLinkSender(nullptr);
}

std::string TServerLink::CurrentConnectionParams() { return client_ ? client_->ConnectionParams() : std::string(); }

// The client is taken out under the lock but shut down outside it, because its events call
// IsCurrentClient, which needs the same lock. From the move on senders find no client, and connect
// and disconnect events of the old one are ignored, so LinkState stays as it was. The old client
// is destroyed on return.
void TServerLink::Disconnect() {
    std::unique_ptr<TZEK_VARNClient> old;
    {
        std::lock_guard g(clientLock_);
        old = std::move(client_);
    }
    if (!old) return;
    old->SetConnected(false);
    old->SetWindowHwnd(0);
    old->SetOnConnected(nullptr);
    old->SetOnDisconnected(nullptr);
    old->SetOnDataSend(nullptr);
    old->SetOnDataReceive(nullptr);
}

// With a reserve server the attempts alternate. For primary A and reserve B the first attempt has
// no client, so the current parameters are empty, differ from B, and B is tried; the next finds B
// current and takes A, then B again. Without a reserve and without a client both texts are empty
// and equal, which selects the primary.
void TServerLink::ConnectAttempt() {
    if (!owner_.IsRunning()) return;
    const std::string primary = PrimaryServer();
    const std::string reserve = ReserveServer();
    // With a single server the existing client is kept together with its handlers and only asked
    // to connect again. Changed settings must skip this path, since the client still carries the
    // old parameters.
    if (!reconnectWithNewSettings_ && reserve.empty() && client_) {
        if (!client_->Connected()) client_->SetConnected(true);
        return;
    }
    std::string server;
    if (reconnectWithNewSettings_) {
        server = primary;
        ServiceLog("[System] Connecting to primary server (settings changed): " + primary);
    } else if (reserve != CurrentConnectionParams()) {
        server = reserve;
        ServiceLog("[System] Connecting to reserve server: " + reserve);
    } else {
        server = primary;
        ServiceLog("[System] Connecting to primary server: " + primary);
    }
    // Cleared once the choice is made, so that the next attempt alternates again.
    reconnectWithNewSettings_ = false;

    Disconnect();
    auto client = std::make_unique<TZEK_VARNClient>();
    if (!owner_.Setup().ClientTransportLibrary.empty()) client->SetLibraryPath(owner_.Setup().ClientTransportLibrary);
    client->SetConnectionParams(server);
    client->SetWindowHwnd(0);
    // Ownership moves into client_ below; this plain pointer serves the rest of the attempt.
    TZEK_VARNClient* c = client.get();
    {
        std::lock_guard g(clientLock_);
        client_ = std::move(client);
    }
    // Set before the handlers are, so that an OnLinkConnected which wins the state change takes
    // the branch of a first registration and not that of a reconnection.
    attemptConnecting_ = true;
    c->SetConnected(true);
    c->SetOnConnected([this](TZEK_VARNClient* s) { OnLinkConnected(s); });
    c->SetOnDisconnected([this](TZEK_VARNClient* s) { OnLinkDisconnected(s); });
    c->SetOnDataReceive([this](TZEK_VARNClient* s, void*& data, uint32_t size) { OnLinkData(s, data, size); });
    // No wait for the link: the connect event may come before the handlers were set (then this
    // check registers) or after (then OnLinkConnected registers as the attempt would); whichever
    // moves the state first registers, so the registration goes out once.
    uint8_t expected = Disconnected;
    if (c->Connected() && LinkState.compare_exchange_strong(expected, Connected)) {
        attemptConnecting_ = false;
        SendRegistration(false);
    }
}

bool TServerLink::IsCurrentClient(TZEK_VARNClient* sender) {
    std::lock_guard g(clientLock_);
    return sender && sender == client_.get();
}

void TServerLink::OnLinkConnected(TZEK_VARNClient* sender) {
    // A client being replaced may still report from inside its last callback; its link is not ours.
    if (!IsCurrentClient(sender)) return;
    uint8_t expected = Disconnected;
    // Losing this exchange means the link already counts as connected, because ConnectAttempt
    // registered it; the event is then only logged and no second registration goes out.
    if (LinkState.compare_exchange_strong(expected, Connected)) {
        // The exchange uses the flag up, so a later connection of the same client is logged as a
        // reconnection.
        if (attemptConnecting_.exchange(false)) return SendRegistration(false);
        ServiceLog("[System] NET RECONNECTED");
        ServiceLog("[System] Logging to server " + sender->ConnectionParams());
        SendToBlk('\x01' + RegistrationText(false, ProgramVersionText(), platform::LocalNow()));
    } else {
        ServiceLog("[System] NET CONNECTED");
    }
}

void TServerLink::OnLinkDisconnected(TZEK_VARNClient* sender) {
    if (!IsCurrentClient(sender)) return;
    // Only the log line depends on the state. A failed attempt that never got connected still
    // restarts the reconnect interval and queues the loss.
    if (LinkState != Disconnected) {
        char line[96];
        std::snprintf(line, sizeof line, "[System] NET DISCONNECTED (LastError=%d)", sender->LastError());
        ServiceLog(line);
    }
    attemptConnecting_ = false;  // a connection after this one is a reconnection
    // The time first: the main loop that sees Disconnected then waits the full interval from here.
    owner_.MarkDisconnected();
    LinkState = Disconnected;
    // What the link delivered before it dropped may still wait in the queue (an offer, the report
    // of a take): performed after the loss, it would leave its channel waiting for an answer from
    // a link that is gone. The loss is therefore handled behind it, on the main thread.
    owner_.QueueLinkLost();
}

// The sessions are told first, then the hardware is marked as down. That mark makes
// OnHardwareState send request 11 at the next report of state 1.
void TServerLink::LinkLost() {
    if (SessionsTableParts* s = owner_.Setup().Parts.Sessions) s->ServerLinkLost();
    owner_.Blk().SetHardwareLinkDown(true);
}

void TServerLink::OnLinkData(TZEK_VARNClient*, const void* data, uint32_t size) {
    // Once the thread is asked to stop it leaves only when its queue is empty; server traffic that
    // went on being queued would keep it from ever leaving under load. The link is dropped at the
    // end anyway, so what arrives after the stop request goes with it.
    if (!data || !owner_.IsRunning()) return;
    // A packet whose envelope does not unwrap is dropped. AddTask copies the payload, so the
    // transport's buffer need not outlive this call.
    auto payload = UnwrapEnvelope(std::string_view(static_cast<const char*>(data), size));
    if (payload) owner_.AddTask(payload->data(), static_cast<uint32_t>(payload->size()), TaskRec::kServerData);
}

void TServerLink::SendRegistration(bool oldFormat) {
    ServiceLog("[System] Logging to server " + CurrentConnectionParams() + (oldFormat ? "in old format..." : ""));
    // The message is the byte 1 followed directly by the text, with no length or terminator added
    // here.
    SendToBlk('\x01' + RegistrationText(oldFormat, ProgramVersionText(), platform::LocalNow()));
}

// A payload that cannot be wrapped is dropped without a log line. Without a client the packet is
// lost too; nothing is kept for a later connection.
void TServerLink::SendPayload(std::string_view payload) {
    if (!WrapEnvelope(payload, sendBuffer_)) return;
    // Only the thread that called Cork collects packets; others go straight to the client. Relaxed
    // order is enough, because a thread finds its own id here only if it stored it itself.
    if (corkedBy_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        const auto now = std::chrono::steady_clock::now();
        if (corkedSizes_.empty()) corkedSince_ = now;
        corked_.append(sendBuffer_);
        corkedSizes_.push_back(static_cast<uint32_t>(sendBuffer_.size()));
        // The hold time runs from the oldest packet held, so a steady flow of packets cannot
        // postpone the sending.
        if (corkedSizes_.size() >= kCorkPackets || now - corkedSince_ >= kCorkHold) SendCorked();
        return;
    }
    try {
        std::lock_guard g(clientLock_);
        if (client_) client_->Send(sendBuffer_.data(), static_cast<uint32_t>(sendBuffer_.size()));
    } catch (...) {
        // Lost like a send on a dropped link; the link events report the state.
        LogCaughtFailure("TServerLink.SendPayload(Length=" + std::to_string(payload.size()) + ")");
    }
}

void TServerLink::Cork() { corkedBy_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

// SendPayload checks the hold time only when another packet comes. This check sends the last
// packets of a burst when none follows.
void TServerLink::SendCorkedIfDue() {
    if (!corkedSizes_.empty() && std::chrono::steady_clock::now() - corkedSince_ >= kCorkHold) SendCorked();
}

// Sends what is held before giving up the cork, so that later packets of this thread, which then
// go directly, cannot overtake it. The default thread id stored here matches no running thread.
void TServerLink::Uncork() {
    SendCorked();
    corkedBy_.store(std::thread::id(), std::memory_order_relaxed);
}

void TServerLink::SendCorked() {
    if (corkedSizes_.empty()) return;
    try {
        std::lock_guard g(clientLock_);
        size_t at = 0;
        // The packets lie end to end in corked_ and the sizes restore their borders: sizes 20 and
        // 35 are sent from offsets 0 and 20. Each packet stays a send of its own, all under one
        // lock.
        for (uint32_t size : corkedSizes_) {
            if (client_) client_->Send(corked_.data() + at, size);
            at += size;
        }
    } catch (...) {
        LogCaughtFailure("TServerLink.SendPayload(Packets=" + std::to_string(corkedSizes_.size()) + ")");
    }
    // Reached after a failure as well: packets left unsent by an exception are dropped, not
    // repeated with the next batch.
    corked_.clear();
    corkedSizes_.clear();
}

void TServerLink::SendStartRequests() {
    SendToBlk(Bytes({9, 1}));
    SendToBlk(Bytes({9, 0}));
    SendToBlk(Bytes({3}));
    SendToBlk(Bytes({13, 0}));
}

// One request with the first entry stands for the whole CallManager or ConnManager list, since
// Dispatch hands such notices to every entry of the list. Conference entries are requested one by
// one, because their collected data comes addressed to a single session.
void TServerLink::RestoreSubscriptions() {
    SessionsTableParts* s = owner_.Setup().Parts.Sessions;
    if (!s) return;
    if (auto list = s->CallManagerList(); !list.empty()) {
        SendToBlk(WithEntry(9, 21, list.front()));
        ServiceLog("[System] Sent subscription event to restore CallManager events");
    }
    if (auto list = s->ConnManagerList(); !list.empty()) {
        SendToBlk(WithEntry(9, 18, list.front()));
        ServiceLog("[System] Sent subscription event to restore ConnManager events");
    }
    for (int32_t entry : s->ConfManagerList()) {
        SendToBlk(WithEntry(12, 0, entry));
        ServiceLog("[System] Sent subscription event to restore COPMManager events");
    }
}

// Acts on the outcome of a registration. Success also needs a compatible server version, which is
// read from the system parameters, so OnRegistrationReply must store those before it calls this.
void TServerLink::OnRegistrationResult(int32_t result) {
    owner_.SetRegistrationResult(result);
    TBLK& blk = owner_.Blk();
    if (result < 0) {
        ServiceLog("[System] Server REGISTRATION FAILURE: " + std::to_string(result) + ": " +
                   RegistrationResultText(result));
        // The exchange lets the old format be tried once: a first -13 sends it, a second -13 is
        // only logged.
        if (result == -13 && !OldFormatTried.exchange(true)) {
            ServiceLog("Пробуем зарегистрироваться по старому способу..."_cp1251);
            SendRegistration(true);
        }
    } else if (const uint32_t server = ServerVersion(blk); VersionsCompatible(server, ProgramVersion())) {
        // Starting from "down" makes the next report of state 1 count as a change, so that
        // OnHardwareState sends request 11 on the new registration too.
        blk.SetHardwareLinkDown(true);
        ServiceLog("[System] Server REGISTRATION OK");
        // After a reconnection the tariff bridge may already be initialized; it is then not
        // started again. The start requests go out only with an init result of 0, while the
        // subscriptions are restored in either case.
        if (owner_.TariffInitResult() == 0) {
            SendStartRequests();
        } else {
            owner_.StartTariff();
            if (owner_.TariffInitResult() == 0) {
                ServiceLog("[System] Ruviveredor INITIALIZATION OK");
                SendStartRequests();
            } else {
                ServiceLog("[System] Ruviveredor INITIALIZATION FAILURE! Code: $" + Hex8(owner_.TariffError()));
            }
        }
        RestoreSubscriptions();
    } else {
        ServiceLog("[System] Detected server " + VersionText(server) + "\r\nRequired: " + VersionText(ProgramVersion()));
    }
    // Configuration clients get the result in every branch, also for an incompatible server.
    if (ConfigProtocolParts* c = owner_.Setup().Parts.Config) c->SendRegistrationResult(result);
}

void TServerLink::NoSessionsTable(int code) {
    ServiceLog("[Debug] IntNetData: message " + std::to_string(code) + " dropped, no channel sessions table");
}

// Exceptions end here, so a message that fails costs only itself and the caller can go on with the
// next. The payload is not const because the service list is moved out of it.
void TServerLink::IntNetData(std::string& payload) {
    try {
        Dispatch(payload);
    } catch (const std::exception& e) {
        ServiceLog(std::string("[Debug] IntNetData: EXCEPTION: ") + e.what());
    } catch (...) {
        ServiceLog("[Debug] IntNetData: EXCEPTION: unknown failure");
    }
}

void TServerLink::Dispatch(std::string& payload) {
    const std::string_view p(payload);
    const size_t len = p.size();
    if (len == 0) return;
    // Bytes past the end read as 0, so an absent byte looks like a real zero; cases where that
    // matters check the length as well.
    auto byte = [&](size_t k) -> uint8_t { return k < len ? static_cast<uint8_t>(p[k]) : 0; };
    auto le32 = [&](size_t k) -> int32_t {
        WireReader r(p);
        return r.seek(k) ? r.i32() : 0;
    };
    TBLK& blk = owner_.Blk();
    SessionsTableParts* sessions = owner_.Setup().Parts.Sessions;
    const uint8_t code = byte(0);
    switch (code) {
    case smManagerNotice: {
        const uint8_t sub = byte(1);
        // The data starts at byte 7, after the code, the sub code, four bytes not used here and
        // the flag at byte 6.
        if (sub == 1 || len < 7 || !sessions) return;  // 9/1 (len >= 46) is accepted without effect
        const std::string_view data = p.substr(7);
        if (sub == 18)
            for (int32_t e : sessions->ConnManagerList()) sessions->DeliverCollected(e, data, 1, byte(6) != 0);
        else if (sub == 20)
            for (int32_t e : sessions->ConnManagerList()) sessions->DeliverSingle(e, data, 1, byte(6));
        else if (sub == 21)
            for (int32_t e : sessions->CallManagerList()) sessions->DeliverCollected(e, data, 0, byte(6) != 0);
        else if (sub == 22)
            for (int32_t e : sessions->CallManagerList()) sessions->DeliverSingle(e, data, 0, byte(6));
        return;
    }
    case smConferenceNotice: {
        const uint8_t sub = byte(1);
        if (!sessions) return;
        // Sub code 0 names its session in bytes 2 to 5, while sub code 1 goes to every conference
        // entry and has its flag at byte 2 and data from byte 3.
        if (sub == 0 && len >= 7) {
            sessions->DeliverCollected(le32(2), p.substr(7), 2, byte(6) != 0);
        } else if (sub == 1 && len >= 4) {
            for (int32_t e : sessions->ConfManagerList()) sessions->DeliverSingle(e, p.substr(3), 2, byte(2));
        } else if (sub == 2) {
            // Exactly 6 bytes is a bare confirmation, passed on as value 0 and "OK". From 10 bytes
            // on, the value is in bytes 6 to 9 and the text follows; lengths 7 to 9 are ignored.
            if (len == 6) sessions->DeliverConferenceReply(le32(2), 0, "OK");
            else if (len >= 10) sessions->DeliverConferenceReply(le32(2), le32(6), p.substr(10));
        }
        return;
    }
    case smIdentityQuery: {
        const ServiceIdentity id = blk.Identity();
        std::string answer;
        // Only the low byte of OwnId fits the answer: 300 goes out as 44, and -1 as 255.
        WireWriter(answer).u8(113).u8(static_cast<uint8_t>(id.OwnId & 0xFF)).i32(id.ServiceNumber);
        SendToBlk(answer);
        return;
    }
    case smChannelDescription: {
        if (len < 1 + ChannelRec::kSize) return;
        const int32_t node = blk.StoreChannel(p.substr(1, ChannelRec::kSize));
        // A negative node means the record was not stored, so there is no channel to set up.
        if (node >= 0 && sessions) sessions->SetupChannel(*blk.ChannelAt(node));
        return;
    }
    case smSessionMessage:
        if (len >= 9 && sessions) sessions->TransferCommand(p.substr(1));
        return;
    case smServiceData:
        if (byte(1) == 11 && len >= 82) OnServiceData(p);
        return;
    case smAliveQuery:
    case smAliveQueryOld:
        SendToBlk(Bytes({41}));
        return;
    case smRegistrationReply:
        OnRegistrationReply(p);
        return;
    case smNodeOwnerReport:
        blk.OnNodeOwnerMessage(p);
        return;
    case smHardwareEvent:
        blk.OnComPort(p);
        return;
    case smIncomingCall:
        OnIncomingCall(p);
        return;
    case smChannelList:
        if (blk.OnChannelList(p)) owner_.ArmTick();
        return;
    case smHardwareState:
        OnHardwareState(p);
        return;
    case smRegistered: {
        // Only a live link becomes ready: a report queued before the link dropped is performed
        // after OnLinkDisconnected, and must not turn a dead link into a registered one (the main
        // loop reconnects only while disconnected).
        uint8_t expected = Connected;
        LinkState.compare_exchange_strong(expected, Registered);
        return;
    }
    case smNodeRequestAnswer:
        if (sessions) sessions->NodeRequestAnswer(p);
        else NoSessionsTable(code);
        return;
    case smServiceList:
        // Moving the payload may leave the view p without its bytes, so nothing may read p after
        // this.
        ActiveRMTList().Update(std::move(payload));
        return;
    case smSystemParams:
        // The length check is needed because a missing second byte reads as 0 and would pass the
        // first test.
        if (byte(1) < 2 && len >= 2) OnVersionBlock(p);
        return;
    case smExtVoiceOrMessageService:
        // The hardware object gets the message first; what it does not take goes to the sessions.
        if (len < 2 || blk.OnExtVoiceMessage(p)) return;
        if (sessions) sessions->MessageServiceReport(p);
        else NoSessionsTable(code);
        return;
    default:
        return;  // 104, 105 and unknown codes
    }
}

// Validates the whole reply before storing any of it. A successful result whose fields do not fit
// the message becomes -10, and the parameters and identity keep their previous values.
void TServerLink::OnRegistrationReply(std::string_view p) {
    WireReader r(p);
    r.skip(1);
    int32_t result = -10;
    if (!r.read(result)) result = -10;
    TBLK& blk = owner_.Blk();
    if (result >= 0) {
        std::string_view block;
        int32_t serviceNumber = 0, ownId = -1, aon = -1, category = -1;
        uint32_t trailerLength = 0, trailerOffset = 0;
        // The block fills bytes 17 to 2064; the service number is at 2065, the own id at 2069, the
        // trailer's length at 2077 and its offset at 2081, so success needs at least 2085 bytes.
        // The chain stops at the first read that fails.
        bool ok = r.seek(17) && r.view(2048, block) && r.read(serviceNumber) && r.read(ownId) && r.skip(4) &&
                  r.read(trailerLength) && r.read(trailerOffset);
        if (ok && trailerLength >= 8) {
            WireReader t(p);
            // The offset counts from the byte after the code: 2084 points at byte 2085. With a
            // trailer shorter than 8 bytes both defaults stay -1.
            ok = t.seek(1 + static_cast<size_t>(trailerOffset)) && t.read(aon) && t.read(category);
        }
        if (ok) {
            blk.SystemParams().Replace(block);
            ServiceIdentity id = blk.Identity();
            id.ServiceNumber = serviceNumber;
            id.OwnId = ownId;
            id.DefaultAONIndex = aon;
            id.DefaultCategory = category;
            blk.SetIdentity(id);
        } else {
            result = -10;
        }
    }
    std::string info;
    {
        // The lock keeps the client from being taken away by Disconnect while its information is
        // read.
        std::lock_guard g(clientLock_);
        if (client_) info = client_->ConnectionInfo();
    }
    ServiceLog("[System] Connected: \"" + info + "\". Kernel: " + VersionText(ServerVersion(blk)));
    OnRegistrationResult(result);
}

void TServerLink::OnServiceData(std::string_view p) {
    TBLK& blk = owner_.Blk();
    WireReader r(p);
    // Offsets count from after the code and sub code, so the own id is at byte 58 and the trailer
    // offset at byte 70, both within the 82 bytes Dispatch requires.
    const size_t b = 2;
    ServiceIdentity id = blk.Identity();
    if (!r.seek(b + 56)) return;
    id.OwnId = r.i32();
    if (!r.seek(b + 68)) return;
    const uint32_t offset = r.u32();
    WireReader t(p);
    int32_t aon = 0, category = 0;
    // An offset of 80 puts the two values at bytes 82 and 86. If they do not both fit, the
    // previous defaults stay and only the own id changes.
    if (t.seek(b + static_cast<size_t>(offset)) && t.read(aon) && t.read(category)) {
        id.DefaultAONIndex = aon;
        id.DefaultCategory = category;
    }
    blk.SetIdentity(id);
}

// Reacts to changes only, with the down flag as its memory: repeated reports do nothing. Any state
// other than 1, and a message without a state byte, counts as stopped.
void TServerLink::OnHardwareState(std::string_view p) {
    TBLK& blk = owner_.Blk();
    if (p.size() >= 2 && static_cast<uint8_t>(p[1]) == 1) {
        if (blk.HardwareLinkDown()) {
            SendToBlk(Bytes({11}));
            blk.SetHardwareLinkDown(false);
        }
        return;
    }
    if (!blk.HardwareLinkDown()) {
        blk.SetHardwareLinkDown(true);
        if (SessionsTableParts* s = owner_.Setup().Parts.Sessions) s->HardwareStopped();
    }
}

void TServerLink::OnIncomingCall(std::string_view p) {
    // 49 bytes are the code and the 48-byte record, so the fixed reads below stay inside it.
    if (!owner_.running_ || p.size() < 49) return;
    WireReader r(p.substr(1, 48));
    IncomingCallRec call;
    call.Node = r.i32();
    call.AONIndex = r.i32();
    // The record carries the second parameter plus one; any value maps back without overflow.
    call.CallParam2 = static_cast<int32_t>(r.u32() - 1u);
    call.CallParam1 = r.i32();
    r.skip(4);
    call.ScenarioNumber = r.i32();
    r.skip(4);
    call.SignSpec = r.i32();
    const uint8_t n = r.u8();
    std::string_view root;
    // The name starts at byte 33 of the 48, which leaves 15; a length byte of 40 is therefore cut
    // to 15.
    r.view(std::min<size_t>(n, 15), root);
    call.Root.assign(root);
    if (!IsValidNode(call.Node)) return;
    SessionsTableParts* s = owner_.Setup().Parts.Sessions;
    if (!s) return NoSessionsTable(110);
    s->IncomingCall(call, owner_.Blk().Identity().DefaultCategory);
}

// The version is the first four bytes of the block. Unlike in OnRegistrationResult, a mismatch
// here asks the main thread to stop, and its loop ends once the queue is empty.
void TServerLink::OnVersionBlock(std::string_view p) {
    if (p.size() >= 6) {
        const uint32_t version = WireReader(p.substr(2, 4)).u32();
        if (!VersionsCompatible(version, ProgramVersion())) {
            ServiceLog("[System] Version mismatch!");
            owner_.Terminate();
        }
    }
    // Only a message of the exact full size replaces the parameters; a shorter one serves just the
    // version check.
    if (p.size() == 2 + SystemParamBlock::kSize) owner_.Blk().SystemParams().Replace(p.substr(2));
}

}  // namespace varn
