// Plugins and scenario sessions: a scenario's message to a plugin (a system call), a plugin's
// message to a session, and a plugin's request to start the scenario of a named external event.
// The plugin-side handlers run on the plugin's thread and only queue work for the main thread,
// which does the delivery.
#include <new>

#include "engine/chans_sessions.h"
#include "log/service_log.h"
#include "platform/wire.h"
#include "sdk/record_utils.h"
#include "sdk/varn_messages.h"
#include "sdk/varn_plugin.h"

namespace varn {

namespace {
std::string PluginMsgLine(int32_t sessionID, std::string_view plugin, std::string_view outcome) {
    return "SYSTEM: onPlugInMsg -> [SES_idSRC=" + std::to_string(sessionID) + ",PLUGIN=" + std::string(plugin) +
           "] - " + std::string(outcome);
}
}  // namespace

// Packs the message into one task: a 21-byte head (type 5, session, name length, name offset, data
// length, data offset), then the name, then the data. A 6-character name with 10 data bytes gives
// 37 bytes, the name at 21 and the data at 27. The plugin's buffer is copied into the task, so it
// need not outlive this call.
void tChansSessions::OnPluginMessage(int32_t sessionID, std::string_view pluginName, int32_t dataLength,
                                     const void* data) {
    // A negative length or a null pointer counts as an empty message, so the append below never
    // reads from the plugin's address in that case.
    const uint32_t n = dataLength > 0 && data ? static_cast<uint32_t>(dataLength) : 0;
    const auto nameLength = static_cast<uint32_t>(pluginName.size());
    std::string task;
    task.reserve(21 + nameLength + n);
    WireWriter(task).u8(5).i32(sessionID).u32(nameLength).u32(21).u32(n).u32(21 + nameLength).bytes(pluginName);
    task.append(static_cast<const char*>(data), n);
    PostTask(task);
}

// Builds the record the scenario sees: total size, the name cut or zero-padded to its fixed field,
// a zero, the data length, the data offset and the data. The padding keeps the later fields at
// their fixed offsets whatever the name's length.
void tChansSessions::DeliverPluginMessage(int32_t sessionID, std::string_view pluginName, const std::string_view* data) {
    std::string record;
    try {
        const std::string_view bytes = data ? *data : std::string_view();
        const std::string_view name = pluginName.substr(0, VARN_PLUGIN_NAME_SIZE);
        record.reserve(VARN_PLUGIN_MESSAGE_HEADER + bytes.size());
        WireWriter(record)
            .u32(static_cast<uint32_t>(VARN_PLUGIN_MESSAGE_HEADER + bytes.size()))
            .bytes(name)
            .zeros(VARN_PLUGIN_NAME_SIZE - name.size())
            .i32(0)
            .u32(static_cast<uint32_t>(bytes.size()))
            .u32(VARN_PLUGIN_MESSAGE_HEADER)
            .bytes(bytes);
    } catch (const std::bad_alloc&) {
        ServiceLog(PluginMsgLine(sessionID, pluginName, "FAIL (BAD PACKET)"));
        return;
    }
    // The session may have ended while the task was queued, so it is looked up again at delivery.
    if (!activeSessions_->GetSessionEntry(sessionID)) {
        ServiceLog(PluginMsgLine(sessionID, pluginName, "FAIL (BAD SESSION)"));
        return;
    }
    ServiceLog(PluginMsgLine(sessionID, pluginName, "OK"));
    DeliverStraight(sessionID, VARN_MSG_PLUGIN_MESSAGE, record.data());
}

// Checks in order the event kind, the event name and whether a scenario can still be started; each
// failure has its own log line and result code. A negative lookup result means an unknown name, so
// scenario 0 is a valid find.
int32_t tChansSessions::OnPluginSysCall(std::string_view pluginName, int32_t eventID, std::string_view eventName,
                                        std::string_view params) {
    const std::string plugin(pluginName);
    if (eventID != VARN_PLUGIN_EVENT_NEW_SCENARIO) {
        ServiceLog("SYSTEM: onPluginSysCall -> [EventID=" + std::to_string(eventID) + ",PLUGIN=" + plugin +
                   "] - FAIL (UNSUPPORTED EVENT ID)");
        return VARN_PLUGIN_SYSCALL_BAD_EVENT_ID;
    }
    const int32_t scenario = externalEvents_->FindScenarioByEventName(eventName);
    if (scenario < 0) {
        ServiceLog("SYSTEM: onPluginSysCall -> [EventID=New Scenario,PLUGIN=" + plugin + "] - FAIL (BAD EVENT NAME=\"" +
                   std::string(eventName) + "\")");
        return VARN_PLUGIN_SYSCALL_BAD_EVENT_NAME;
    }
    if (PostEventScenario(scenario, eventName, params)) return VARN_PLUGIN_SYSCALL_OK;
    ServiceLog("SYSTEM: onPluginSysCall -> [EventID=New Scenario,PLUGIN=" + plugin + ",EVENT=\"" +
               std::string(eventName) + "\", SCN_ID=" + std::to_string(scenario) +
               "] - FAIL (Already in terminate phase)");
    return VARN_PLUGIN_SYSCALL_TERMINATING;
}

// Presets the error to a refusal, which stays unless the plugin manager answers 2; other results
// are returned as they come, with that error still set.
int32_t tChansSessions::PluginMessageSysCall(int32_t sessionID, void* data, int32_t* errorOut) {
    if (errorOut) *errorOut = VARN_ERR_PLUGIN_REFUSED;
    if (!data || RecordSize(data) < VARN_PLUGIN_MESSAGE_HEADER) {
        if (errorOut) *errorOut = VARN_ERR_RECORD;
        return 1;
    }
    const std::string_view rec(static_cast<const char*>(data), RecordSize(data));
    WireReader r(rec);
    std::string name;
    r.seek(4);
    r.fixedText(VARN_PLUGIN_NAME_SIZE, name);
    r.seek(offsetof(VarnPluginMessageRec, DataLength));
    const uint32_t length = r.u32();
    const uint32_t offset = r.u32();
    // The data must lie within the record.
    if (length && (offset > rec.size() || length > rec.size() - offset)) {
        if (errorOut) *errorOut = VARN_ERR_RECORD;
        return 1;
    }
    // The plugin receives an address inside the caller's own record, not a copy, so it holds only
    // as long as that record. A message without data passes 0, and its offset is then not checked.
    const intptr_t address = length ? reinterpret_cast<intptr_t>(rec.data() + offset) : 0;
    const int32_t result = plugins_->SendCommand(sessionID, name, static_cast<int32_t>(length), address);
    if (result == 2 && errorOut) *errorOut = VARN_ERR_OK;
    return result;
}

}  // namespace varn
