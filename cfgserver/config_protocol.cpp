/*
 * Serves the configuration clients: carries out the commands they send and pushes log lines,
 * statistics and state to them. A message comes in through ClientCommand, which copies the engine
 * parts under partsLock_ and calls Perform; its first byte selects the handling, which checks the
 * length where it matters, calls the engine part concerned and then replies or logs the outcome.
 * Log lines, statistics and session texts depend on the per-slot subscription bytes, so building
 * them is skipped while nobody has asked. The host and the engine parts may be absent: lists are
 * then empty, changes fail or nothing is sent.
 */
#include "cfgserver/config_protocol.h"

#include "cfgserver/config_message_codes.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "cfgserver/config_message_codes.h"
#include "cfgserver/file_names.h"
#include "cfgserver/scenario_library_probe.h"
#include "log/service_log.h"
#include "mainthread/server_link.h"
#include "platform/cp1251.h"
#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/text_format.h"
#include "platform/wire.h"
#include "plugins/plugin_manager.h"
#include "scenarios/active_scn_list.h"
#include "services/external_events.h"
#include "services/timer_events.h"
#include "settings/settings.h"
#include "variables/variable_container.h"

namespace varn {

namespace {

const char* OkFail(bool ok) { return ok ? "OK" : "FAIL"; }
// Follows "FAIL" so that the client that asked learns why, not only that.
std::string WhyFailed(bool ok, const std::string& reason) { return ok || reason.empty() ? "" : " (" + reason + ")"; }

// An unknown state gives empty text, so its message is just the code 111 and the state byte. The
// names are sent as they stand, in code page 1251.
std::string_view LinkStateName(uint8_t state) {
    switch (state) {
    case Disconnected: return "Подключение к серверу"_cp1251;
    case Connected: return "Регистрация"_cp1251;
    case Registered: return "Готов"_cp1251;
    default: return {};
    }
}

// Zero-terminated text in a fixed field starting at offset (cut at the message's end).
std::string TextAt(std::string_view m, size_t offset, size_t size) {
    // Tested first because substr throws for an offset beyond the end. A field cut short by the
    // message's end, or one without a zero byte, gives the text up to there.
    if (offset >= m.size()) return {};
    std::string_view v = m.substr(offset, size);
    return std::string(v.substr(0, v.find('\0')));
}

// The fields of an external redirect record (old layout or the first 13 bytes of the new one).
struct RedirectFields {
    int ToSCN, ServID, SrcScnID, RecScnID;
};
// Reads one byte and three 32-bit numbers, so counted from offset the fields lie at 0, 1, 5 and 9
// and end at 13. The result serves the log lines only: the redirects part gets the raw record. The
// callers have checked the length, so the reader's state is not asked.
RedirectFields RedirectFieldsAt(std::string_view m, size_t offset) {
    WireReader r(m);
    r.seek(offset);
    RedirectFields f{};
    f.ToSCN = r.u8();
    f.ServID = r.i32();
    f.SrcScnID = r.i32();
    f.RecScnID = r.i32();
    return f;
}

}  // namespace

// The two whole values are compared before the single bits, so a full subscription reads as FULL
// and not as a list. PROTOCOL and STATS together give both words one after the other; bits without
// a name add nothing.
std::string SubscriptionText(uint8_t value) {
    if (value == kSubscribeNone) return " NONE ";
    if (value == kSubscribeFull) return " FULL ";
    std::string text;
    if (value & kSubscribeProtocol) text += " PROTOCOL ";
    if (value & kSubscribeStats) text += " STATS ";
    if (value & kSubscribeSessions) text += " SESSIONS ";
    return text;
}

void TConfigProtocol::SetEngineParts(const ConfigEngineParts& parts) {
    std::lock_guard g(partsLock_);
    parts_ = parts;
}

// Returns a copy, so one command works with the same set of parts from start to end even if
// SetEngineParts replaces them meanwhile. The lock covers the copying only, not the later use of
// the parts.
ConfigEngineParts TConfigProtocol::EngineParts() {
    std::lock_guard g(partsLock_);
    return parts_;
}

// At start no client is connected, so there is nobody to tell about the cleared slots.
void TConfigProtocol::ResetClients() {
    for (auto& s : subscriptions_) s.store(kSubscribeNone);
}

void TConfigProtocol::ClientLinkEvent(int32_t client, const char* address, int32_t port, bool connected) {
    ServiceLog(std::string(connected ? "[CFGServer] Client IN: " : "[CFGServer] Client OUT: ") +
               Format("%d = %s:%d", client, address ? address : "", port));
}

void TConfigProtocol::ClearSubscriptions(int32_t client) { SetSubscriptions(Slot(client), kSubscribeNone, EngineParts()); }

void TConfigProtocol::SetSubscriptions(int32_t slot, uint8_t value, const ConfigEngineParts& parts) {
    // exchange stores the new value and yields the old one in one step, so of two simultaneous
    // changes each sees the value it really replaced.
    const uint8_t old = subscriptions_[slot].exchange(value);
    ServiceLog(Format("[CFGServer] SetClientLogLevel: ClientID=%d, LogLevel=0x%.2x (%s)", slot, value,
                      SubscriptionText(value).c_str()),
               slot);
    // Reports on the sessions are requested only when the sessions bit goes from off to on;
    // sending the same value again asks for nothing. The new value is already stored, so session
    // texts sent from here on reach this slot.
    if (!(old & kSubscribeSessions) && (value & kSubscribeSessions) && parts.Sessions) {
        parts.Sessions->ScenarioRegistry().RequestSessionReports();
        ServiceLog("[CFGServer] InitialSendSessionsForView: Status=OK", slot);
    }
}

void TConfigProtocol::ClientCommand(int32_t client, std::string_view message) {
    const int32_t slot = Slot(client);
    // An exception from any handler ends here as a log line, so that one bad message does not
    // reach the caller as a failure.
    try {
        Perform(slot, message, EngineParts());
    } catch (...) {
        ServiceLog("[CFGServer] Data IN: EXCEPTION: " + FailureText(std::current_exception()));
    }
}

// Lengths are checked here for the short commands and in the handlers for the rest; what does not
// fit is dropped without a reply, as an unknown code is.
void TConfigProtocol::Perform(int32_t slot, std::string_view m, const ConfigEngineParts& parts) {
    if (m.empty()) return;
    const uint8_t code = static_cast<uint8_t>(m[0]);
    const size_t len = m.size();
    ConfigServerHost* host = host_.load();
    switch (code) {
    case ccKeepAlive:
        if (host) {
            const uint32_t now = host->TickCount();
            host->SetClientLastSeen(slot, now ? now : 1);  // 0 would mean "not watched"
        }
        return;
    case ccSubscriptions:
        if (len == 1) {
            std::string reply;
            WireWriter(reply).u8(1).u8(subscriptions_[slot].load());
            Reply(slot, reply);
        } else if (len == 2) {
            SetSubscriptions(slot, static_cast<uint8_t>(m[1]), parts);
        } else {
            ServiceLog("[CFGServer] TestSend: " + std::string(m.substr(1)));
        }
        return;
    case ccMainSettings:
        if (len == 1) Reply(slot, MainSettingsMessage());
        else if (len >= 1 + kMainSettingsRecordSize) ApplyMainSettings(m.substr(1, kMainSettingsRecordSize));
        return;
    case ccScenarioTable:
        if (len == 1) Reply(slot, ScenarioTableMessage());
        return;
    case ccScenarioParams: case ccScenarioDelete: case ccScenarioUpdate: case ccScenarioAdd:
        ScenarioCommand(slot, code, m, parts);
        return;
    case ccLibraryDefaults: case ccLibraryList: case ccLibraryScenarios:
        LibraryCommand(slot, code, m);
        return;
    case ccExtRedirectList: case ccIntRedirectList: case ccExtRedirectAdd: case ccIntRedirectAdd:
    case ccExtRedirectDelete: case ccIntRedirectDelete: case ccExtRedirectUpdate: case ccIntRedirectUpdate:
        RedirectCommand(slot, code, m, parts);
        return;
    case ccTimerEventList: case ccTimerEventAdd: case ccTimerEventDelete: case ccTimerEventUpdate:
        TimerEventCommand(slot, code, m, parts);
        return;
    case ccExternalEventList: case ccExternalEventAdd: case ccExternalEventDelete: case ccExternalEventUpdate:
        ExternalEventCommand(slot, code, m, parts);
        return;
    case ccPluginList: case ccPluginLoadedList: case ccPluginLoad: case ccPluginUnload:
        PluginCommand(slot, code, m, parts);
        return;
    case kOpenSessionsCode:
        if (len == 1) Reply(slot, OpenSessionsMessage());
        return;
    case ccUploadPacket:
        if (len >= kUploadMinLength) UploadPacket(m);
        return;
    case ccLinkState:
        if (host) Reply(slot, LinkStateMessage(host->LinkState()));
        return;
    case ccRegistrationResult:
        if (host) Reply(slot, RegistrationResultMessage(host->RegistrationResult()));
        return;
    default:
        return;
    }
}

void TConfigProtocol::ApplyMainSettings(std::string_view record) {
    ConfigServerHost* host = host_.load();
    // Taken before UpdateSettings, because the names in force until now decide further down
    // whether the present connection is affected.
    const SettingsRecord old = CurrentSettings();
    const std::string oldPrimary = PrimaryServer(), oldReserve = ReserveServer();
    // Starts as a copy, so fields that the record does not carry, such as ConfigListenAddress,
    // keep their values.
    SettingsRecord next = old;
    WireReader r(record);
    std::string server, reserve;
    next.LogLevel = r.u8();
    r.fixedText(kServerNameSize, server);
    r.fixedText(kServerNameSize, reserve);
    next.UseReserveServer = r.u8() != 0;
    // A 0 is replaced below: with an old port of 5000 it becomes 5000, and with an old port of 0
    // it becomes 24001.
    next.ConfigIPPort = r.u16();
    // One check covers all the reads before it; a record that ran short leaves the settings as
    // they were.
    if (!r.ok()) return;
    SetServerName(next.ServerName, server);
    SetServerName(next.ReserveServerName, reserve);
    // The running server keeps its port until the service restarts; 0 keeps the file's port.
    if (next.ConfigIPPort == 0) next.ConfigIPPort = old.ConfigIPPort ? old.ConfigIPPort : 24001;
    // WriteSettings gets only a file name, so the new record has to be the current one first.
    UpdateSettings(next);
    WriteSettings(host ? host->SettingsFileName() : std::string());

    std::string current;
    if (host && host->CurrentConnection(current)) {
        const bool nameChanged = std::string_view(next.ServerName) != old.ServerName;
        const bool reserveChanged = std::string_view(next.ReserveServerName) != old.ReserveServerName ||
                                    next.UseReserveServer != old.UseReserveServer;
        // Only a change that touches the server in use breaks the link. On the primary, a new
        // reserve name is no reason to reconnect; on the reserve, a change of either name or of
        // the reserve flag is.
        bool rebuild = false;
        if (current == oldPrimary && nameChanged) rebuild = true;
        else if (current == oldReserve && (nameChanged || reserveChanged)) rebuild = true;
        if (rebuild) {
            ServiceLog("[System] Connection settings changed! Reconnecting.");
            host->ReconnectWithNewSettings();
        }
    }
    ApplyServerSettings();
    ServiceLog("[CFGServer] Main settings applied.");
    if (host) ToAll(LinkStateMessage(host->LinkState()));
}

// The order and sizes of the fields mirror what ApplyMainSettings reads after the code byte, so
// the two must change together.
std::string TConfigProtocol::MainSettingsMessage() {
    const SettingsRecord s = CurrentSettings();
    std::string m;
    m.reserve(1 + kMainSettingsRecordSize);
    WireWriter(m)
        .u8(2)
        .u8(s.LogLevel)
        .fixedText(s.ServerName, kServerNameSize)
        .fixedText(s.ReserveServerName, kServerNameSize)
        .u8(s.UseReserveServer ? 1 : 0)
        .u16(s.ConfigIPPort);
    return m;
}

// A request for parameters is answered with a message; deletion, update and addition only leave a
// log line with their result. Without a sessions part registry is null and none of the three
// changes anything.
void TConfigProtocol::ScenarioCommand(int32_t slot, uint8_t code, std::string_view m, const ConfigEngineParts& parts) {
    if (m.size() < 5) return;
    const int32_t id = I32At(m, 1);
    TActiveSCNList* registry = parts.Sessions ? &parts.Sessions->ScenarioRegistry() : nullptr;
    TActiveSCNListDescriber found;
    // Looked up before anything is changed, since after a deletion the name for the log line could
    // no longer be found.
    const bool known = registry && registry->GetScenarioByID(id, found);
    if (code == ccScenarioParams) {
        std::string reply;
        // An unknown ID is answered as well, with the ID and nothing after it, which looks the
        // same as a scenario without parameters.
        WireWriter(reply).u8(4).i32(id).bytes(known ? found.Params : std::string());
        Reply(slot, reply);
        return;
    }
    if (code == ccScenarioDelete) {
        const int32_t state = registry ? registry->DeleteScenario(id) : scsNone;
        ServiceLog(Format("[CFGServer] Del Scenario: ClientID=%d, ScnIndex=%d, ScnName=\"%s\", Result=%s", slot, id,
                          known ? found.Name.c_str() : "", std::string(ScenarioStateName(state)).c_str()));
        return;
    }
    // 6 and 7: the name runs to the first zero byte; without one the name is empty and all the
    // rest are parameters.
    TActiveSCNListDescriber d;
    d.ID = id;
    const std::string_view rest = m.substr(5);
    // For example "Night", a zero byte and "a=1" give the name Night and the parameters a=1.
    // Further zero bytes stay in the parameters.
    const size_t zero = rest.find('\0');
    if (zero == std::string_view::npos) {
        d.Params = std::string(rest);
    } else {
        d.Name = std::string(rest.substr(0, zero));
        d.Params = std::string(rest.substr(zero + 1));
    }
    bool ok = false;
    if (code == ccScenarioUpdate) {
        ok = registry && registry->UpdateScenarioParams(d);
        ServiceLog(Format("[CFGServer] Mod Scenario: ClientID=%d, ScnIndex=%d, ScnName=\"%s\", Result=", slot, id,
                          d.Name.c_str()) +
                   OkFail(ok));
        return;
    }
    bool startNow = false;
    std::string reason;
    ok = registry && registry->AddScenario(d, startNow, &reason);
    // startNow is set by AddScenario. parts.Sessions needs no test here: ok can be true only when
    // the registry was reached through it.
    if (ok && startNow) parts.Sessions->TimerCallEvent(id);
    ServiceLog(Format("[CFGServer] Add Scenario: ClientID=%d, ScnIndex=%d, ScnName=\"%s\", Result=", slot, id,
                      d.Name.c_str()) +
               OkFail(ok) + WhyFailed(ok, reason));
}

std::string TConfigProtocol::ScenarioTableMessage() {
    std::vector<std::string> items;
    if (ConfigSessionsPart* sessions = EngineParts().Sessions) {
        TActiveSCNList& registry = sessions->ScenarioRegistry();
        TActiveSCNListDescriber d;
        // The index runs until GetScenarioByIndex says no, so no count is needed. Scenario 7 named
        // Night becomes "7|||Night|||" followed by its state's name.
        for (int32_t i = 0; registry.GetScenarioByIndex(i, d); ++i)
            items.push_back(std::to_string(d.ID) + "|||" + d.Name + "|||" +
                            std::string(ScenarioStateName(registry.GetScenarioState(d.ID))));
    }
    std::string m(1, '\x03');
    m += WriteListText(items);
    return m;
}

std::string TConfigProtocol::OpenSessionsMessage() {
    std::vector<std::string> items;
    if (ConfigSessionsPart* sessions = EngineParts().Sessions) {
        TActiveSCNList& registry = sessions->ScenarioRegistry();
        for (const auto& open : registry.OpenSessions()) {
            TActiveSCNListDescriber d;
            // A session whose scenario is not found in the registry is still listed, with an empty
            // name.
            if (!registry.GetScenarioByID(open.ScenarioID, d)) d.Name.clear();
            items.push_back(std::to_string(open.SessionID) + "|||" + std::to_string(sessions->SessionNode(open.SessionID)) +
                            "|||" + std::to_string(open.ScenarioID) + "|||" + d.Name + "|||" +
                            platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", open.Opened));
        }
    }
    std::string m(1, static_cast<char>(kOpenSessionsCode));
    m += WriteListText(items);
    return m;
}

void TConfigProtocol::LibraryCommand(int32_t slot, uint8_t code, std::string_view m) {
    ConfigServerHost* host = host_.load();
    if (!host) return;
    const std::string folder = host->ScenariosFolder();
    if (code == ccLibraryList) {
        Reply(slot, std::string(1, '\x09') + ListScenarioLibraries(folder));
        return;
    }
    if (m.size() < 2) return;
    const std::string_view spec = m.substr(1);
    // The reply repeats the code and the client's own text, closed by a zero byte, and the result
    // follows. A refused name therefore still gets an answer, only with nothing after the zero.
    std::string reply(1, static_cast<char>(code));
    reply += spec;
    reply += '\0';
    // Only libraries of the scenarios folder are loaded, never a path a client makes up.
    if (code == ccLibraryDefaults) {
        // "calls.dll|Main" gives the library calls.dll and the scenario Main. Without a bar find
        // returns npos, substr takes the whole text as the library and the scenario stays empty.
        const size_t bar = spec.find('|');
        const std::string library(spec.substr(0, bar));
        const std::string scenario(bar == std::string_view::npos ? std::string_view() : spec.substr(bar + 1));
        if (IsPlainFileName(library)) reply += ScenarioDefaults(folder + library, scenario);
    } else {
        const std::string library(spec);
        if (IsPlainFileName(library)) reply += EnumScenarios(folder + library);
    }
    Reply(slot, reply);
}

void TConfigProtocol::RedirectCommand(int32_t slot, uint8_t code, std::string_view m, const ConfigEngineParts& parts) {
    const size_t len = m.size();
    ConfigRedirectsPart* redirects = parts.Redirects;
    TActiveSCNList* registry = parts.Sessions ? &parts.Sessions->ScenarioRegistry() : nullptr;
    // False for every ID while there is no registry, so both lists come back without rows then,
    // even if redirects are present.
    auto exists = [registry](int32_t id) {
        TActiveSCNListDescriber d;
        return registry && registry->GetScenarioByID(id, d);
    };
    switch (code) {
    case ccExtRedirectList: {
        // Five bytes with -1 as the number ask for the full records. The reply then begins with -1
        // as well, which lets the client tell the two layouts apart.
        const bool newLayout = len == 5 && I32At(m, 1) == -1;
        if (len != 1 && !newLayout) return;
        std::string reply(1, '\x0B');
        WireWriter w(reply);
        if (newLayout) w.i32(-1);
        if (redirects)
            for (const auto& e : redirects->ExtRedirects()) {
                // The number at 5 is the source scenario. Records that are too short or whose
                // scenario is not found are left out, but each row carries its own Index, so
                // leaving some out does not renumber the others.
                if (e.Record.size() < kExtRedirectSize || !exists(I32At(e.Record, 5))) continue;
                w.i32(e.Index).bytes(std::string_view(e.Record).substr(0, newLayout ? kExtRedirectSize : kExtRedirectShortSize));
            }
        Reply(slot, reply);
        return;
    }
    case ccIntRedirectList: {
        std::string reply(1, '\x0C');
        WireWriter w(reply);
        if (redirects)
            for (const auto& e : redirects->IntRedirects())
                if (exists(e.Source) && exists(e.Target)) w.i32(e.Index).i32(e.Source).i32(e.Target);
        Reply(slot, reply);
        return;
    }
    case ccExtRedirectAdd: {
        // The layout is told by the exact length: the code byte plus the 13 bytes of the old
        // record, or plus kExtRedirectSize for the new one. Any other length is dropped without a
        // log line.
        if (len != 1 + kExtRedirectShortSize && len != 1 + kExtRedirectSize) return;
        const RedirectFields f = RedirectFieldsAt(m, 1);
        if (len == 1 + kExtRedirectShortSize) {
            const bool ok = redirects && redirects->AddExtRedirectShort(m.substr(1, kExtRedirectShortSize)) >= 0;
            ServiceLog(Format("[CFGServer] Add ExtRoot (OLD Method): ClientID=%d, ToSCN=%d, ServID=%d, SrcScnID=%d, "
                              "RecScnID=%d, Result=",
                              slot, f.ToSCN, f.ServID, f.SrcScnID, f.RecScnID) +
                       OkFail(ok));
        } else {
            const bool ok = redirects && redirects->AddExtRedirect(m.substr(1, kExtRedirectSize)) >= 0;
            // The name starts at 14: the code byte and the 13 bytes of the short fields come
            // before it.
            ServiceLog(Format("[CFGServer] Add ExtRoot (NEW Method): ClientID=%d, ToSCN=%d, ServID=%d, SrcScnID=%d, "
                              "RecScnID=%d, RootName=%s, Result=",
                              slot, f.ToSCN, f.ServID, f.SrcScnID, f.RecScnID, TextAt(m, 14, 61).c_str()) +
                       OkFail(ok));
        }
        return;
    }
    case ccIntRedirectAdd: {
        if (len < 9) return;
        const int32_t src = I32At(m, 1), rec = I32At(m, 5);
        const bool ok = redirects && redirects->AddIntRedirect(src, rec) >= 0;
        ServiceLog(Format("[CFGServer] Add IntRoot: ClientID=%d, SrcScnID=%d, RecScnID=%d, Result=", slot, src, rec) +
                   OkFail(ok));
        return;
    }
    case ccExtRedirectDelete: case ccIntRedirectDelete: {
        if (len < 5) return;
        const int32_t index = I32At(m, 1);
        const bool ok = redirects && (code == ccExtRedirectDelete ? redirects->DeleteExtRedirect(index) : redirects->DeleteIntRedirect(index));
        ServiceLog(Format(code == ccExtRedirectDelete ? "[CFGServer] Del ExtRoot: ClientID=%d, Index=%d, Result="
                                     : "[CFGServer] Del IntRoot: ClientID=%d, Index=%d, Result=",
                          slot, index) +
                   OkFail(ok));
        return;
    }
    case ccExtRedirectUpdate: {
        // As for adding, but with the redirect's index between code and record, so everything lies
        // four bytes further on: the name moves from 14 to 18.
        if (len != 5 + kExtRedirectShortSize && len != 5 + kExtRedirectSize) return;
        const int32_t index = I32At(m, 1);
        const RedirectFields f = RedirectFieldsAt(m, 5);
        if (len == 5 + kExtRedirectShortSize) {
            const bool ok = redirects && redirects->UpdateExtRedirectShort(index, m.substr(5, kExtRedirectShortSize));
            ServiceLog(Format("[CFGServer] Mod ExtRoot (OLD Method): ClientID=%d, Index=%d, ToSCN=%d, ServID=%d, "
                              "SrcScnID=%d, RecScnID=%d, Result=",
                              slot, index, f.ToSCN, f.ServID, f.SrcScnID, f.RecScnID) +
                       OkFail(ok));
        } else {
            const bool ok = redirects && redirects->UpdateExtRedirect(index, m.substr(5, kExtRedirectSize));
            ServiceLog(Format("[CFGServer] Mod ExtRoot (NEW Method): ClientID=%d, Index=%d, ToSCN=%d, ServID=%d, "
                              "SrcScnID=%d, RecScnID=%d, RootName=%s, Result=",
                              slot, index, f.ToSCN, f.ServID, f.SrcScnID, f.RecScnID, TextAt(m, 18, 61).c_str()) +
                       OkFail(ok));
        }
        return;
    }
    case ccIntRedirectUpdate: {
        if (len < 13) return;
        const int32_t index = I32At(m, 1), src = I32At(m, 5), rec = I32At(m, 9);
        const bool ok = redirects && redirects->UpdateIntRedirect(index, src, rec);
        ServiceLog(Format("[CFGServer] Mod IntRoot: ClientID=%d, Index=%d, SrcScnID=%d, RecScnID=%d, Result=", slot,
                          index, src, rec) +
                   OkFail(ok));
        return;
    }
    default:
        return;
    }
}

void TConfigProtocol::TimerEventCommand(int32_t slot, uint8_t code, std::string_view m, const ConfigEngineParts& parts) {
    tIntTimerEventsManager* events = parts.TimerEvents;
    ConfigServerHost* host = host_.load();
    // Handed to TimerEventFromText as an OLE date. Where there is a host its clock is used, the
    // same one that stamps the lines of SendLogLine.
    const double now = platform::ToOleDate(host ? host->LocalNow() : platform::LocalNow());
    const size_t len = m.size();
    switch (code) {
    case ccTimerEventList: {
        std::vector<std::string> texts;
        if (events)
            for (int i = 0; i < events->EventCount(); ++i)
                if (auto e = events->GetEvent(i)) texts.push_back(TimerEventToText(*e));
        Reply(slot, std::string(1, '\x13') + WriteListText(texts));
        return;
    }
    case ccTimerEventAdd: {
        if (len < 2) return;
        int index = -1;
        if (events) {
            index = events->AddEvent(TimerEventFromText(m.substr(1), now));
            events->SaveEvents();
        }
        ServiceLog(Format("[CFGServer] Add TimerEvent: ClientID=%d, Index=%d, Result=", slot, index) +
                   OkFail(events != nullptr));
        return;
    }
    case ccTimerEventDelete: {
        if (len < 5) return;
        const int32_t index = I32At(m, 1);
        bool ok = false;
        if (events) {
            ok = events->DeleteEvent(index);
            // Saved at once, whether or not the index was found, so a change does not wait for
            // some later save.
            events->SaveEvents();
        }
        ServiceLog(Format("[CFGServer] Del TimerEvent: ClientID=%d, Index=%d, Result=", slot, index) + OkFail(ok));
        return;
    }
    case ccTimerEventUpdate: {
        if (len < 6) return;
        const int32_t index = I32At(m, 1);
        bool ok = false;
        if (events) {
            const TIntTimerEvent temporary = TimerEventFromText(m.substr(5), now);
            ok = events->UpdateEvent(index, temporary);
            events->SaveEvents();
        }
        ServiceLog(Format("[CFGServer] Mod TimerEvent: ClientID=%d, Index=%d, Result=", slot, index) + OkFail(ok));
        return;
    }
    default:
        return;
    }
}

void TConfigProtocol::ExternalEventCommand(int32_t slot, uint8_t code, std::string_view m,
                                           const ConfigEngineParts& parts) {
    tExternalEventsHolder* events = parts.ExternalEvents;
    const size_t len = m.size();
    switch (code) {
    case ccExternalEventList: {
        std::vector<std::string> texts;
        if (events)
            for (const std::string& rec : events->ExternalEvents()) texts.push_back(ExternalEventToText(rec));
        Reply(slot, std::string(1, '\x17') + WriteListText(texts));
        return;
    }
    case ccExternalEventAdd: {
        if (len < 1 + kExternalEventTextSize) return;
        const int32_t index = events ? events->AddExternalEvent(ExternalEventFromText(m.substr(1, kExternalEventTextSize))) : -1;
        ServiceLog(Format("[CFGServer] Add ExternalEvent: ClientID=%d, Index=%d, Result=", slot, index) +
                   OkFail(events != nullptr));
        return;
    }
    case ccExternalEventDelete: {
        if (len < 5) return;
        const int32_t index = I32At(m, 1);
        const bool ok = events && events->DeleteExternalEvent(index);
        // The text is the same when there is no events holder at all as when the deletion itself
        // fails.
        ServiceLog(Format("[CFGServer] Delete ExternalEvent: ClientID=%d, Index=%d, Result=%s", slot, index,
                          ok ? "OK" : "FAIL(NO Event)"));
        return;
    }
    case ccExternalEventUpdate: {
        if (len < 5 + kExternalEventTextSize) return;
        const int32_t index = I32At(m, 1);
        const bool ok = events && events->UpdateExternalEvent(index, ExternalEventFromText(m.substr(5, kExternalEventTextSize)));
        ServiceLog(Format("[CFGServer] Modify ExternalEvent: ClientID=%d, Index=%d, Result=%s", slot, index,
                          ok ? "OK" : "FAIL(NO Event)"));
        return;
    }
    default:
        return;
    }
}

void TConfigProtocol::PluginCommand(int32_t slot, uint8_t code, std::string_view m, const ConfigEngineParts& parts) {
    // Without a sessions part the plugins count as absent: lists are empty and loading or
    // unloading fails.
    tPluginManager* plugins = parts.Sessions ? parts.Plugins : nullptr;
    if (code == ccPluginList || code == ccPluginLoadedList) {
        std::string reply(1, static_cast<char>(code));  // "2" and "3"
        if (plugins) reply += plugins->ListPlugins(code == ccPluginLoadedList);
        Reply(slot, reply);
        return;
    }
    if (m.size() < 2) return;
    const std::string name(m.substr(1));
    // A plugin is loaded from the plugin folder only, never from a path a client makes up.
    bool ok = false;
    std::string reason;
    if (plugins && IsPlainFileName(name)) {
        // Unloading gives no reason, so its failure is logged as FAIL alone. A name that is not a
        // plain file name ends the same way, without the manager being asked.
        ok = code == ccPluginLoad ? plugins->LoadPlugin(name, &reason) : plugins->UnloadPlugin(name);
        if (ok) plugins->SaveActivePlugins(false);
    }
    ServiceLog(Format(code == ccPluginLoad ? "[CFGServer] Add Plugin: ClientID=%d, PluginLib=%s, Result="
                                 : "[CFGServer] Del Plugin: ClientID=%d, PluginLib=%s, Result=",
                      slot, name.c_str()) +
               OkFail(ok) + WhyFailed(ok, reason));
    std::string reply(1, static_cast<char>(code));  // "4" and "5"
    // Both arms are single characters, so a failure appends a real zero byte and the reply is two
    // bytes long either way.
    reply += ok ? '\x01' : '\x00';
    Reply(slot, reply);
}

// Collects a file packet by packet under a temporary name and gives it its own name with the last
// packet, so an unfinished transfer does not replace the existing file.
void TConfigProtocol::UploadPacket(std::string_view m) {
    ConfigServerHost* host = host_.load();
    WireReader r(m);
    // The count is at 13, the index at 17 and the name at 21; the bytes between the code and the
    // count are not read here.
    r.seek(13);
    const int32_t count = r.i32();
    const int32_t index = r.i32();
    std::string name;
    r.fixedText(kUploadNameSize, name);
    if (!r.ok()) return;
    const std::string_view data = m.substr(kUploadDataOffset);
    // Both numbers come from the client: widened so that any pair logs and compares without overflow.
    const int64_t number = int64_t{index} + 1;
    ServiceLog("[CFGServer] FILE: " + Format("%s = packet %lld/%d", name.c_str(), static_cast<long long>(number), count));
    // Checked before the name is joined to a folder, so that only a file directly in the program
    // folder can be written.
    if (!IsPlainFileName(name) || !host) return;
    // The name must leave room for the temporary name's suffix, or only the last rename would
    // fail, after the whole file had been sent.
    if (name.size() + kUploadTemporarySuffix.size() > platform::kMaxFileNameLength) {
        ServiceLog("[CFGServer] FILE: " +
                   Format("%s = refused: the name has %zu characters, at most %zu are possible", name.c_str(),
                          name.size(), platform::kMaxFileNameLength - kUploadTemporarySuffix.size()));
        return;
    }

    const std::string folder = host->ProgramFolder();
    const std::string temporary = folder + name + std::string(kUploadTemporarySuffix);
    // The first packet clears what an interrupted transfer left behind; otherwise the new data
    // would be appended to it.
    if (index == 0 && platform::FileExists(temporary)) platform::RemoveFile(temporary);
    // Data is appended in the order of arrival, index having no say in the position, so the client
    // must send the packets in order and each once.
    if (!platform::AppendToFile(temporary, data)) {
        ServiceLog("[CFGServer] FILE: " + Format("%s = %d (%s)", name.c_str(), errno, platform::LastSystemErrorText().c_str()));
        return;
    }
    // index counts from 0 and number from 1: of 5 packets the last has index 4 and number 5. The
    // others end here, with their data kept in the temporary file.
    if (number != count) return;

    const std::string target = folder + name;
    std::error_code ec;
    // A failed removal sets ec, and the rename is then skipped: the temporary file stays and the
    // error is logged.
    if (platform::FileExists(target)) std::filesystem::remove(target, ec);
    if (!ec) std::filesystem::rename(temporary, target, ec);
    if (ec) {
        ServiceLog("[CFGServer] FILE: " + Format("%s = %d (%s)", name.c_str(), ec.value(), ec.message().c_str()));
    } else {
        ServiceLog("[CFGServer] FILE: " + Format("%s = %s", name.c_str(), "Transfer complete."));
    }
    host->CheckScenarioLibraries();
    host->CheckPluginLibraries();
}

void TConfigProtocol::SendCfgText(int32_t identifier, std::string_view text) {
    if (!AnySubscribed(kSubscribeSessions)) return;
    std::string m;
    m.reserve(6 + text.size());
    WireWriter w(m);
    w.u8(102).i32(identifier);
    // An empty text goes out as one zero byte, so the message never has fewer than 6 bytes: 1 of
    // code, 4 of identifier and 1 of text.
    if (text.empty()) w.u8(0);
    else w.bytes(text);
    for (int32_t slot = 0; slot < kClientSlots; ++slot)
        if (subscriptions_[slot].load() & kSubscribeSessions) Reply(slot, m);
}

std::string TConfigProtocol::LinkStateMessage(uint8_t state) {
    std::string m;
    WireWriter(m).u8(111).u8(state).bytes(LinkStateName(state));
    return m;
}

std::string TConfigProtocol::RegistrationResultMessage(int32_t result) {
    std::string m;
    WireWriter(m).u8(112).i32(result);
    return m;
}

void TConfigProtocol::SendLinkState(int32_t client, uint8_t state) {
    if (client < 0) ToAll(LinkStateMessage(state));
    else Reply(Slot(client), LinkStateMessage(state));
}

// The layout is fixed: code, session count, one overall tariff number, then for each of four
// drivers its statistic record and its queue length. Absent parts change the values, not the
// length.
std::string TConfigProtocol::StatisticsMessage() {
    const ConfigEngineParts parts = EngineParts();
    std::string m;
    m.reserve(kStatisticsSize);
    WireWriter w(m);
    w.u8(101).i32(parts.Sessions ? parts.Sessions->ScenarioRegistry().SessionCount() : 0);
    // The size and the driver number go into the first 8 bytes, because they tell
    // TariffDriverStatistic what to fill in; the rest starts as zero.
    auto prepared = [](int32_t driver) {
        TariffStatisticRec rec{};
        std::string bytes;
        WireWriter(bytes).u32(kTariffStatisticSize).i32(driver);
        std::copy(bytes.begin(), bytes.end(), rec.begin());
        return rec;
    };
    TariffStatisticRec overall = prepared(-1);
    int32_t tariff = 0;
    // The number at offset 12 is used only if the call returned 0; otherwise 0 is sent.
    if (parts.Tariff && parts.Tariff->TariffDriverStatistic(overall) == 0)
        tariff = WireReader::load<int32_t>(overall.data() + 12);
    w.i32(tariff);
    for (int32_t driver = 0; driver < 4; ++driver) {
        TariffStatisticRec rec = prepared(driver);
        // The result is not looked at: a record the call could not fill is sent as it was left, so
        // that the client finds each driver at its place.
        if (parts.Tariff) parts.Tariff->TariffDriverStatistic(rec);
        w.bytes(rec.data(), rec.size());
        // Drivers 0 to 3 have the queues 10 to 13. A negative length is sent as 0.
        int32_t queue = parts.Sessions ? parts.Sessions->QueueLength(10 + driver) : 0;
        w.i32(queue > 0 ? queue : 0);
    }
    return m;
}

void TConfigProtocol::SendStatistics() {
    if (!AnySubscribed(kSubscribeStats)) return;
    const std::string m = StatisticsMessage();
    for (int32_t slot = 0; slot < kClientSlots; ++slot)
        if (subscriptions_[slot].load() & kSubscribeStats) Reply(slot, m);
}

void TConfigProtocol::SendKeepAlive() { ToAll(kKeepAliveMessage); }

void TConfigProtocol::SendRegistrationResult(int32_t result) { ToAll(RegistrationResultMessage(result)); }

void TConfigProtocol::SendScenarioTable() { ToAll(ScenarioTableMessage()); }

std::string TConfigProtocol::ListenAddress() { return CurrentSettings().ConfigListenAddress; }

void TConfigProtocol::SendLogLine(std::string_view text, int32_t target) {
    // Most lines have no reader: decide that before building anything.
    if (target < 0 && !AnySubscribed(kSubscribeProtocol)) return;
    ConfigServerHost* host = host_.load();
    if (!host) return;
    std::string m;
    // 14 is the code byte plus the 13 characters of the time with its trailing space.
    m.reserve(14 + text.size());
    m += '\x01';
    m += platform::FormatDateTime("hh:nn:ss.zzz ", host->LocalNow());
    m += text;
    // A line meant for one client goes to it whether or not it has subscribed to the log.
    if (target >= 0) {
        host->SendToClient(Slot(target), m);
        return;
    }
    for (int32_t slot = 0; slot < kClientSlots; ++slot)
        if (subscriptions_[slot].load() & kSubscribeProtocol) host->SendToClient(slot, m);
}

bool TConfigProtocol::AnySubscribed(uint8_t bit) const {
    for (const auto& s : subscriptions_)
        if (s.load(std::memory_order_acquire) & bit) return true;
    return false;
}

void TConfigProtocol::Reply(int32_t slot, std::string_view message) {
    // The pointer is loaded once, so the test and the call use the same host; without one the
    // message is dropped.
    if (ConfigServerHost* host = host_.load()) host->SendToClient(slot, message);
}

void TConfigProtocol::ToAll(std::string_view message) {
    if (ConfigServerHost* host = host_.load()) host->SendToAll(message);
}

}  // namespace varn
