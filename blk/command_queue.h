// The deferred command queue of a node (NodeRec::CmdQueue): entries back to back, each a length
// byte L (4 + packet length), the entry time as i32 and the packet; a 0xFF byte in place of a
// length byte ends a sequence. A packet is a command's operands without the leading 0x08, 0xFD
// (terminate the running sequence) or 0xFE followed by a node ownership record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

inline constexpr uint8_t kSequenceEnd = 0xFF;
inline constexpr uint8_t kQueueTerminate = 0xFD;
inline constexpr uint8_t kQueueOwnerRequest = 0xFE;
// The length byte must stay below 255 (0xFF is the sequence end mark).
inline constexpr size_t kMaxQueuedPacket = 250;

struct QueueEntry {
    std::string Packet;
    int32_t Time = 0;
};

// Append one entry. A packet that is empty or longer than kMaxQueuedPacket cannot be stored: it
// is refused with a "BLK" trace line and the queue is left as it was (false).
bool QueueAdd(std::string& queue, std::string_view packet, int32_t time);
// Put one entry before the existing content; refused like QueueAdd.
bool QueueInsertFront(std::string& queue, std::string_view packet, int32_t time);
void QueueAddSequenceEnd(std::string& queue);

// The first entry, removed. At a run of sequence end marks the run is removed and nothing is
// returned; an empty queue returns nothing. A queue whose next entry cannot be read whole is
// emptied.
std::optional<QueueEntry> QueuePop(std::string& queue);
// Remove entries up to and including the next run of sequence end marks.
void QueueDropSequence(std::string& queue);
// Pop until a take/free request (0xFE) or a 0x0A entry: a 0xFE entry becomes the only entry, a 0x0A
// entry goes back to the front with the rest kept. Everything popped before is dropped.
void QueueTrim(std::string& queue);
// As QueueTrim, looking for entries that begin with code (which become the only entry) or 0x0A.
void QueueSeek(std::string& queue, uint8_t code);

}  // namespace varn
