// The server's answer to a node request or a node list request (message 118): the list goes to
// the requesting session as a message; a single node prepares its channel session for the
// outgoing call and the answer record goes to the waiting system call, or to the session.
#include <charconv>
#include <vector>

#include "blk/blk.h"
#include "blk/handler_registry.h"
#include "engine/chans_sessions.h"
#include "log/caught_failure.h"
#include "log/service_log.h"
#include "platform/cp1251.h"
#include "platform/wire.h"
#include "sdk/varn_messages.h"
#include "sdk/varn_syscalls.h"

namespace varn {

namespace {

constexpr int32_t kNoChannelSession = VARN_ERR_ANSWER_NO_CHANNEL;
constexpr int32_t kNoNodeGiven = VARN_ERR_ANSWER_NO_NODE;
constexpr int32_t kNodeUnavailable = VARN_ERR_ANSWER_NODE_UNAVAILABLE;
// The fields of the single-node answer take 168 bytes and zeros fill the rest, so a new field has
// to come out of that padding.
constexpr size_t kAnswerSize = 176;
constexpr size_t kListLimit = VARN_NODE_LIST_MAX_NODES;
constexpr uint32_t kListNodesOffset = sizeof(VarnNodeListAnswerRec);
// One less than the 65-byte text fields of the records, which leaves room for a closing zero.
constexpr size_t kTextLimit = 64;

// A whole decimal number, or nothing.
bool ParseNumber(std::string_view text, int64_t& out) {
    text = TrimText(text);
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    // from_chars stores the digits it could read even when other text follows: "12a" leaves 12 in
    // out, yet the result is false. Callers must not use out after a false.
    auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end;
}

template <typename F>
void ForEachLine(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        // Stepping past the newline means a closing one adds no empty line, while empty lines in
        // between do reach f: "a\n\nb\n" gives "a", "" and "b".
        pos = end + 1;
    }
}

// In the numbers -1 stands for an item that is missing or unreadable; for SyncEvent it is 0,
// meaning no system call waits.
struct AnswerText {
    int64_t SessionID = -1, ObjectACT = -1, AONIndex = -1, Category = -1, Node = -1, SyncEvent = 0, Error = -1;
    bool ListRequest = false, NoAcoustics = false, TakeOnly = false;
    std::string Number, NamedGroup, OutNumber;
    bool HasOutNumber = false;
};

AnswerText ReadAnswerText(std::string_view text) {
    AnswerText a;
    ForEachLine(text, [&](std::string_view line) {
        // Only the first equals sign splits, so a value may contain more of them. Of repeated keys
        // the last line wins.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        auto number = [&](int64_t& field, int64_t fallback) {
            // The reset is needed because a failed parse may have left a partial number in the
            // field.
            if (!ParseNumber(value, field)) field = fallback;
        };
        if (cp1251::EqualsNoCase(key, "SessionID")) number(a.SessionID, -1);
        else if (cp1251::EqualsNoCase(key, "ObjectACT")) number(a.ObjectACT, -1);
        else if (cp1251::EqualsNoCase(key, "AONIndex")) number(a.AONIndex, -1);
        else if (cp1251::EqualsNoCase(key, "Category")) number(a.Category, -1);
        else if (cp1251::EqualsNoCase(key, "Node")) number(a.Node, -1);
        else if (cp1251::EqualsNoCase(key, "SYNCEVENT")) number(a.SyncEvent, 0);
        else if (cp1251::EqualsNoCase(key, "ERROR")) number(a.Error, -1);
        else if (cp1251::EqualsNoCase(key, "ListRequest")) {
            int64_t v = 0;
            a.ListRequest = ParseNumber(value, v) && v == 1;
        } else if (cp1251::EqualsNoCase(key, "NoAcoustics")) a.NoAcoustics = value == "1";
        else if (cp1251::EqualsNoCase(key, "TakeOnly")) a.TakeOnly = value == "1";
        else if (cp1251::EqualsNoCase(key, "NUMBER")) a.Number.assign(value.substr(0, kTextLimit));
        else if (cp1251::EqualsNoCase(key, "NAMEDGROUP")) a.NamedGroup.assign(value.substr(0, kTextLimit));
        else if (cp1251::EqualsNoCase(key, "OutNumber")) {
            a.OutNumber.assign(value.substr(0, kTextLimit));
            a.HasOutNumber = true;
        }
    });
    // The flag tells an absent OutNumber from an empty one: only the absent one falls back to
    // Number.
    if (!a.HasOutNumber) a.OutNumber = a.Number;
    return a;
}

// Keeps the low 32 bits without a range check, so 4294967295 becomes -1.
int32_t I32(int64_t v) { return static_cast<int32_t>(v); }

}  // namespace

