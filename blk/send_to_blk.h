// SendToBlk: the one routine that hands a payload to the server link. The main thread registers
// the link sender (it wraps the payload in the link envelope and passes it to the transport).
#pragma once

#include <string_view>

namespace varn {

class BlkLinkSender {
public:
    virtual ~BlkLinkSender() = default;
    // Called under the process-wide send lock, one payload at a time.
    virtual void SendPayload(std::string_view payload) = 0;
};

// Sets (or with nullptr clears) the link sender. Clearing waits for a send in progress.
void SetBlkLinkSender(BlkLinkSender* sender);

// Traces hardware commands (first byte 0x08) as "SEND2BLK: [Hex=...]" to the "BLK" side file, then
// sends. Without a link sender the message is dropped, as it is without a transport.
void SendToBlk(std::string_view message);

}  // namespace varn
