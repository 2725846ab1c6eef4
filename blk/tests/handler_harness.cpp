/*
 * Runs table-driven cases against a real TBLK: it sets up nodes 1 and 2, plays the steps of a case
 * and compares the outcome with the expected texts. Steps are raw port messages, direct commands
 * or timer ticks. Outcomes are gathered in two places, Recorder for sent packets and traces, and
 * Events for the callbacks hooked up in Subscribe. Packets are written as hex and node fields as
 * Name=value, so a case needs no code of its own for its checks.
 */
#include "handler_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "blk/handler_support.h"
#include "blk/hardware_packets.h"

namespace varn::test {

Step E(std::string_view hex) { return Step{Step::kEvent, Hex(hex), nullptr, 0}; }
Step C(std::function<void(TBLK&)> command) { return Step{Step::kCommand, {}, std::move(command), 0}; }
Step Tick(int n) { return Step{Step::kTick, {}, nullptr, n}; }

// Skips whatever is not a hex digit, so bytes may be spaced freely. A last digit without a partner
// is dropped.
std::string Hex(std::string_view hex) {
    std::string out, digits;
    for (char c : hex)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(std::string_view bytes) { return HexText(bytes); }

namespace {

// Parsing and printing again gives expected packets the same spacing and letter case as ToHex
// output, so the strings can be compared directly.
std::string Norm(std::string_view hex) { return ToHex(Hex(hex)); }

// Renders entries as packet@time joined by "|". End marks are taken off here one by one, because
// QueuePop would remove a run of them at once and the text would lose their number. The cast
// matters where char is signed: 0xFF would otherwise compare as -1.
std::string QueueText(std::string q) {
    std::string s;
    while (!q.empty()) {
        if (!s.empty()) s += '|';
        if (static_cast<uint8_t>(q[0]) == kSequenceEnd) {
            q.erase(0, 1);
            s += "END";
            continue;
        }
        auto e = QueuePop(q);
        if (!e) {
            s += "BAD";
            break;
        }
        s += ToHex(e->Packet) + "@" + std::to_string(e->Time);
    }
    return s;
}

}  // namespace

// The registry and the channel table are created before the engine, which is handed references to
// both. Nodes are reset and the hardware link marked as up before any case runs.
Harness::Harness() {
    registry_ = HandlerRegistry::CreateStandard();
    registry_->Add("DEF\\test", std::make_unique<TDefaultHandler>());
    channels_ = std::make_unique<ChannelTable>();
    blk_ = std::make_unique<TBLK>(*channels_, *registry_);
    blk_->ResetAllNodes();
    ServiceIdentity id;
    id.OwnId = kHarnessOwnId;
    blk_->SetIdentity(id);
    blk_->SetHardwareLinkDown(false);
    Subscribe();
}

// The callbacks outlive this function, so they copy the two helpers instead of referring to them.
// The copied add holds this, so the Harness must stay at its address while the engine can fire.
// std::to_string prints uint8_t arguments as numbers, not characters.
void Harness::Subscribe() {
    auto add = [this](std::string s) { Events.push_back(std::move(s)); };
    auto n = [](auto v) { return std::to_string(v); };
    TBLK& b = *blk_;
    b.EvTakeResult.Set(0, [=](int32_t node, uint8_t mode, int32_t owner) {
        add("TakeResult " + n(node) + " " + n(mode) + " " + n(owner));
    });
    b.EvCall.Set(0, [=](int32_t node, int32_t id, int32_t z) { add("Call " + n(node) + " " + n(id) + " " + n(z)); });
    b.EvLineError.Set(0, [=](int32_t node, int32_t code) { add("LineError " + n(node) + " " + n(code)); });
    b.EvState.Set(0, [=](int32_t node, uint8_t s) { add("State " + n(node) + " " + n(s)); });
    b.EvDigit.Set(0, [=](int32_t node, uint8_t d) { add("Digit " + n(node) + " " + n(d)); });
    b.EvDtmf.Set(0, [=](int32_t node, uint8_t d) { add("Dtmf " + n(node) + " " + n(d)); });
    b.EvAnswer.Set(0, [=](int32_t node) { add("Answer " + n(node)); });
    b.EvBusy.Set(0, [=](int32_t node, int32_t cause) { add("Busy " + n(node) + " " + n(cause)); });
    b.EvFree.Set(0, [=](int32_t node) { add("Free " + n(node)); });
    b.EvNoTransite.Set(0, [=](int32_t node) { add("NoTransite " + n(node)); });
    b.EvAON.Set(0, [=](int32_t node, std::string_view aon) { add("AON " + n(node) + " " + std::string(aon)); });
    b.EvNumber.Set([=](int32_t node, std::string_view d) { add("Number " + n(node) + " " + ToHex(d)); });
    b.EvBlocking.Set([=](int32_t node) { add("Blocking " + n(node)); });
    b.EvVoice.Set([=](int32_t node, uint8_t mode, bool flag, std::string_view data) {
        add("Voice " + n(node) + " " + n(mode) + " " + n(flag ? 1 : 0) + " " + ToHex(data));
    });
    b.EvModemOp.Set([=](int32_t node, uint8_t op, int32_t len, std::string_view data) {
        add("ModemOp " + n(node) + " " + n(op) + " " + n(len) + " " + ToHex(data));
    });
    b.EvExtVoice.Set([=](int32_t node, uint8_t code, std::string_view list, uint8_t b6, uint8_t b5) {
        add("ExtVoice " + n(node) + " " + n(code) + " " + std::string(list) + " " + n(b6) + " " + n(b5));
    });
    b.EvConference.Set([=](int32_t conf, std::span<const int32_t> nodes, bool deleted) {
        add("Conference " + n(conf) + " " + n(nodes.size()) + " " + n(deleted ? 1 : 0));
    });
    b.EvBridged.Set([=](int32_t node, int32_t to) { add("Bridged " + n(node) + " " + n(to)); });
}

// Stores the channel first and then writes the case's fields over the node record. PendingPhrase
// is given as hex but DialRest as raw bytes, although FieldsOf prints both as hex. The node
// pointer is used unchecked, so the number has to be a valid one.
void Harness::Setup(int32_t node, const NodeSetup& s) {
    blk_->StoreChannel(MakeChannelRec(node, "", s.LineType, s.Direction, s.Flags));
    NodeRec& r = *blk_->NodeAt(node);
    r.Owner = s.Owner;
    r.IntState = s.IntState;
    r.State = s.State;
    r.TimeOut = s.TimeOut;
    r.CallDir = s.CallDir;
    r.PeerNode = s.PeerNode;
    r.WaitNode = s.WaitNode;
    r.PendingPhrase = Hex(s.PendingPhrase);
    r.PlayOnes = s.PlayOnes;
    r.ErrorCode = s.ErrorCode;
    r.DialRest = s.DialRest;
    r.CmdQueue.clear();
    for (std::string_view e : s.Queue) {
        if (e == "END") {
            QueueAddSequenceEnd(r.CmdQueue);
            continue;
        }
        // An entry reads hex@time, for example "04 01 00 00 00@2000"; the @ is required, and the
        // time may be -1.
        size_t at = e.find('@');
        QueueAdd(r.CmdQueue, Hex(e.substr(0, at)), std::stoi(std::string(e.substr(at + 1))));
    }
}

// The keys are the names a case may use in its Fields list. Everything becomes text, so one string
// comparison serves all types.
std::map<std::string, std::string> Harness::FieldsOf(int32_t node) {
    const NodeRec& r = *blk_->NodeAt(node);
    auto n = [](auto v) { return std::to_string(v); };
    return {
        {"IntState", handler::IntStateName(r.IntState)},
        {"State", n(r.State)},
        {"TimeOut", n(r.TimeOut)},
        {"Queue", QueueText(r.CmdQueue)},
        {"PendingPhrase", ToHex(r.PendingPhrase)},
        {"PeerNode", n(r.PeerNode)},
        {"WaitNode", n(r.WaitNode)},
        {"PlayOnes", n(r.PlayOnes)},
        {"Digits", ToHex(r.Digits)},
        {"DialRest", ToHex(r.DialRest)},
        {"AONIndex", n(r.AONIndex)},
        {"CallCategory", n(r.CallCategory)},
        {"AON", r.AON},
        {"CallId", n(r.CallId)},
        {"ErrorCode", n(r.ErrorCode)},
        {"CallDir", n(r.CallDir)},
        {"DtmfTimeOut", n(r.DtmfTimeOut)},
        {"DtmfRest", r.DtmfRest},
        {"CallInfoText", r.CallInfoText},
        {"Owner", n(r.Owner)},
    };
}

void Harness::Run(const HarnessCase& c) {
    SCOPED_TRACE(c.Name);
    Setup(1, c.A);
    Setup(2, c.B);
    // Cleared after both setups, so that only what the steps cause is compared.
    Recorder.Clear();
    Events.clear();
    for (const Step& s : c.Steps) {
        switch (s.K) {
            case Step::kEvent: blk_->OnComPort(s.Bytes); break;
            case Step::kCommand: s.Command(*blk_); break;
            case Step::kTick:
                for (int i = 0; i < s.Ticks; ++i) blk_->TimerTick();
                break;
        }
    }
    std::vector<std::string> sent, expected;
    for (const std::string& m : Recorder.Sent()) sent.push_back(ToHex(m));
    for (std::string_view m : c.Sent) expected.push_back(Norm(m));
    EXPECT_EQ(sent, expected) << "sent";
    auto f1 = FieldsOf(1), f2 = FieldsOf(2);
    // "2.PeerNode=1" checks node 2, and without the prefix node 1 is meant. The split is at the
    // first =, so a value may contain that character. A misspelt field name ends the run here,
    // before events and traces are compared.
    for (std::string_view f : c.Fields) {
        bool second = f.rfind("2.", 0) == 0;
        std::string spec(second ? f.substr(2) : f);
        size_t eq = spec.find('=');
        ASSERT_NE(eq, std::string::npos) << f;
        auto& fields = second ? f2 : f1;
        auto it = fields.find(spec.substr(0, eq));
        ASSERT_NE(it, fields.end()) << f;
        EXPECT_EQ(it->second, spec.substr(eq + 1)) << (second ? "node 2 " : "node 1 ") << spec.substr(0, eq);
    }
    EXPECT_EQ(Events, std::vector<std::string>(c.Events.begin(), c.Events.end())) << "events";
    // Sent packets and events must match completely and in order, but traces need only be present,
    // in any order and among others.
    auto traces = Recorder.TracesWith("BLK");
    for (std::string_view t : c.Traces)
        EXPECT_NE(std::find(traces.begin(), traces.end(), t), traces.end()) << "missing trace: " << t;
}

}  // namespace varn::test
