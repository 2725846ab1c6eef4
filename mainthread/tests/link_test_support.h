// Shared pieces of the tests that drive nodes over the live link: the service's main thread
// connected to central-sim with stand-in parts, bounded waits on node fields, and the bytes of the
// take/free requests and of the hardware dialogue read back from the simulator's record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blk/blk.h"
#include "mainthread/main_thread.h"
#include "platform/tests/wait_for.h"
#include "platform/wire.h"
#include "recording_parts.h"
#include "service_testing.h"

namespace varn::testing {

// The main thread linked to a simulator on simPort, with recording stand-ins for the parts above
// it. The thread is ended before the stand-ins go.
class LinkedService {
public:
    LinkedService(const std::string& folderName, uint16_t simPort) : folder(folderName) {
        MainThreadSetup setup = folder.Setup(&log, "127.0.0.1:" + std::to_string(simPort));
        setup.Parts.Config = &config;
        setup.Parts.Sessions = &sessions;
        setup.Parts.Tariff = &tariff;
        thread = std::make_unique<TRoruduzuvUdivozuMainThread>(setup);
    }
    ~LinkedService() {
        thread->Terminate();
        thread->WaitFor();
    }
    LinkedService(const LinkedService&) = delete;
    LinkedService& operator=(const LinkedService&) = delete;

    TBLK& Blk() { return thread->Blk(); }

    TestProgramFolder folder;
    LogCapture log;
    RecordingConfig config;
    RecordingSessions sessions;
    ReadyTariff tariff;
    std::unique_ptr<TRoruduzuvUdivozuMainThread> thread;
};

// Polls pred() under the TBLK lock until it holds or the time is up.
template <typename Pred>
bool WaitUnderLock(TBLK& blk, Pred pred, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&] {
        std::lock_guard g(blk.Mutex());
        return pred();
    }, timeout);
}

// Polls pred(NodeRec) for one node.
template <typename Pred>
bool WaitForNode(TBLK& blk, int32_t node, Pred pred, std::chrono::milliseconds timeout = 10s) {
    return WaitUnderLock(blk, [&] { return pred(*blk.NodeAt(node)); }, timeout);
}

inline bool WaitForOwner(TBLK& blk, int32_t node, int32_t owner, std::chrono::milliseconds timeout = 10s) {
    return WaitForNode(blk, node, [owner](const NodeRec& n) { return n.Owner == owner; }, timeout);
}

// Bytes as the record shows them: two upper-case hex digits each, one blank between.
inline std::string RecordHex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The 36-byte take/free request (0x07 and the ownership record) as the record shows it.
inline std::string OwnerRequestHex(int32_t node, uint8_t mode, int32_t owner) {
    std::string p;
    WireWriter(p).u8(0x07).i32(node).u8(mode).i32(owner).i32(0).i32(0).i32(18).i32(-1).i32(-1).i32(0).u16(0);
    return RecordHex(p);
}

// The hex of every take/free request the simulator recorded for a node, in order.
inline std::vector<std::string> OwnerRequests(const std::string& record, int32_t node) {
    std::vector<std::string> out;
    std::istringstream in(record);
    std::string line;
    const std::string tag = "<- node owner request node=" + std::to_string(node) + " ";
    while (std::getline(in, line)) {
        if (line.find(tag) == std::string::npos) continue;
        auto bar = line.find("| ");
        if (bar != std::string::npos) out.push_back(line.substr(bar + 2));
    }
    return out;
}

// The hardware dialogue of one node in the record's order: commands from the service as
// "<- 08 ..." and events to it as "-> 6D ...". The node is the i32 after the code byte (after
// the mode byte for msVoiceOperation).
inline std::vector<std::string> HardwareDialogue(const std::string& record, int32_t node) {
    std::vector<std::string> out;
    std::istringstream in(record);
    std::string line;
    const std::string nodeHex = [&] {
        std::string b;
        WireWriter(b).i32(node);
        return RecordHex(b);
    }();
    while (std::getline(in, line)) {
        const size_t bar = line.find(" | ");
        if (bar == std::string::npos) continue;
        const bool fromService = line.find(" <- ") != std::string::npos && line.find(" <- ") < bar;
        const bool toService = line.find(" -> ") != std::string::npos && line.find(" -> ") < bar;
        if (!fromService && !toService) continue;
        const std::string hex = line.substr(bar + 3);
        if (hex.rfind(fromService ? "08 " : "6D ", 0) != 0) continue;
        const size_t nodeAt = (toService && hex.rfind("6D 12 ", 0) == 0) ? 3 : 2;
        if (hex.compare(nodeAt * 3, nodeHex.size(), nodeHex) != 0) continue;
        out.push_back((fromService ? "<- " : "-> ") + hex);
    }
    return out;
}

}  // namespace varn::testing