void tChansSessions::NodeRequestAnswer(std::string_view payload) {
    // 118, then two length-prefixed texts: the answer's items and its node lines.
    WireReader r(payload);
    r.skip(1);
    std::string_view first, second;
    r.view(r.u32(), first);
    const uint32_t secondLength = r.u32();
    // A second text that does not fit the payload counts as having no node lines.
    if (!r.view(secondLength, second)) second = {};
    const AnswerText a = ReadAnswerText(first);
    const int32_t sessionID = I32(a.SessionID);

    if (a.ListRequest) {
        std::vector<int32_t> nodes;
        ForEachLine(second, [&](std::string_view line) {
            int64_t v = 0;
            // Unreadable lines, -1 and numbers outside 32 bits are passed over and do not use up
            // the limit. Other negative numbers are kept.
            if (nodes.size() < kListLimit && ParseNumber(line, v) && v != -1 && v >= INT32_MIN && v <= INT32_MAX)
                nodes.push_back(static_cast<int32_t>(v));
        });
        std::string rec;
        rec.reserve(kListNodesOffset + 4 * nodes.size());
        WireWriter w(rec);
        // The total goes first because delivery gets only a pointer. Three nodes add 12 bytes to
        // kListNodesOffset.
        w.u32(static_cast<uint32_t>(kListNodesOffset + 4 * nodes.size())).i32(I32(a.AONIndex)).i32(I32(a.Category));
        w.fixedText(a.OutNumber, 65).zeros(4).u8(a.NoAcoustics ? 1 : 0).fixedText(a.NamedGroup, 65).zeros(4);
        w.u32(static_cast<uint32_t>(a.SyncEvent)).u32(kListNodesOffset).u32(static_cast<uint32_t>(nodes.size()));
        for (int32_t n : nodes) w.i32(n);
        try {
            DeliverStraight(sessionID, VARN_MSG_NODE_LIST_ANSWER, rec.data());
        } catch (const std::exception&) {
            LogCaughtFailure("tChansSessions.NodeRequestAnswer list (Ses=" + std::to_string(sessionID) + ")");
        }
        return;
    }

    // One node: the first line that holds a number of 0 or above.
    int32_t node = -1;
    bool found = false;
    // Lines "-1", "7", "9" give 7. With no usable line, node keeps the last line's negative value,
    // and an unreadable one counts as -1.
    ForEachLine(second, [&](std::string_view line) {
        if (found) return;
        int64_t v = -1;
        if (!ParseNumber(line, v) || v < INT32_MIN || v > INT32_MAX) v = -1;
        node = static_cast<int32_t>(v);
        found = v >= 0;
    });
    // Error is -1 when the item is missing, so a negative value from the lines survives only if
    // ERROR came as 0 or above.
    if (!found && a.Error < 0) node = I32(a.Error);

    int32_t result = 1;
    // This code also stands when the node is valid but GetSession finds nothing for it.
    int32_t code = kNoChannelSession;
    if (IsValidNode(node)) {
        // Held from the lookup until the last field is set, so others taking this mutex never see
        // a half-prepared session.
        platform::ScopedLock g(blk_.Mutex());
        if (tChanSession* s = GetSession(node)) {
            s->State = cssWaitOutgoingNode;
            SetSessionID(node, *s, sessionID);
            s->TakeOnly = a.TakeOnly;
            s->OutNumber = a.Number;
            // Dials the OutNumber item, which may differ from the Number item stored just above.
            s->DialString = a.OutNumber;
            s->OutAONIndex = I32(a.AONIndex);
            s->OutCategory = I32(a.Category);
            result = 0;
            code = 0;
        }
    } else if (a.Node >= 0 || blk_.FindPANode(a.Number) >= 0 || blk_.FindMGLNode(a.Number) >= 0 ||
               blk_.FindAdaseDNode(a.Number) >= 0) {
        // Tested before -2: a request that named a node, or whose number belongs to a known one,
        // gets this code even when node is -2.
        code = kNodeUnavailable;
    } else if (node == -2) {
        code = kNoNodeGiven;
    }

    std::string rec;
    rec.reserve(kAnswerSize);
    WireWriter w(rec);
    w.u32(kAnswerSize).u32(static_cast<uint32_t>(a.ObjectACT)).u32(0).i32(result).i32(code);
    w.i32(IsValidNode(node) ? node : I32(a.Node)).i32(I32(a.AONIndex)).i32(I32(a.Category));
    w.fixedText(a.Number, 65).zeros(4).u8(a.NoAcoustics ? 1 : 0).u8(a.TakeOnly ? 1 : 0);
    w.fixedText(a.NamedGroup, 65).zeros(kAnswerSize - 168);

    // The waiting call gets the record instead of the session, never both. The list branch merely
    // carries SyncEvent inside its record.
    if (a.SyncEvent != 0) {
        // A waiting system call; an answer after its time-out is dropped.
        syncEvents_->DeliverAnswer(static_cast<uint32_t>(a.SyncEvent), rec.data(), rec.size());
        return;
    }
    try {
        DeliverStraight(sessionID, VARN_MSG_NODE_REQUEST_ANSWER, rec.data());
    } catch (const std::exception&) {
        LogCaughtFailure("tChansSessions.NodeRequestAnswer (Ses=" + std::to_string(sessionID) + ")");
    }
}

}  // namespace varn
