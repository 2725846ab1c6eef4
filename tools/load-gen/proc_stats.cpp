/*
 * Takes a snapshot of a process from Linux's /proc: CPU time from its stat entry, then memory from
 * its status entry.
 */
#include "proc_stats.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace varn::load {

ProcStats ReadProcStats(int pid) {
    ProcStats s;
    std::string base = pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
    std::ifstream stat(base + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return s;
    // The command name in parentheses may hold blanks; the fields are counted after its end.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream in(line.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // Counting starts at 3 because the pid and the name, fields 1 and 2, are already behind; 14
    // and 15 are user and system time in clock ticks.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    long tick = sysconf(_SC_CLK_TCK);
    if (tick <= 0) tick = 100;
    // Multiplying first keeps the fraction of a second: 250 ticks at 100 per second give 2500 ms.
    s.cpuMs = (utime + stime) * 1000 / uint64_t(tick);
    std::ifstream status(base + "/status");
    while (std::getline(status, line)) {
        auto value = [&](const char* key, uint64_t& out) {
            size_t n = std::char_traits<char>::length(key);
            if (line.compare(0, n, key) == 0) out = std::strtoull(line.c_str() + n, nullptr, 10);
        };
        value("VmRSS:", s.rssKb);
        value("VmHWM:", s.peakRssKb);
    }
    s.ok = true;
    return s;
}

}  // namespace varn::load
