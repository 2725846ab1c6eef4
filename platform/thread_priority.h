// Raising the calling thread's scheduling priority one step, where the system allows it.
#pragma once

namespace varn::platform {

// True when the priority was raised; a refusal (no privilege) leaves it as it was.
bool RaiseCurrentThreadPriority();

}  // namespace varn::platform
