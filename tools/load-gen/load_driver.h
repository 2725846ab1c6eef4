// The load generator: the central server's side of the link for N nodes, offering calls at a
// target rate or keeping a target number of them up, and playing the caller of every call through
// the simulator's switch model: offer, take, answer, greeting phrase, four DTMF digits during it,
// confirmation phrase, release and free. One event loop; the hot path reuses its buffers and
// writes in batches.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "latency_histogram.h"
#include "libs/tpkt/tpkt.h"
#include "proc_stats.h"
#include "switch_model.h"

namespace varn::load {

struct LoadOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;              // 0: any free port
    std::string portFile;
    int32_t nodes = 100;            // nodes 0..nodes-1 are described and used
    double rate = 0;                // calls offered per second; 0: keep `concurrent` calls up
    int32_t concurrent = 0;
    int64_t totalCalls = 0;         // stop offering after this many (0: only the duration bounds it)
    double durationS = 5;           // how long calls are offered
    int64_t callTimeoutMs = 10000;  // a call not freed within this has failed
    int64_t readyTimeoutMs = 30000; // the service must have asked for the channel list by then
    int64_t fragmentMs = 20;        // playing time of one voice fragment
    int64_t reactionMs = 0;         // delay of the switch's answer to each command
    int32_t scenario = 1;
    std::string digits = "1234";    // keys the caller presses during the greeting
    // Voice fragments the flow expects: the greeting, then the phrase of the first key pressed.
    std::vector<uint16_t> greetingPhrase{1};
    std::vector<uint16_t> confirmationPhrase{2};
    std::string lineType;           // CP1251
    int32_t ownId = 7;
    int32_t serviceNumber = 3;
    int pid = 0;                    // the process whose CPU and memory are reported
    std::string pidFile;            // or the file that names it, read when the load starts
    bool perSecond = true;
    int32_t slowest = 0;            // the slowest samples kept with where their time went (0: none)
    // Faults: the link is closed dropEveryS seconds after the load started or the link came back
    // (0: never; none in the last 10 s of offering) and the calls up at that moment end by the fault; after the first drop and every refuseEvery-th after it the
    // first registration is refused and the link closed again (0: never); every malformedEveryS seconds a burst of
    // malformedBurst packets the service must ignore goes out (0: never).
    double dropEveryS = 0;
    int32_t refuseEvery = 0;
    double malformedEveryS = 0;
    int32_t malformedBurst = 100;
};

// One of the slowest latency samples of a run and where its time went, as far as load-gen sees
// it: its message waited in load-gen's output until the write that carried it (queued), the
// peer's answer came back into load-gen's socket (reply: the peer and both kernels), waited
// there until load-gen read it (waited) and within that read (handle). busy is the time
// load-gen spent in its own handlers from the write to the answer's read; prev names the handler
// that ran just before that read and its length.
struct SlowSample {
    uint64_t latencyNs = 0;
    int64_t atNs = 0;  // when the stimulus was stamped, since the load started
    int64_t monoNs = 0;  // the same on the steady clock (CLOCK_MONOTONIC), to line up with other traces
    int32_t node = -1;
    uint16_t sent = 0;    // payload code << 8 | sub-code (event or command code) of the stimulus
    uint16_t answer = 0;  // the same of the answer
    // -1 where load-gen does not know: the write left the ring of the last writes (queued, reply,
    // busy), or the kernel gave no receive time (waited; reply then runs to the read).
    int64_t queuedNs = -1, replyNs = -1, waitedNs = -1, handleNs = 0, busyNs = -1, idleNs = 0, prevNs = 0;
    uint8_t prev = 0;     // LoadDriver::Handler
    uint64_t readSeq = 0;  // samples of one read are one episode: only the slowest is kept
    std::string line(int rank) const;  // "SLOW rank=.. latency_us=.. ..."
};

