// Sessions without a channel: calendar and automatic events, external events raised by plugins and
// new messages of the server's message service all open their session through GenerateScenario.
// The message service's later reports reach the sessions bound to the message.
#include <algorithm>
#include <optional>

#include "blk/blk.h"
#include "blk/send_to_blk.h"
#include "engine/chans_sessions.h"
#include "engine/generated_scenarios.h"
#include "log/service_log.h"
#include "platform/cp1251.h"
#include "platform/wire.h"
#include "sdk/record_utils.h"
#include "sdk/varn_message_service.h"
#include "sdk/varn_messages.h"
#include "sdk/varn_transfer.h"
#include "services/text_utils.h"
#include "variables/variable_container.h"

namespace varn {

namespace {

constexpr uint8_t kMessageServiceCode = 212;

// The redirect record of a session without a channel: no node, no tariff session, no source.
std::string GeneratedRedirectRecord(std::string_view text) {
    VarnRedirectRec head;
    head.Length = static_cast<uint32_t>(VARN_REDIRECT_TEXT_OFFSET + text.size());
    head.TextOffset = VARN_REDIRECT_TEXT_OFFSET;
    head.TextLength = static_cast<uint32_t>(text.size());
    head.Node = -1;
    head.TarSessionID = -1;
    head.Reserved1 = -1;
    head.Reserved2 = 0;
    head.Answered = 0;
    head.Transaction = -1;
    head.SourceScenario = -1;
    head.TargetService = -1;
    head.TargetScenario = -1;
    head.SourceSession = -1;
    std::string rec(reinterpret_cast<const char*>(&head), sizeof head);
    rec.append(text);
    return rec;
}

// Whether the text has a line of that name at all (with or without a value).
bool HasLine(std::string_view text, std::string_view name) {
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (cp1251::EqualsNoCase(line.substr(0, line.find('=')), name)) return true;
        pos = end + 1;
    }
    return false;
}

void AddLine(std::string& text, std::string_view name, std::string_view value) {
    if (!text.empty() && text.back() != '\n') text.append("\r\n");
    text.append(name).append("=").append(value).append("\r\n");
}

std::string WithBars(std::string text) {
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "|");
    return text;
}

// The value of the first Name=Value property with that name (letter case ignored).
std::optional<std::string> Property(const std::vector<std::string>& properties, std::string_view name) {
    for (const std::string& p : properties) {
        const size_t eq = p.find('=');
        if (eq != std::string::npos && cp1251::EqualsNoCase(std::string_view(p).substr(0, eq), name))
            return p.substr(eq + 1);
    }
    return std::nullopt;
}

// The first variable (Section.Name, its line breaks shown as \r and \n) whose name or value holds
// a line break.
std::optional<std::string> VariableWithLineBreak(const tVariableContainer& variables) {
    for (const tContainer* section :
         {&variables.System(), &variables.InCall(), &variables.OutCall(), &variables.User(), &variables.Tar()})
        for (const std::string& v : section->Values()) {
            if (v.find_first_of("\r\n") == std::string::npos) continue;
            std::string shown = section->Name() + ".";
            for (const char c : std::string_view(v).substr(0, v.find('=')))
                shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
            return shown;
        }
    return std::nullopt;
}

}  // namespace

std::string_view MessageTypeName(uint8_t type) {
    switch (type) {
    case 128: return "MAIL";
    case 129: return "FAX";
    case 130: return "SMS";
    case 131: return "ICQ";
    default: return "HTTP";
    }
}

std::string MessagePropertiesText(std::string_view prefix, uint8_t type, const std::vector<std::string>& properties) {
    const std::string head = std::string(prefix) + ".Msg.";
    std::vector<std::string> items;
    items.reserve(properties.size() + 1);
    for (const std::string& p : properties) items.push_back(head + p);
    items.push_back(head + "Type=" + std::string(MessageTypeName(type)));
    return WriteListText(items);
}

