// The link to the central server: connection to the primary or reserve server, registration,
// version check, the start requests, and the dispatcher of every message the server sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blk/send_to_blk.h"

namespace varn {

class TRoruduzuvUdivozuMainThread;
class TZEK_VARNClient;

enum : uint8_t { Disconnected = 0, Connected = 1, Registered = 2 };
// The state of the server link; written from the transport's threads too.
inline std::atomic<uint8_t> LinkState{Disconnected};

// (major shl 24) + (minor shl 8) + release of this program.
uint32_t ProgramVersion();
std::string ProgramVersionText();
// "major.minor.release" of a version number.
std::string VersionText(uint32_t version);
// Equal once the release is dropped.
inline bool VersionsCompatible(uint32_t a, uint32_t b) { return (a >> 8) == (b >> 8); }
// The text of a registration result.
std::string RegistrationResultText(int32_t result);

class TServerLink : public BlkLinkSender {
public:
    explicit TServerLink(TRoruduzuvUdivozuMainThread& owner);
    ~TServerLink() override;
    TServerLink(const TServerLink&) = delete;
    TServerLink& operator=(const TServerLink&) = delete;

    // Main thread, while disconnected: connects to the primary or the reserve server.
    void ConnectAttempt();
    // Drops the link and the transport object for good (teardown).
    void Disconnect();

    // Transport handlers (the library's threads).
    void OnLinkConnected(TZEK_VARNClient* sender);
    void OnLinkDisconnected(TZEK_VARNClient* sender);
    void OnLinkData(TZEK_VARNClient* sender, const void* data, uint32_t size);
    // Main thread, behind the last data of a dropped link: the sessions end what the link held.
    void LinkLost();

    void SendRegistration(bool oldFormat);
    void OnRegistrationResult(int32_t result);

    // Main thread: one payload from the server. May take the buffer over (message 141).
    void IntNetData(std::string& payload);

    // The envelope around a payload, handed to the transport (under the send lock); held back
    // while the calling thread has the link corked.
    void SendPayload(std::string_view payload) override;

    // Main thread, around a batch of tasks: what the thread sends meanwhile is handed to the
    // transport in groups of at most kCorkPackets, and at Uncork, so that the transport's thread
    // is woken once a group instead of once for nearly every reply. No packet is held longer than
    // kCorkHold: a batch of slow tasks must not keep the replies of its first ones. Other
    // threads' sends go out at once.
    static constexpr size_t kCorkPackets = 16;
    static constexpr std::chrono::microseconds kCorkHold{50};
    void Cork();
    void Uncork();
    // Main thread, between the tasks of a batch: hands over the held packets once the first of
    // them has waited kCorkHold.
    void SendCorkedIfDue();

    void SetReconnectWithNewSettings() { reconnectWithNewSettings_.store(true); }
    // The server of the current transport object, empty without one.
    std::string CurrentConnectionParams();

private:
    // The sender is the transport object of the current attempt.
    bool IsCurrentClient(TZEK_VARNClient* sender);
    void Dispatch(std::string& payload);
    void OnRegistrationReply(std::string_view p);
    void OnVersionBlock(std::string_view p);
    void OnServiceData(std::string_view p);
    void OnHardwareState(std::string_view p);
    void OnIncomingCall(std::string_view p);
    void SendStartRequests();
    void RestoreSubscriptions();
    void NoSessionsTable(int code);

    TRoruduzuvUdivozuMainThread& owner_;
    std::atomic<bool> reconnectWithNewSettings_{false};
    // The first connection of a new client belongs to the attempt that made it: it registers as
    // the attempt does, not as a reconnection.
    std::atomic<bool> attemptConnecting_{false};
    std::mutex clientLock_;  // guards the pointer: sends run on any thread
    std::unique_ptr<TZEK_VARNClient> client_;
    std::string sendBuffer_;  // under the send lock
    // The corking thread's held packets, touched only by that thread.
    std::atomic<std::thread::id> corkedBy_{};
    std::string corked_;  // the wrapped packets, one after another
    std::vector<uint32_t> corkedSizes_;
    std::chrono::steady_clock::time_point corkedSince_{};  // when the first held packet came
    void SendCorked();
};

// The registration was once repeated in the old format; never cleared while the process lives.
inline std::atomic<bool> OldFormatTried{false};

}  // namespace varn
