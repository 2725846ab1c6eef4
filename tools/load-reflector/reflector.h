// The load benchmark's ceiling: connects like the service, through the client transport library
// loaded at run time, registers, and answers every offered call with the IVR's call flow from
// canned commands, without an engine: take, status query, hold, greeting, confirmation after the
// greeting ends, release after the confirmation ends, free after the line is off.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/cl_varn_transport/cl_varn_transport.h"
#include "platform/dynamic_library.h"

namespace varn::reflect {

// How the reflector departs from the flow on purpose, so that the load tool's checks can be seen
// to work.
enum class Fault : uint8_t { None, EarlyRelease, NoConfirmation, NoFree, WrongPhrase, GreetingFirst, FreeFirst };

class Reflector {
public:
    Reflector(std::string server, Fault fault) : server_(std::move(server)), fault_(fault) {}
    ~Reflector();
    // Loads the library and starts connecting.
    bool start(const std::string& libraryPath, std::string& err);
    // Until the link has come and gone, or the time is up. False when it never connected.
    bool run(int64_t maxSeconds);
    uint64_t calls() const { return calls_; }

private:
    enum class Step : uint8_t { Idle, Taking, Status, Holding, Greeting, Confirming, Releasing, Freeing };

    static int32_t onData(int32_t, const void* data, uint32_t size, void* self);
    static int32_t onConnect(int32_t, void* self);
    static int32_t onDisconnect(int32_t, void* self);
    void payload(std::string_view p);
    void event(std::string_view p);
    void send();  // the payload in out_, wrapped in the envelope
    void command(uint8_t code, int32_t node);
    void phrase(int32_t node, uint16_t fragment);
    void owner(int32_t node, uint8_t mode);

    const std::string server_;
    const Fault fault_;
    std::unique_ptr<platform::DynamicLibrary> lib_;
    CreateTerminationProc create_ = nullptr;
    ConnectToServerProc connect_ = nullptr;
    DestroyTerminationProc destroy_ = nullptr;
    SendToServerProc sendTo_ = nullptr;
    int32_t term_ = 0;

    // Touched only on the transport's thread.
    std::array<Step, 7680> steps_{};
    int32_t ownId_ = 0;
    int32_t serviceNumber_ = 0;
    std::string out_, packet_;

    std::atomic<uint64_t> calls_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool connected_ = false, gone_ = false;
};

}  // namespace varn::reflect
