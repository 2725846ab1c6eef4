#include "blk/send_to_blk.h"

#include <cstring>
#include <mutex>
#include <string>

#include "blk/blk_trace.h"
#include "blk/hardware_packets.h"
#include "blk/message_codes.h"
#include "log/caught_failure.h"
#include "platform/text_into.h"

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
        // Every command is traced: the line is built on the stack unless the packet is unusually long.
        constexpr std::string_view kHead = "SEND2BLK: [Hex=";
        const std::string_view bytes = message.substr(1);
        const size_t length = kHead.size() + 2 * bytes.size() + 1;
        char small[kFormatSmall];
        std::string large;
        char* line = small;
        if (length > sizeof small) {
            large.resize(length);
            line = large.data();
        }
        std::memcpy(line, kHead.data(), kHead.size());
        *HexInto(line + kHead.size(), bytes) = ']';
        BlkTrace(std::string_view(line, length), kBlkPrefix);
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
