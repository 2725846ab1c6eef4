/*
 * Packs a scenario number into a five-byte deletion task and wraps AddTask in a handler that
 * queues it.
 */
#include "scenarios/del_scenario_task.h"

#include "platform/wire.h"

namespace varn {
namespace {
constexpr uint8_t kInternalTaskKind = 1;
constexpr uint8_t kDelScenarioTaskType = 3;  // TASK_DEL_SCENARIO of the main thread
}  // namespace

std::string MakeDelScenarioTask(int32_t ScenarioID) {
    std::string task;
    WireWriter(task).u8(kDelScenarioTaskType).i32(ScenarioID);
    return task;
}

std::function<void(int32_t)> DelScenarioTaskPoster(TAddTask AddTask) {
    return [AddTask = std::move(AddTask)](int32_t ScenarioID) {
        // The buffer is local to this call, so its bytes are valid only until AddTask returns.
        std::string task = MakeDelScenarioTask(ScenarioID);
        AddTask(task.data(), static_cast<uint32_t>(task.size()), kInternalTaskKind);
    };
}

}  // namespace varn
