// Server messages through the dispatcher with the engine behind it (engine_fixture.h), so that
// incoming calls (110), node request answers (118), channel descriptions (14) and the hardware's
// events (107, 109, 112) reach sessions; and the main thread's internal tasks, which reach the
// same sessions. The first byte picks the message code, an internal task or a whole payload; the
// rest follows it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/engine_fixture.h"

namespace {

constexpr uint8_t kCodes[] = {110, 118, 109, 107, 112, 14, 111, 17, 9, 12, 212};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    varn::fuzzing::NoLeakCheckAfterEachRun(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static varn::fuzzing::EngineFixture f("fuzz_server_link_engine");
    static size_t runs = 0;
    if (size == 0) return 0;
    const size_t choice = data[0] % (std::size(kCodes) + 2);
    if (choice == std::size(kCodes) + 1) {
        f.PerformTask(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    } else {
        std::string payload;
        if (choice < std::size(kCodes)) payload.push_back(static_cast<char>(kCodes[choice]));
        payload.append(reinterpret_cast<const char*>(data) + 1, size - 1);
        f.Deliver(std::move(payload));
    }
    f.PerformTasks();
    if (++runs % 64 == 0) f.ReleaseSessions();
    return 0;
}
