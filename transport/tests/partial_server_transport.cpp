// A server transport library that lacks every entry point but StartTPKTServer.
#include <cstdint>

#include "sdk/varn_abi.h"

extern "C" VARN_EXPORT int32_t VARN_CALL StartTPKTServer(const char*, int32_t, void*, void*, void*, void*) { return 1; }
