// The table-driven harness for channel handler behaviour: a case sets up one or two nodes (line
// type, direction, flags and state), runs a sequence of wire events, TBLK commands and one-second
// ticks, and compares the hardware messages sent, chosen node fields and the events fired. The
// expected texts are views of literals: a table of hundreds of cases then compiles in seconds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blk/blk.h"
#include "blk/node_rec.h"
#include "blk_test_support.h"

namespace varn::test {

inline constexpr int32_t kHarnessOwnId = 42;

struct NodeSetup {
    std::string_view LineType;  // CP1251; empty: no handler
    std::string_view Direction;
    int32_t Flags = 0;
    uint8_t IntState = insIdle;
    uint8_t State = 0;
    int32_t TimeOut = -1;
    uint8_t CallDir = 0;
    int32_t PeerNode = -1;
    int32_t WaitNode = -1;
    std::string_view PendingPhrase = {};  // hex
    uint8_t PlayOnes = 0;
    std::vector<std::string_view> Queue = {};  // entries "hex@time", or "END" for a sequence end mark
    int32_t ErrorCode = 0;
    std::string_view DialRest = {};
    int32_t Owner = kHarnessOwnId;
};

struct Step {
    enum Kind { kEvent, kCommand, kTick } K;
    std::string Bytes;
    std::function<void(TBLK&)> Command;
    int Ticks = 0;
};

// A wire event (hex, blanks ignored), a command, one-second ticks.
Step E(std::string_view hex);
Step C(std::function<void(TBLK&)> command);
Step Tick(int n = 1);

struct HarnessCase {
    const char* Name;
    NodeSetup A;       // node 1
    NodeSetup B = {};  // node 2
    std::vector<Step> Steps;
    std::vector<std::string_view> Sent;    // hex of each message, blanks ignored; exactly these, in order
    std::vector<std::string_view> Fields;  // "Field=value" of node 1, "2.Field=value" of node 2
    std::vector<std::string_view> Events;  // exactly these, in order
    std::vector<std::string_view> Traces = {};  // "BLK" lines that must be among those written
};

// Bytes of a hex text, blanks ignored.
std::string Hex(std::string_view hex);
std::string ToHex(std::string_view bytes);

class Harness {
public:
    Harness();
    TBLK& Blk() { return *blk_; }
    void Setup(int32_t node, const NodeSetup& s);
    std::map<std::string, std::string> FieldsOf(int32_t node);
    void Run(const HarnessCase& c);

    BlkRecorder Recorder;
    std::vector<std::string> Events;

private:
    void Subscribe();
    std::unique_ptr<HandlerRegistry> registry_;
    std::unique_ptr<ChannelTable> channels_;
    std::unique_ptr<TBLK> blk_;
};

}  // namespace varn::test