struct LoadSummary {
    uint64_t offered = 0, completed = 0, failed = 0, timeouts = 0, unexpected = 0, blocked = 0, stray = 0,
             violations = 0;
    uint64_t maxActive = 0;
    // Faults: calls up when the link was dropped (faultedOffered of them not yet taken), offers
    // not made while the link was down, drops, refused registrations, drops after which the
    // service registered and asked for the channel list again (restored) and completed a call
    // after that (restoredWork), malformed packets sent.
    uint64_t faulted = 0, faultedOffered = 0, notOffered = 0, drops = 0, refusals = 0, restored = 0,
             restoredWork = 0, malformed = 0;
    LatencyHistogram reconnect;  // from a drop to the channel list request on the new link
    double seconds = 0;
    LatencyHistogram latency;
    // The same without load-gen's own delays: from the write that handed the message to the
    // kernel to the time the kernel received the answer (the read's receive time, or the read
    // itself where the kernel gave none). What the peer and the two kernels took.
    LatencyHistogram peer;
    std::vector<SlowSample> slowest;  // slowest first, one per read of the link
    ProcStats service, self;
    uint64_t serviceCpuMs = 0, selfCpuMs = 0;  // used during the load
    bool ready = false;
    // Offers lost: those that found no idle node. Any lost offer fails the run.
    uint64_t lost() const { return blocked; }
    bool clean() const {
        return ready && failed == 0 && lost() == 0 && violations == 0 && stray == 0 && offered > 0 &&
               completed + faulted == offered && restored == drops && restoredWork == drops;
    }
    std::string line() const;  // the RESULT line
};

class LoadDriver final : private sim::SwitchModel::Host {
public:
    LoadDriver(asio::io_context& io, LoadOptions opt);
    bool start(std::string& err);
    uint16_t port() const { return port_; }
    const LoadSummary& summary() const { return sum_; }
    void interrupt();

    enum Handler : uint8_t { HNone, HRead, HWrite, HTick, HTickReport };
    static const char* handlerName(uint8_t h);

private:
    enum class Phase : uint8_t { Idle, Offered, Answering, Greeting, Confirming, Releasing, Broken };
    enum class Stage : uint8_t { WaitLink, WaitList, Running, Draining, Done };
    struct Call {
        Phase phase = Phase::Idle;
        bool greetingEnded = false;
        bool confirmEnded = false;
        bool digitsSent = false;
        bool answered = false;     // msOnline or msAnswer went out for the line
        bool offlineSent = false;  // msOffline went out after the release
        int64_t deadlineNs = 0;
        int64_t stimulusNs = 0;  // when the last message for this node went out; 0 once answered
        uint64_t stimulusBatch = 0;  // the write that carries it
        uint16_t stimulusKind = 0;
    };
    struct Pending {
        int64_t due;
        uint64_t seq;
        sim::SwitchModel::Reaction r;
    };

    // SwitchModel::Host
    void schedule(int64_t delayMs, sim::SwitchModel::Reaction&& r) override;
    void violation(const std::string& what) override;
    bool owned(int32_t node) const override { return owners_[size_t(node)] == opt_.ownId; }
    void notOwned(const std::string& what) override;
    bool answersOnline(int32_t) const override { return false; }
    int64_t commandDelayMs(uint8_t) const override { return opt_.reactionMs; }
    int64_t answerDelayMs() const override { return 100; }
    int64_t fragmentMs() const override { return opt_.fragmentMs; }
    bool autoReact() const override { return true; }

