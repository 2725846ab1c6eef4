// The repeated deletion of a scenario whose deletion waited for its sessions: the handler of
// TActiveSCNList::SetOnScenarioReleased only queues it, as the internal task TASK_DEL_SCENARIO,
// for the main thread, which then calls DeleteScenario again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace varn {

// The main thread's AddTask(Data, Length, Kind), registered at start-up.
using TAddTask = std::function<void(const void* Data, uint32_t Length, uint8_t Kind)>;

// The internal task record (Kind 1): type byte 3, then the scenario number, 32-bit little-endian.
std::string MakeDelScenarioTask(int32_t ScenarioID);

// A scenario-released handler that queues the deletion task through AddTask.
std::function<void(int32_t ScenarioID)> DelScenarioTaskPoster(TAddTask AddTask);

}  // namespace varn
