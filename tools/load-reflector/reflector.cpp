/*
 * Answers offered calls with one step per node, driven by the callbacks of the transport library.
 * start loads the library and connects, and onConnect registers. From then on onData unwraps each
 * message, payload sorts it by code, and event moves the node to its next step. Replies are built
 * in out_ and wrapped in packet_ by send, so the two buffers serve one message at a time. run only
 * waits, on m_ and cv_, for the callbacks to report the end of the link.
 */
#include "reflector.h"

#include <chrono>
#include <iostream>

#include "platform/wire.h"

namespace varn::reflect {

namespace {

constexpr uint32_t kKindToService = 0x1000000A;
constexpr uint32_t kKindFromService = 0x2000000A;
constexpr size_t kHeader = 24;
// Event and command codes of the flow.
constexpr uint8_t msOnline = 2, msCall = 3, msOffline = 0, msVoiceOperation = 18;
constexpr uint8_t cmDisconnect = 3, cmHold = 4, cmConnectVoice = 22, cmGetNodeStatus = 25;
constexpr uint16_t kGreeting = 1, kConfirmation = 2;

// The bound is the size of steps_, so a node that passes can index it.
bool validNode(int32_t n) { return n >= 0 && n < 7680; }

}  // namespace

Reflector::~Reflector() {
    // lib_ is a member and is released after this body, so the library's code is still loaded for
    // the call.
    if (term_ && destroy_) destroy_(term_);
}

bool Reflector::start(const std::string& libraryPath, std::string& err) {
    lib_ = platform::DynamicLibrary::Open(libraryPath, &err);
    if (!lib_) return false;
    create_ = lib_->Entry<CreateTerminationProc>("CreateTermination");
    connect_ = lib_->Entry<ConnectToServerProc>("ConnectToServer");
    destroy_ = lib_->Entry<DestroyTerminationProc>("DestroyTermination");
    sendTo_ = lib_->Entry<SendToServerProc>("SendToServer");
    if (!create_ || !connect_ || !destroy_ || !sendTo_) {
        err = libraryPath + " lacks an entry point";
        return false;
    }
    out_.reserve(256);
    packet_.reserve(512);
    // The library gets this as the callbacks' context, so the object must stay at its address
    // while the termination exists.
    int32_t rc = create_(server_.c_str(), &Reflector::onData, nullptr, &Reflector::onDisconnect,
                         &Reflector::onConnect, &term_, this);
    if (rc != CL_VARN_OK) {
        err = "CreateTermination failed with " + std::to_string(rc);
        return false;
    }
    connect_(term_);
    return true;
}

bool Reflector::run(int64_t maxSeconds) {
    std::unique_lock lock(m_);
    // The predicate is tested under the lock before the first wait, so a link that has already
    // gone is not missed. connected_ is never reset, hence the result is true even after the loss.
    cv_.wait_for(lock, std::chrono::seconds(maxSeconds), [&] { return gone_; });
    return connected_;
}

int32_t Reflector::onConnect(int32_t, void* self) {
    auto* r = static_cast<Reflector*>(self);
    {
        std::lock_guard lock(r->m_);
        r->connected_ = true;
    }
    // The escape \x01 ends at S because S is no hexadecimal digit; a text starting with a digit or
    // A to F would be absorbed into it.
    r->out_.assign("\x01ServiceType=RORUDUZUVUdivozu,NewOper=1,OldOper=-1,ServiceVer=2.15.101.0");
    r->send();
    return 0;
}

int32_t Reflector::onDisconnect(int32_t, void* self) {
    auto* r = static_cast<Reflector*>(self);
    std::lock_guard lock(r->m_);
    // Only a link that was up ends the run; a refused first attempt is retried by the library.
    if (r->connected_) r->gone_ = true;
    r->cv_.notify_all();
    return 0;
}

int32_t Reflector::onData(int32_t, const void* data, uint32_t size, void* self) {
    WireReader r(data, size);
    uint32_t total = 0, kind = 0, offset = 0, block = 0;
    // block counts its own four bytes: 10 means a payload of 6, and less than 5 means none.
    if (!r.read(total) || !r.read(kind) || !r.read(offset) || kind != kKindToService || !r.seek(offset) ||
        !r.read(block) || block < 5)
        return 0;
    std::string_view p;
    if (r.view(block - 4, p)) static_cast<Reflector*>(self)->payload(p);
    return 0;
}

void Reflector::send() {
    packet_.clear();
    // For a command, out_ holds 1 + 1 + 4 = 6 bytes, so the total is 24 + 4 + 6 = 34 and the block
    // length is 10.
    WireWriter(packet_).u32(uint32_t(kHeader + 4 + out_.size())).u32(kKindFromService).u32(kHeader).zeros(12)
        .u32(uint32_t(out_.size() + 4)).bytes(out_);
    sendTo_(term_, packet_.data(), uint32_t(packet_.size()));
}

void Reflector::command(uint8_t code, int32_t node) {
    out_.clear();
    WireWriter(out_).u8(8).u8(code).i32(node);
    send();
}

void Reflector::phrase(int32_t node, uint16_t fragment) {
    out_.clear();
    WireWriter(out_).u8(8).u8(cmConnectVoice).i32(node).u8(1).u16(fragment);
    send();
}

void Reflector::owner(int32_t node, uint8_t mode) {
    out_.clear();
    WireWriter(out_).u8(7).i32(node).u8(mode).i32(ownId_).i32(0).i32(0).i32(18).i32(-1).i32(-1).zeros(6);
    send();
}

void Reflector::payload(std::string_view p) {
    WireReader r(p);
    uint8_t code = r.u8();
    switch (code) {
        case 101: {
            int32_t result = r.i32(-10);
            // A reply that cannot reach offset 2065 is refused like a negative result, and both
            // ids keep their values.
            if (result < 0 || !r.seek(2065)) {
                std::cerr << "load-reflector: registration refused (" << result << ")\n";
                return;
            }
            serviceNumber_ = r.i32();
            ownId_ = r.i32();
            return;
        }
        case 13:
            out_.clear();
            WireWriter(out_).u8(113).u8(uint8_t(ownId_ & 0xFF)).i32(serviceNumber_);
            return send();
        case 29:
        case 103: out_.assign(1, char(41)); return send();
        case 112:
            if (r.u8() == 1) {
                out_.assign(1, char(11));
                send();
            }
            return;
        case 110: {
            int32_t node = r.i32(-1);
            if (!validNode(node)) return;
            // Set whatever the step was, so a new offer also restarts a node whose last call never
            // finished.
            steps_[size_t(node)] = Step::Taking;
            return owner(node, 1);
        }
        case 107: {
            int32_t node = r.i32(-1);
            uint8_t mode = r.u8(255);
            int32_t who = r.i32(-1);
            if (!r.ok() || !validNode(node)) return;
            Step& s = steps_[size_t(node)];
            // An owner message naming another id leaves the node in Taking. A call counts only
            // when its free is answered, so with NoFree calls() stays 0.
            if (mode == 1 && who == ownId_ && s == Step::Taking) {
                s = Step::Status;
                command(cmGetNodeStatus, node);
            } else if (mode == 0 && s == Step::Freeing) {
                s = Step::Idle;
                ++calls_;
            }
            return;
        }
        case 109: return event(p);
        default: return;
    }
}

void Reflector::event(std::string_view p) {
    WireReader r(p);
    r.skip(1);
    uint8_t code = r.u8(255);
    uint8_t mode = 0;
    if (code == msVoiceOperation) mode = r.u8(255);
    int32_t node = r.i32(-1);
    if (!r.ok() || !validNode(node)) return;
    Step& s = steps_[size_t(node)];
    switch (code) {
        case msCall:
            if (s != Step::Status) return;
            if (fault_ == Fault::GreetingFirst) {
                s = Step::Greeting;
                return phrase(node, kGreeting);
            }
            s = Step::Holding;
            return command(cmHold, node);
        case msOnline:
            if (s != Step::Holding) return;
            if (fault_ == Fault::EarlyRelease) {
                s = Step::Releasing;
                return command(cmDisconnect, node);
            }
            s = Step::Greeting;
            return phrase(node, kGreeting);
        case msVoiceOperation:
            if (mode != 1) return;  // the start of a phrase needs no answer
            // The end of a phrase means different things by step: after the greeting comes the
            // confirmation, after that the release. With NoConfirmation the greeting's end falls
            // through to the release.
            if (s == Step::Greeting && fault_ != Fault::NoConfirmation) {
                s = Step::Confirming;
                return phrase(node, fault_ == Fault::WrongPhrase ? kGreeting : kConfirmation);
            }
            if (s == Step::Greeting || s == Step::Confirming) {
                s = Step::Releasing;
                command(cmDisconnect, node);
                // The free goes out without waiting for msOffline, which then finds Freeing and
                // sends nothing.
                if (fault_ == Fault::FreeFirst) {
                    s = Step::Freeing;
                    owner(node, 0);
                }
            }
            return;
        case msOffline:
            if (s == Step::Releasing && fault_ != Fault::NoFree) {
                s = Step::Freeing;
                owner(node, 0);
            }
            return;
        default: return;  // digits and the rest: the canned flow does not look at them
    }
}

}  // namespace varn::reflect
