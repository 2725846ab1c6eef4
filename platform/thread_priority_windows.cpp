/*
 * Moves the calling thread to THREAD_PRIORITY_HIGHEST; zero from the system means refusal.
 */
#include "platform/thread_priority.h"

#include <windows.h>

namespace varn::platform {

bool RaiseCurrentThreadPriority() { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0; }

}  // namespace varn::platform
