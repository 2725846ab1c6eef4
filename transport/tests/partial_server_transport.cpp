// A server transport library that lacks every entry point but StartTPKTServer.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t StartTPKTServer(const char*, int32_t, void*, void*, void*,
                                                                          void*) {
    return 1;
}
