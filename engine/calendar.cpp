// Calendar and automatic sessions: a timer event, an automatic or newly started scenario and a
// plugin's event become the main thread's TASK_EVENT_SCENARIO, which opens the session through
// GenerateScenario.

#include "engine/chans_sessions.h"
#include "platform/wire.h"

namespace varn {

bool tChansSessions::PostEventScenario(int32_t scenarioNumber, std::string_view eventName, std::string_view params) {
    const auto nameLength = static_cast<uint32_t>(eventName.size());
    std::string task;
    task.reserve(21 + eventName.size() + params.size());
    WireWriter(task)
        .u8(4)
        .i32(scenarioNumber)
        .u32(nameLength)
        .u32(21)
        .u32(static_cast<uint32_t>(params.size()))
        .u32(21 + nameLength)
        .bytes(eventName)
        .bytes(params);
    return PostTask(task);
}

void tChansSessions::TimerCallEvent(int32_t scenarioNumber) { PostEventScenario(scenarioNumber, "Timer Call Event", {}); }

void tChansSessions::PollAutomaticScenarios() {
    TActiveSCNListDescriber d;
    for (int32_t index = 0; activeSessions_->GetScenarioByIndex(index, d); ++index) {
        std::shared_ptr<TScenarioEntry> entry = activeSessions_->GetEntryByScenarioID(d.ID);
        if (entry && activeSessions_->RunAutomatic(entry)) TimerCallEvent(d.ID);
    }
}

}  // namespace varn
