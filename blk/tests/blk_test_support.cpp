/*
 * Builds a TBLK whose effects a test can read back as plain data. Payloads and trace lines reach
 * the recorder through the process-wide sender and observer hooks, while handler operations arrive
 * in the fixture's Calls as text lines, in call order. Channel descriptions are assembled at fixed
 * byte offsets and stored in the TBLK, where line type and direction select the spy. Because the
 * hooks are global, only one recorder can be registered at a time: a second one takes over, and
 * its destruction leaves both hooks empty.
 */
#include "blk_test_support.h"

#include <cstring>

#include "platform/wire.h"

namespace varn::test {

BlkRecorder::BlkRecorder() {
    SetBlkLinkSender(this);
    SetBlkTraceObserver(this);
}

BlkRecorder::~BlkRecorder() {
    // Both hooks hold a raw pointer to this object, so they are cleared before the members go
    // away. Clearing the sender takes the send lock and so waits for a payload still being
    // recorded.
    SetBlkTraceObserver(nullptr);
    SetBlkLinkSender(nullptr);
}

void BlkRecorder::SendPayload(std::string_view payload) {
    // The send lock covers senders only; this lock also keeps out a test thread that is copying or
    // clearing the lists.
    std::lock_guard<std::mutex> g(lock_);
    sent_.emplace_back(payload);
}

void BlkRecorder::OnTrace(std::string_view prefix, std::string_view text) {
    std::lock_guard<std::mutex> g(lock_);
    traces_.push_back({std::string(prefix), std::string(text)});
}

std::vector<std::string> BlkRecorder::Sent() const {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
}

std::vector<TraceLine> BlkRecorder::Traces() const {
    std::lock_guard<std::mutex> g(lock_);
    return traces_;
}

std::vector<std::string> BlkRecorder::TracesWith(std::string_view prefix) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& t : traces_)
        if (t.Prefix == prefix) out.push_back(t.Text);
    return out;
}

void BlkRecorder::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    sent_.clear();
    traces_.clear();
}

namespace {
// Writes a length byte and then the text, overwriting as many bytes as it inserts so the record
// keeps its size. "SPY" at offset 29 puts 3 in byte 29 and the letters in bytes 30 to 32. The text
// must fit its field, since nothing here stops it from running into the next one.
void PutCounted(std::string& rec, size_t offset, std::string_view s) {
    rec[offset] = static_cast<char>(s.size());
    rec.replace(offset + 1, s.size(), s);  // an empty text has no data to copy from
}
}  // namespace

std::string MakeChannelRec(int32_t node, std::string_view name, std::string_view lineType,
                           std::string_view direction, int32_t flags) {
    // Starts from zeros, so every byte not set below reads as 0 and short texts are zero-padded.
    // The counted fields start at 5, 29 and 40, which leaves 23 characters for the name and 10 for
    // the line type.
    std::string rec(ChannelRec::kSize, '\0');
    std::string head;
    WireWriter(head).i32(node);
    rec.replace(0, 4, head);
    PutCounted(rec, 5, name);
    PutCounted(rec, 29, lineType);
    PutCounted(rec, 40, direction);
    std::string f;
    WireWriter(f).i32(flags);
    rec.replace(507, 4, f);
    return rec;
}

// Slots are 11 bytes apart from offset 362, so slot 2 starts at 384. The bytes go in raw,
// including any count byte, and a shorter value leaves the rest of the slot as it was.
void SetNodeTextSlot(std::string& rec, size_t slot, std::string_view raw11) {
    rec.replace(362 + 11 * slot, raw11.size(), raw11);
}