    void accept();
    void read(uint64_t gen);
    void readStamped(uint64_t gen);
    void onRead(uint64_t gen, const asio::error_code& ec, size_t n, int64_t arrivedNs);
    // Closes the link; a fault (not a refusal) also ends every call up and counts as a drop.
    void dropLink(bool fault);
    void sendMalformed();
    void flush();
    void tick();
    void onPacket(std::string_view packet);
    void onPayload(std::string_view p);
    void onRegistration();
    void onOwnerRequest(std::string_view p);
    void onCommand(std::string_view p);
    void deliver(const sim::SwitchModel::Reaction& r);
    void sendPayload(std::string_view payload);
    void sendForNode(int32_t node);  // scratch_ goes out, stamped as the node's stimulus
    void offer(int64_t now);
    void complete(int32_t node);
    void failCall(int32_t node, const char* why, uint8_t code);
    void unexpected(int32_t node, const char* why, uint8_t code);
    void stray(int32_t node, const char* what);
    // The phrase of a cmConnectVoice (whole payload) is the expected one.
    static bool isPhrase(std::string_view p, const std::vector<uint16_t>& phrase);
    void sample(int32_t node, int64_t now, uint16_t answer);
    void keepSlow(const Call& c, int32_t node, uint64_t d, int64_t now, uint16_t answer);
    // Accounts a handler's time to the loop, for SlowSample's busy, idle and prev.
    struct Busy {
        LoadDriver& d;
        uint8_t kind;
        int64_t start;
        Busy(LoadDriver& driver, uint8_t k);
        ~Busy();
    };
    void report(int64_t now, bool final);
    void startLoad(int64_t now);
    void watchService();
    void finish();
    bool ours(int32_t node) const { return node >= 0 && node < opt_.nodes; }
    bool active(const Call& c) const { return c.phase != Phase::Idle && c.phase != Phase::Broken; }
    static int64_t nowNs();
    static const char* phaseName(Phase p);

    asio::io_context& io_;
    LoadOptions opt_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::socket sock_;
    asio::steady_timer timer_;
    uint16_t port_ = 0;
    bool linked_ = false;
    bool serving_ = false;        // the channel list went out on this link: calls may be offered
    uint64_t linkGen_ = 0;        // counts links, so that handlers of a closed one do nothing
    bool refuseNext_ = false;     // the next registration is refused
    bool awaitingWork_ = false;   // restored, no call completed since
    int64_t dropAt_ = 0, nextDrop_ = 0, nextMalformed_ = 0;
    uint32_t rng_ = 1;
    asio::steady_timer refuseTimer_;
    bool writing_ = false;
    tpkt::Reassembler rx_;
    std::vector<char> readBuf_ = std::vector<char>(256 * 1024);
    std::string out_, inFlight_, scratch_;
    // The times of the last writes, by write number modulo the ring, for SlowSample.
    struct Batch {
        uint64_t n = UINT64_MAX;
        int64_t issuedNs = 0, busyAtIssue = 0;
    };
    std::vector<Batch> batches_ = std::vector<Batch>(4096);
    uint64_t batchCount_ = 0;  // writes issued
    uint64_t readSeq_ = 0;
    int64_t readArrivedNs_ = 0;  // the kernel's receive time of the last read (0: not known)
    int64_t readStartNs_ = 0, readBusyAt_ = 0, readIdleNs_ = 0, readPrevNs_ = 0;
    uint8_t readPrev_ = HNone;
    int64_t busyNs_ = 0, handlerStart_ = 0, lastHandlerEnd_ = 0, lastHandlerNs_ = 0;
    uint8_t lastHandler_ = HNone;
    std::string dtmf_;

    sim::SwitchModel model_;
    std::vector<int32_t> owners_ = std::vector<int32_t>(size_t(sim::kNodeCount), -1);
    std::vector<Call> calls_;
    std::vector<int32_t> freeRing_;  // idle nodes, least recently freed first
    size_t freeHead_ = 0, freeCount_ = 0;
    std::vector<Pending> pending_;   // a min-heap on (due, seq)
    uint64_t seq_ = 0;

    Stage stage_ = Stage::WaitLink;
    int64_t t0_ = 0, loadStart_ = 0, offerEnd_ = 0, drainEnd_ = 0, lastReport_ = 0, lastScan_ = 0;
    uint64_t active_ = 0, attempts_ = 0, printedFailures_ = 0;
    LoadSummary sum_;
    LatencyHistogram interval_;
    uint64_t lastOffered_ = 0, lastCompleted_ = 0, lastFailed_ = 0, lastLost_ = 0;
    ProcStats serviceAtStart_, selfAtStart_;
};

}  // namespace varn::load
