/*
 * Keeps timed packets in one string as consecutive entries, with marker bytes closing each
 * sequence. Entries are added at the back or front and taken from the front, and trimming and
 * dropping are built on QueuePop.
 */
#include "blk/command_queue.h"

#include "blk/blk_trace.h"
#include "platform/text_format.h"
#include "platform/wire.h"

namespace varn {
namespace {

bool Storable(std::string_view packet) {
    if (!packet.empty() && packet.size() <= kMaxQueuedPacket) return true;
    WireReader r(packet);
    uint8_t code = r.u8(0);
    int32_t node = r.i32(-1);
    BlkTraceFormat("CmdQueue: packet not queued, length out of range [Node=%d, Code=0x%02X, Length=%d]",
                      node, code, static_cast<int>(packet.size()));
    return false;
}

void AppendEntry(std::string& out, std::string_view packet, int32_t time) {
    // The length byte counts the 4-byte time plus the packet but not itself: a 3-byte packet gives
    // 7 and takes 8 bytes.
    WireWriter(out).u8(static_cast<uint8_t>(4 + packet.size())).i32(time).bytes(packet);
}

void MakeOnly(std::string& queue, const QueueEntry& e) {
    queue.clear();
    AppendEntry(queue, e.Packet, e.Time);
}

void TrimFor(std::string& queue, int code) {
    // Entries are discarded until one starts with code, which then becomes the whole queue. A 0x0A
    // entry is put back and ends the search with the rest kept; so does a sequence end, which
    // QueuePop consumes.
    while (auto e = QueuePop(queue)) {
        uint8_t first = static_cast<uint8_t>(e->Packet[0]);
        if (first == code) {
            MakeOnly(queue, *e);
            return;
        }
        if (first == 0x0A) {
            QueueInsertFront(queue, e->Packet, e->Time);
            return;
        }
    }
}

}  // namespace

bool QueueAdd(std::string& queue, std::string_view packet, int32_t time) {
    if (!Storable(packet)) return false;
    AppendEntry(queue, packet, time);
    return true;
}

bool QueueInsertFront(std::string& queue, std::string_view packet, int32_t time) {
    if (!Storable(packet)) return false;
    std::string front;
    front.reserve(5 + packet.size() + queue.size());
    AppendEntry(front, packet, time);
    front += queue;
    queue.swap(front);
    return true;
}

void QueueAddSequenceEnd(std::string& queue) { queue.push_back(static_cast<char>(kSequenceEnd)); }

// An empty result does not prove the queue is empty: it also reports a sequence end, and later
// entries may follow.
std::optional<QueueEntry> QueuePop(std::string& queue) {
    if (queue.empty()) return std::nullopt;
    if (static_cast<uint8_t>(queue[0]) == kSequenceEnd) {
        // Adjacent markers are removed together, so empty sequences are not reported one by one.
        size_t n = queue.find_first_not_of(static_cast<char>(kSequenceEnd));
        queue.erase(0, n == std::string::npos ? queue.size() : n);
        return std::nullopt;
    }
    WireReader r(queue);
    uint8_t len = r.u8();
    QueueEntry e;
    std::string_view packet;
    if (len <= 4 || !r.read(e.Time) || !r.view(len - 4u, packet)) {
        queue.clear();  // not written by QueueAdd: nothing after this point can be trusted
        return std::nullopt;
    }
    e.Packet.assign(packet);
    queue.erase(0, r.pos());
    return e;
}

void QueueDropSequence(std::string& queue) {
    while (!queue.empty()) {
        // Must be read before the pop, which erases the marker.
        bool atEnd = static_cast<uint8_t>(queue[0]) == kSequenceEnd;
        QueuePop(queue);
        if (atEnd) return;
    }
}

void QueueTrim(std::string& queue) { TrimFor(queue, kQueueOwnerRequest); }

void QueueSeek(std::string& queue, uint8_t code) { TrimFor(queue, code); }

}  // namespace varn
