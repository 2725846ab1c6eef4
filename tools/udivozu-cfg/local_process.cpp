/*
 * Finds the process that listens on a TCP port and works out how long it has run. The port leads
 * to a socket inode through the kernel's socket tables, the inode to a process through the links
 * in its fd folder, and the process to its start time, which is set against the machine's uptime.
 * Each step needs the result of the one before, and a step that finds nothing ends in an empty
 * result.
 */
#include "local_process.h"

#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace udivozu {

namespace {

// The socket inode of a listener on port in one of /proc/net/tcp and tcp6, 0 when none.
unsigned long ListeningInode(const char* table, uint16_t port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr;
        unsigned long uid = 0, timeout = 0, inode = 0;
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
        // The port follows the last colon in hexadecimal, for IPv4 and IPv6 alike: "0100007F:5DC1"
        // gives 24001.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return inode;
    }
    return 0;
}

int ProcessOfSocket(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int found = 0;
    while (dirent* e = readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        // Entries that are not process numbers, such as "self", turn into 0 here.
        if (pid <= 0) continue;
        const std::string fdDir = "/proc/" + std::string(e->d_name) + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        // The fd folder of another user's process usually cannot be opened; the search goes on
        // with the next process.
        if (!fds) continue;
        while (dirent* fd = readdir(fds)) {
            char target[64];
            const std::string path = fdDir + "/" + fd->d_name;
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            // readlink writes no closing zero, so the text is built from the returned length.
            if (n > 0 && std::string(target, n) == wanted) {
                found = pid;
                break;
            }
        }
        closedir(fds);
        if (found) break;
    }
    closedir(proc);
    return found;
}

}  // namespace

std::optional<int64_t> ListenerUptimeSeconds(uint16_t port) {
    try {
        unsigned long inode = ListeningInode("/proc/net/tcp", port);
        if (!inode) inode = ListeningInode("/proc/net/tcp6", port);
        const int pid = inode ? ProcessOfSocket(inode) : 0;
        if (!pid) return std::nullopt;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name in parentheses may hold blanks: count fields after its closing one.
        const size_t close = text.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream f(text.substr(close + 2));
        std::string field;
        for (int i = 3; i < 22 && f >> field; ++i) {}  // field 22: start time in clock ticks
        unsigned long long start = 0;
        if (!(f >> start)) return std::nullopt;
        std::ifstream up("/proc/uptime");
        double since = 0;
        if (!(up >> since)) return std::nullopt;
        const long ticks = sysconf(_SC_CLK_TCK);
        if (ticks <= 0) return std::nullopt;
        // With 100 ticks a second, a start of 50000 is 500 seconds after boot; at an uptime of
        // 2000.5 the result is 1500.
        return static_cast<int64_t>(since - static_cast<double>(start) / static_cast<double>(ticks));
    } catch (...) {
        return std::nullopt;  // an unreadable /proc entry
    }
}

}  // namespace udivozu
