// A stand-in client transport library for the component's edge cases: it "connects" at once on a
// thread of its own, needs 100 characters for its connection text and names hosts "dns-" + host.
// Built four times: complete, without GetDNSFistServerName, without DestroyTermination, and one
// whose connect is refused on its thread before ConnectToServer has returned.
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "libs/cl_varn_transport/cl_varn_transport.h"
#include "sdk/varn_abi.h"

// The entry points in the standard calling convention of the SDK, as a site's own library has them
// (on Windows, exported as MinGW names them: "CreateTermination@28").
#define FAKE_EXPORT extern "C" VARN_EXPORT

namespace {
std::mutex g_m;
std::thread g_thread;
ClVarnDataCallback g_data;
ClVarnLinkCallback g_connect, g_disconnect;
void* g_user;
int g_creates, g_connects, g_infoCalls;

void onThread(ClVarnLinkCallback cb) {
    std::lock_guard lock(g_m);
    if (g_thread.joinable()) g_thread.join();
    void* user = g_user;
    g_thread = std::thread([cb, user] { cb(7, user); });
}
[[maybe_unused]] void joinThread() {
    std::lock_guard lock(g_m);
    if (g_thread.joinable()) g_thread.join();
}
}  // namespace

FAKE_EXPORT int32_t VARN_CALL CreateTermination(const char*, ClVarnDataCallback data, ClVarnDataCallback,
                                      ClVarnLinkCallback disconnect, ClVarnLinkCallback connect, int32_t* t,
                                      void* user) {
    g_data = data;
    g_connect = connect;
    g_disconnect = disconnect;
    g_user = user;
    ++g_creates;
    *t = 7;
    return 0;
}
FAKE_EXPORT int32_t VARN_CALL ConnectToServer(int32_t) {
    ++g_connects;
#ifdef FAKE_REFUSE_AT_ONCE
    onThread(g_disconnect);
    joinThread();
#else
    onThread(g_connect);
#endif
    return 0;
}
FAKE_EXPORT int32_t VARN_CALL DisconnectFromServer(int32_t) {
    onThread(g_disconnect);
    return 0;
}
#ifndef FAKE_NO_DESTROY
FAKE_EXPORT int32_t VARN_CALL DestroyTermination(int32_t) {
    joinThread();
    return 0;
}
#endif
FAKE_EXPORT int32_t VARN_CALL SendToServer(int32_t, const void*, uint32_t) { return 0; }
FAKE_EXPORT int32_t VARN_CALL GetConnectionInfo(int32_t, char* buffer, uint32_t* size) {
    ++g_infoCalls;
    if (*size < 100) {
        *size = 100;
        return 4;
    }
    for (int i = 0; i < 100; ++i) buffer[i] = static_cast<char>('A' + i % 10);  // no terminator
    *size = 100;
    return 0;
}
FAKE_EXPORT int32_t VARN_CALL SetSendLoadInfoEvent(int32_t, int32_t, ClVarnLoadInfoCallback) { return 0; }
FAKE_EXPORT int32_t VARN_CALL GetDesconnectReason(int32_t, uint32_t* reason) {
    *reason = 1234;
    return 99;
}
#ifndef FAKE_NO_DNS
FAKE_EXPORT uint8_t VARN_CALL GetDNSFistServerName(const char* host, char* buffer, uint32_t* size) {
    std::string name = std::string("dns-") + host;
    if (name.size() + 1 > *size) return 0;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<uint32_t>(name.size());
    return 1;
}
#endif

// Test hooks.
FAKE_EXPORT void FakeCounters(int* creates, int* connects, int* infoCalls) {
    *creates = g_creates;
    *connects = g_connects;
    *infoCalls = g_infoCalls;
}
FAKE_EXPORT void FakeDeliver(const void* data, uint32_t size) { g_data(7, data, size, g_user); }
