// Shared pieces of the hardware control tests: recorders for sent payloads and trace lines,
// channel descriptions built byte by byte, and a spy handler that records the operations called.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "blk/blk.h"
#include "blk/blk_trace.h"
#include "blk/chanel_handler.h"
#include "blk/send_to_blk.h"

namespace varn::test {

struct TraceLine {
    std::string Prefix;
    std::string Text;
};

// Registers itself as the link sender and the trace observer for its lifetime.
class BlkRecorder : public BlkLinkSender, public BlkTraceObserver {
public:
    BlkRecorder();
    ~BlkRecorder() override;
    void SendPayload(std::string_view payload) override;
    void OnTrace(std::string_view prefix, std::string_view text) override;

    std::vector<std::string> Sent() const;
    std::vector<TraceLine> Traces() const;
    std::vector<std::string> TracesWith(std::string_view prefix) const;
    void Clear();

private:
    mutable std::mutex lock_;
    std::vector<std::string> sent_;
    std::vector<TraceLine> traces_;
};

// A 787-byte channel description.
std::string MakeChannelRec(int32_t node, std::string_view name, std::string_view lineType,
                           std::string_view direction, int32_t flags = 0);
void SetNodeTextSlot(std::string& rec, size_t slot, std::string_view raw11);

// Records every operation it is asked for as a text line.
class SpyHandler : public TDefaultHandler {
public:
    explicit SpyHandler(std::vector<std::string>* calls) : calls_(calls) {}
    void ProcessQueue(TBLK&, NodeRec& n) override;
    void OnLineError(TBLK&, NodeRec& n, int32_t code) override;
    void OnNoTransite(TBLK&, NodeRec& n) override;
    void OnNumber(TBLK&, NodeRec& n, std::string_view digits) override;
    void OnCallInfo(TBLK&, NodeRec& n, std::string_view info) override;
    void OnAON(TBLK&, NodeRec& n, std::string_view digits) override;
    void OnOnline(TBLK&, NodeRec& n) override;
    void OnOffLine(TBLK&, NodeRec& n) override;
    void OnCall(TBLK&, NodeRec& n, int32_t callId) override;
    void OnFree(TBLK&, NodeRec& n) override;
    void OnBusy(TBLK&, NodeRec& n, int32_t cause) override;
    void OnAnswer(TBLK&, NodeRec& n) override;
    void OnReadyForNum(TBLK&, NodeRec& n) override;
    void OnVoiceOperation(TBLK&, NodeRec& n, std::string_view data, uint8_t mode) override;
    void OnConnected(TBLK&, NodeRec& n, int32_t nodeTo) override;
    void OnConnected1(TBLK&, NodeRec& n, int32_t nodeTo) override;
    void OnConnected2(TBLK&, NodeRec& n, int32_t nodeTo) override;
    void OnConnectedFS(TBLK&, NodeRec& n, int32_t nodeTo) override;
    void OnBlocking(TBLK&, NodeRec& n) override;
    void OnModemOperation(TBLK&, NodeRec& n, int32_t length, std::string_view data, uint8_t op) override;
    void OnExtVoice(TBLK& blk, NodeRec& n, std::string_view list, uint8_t byte6, uint8_t byte5,
                    uint8_t code) override;

private:
    void Add(std::string s) { calls_->push_back(std::move(s)); }
    std::vector<std::string>* calls_;
};

// A TBLK over the standard line-type table plus the key "SPY\test" served by a SpyHandler.
// Nodes 0..9 are spy nodes; the identity is OwnId 42.
class BlkFixture {
public:
    static constexpr int32_t kOwnId = 42;
    BlkFixture();
    TBLK& Blk() { return *blk_; }
    NodeRec& Node(int32_t n) { return *blk_->NodeAt(n); }
    void SetChannel(int32_t node, std::string_view lineType, std::string_view direction,
                    std::string_view name = "");

    BlkRecorder Recorder;
    std::vector<std::string> Calls;

private:
    std::unique_ptr<HandlerRegistry> registry_;
    std::unique_ptr<ChannelTable> channels_;
    std::unique_ptr<TBLK> blk_;
};

// Bytes of a message built from i32 / u8 pieces.
std::string Bytes(std::initializer_list<int> u8s);
std::string Le32(int32_t v);

}  // namespace varn::test
