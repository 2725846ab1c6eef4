#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace varn::platform {

bool RaiseCurrentThreadPriority() {
    // On Linux the nice value of a thread id applies to that thread alone; lowering it by two
    // mirrors "highest" over "normal". Unprivileged processes are refused, which is fine.
    const id_t tid = static_cast<id_t>(gettid());
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0) return false;
    return setpriority(PRIO_PROCESS, tid, nice - 2) == 0;
}

}  // namespace varn::platform