// --- Starting sessions without a channel ------------------------------------------------------

bool tChansSessions::GenerateScenario(std::string_view eventName, int32_t scenarioNumber, std::string_view params,
                                      int32_t* sessionID) {
    if (activeSessions_->GetScenarioState(scenarioNumber) != scsActive || Terminating()) return false;
    // The parameters reach the library in the variable container's text form (the record's text)
    // and, one Section.Name=Value line each, after the scenario's own parameters.
    tVariableContainer variables;
    std::string text;
    if (!params.empty()) {
        variables.SetVariables(params);
        text = variables.GetText();
    }
    // Each variable becomes one line of the scenario's parameters: a line break inside a name or a
    // value would add lines of its own choosing (any section, any name), so such an event is refused.
    if (const std::optional<std::string> broken = VariableWithLineBreak(variables)) {
        ServiceLog("SYSTEM: OnEventGenerateSCN [EventName=\"" + std::string(eventName) +
                   "\"] refused: a line break in the parameter \"" + *broken + "\"");
        return false;
    }
    std::string record = GeneratedRedirectRecord(text);

    const int32_t newID = NewSessionID();
    if (newID <= 0) return false;
    std::string scnParams;
    std::shared_ptr<TScenarioEntry> entry = activeSessions_->OpenSession(newID, scenarioNumber, scnParams);
    if (!entry || !entry->autoOpenSessionEx) {
        // The binding OpenSession made would outlive a session that never opened.
        if (entry) ReleaseSessionID(newID);
        return false;
    }
    for (const tContainer* section :
         {&variables.System(), &variables.InCall(), &variables.OutCall(), &variables.User(), &variables.Tar()})
        for (const std::string& v : section->Values()) {
            const size_t eq = v.find('=');
            AddLine(scnParams, section->Name() + "." + v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1));
        }
    const ServiceIdentity identity = blk_.Identity();
    const SystemParamBlock& block = blk_.SystemParams();
    const struct {
        std::string_view Name;
        std::string Value;
    } defaults[] = {
        {"InCall.Node", "-1"},
        {"InCall.AONIndex", std::to_string(identity.DefaultAONIndex)},
        {"InCall.Category", std::to_string(identity.DefaultCategory)},
        {"System.MaxPINErrors", std::to_string(WireReader(block.Read(12, 2)).u16())},
        {"System.Maratory", std::to_string(WireReader(block.Read(1235, 4)).i32())},
    };
    for (const auto& d : defaults)
        if (!HasLine(scnParams, d.Name)) AddLine(scnParams, d.Name, d.Value);

    const std::string scenarioName(ScenarioNameOf(entry->Name));
    ServiceLog("SYSTEM: OnEventGenerateSCN [EventName=\"" + std::string(eventName) + "\", ScnName=" + scenarioName +
               ", ScnParams=" + WithBars(scnParams) + "]");
    int32_t handle = 0, error = 0;
    const int32_t result = entry->autoOpenSessionEx(&handle, newID, scenarioName.c_str(), scnParams.c_str(),
                                                    &tChansSessions::SysCall, record.data(), &error);
    bool open = result == 2;
    if (result == 0) {
        int32_t delivered = -1;
        open = DeliverStraight(newID, VARN_MSG_REDIRECTED_CALL_OPENED, record.data(), nullptr, &delivered) &&
               (delivered == 0 || delivered == 2);
    }
    if (!open) {
        ReleaseSessionID(newID);
        return false;
    }
    if (sessionID) *sessionID = newID;
    return true;
}

// --- The message service ----------------------------------------------------------------------

