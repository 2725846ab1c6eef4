// Fuzz targets whose fixture outlives the runs.
#pragma once

#include <vector>

namespace varn::fuzzing {

// For LLVMFuzzerInitialize of a target whose fixture keeps its state from run to run (sessions,
// tasks, log lines): nearly every run allocates more than it frees, so libFuzzer's leak check after
// each run (a scan of the whole heap, given up only after a thousand tries) would take most of a
// short run. That check is off; the one at the end of the process stays. Flags given on the command
// line win.
inline void NoLeakCheckAfterEachRun(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char flag[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (args.empty() ? 0 : 1), flag);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
}

}  // namespace varn::fuzzing
