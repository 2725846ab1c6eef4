/*
 * Keeps the process's argument list in one vector that the setters replace whole. Each access
 * takes the same mutex, and readers get copies, so an argument already returned stays valid after
 * a later replacement.
 */
#include "platform/command_line.h"

#include <mutex>

namespace varn::platform {

namespace {
std::mutex g_lock;
std::vector<std::string> g_args;
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // A null entry becomes an empty string, because constructing a std::string from a null pointer
    // is undefined.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    SetCommandLine(std::move(args));
}

void SetCommandLine(std::vector<std::string> args) {
    std::lock_guard lock(g_lock);
    g_args = std::move(args);
}

std::string CommandLineArgument(size_t n) {
    std::lock_guard lock(g_lock);
    return n < g_args.size() ? g_args[n] : std::string();
}

size_t CommandLineCount() {
    std::lock_guard lock(g_lock);
    return g_args.size();
}

}  // namespace varn::platform
