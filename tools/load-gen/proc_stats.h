// CPU time and resident memory of a process, read from its /proc entry.
#pragma once

#include <cstdint>
#include <string>

namespace varn::load {

struct ProcStats {
    bool ok = false;
    uint64_t cpuMs = 0;       // user + system time
    uint64_t rssKb = 0;       // resident now
    uint64_t peakRssKb = 0;   // high-water mark of the resident size
};

// pid 0 means this process. ok stays false when the process is gone or /proc is not readable.
ProcStats ReadProcStats(int pid);

}  // namespace varn::load
