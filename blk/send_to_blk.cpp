#include "blk/send_to_blk.h"

#include <mutex>
#include <string>

#include "blk/blk_trace.h"
#include "blk/hardware_packets.h"
#include "blk/message_codes.h"
#include "log/caught_failure.h"

namespace varn {
namespace {
// Whole packets go out one at a time, whatever thread sends them.
std::mutex gSendLock;
BlkLinkSender* gSender = nullptr;
}  // namespace

void SetBlkLinkSender(BlkLinkSender* sender) {
    std::lock_guard<std::mutex> g(gSendLock);
    gSender = sender;
}

void SendToBlk(std::string_view message) {
    std::lock_guard<std::mutex> g(gSendLock);
    if (!message.empty() && static_cast<uint8_t>(message[0]) == kHardwareCommand) {
        std::string line = "SEND2BLK: [Hex=";
        line += HexText(message.substr(1));
        line += ']';
        BlkTrace(line, kBlkPrefix);
    }
    if (!gSender) return;
    try {
        gSender->SendPayload(message);
    } catch (...) {
        // The caller goes on as if the link had dropped the message.
        LogCaughtFailure("SendToBlk(Code=" + std::to_string(message.empty() ? -1 : static_cast<uint8_t>(message[0])) +
                         ", Length=" + std::to_string(message.size()) + ")");
    }
}

}  // namespace varn
