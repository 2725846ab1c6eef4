// The settings of the engine's system call entry (tSysCalls::Options), apart from it so that the
// channel sessions table, which makes the entry, can name them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace varn {

struct tSysCallOptions {
    // How long a waiting node request waits for its answer (each of at most two waits).
    std::chrono::milliseconds NodeRequestTimeout{15000};
    // Whether the server link is registered (requests are sent only then); default: the link state.
    std::function<bool()> LinkRegistered;
    // Posts a text for the configuration clients; default: the main thread's, when it exists.
    std::function<void(int32_t identifier, std::string_view text)> PostCfgText;
    // The main thread's value given as system parameter 5.
    std::function<int32_t()> MainThreadValue;
};

}  // namespace varn