void tChansSessions::MessageServiceReport(std::string_view payload) {
    WireReader r(payload);
    r.seek(3);
    const int32_t scenario = r.i32();
    const uint32_t idLength = r.u32();
    // The type and kind bytes follow the identifier: a report without them is not read.
    if (!r.ok() || payload.size() <= 12 || idLength > payload.size() - 13) return;
    const size_t at = 11 + idLength;
    const auto type = static_cast<uint8_t>(payload[at]);
    const auto kind = static_cast<uint8_t>(payload[at + 1]);
    std::vector<std::string> properties;
    SplitZeroSeparated(properties, payload.data() + at + 2, payload.size() - at - 2);

    if (kind == 4) {
        // A message that no session holds yet, or whose session has gone, opens a new session.
        const std::string uidl = Property(properties, "UIDL").value_or("");
        if (!uidl.empty()) {
            const int32_t holder = messages_->FindByUIDL(uidl);
            if (holder >= 0 && activeSessions_->GetSessionEntry(holder)) {
                DeliverMessageEvent(holder, type, properties, kind);
                return;
            }
            if (holder >= 0) messages_->RemoveByUIDL(uidl);
        }
        int32_t opened = 0;
        if (GenerateScenario("New Message", scenario, MessagePropertiesText("InCall", type, properties), &opened) &&
            !uidl.empty())
            messages_->AddByUIDL(uidl, opened);
        return;
    }
    if (kind > 6 || kind == 3) return;
    const std::string token = Property(properties, "UserData").value_or("");
    if (token.empty()) return;
    const int32_t sender = messages_->FindByUserData(token);
    if (sender < 0) return;
    DeliverMessageEvent(sender, type, properties, kind);
    messages_->RemoveByUserData(token);
}

void tChansSessions::DeliverMessageEvent(int32_t sessionID, uint8_t messageType,
                                         const std::vector<std::string>& properties, uint8_t kind) {
    if (!activeSessions_->GetSessionEntry(sessionID)) return;
    const std::string text = MessagePropertiesText("User", messageType, properties);
    std::string record;
    record.reserve(VARN_MESSAGE_SERVICE_HEADER + text.size());
    WireWriter(record)
        .u32(static_cast<uint32_t>(VARN_MESSAGE_SERVICE_HEADER + text.size()))
        .u8(messageType)
        .u8(kind)
        .u32(static_cast<uint32_t>(text.size()))
        .u32(VARN_MESSAGE_SERVICE_HEADER)
        .bytes(text);
    DeliverStraight(sessionID, VARN_MSG_MESSAGE_SERVICE_EVENT, record.data());
}

int32_t tChansSessions::MessageServiceSendSysCall(int32_t sessionID, void* data, int32_t* errorOut) {
    if (!data || RecordSize(data) < VARN_MESSAGE_SERVICE_HEADER) {
        if (errorOut) *errorOut = VARN_ERR_RECORD;
        return 1;
    }
    const std::string_view rec(static_cast<const char*>(data), RecordSize(data));
    WireReader r(rec);
    r.seek(4);
    const uint8_t first = r.u8(), second = r.u8();
    const uint32_t length = r.u32(), offset = r.u32();
    if (length && (offset > rec.size() || length > rec.size() - offset)) {
        if (errorOut) *errorOut = VARN_ERR_RECORD;
        return 1;
    }
    const std::string_view text = length ? rec.substr(offset, length) : std::string_view();
    std::string token;
    messages_->AddByUserData(sessionID, token);
    // One Name=Value line each; UserData takes the token, in place or as a new last line.
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        pos = end + 1;
    }
    bool replaced = false;
    for (std::string& line : lines)
        if (!replaced && cp1251::EqualsNoCase(std::string_view(line).substr(0, line.find('=')), "UserData")) {
            line = "UserData=" + token;
            replaced = true;
        }
    if (!replaced) lines.push_back("UserData=" + token);
    std::string payload;
    WireWriter(payload).u8(kMessageServiceCode).u8(first).u8(second);
    for (const std::string& line : lines) payload.append(line).append("\r\n");
    SendToBlk(payload);
    return 2;
}

}  // namespace varn