void SpyHandler::ProcessQueue(TBLK&, NodeRec& n) { Add("ProcessQueue " + std::to_string(n.Node)); }
void SpyHandler::OnLineError(TBLK&, NodeRec& n, int32_t code) {
    Add("OnLineError " + std::to_string(n.Node) + " " + std::to_string(code));
}
void SpyHandler::OnNoTransite(TBLK&, NodeRec& n) { Add("OnNoTransite " + std::to_string(n.Node)); }
void SpyHandler::OnNumber(TBLK&, NodeRec& n, std::string_view digits) {
    Add("OnNumber " + std::to_string(n.Node) + " " + std::string(digits));
}
void SpyHandler::OnCallInfo(TBLK&, NodeRec& n, std::string_view info) {
    Add("OnCallInfo " + std::to_string(n.Node) + " " + std::string(info));
}
void SpyHandler::OnAON(TBLK&, NodeRec& n, std::string_view digits) {
    Add("OnAON " + std::to_string(n.Node) + " " + std::string(digits));
}
void SpyHandler::OnOnline(TBLK&, NodeRec& n) { Add("OnOnline " + std::to_string(n.Node)); }
void SpyHandler::OnOffLine(TBLK&, NodeRec& n) { Add("OnOffLine " + std::to_string(n.Node)); }
void SpyHandler::OnCall(TBLK&, NodeRec& n, int32_t callId) {
    Add("OnCall " + std::to_string(n.Node) + " " + std::to_string(callId));
}
void SpyHandler::OnFree(TBLK&, NodeRec& n) { Add("OnFree " + std::to_string(n.Node)); }
void SpyHandler::OnBusy(TBLK&, NodeRec& n, int32_t cause) {
    Add("OnBusy " + std::to_string(n.Node) + " " + std::to_string(cause));
}
void SpyHandler::OnAnswer(TBLK&, NodeRec& n) { Add("OnAnswer " + std::to_string(n.Node)); }
void SpyHandler::OnReadyForNum(TBLK&, NodeRec& n) { Add("OnReadyForNum " + std::to_string(n.Node)); }
void SpyHandler::OnVoiceOperation(TBLK&, NodeRec& n, std::string_view data, uint8_t mode) {
    // Records the size of the data, not its bytes, so binary content stays out of the expected
    // text.
    Add("OnVoiceOperation " + std::to_string(n.Node) + " " + std::to_string(mode) + " " +
        std::to_string(data.size()));
}
void SpyHandler::OnConnected(TBLK&, NodeRec& n, int32_t nodeTo) {
    Add("OnConnected " + std::to_string(n.Node) + " " + std::to_string(nodeTo));
}
void SpyHandler::OnConnected1(TBLK&, NodeRec& n, int32_t nodeTo) {
    Add("OnConnected1 " + std::to_string(n.Node) + " " + std::to_string(nodeTo));
}
void SpyHandler::OnConnected2(TBLK&, NodeRec& n, int32_t nodeTo) {
    Add("OnConnected2 " + std::to_string(n.Node) + " " + std::to_string(nodeTo));
}
void SpyHandler::OnConnectedFS(TBLK&, NodeRec& n, int32_t nodeTo) {
    Add("OnConnectedFS " + std::to_string(n.Node) + " " + std::to_string(nodeTo));
}
void SpyHandler::OnBlocking(TBLK&, NodeRec& n) { Add("OnBlocking " + std::to_string(n.Node)); }
void SpyHandler::OnModemOperation(TBLK&, NodeRec& n, int32_t length, std::string_view data, uint8_t op) {
    Add("OnModemOperation " + std::to_string(n.Node) + " " + std::to_string(length) + " " + std::string(data) + " " +
        std::to_string(op));
}
void SpyHandler::OnExtVoice(TBLK& blk, NodeRec& n, std::string_view list, uint8_t byte6, uint8_t byte5,
                            uint8_t code) {
    Add("OnExtVoice " + std::to_string(n.Node) + " " + std::string(list) + " " + std::to_string(byte6) + " " +
        std::to_string(byte5) + " " + std::to_string(code));
    // Unlike the other operations here, this one goes on to the default handler after recording,
    // so a test sees the base behaviour too.
    TDefaultHandler::OnExtVoice(blk, n, list, byte6, byte5, code);
}

BlkFixture::BlkFixture() {
    registry_ = HandlerRegistry::CreateStandard();
    // The key is line type, backslash, direction, matching the "SPY" and "test" given to the nodes
    // below. The registry and the channel table must exist before the TBLK, which is built on
    // both.
    registry_->Add("SPY\\test", std::make_unique<SpyHandler>(&Calls));
    channels_ = std::make_unique<ChannelTable>();
    blk_ = std::make_unique<TBLK>(*channels_, *registry_);
    for (int32_t n = 0; n < 10; ++n) SetChannel(n, "SPY", "test");
    blk_->ResetAllNodes();
    ServiceIdentity id;
    id.OwnId = kOwnId;
    id.ServiceNumber = 7;
    blk_->SetIdentity(id);
    // Drops what the setup itself sent or traced, so a test starts with an empty recorder.
    Recorder.Clear();
}

void BlkFixture::SetChannel(int32_t node, std::string_view lineType, std::string_view direction,
                            std::string_view name) {
    blk_->StoreChannel(MakeChannelRec(node, name, lineType, direction));
}

std::string Bytes(std::initializer_list<int> u8s) {
    // Taking ints lets callers write values such as 0xFF without a narrowing error, and push_back
    // keeps zero bytes that a C string would end at.
    std::string s;
    for (int b : u8s) s.push_back(static_cast<char>(b));
    return s;
}

std::string Le32(int32_t v) {
    std::string s;
    WireWriter(s).i32(v);
    return s;
}

}  // namespace varn::test
