/*
 * Plays the switch side of a link to one connecting service and measures how fast that service
 * reacts. Received bytes pass from readStamped through onRead and the frame reassembler to
 * onPacket; owner requests and commands then move a per-node call phase forward and feed the
 * switch model, whose reactions come back through schedule and deliver. Outgoing messages gather
 * in out_ and leave in batches through flush. A 1 ms tick fires due reactions, offers calls,
 * injects faults, checks deadlines and reports. The handlers share this state without locks, so
 * they must run one at a time. Once finish has set the stage to Done, remaining handlers return
 * early.
 */
#include "load_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <iostream>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <time.h>

#include "catalogue.h"
#include "platform/wire.h"

namespace varn::load {

using asio::ip::tcp;
using sim::SwitchModel;
namespace ms = sim::ms;
namespace cm = sim::cm;

namespace {

// Nanoseconds in a millisecond. Clock readings and deadlines are kept in nanoseconds, while
// timeouts in the options and reaction delays come in milliseconds.
constexpr int64_t kMs = 1000000;
// Applies separately to failed calls, violations, stray messages and blocked offers. The counters
// themselves go on past it, so the summary stays exact when the printing has stopped.
constexpr uint64_t kMaxPrintedFailures = 10;

// An offset the reader cannot reach gives -1, the same value deliver uses for "no node".
int32_t readI32(std::string_view p, size_t off) {
    WireReader r(p);
    if (!r.seek(off)) return -1;
    return r.i32(-1);
}

// The standard heap functions keep the greatest element in front, so ordering by "later" puts the
// earliest reaction there. Equal due times fall back to the sequence number: of two reactions due
// at the same instant with seq 1 and 2, the one with seq 1 fires first.
bool laterFirst(const auto& a, const auto& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }

}  // namespace

// Histograms without samples give 0 for their percentiles, and a run without measured time gives
// rate 0, so the line keeps the same fields however the run ended.
std::string LoadSummary::line() const {
    char b[640];
    std::snprintf(b, sizeof b,
                  "RESULT offered=%llu completed=%llu failed=%llu timeouts=%llu unexpected=%llu blocked=%llu lost=%llu "
                  "stray=%llu violations=%llu seconds=%.3f rate=%.1f max_active=%llu latency_samples=%llu "
                  "p50_us=%.1f p99_us=%.1f max_us=%.1f cpu_ms=%llu peak_rss_kb=%llu self_cpu_ms=%llu",
                  (unsigned long long)offered, (unsigned long long)completed, (unsigned long long)failed,
                  (unsigned long long)timeouts, (unsigned long long)unexpected, (unsigned long long)blocked,
                  (unsigned long long)lost(),
                  (unsigned long long)stray, (unsigned long long)violations, seconds,
                  seconds > 0 ? double(completed) / seconds : 0.0, (unsigned long long)maxActive,
                  (unsigned long long)latency.count(), double(latency.percentile(0.50)) / 1000.0,
                  double(latency.percentile(0.99)) / 1000.0, double(latency.max()) / 1000.0,
                  (unsigned long long)(service.ok ? serviceCpuMs : 0), (unsigned long long)service.peakRssKb,
                  (unsigned long long)selfCpuMs);
    // Copied out here because the same buffer is filled again for the second half.
    std::string s = b;
    // The peer times are divided by 1000 to give microseconds, the reconnect times by 1e6 to give
    // milliseconds.
    std::snprintf(b, sizeof b,
                  " peer_p50_us=%.1f peer_p99_us=%.1f peer_max_us=%.1f faulted=%llu faulted_offered=%llu "
                  "not_offered=%llu drops=%llu refusals=%llu restored=%llu restored_work=%llu malformed=%llu "
                  "reconnect_p50_ms=%.1f reconnect_p99_ms=%.1f reconnect_max_ms=%.1f",
                  double(peer.percentile(0.50)) / 1000.0, double(peer.percentile(0.99)) / 1000.0,
                  double(peer.max()) / 1000.0, (unsigned long long)faulted, (unsigned long long)faultedOffered,
                  (unsigned long long)notOffered,
                  (unsigned long long)drops, (unsigned long long)refusals, (unsigned long long)restored,
                  (unsigned long long)restoredWork, (unsigned long long)malformed,
                  double(reconnect.percentile(0.50)) / 1e6, double(reconnect.percentile(0.99)) / 1e6,
                  double(reconnect.max()) / 1e6);
    s += b;
    // Tells a CPU time that could not be measured from a real 0, since cpu_ms prints 0 in both
    // cases.
    if (!service.ok) s += " service_stats=none";
    // The ready flag is set by startLoad, so this marks a run that ended before the load began.
    if (!ready) s += " ready=no";
    return s;
}

namespace {
// Undoes the packing done in sendForNode and at the calls of sample: message code in the high
// byte, sub-code in the low byte. For example 0x0701 splits into code 7 and sub 1, which reads
// "take".
std::string KindName(uint16_t kind) {
    const uint8_t code = uint8_t(kind >> 8), sub = uint8_t(kind);
    std::string_view name;
    switch (code) {
        case 110: return "offer";
        case 107: return "owner-report";
        case 7: return sub == 1 || sub == 3 ? "take" : "free";
        case 109: name = sim::EventName(sub); break;
        case 8: name = sim::CommandName(sub); break;
        default: break;
    }
    // Codes without a case and sub-codes without a known name both end here and print as numbers,
    // in the form "code/sub".
    return name.empty() ? std::to_string(code) + "/" + std::to_string(sub) : std::string(name);
}
}  // namespace

std::string SlowSample::line(int rank) const {
    // A negative interval prints as -1.0 whatever its size, which keeps it apart from a measured
    // 0; 1500 ns prints as 1.5.
    auto us = [](int64_t ns) { return ns < 0 ? -1.0 : double(ns) / 1000.0; };
    char b[512];
    // The strings returned by KindName are temporaries that live until the end of this full
    // expression, so their c_str() pointers hold for the call but must not be kept beyond it.
    std::snprintf(b, sizeof b,
                  "SLOW rank=%d latency_us=%.1f at_ms=%.3f mono_ms=%.3f node=%d sent=%s answer=%s queued_us=%.1f "
                  "reply_us=%.1f waited_us=%.1f handle_us=%.1f busy_us=%.1f idle_us=%.1f prev=%s "
                  "prev_us=%.1f",
                  rank, us(int64_t(latencyNs)), double(atNs) / 1e6, double(monoNs) / 1e6, node, KindName(sent).c_str(),
                  KindName(answer).c_str(), us(queuedNs), us(replyNs), us(waitedNs), us(handleNs),
                  us(busyNs), us(idleNs), LoadDriver::handlerName(prev), us(prevNs));
    return b;
}

const char* LoadDriver::handlerName(uint8_t h) {
    switch (h) {
        case HRead: return "read";
        case HWrite: return "write";
        case HTick: return "tick";
        case HTickReport: return "tick+report";
        default: return "none";
    }
}

// Scope guard around a handler. The start time is also put in handlerStart_, so that flush can
// work out how long the current handler has been busy before the guard ends.
LoadDriver::Busy::Busy(LoadDriver& driver, uint8_t k) : d(driver), kind(k), start(nowNs()) {
    d.handlerStart_ = start;
}

// Runs on early returns too, so a handler that leaves halfway is still counted. The kind is read
// here and not at the start, which lets tick relabel itself once it knows that it will print a
// report.
LoadDriver::Busy::~Busy() {
    const int64_t end = nowNs();
    d.busyNs_ += end - start;
    d.lastHandlerEnd_ = end;
    d.lastHandlerNs_ = end - start;
    d.lastHandler_ = kind;
}

LoadDriver::LoadDriver(asio::io_context& io, LoadOptions opt)
    : io_(io), opt_(std::move(opt)), acceptor_(io), sock_(io), timer_(io), refuseTimer_(io) {
    // Must come before the vectors are sized: the per-node loops run to opt_.nodes. A value of 0
    // or less becomes 1, and one above the table size becomes the table size.
    opt_.nodes = std::clamp(opt_.nodes, 1, sim::kNodeCount);
    calls_.resize(size_t(opt_.nodes));
    // A circular queue of idle nodes: offer takes from freeHead_, and a node that is done goes
    // back at freeHead_ + freeCount_, so the node idle longest is used next. With 4 nodes, after
    // offers on 0 and 1 and the end of the call on 1, node 1 is stored at (2 + 2) % 4 = 0 and the
    // next offers use 2, 3, 1.
    freeRing_.resize(size_t(opt_.nodes));
    for (int32_t n = 0; n < opt_.nodes; ++n) freeRing_[size_t(n)] = n;
    freeCount_ = size_t(opt_.nodes);
    dtmf_ = sim::DtmfDigits(opt_.digits);
    // Both buffers get the same capacity because flush swaps them; each takes its turn at
    // collecting and at being written.
    out_.reserve(1 << 20);
    inFlight_.reserve(1 << 20);
    scratch_.reserve(256);
    sum_.slowest.reserve(size_t(std::max(opt_.slowest, 0)) + 1);
    pending_.reserve(size_t(opt_.nodes) * 4);
}

// On Linux the steady clock is CLOCK_MONOTONIC, the clock readStamped converts the kernel's
// receive stamps to, so the two can be subtracted.
int64_t LoadDriver::nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* LoadDriver::phaseName(Phase p) {
    switch (p) {
        case Phase::Idle: return "idle";
        case Phase::Offered: return "offered";
        case Phase::Answering: return "answering";
        case Phase::Greeting: return "greeting";
        case Phase::Confirming: return "confirming";
        case Phase::Releasing: return "releasing";
        case Phase::Broken: return "failed";
    }
    return "?";
}

// Failure to parse the address, bind or listen comes back as false with the text in err, before
// any handler has been armed. On success the accept chain and the first tick are already under
// way, and the caller has to run the io_context.
bool LoadDriver::start(std::string& err) {
    try {
        tcp::endpoint ep(asio::ip::make_address(opt_.host), opt_.port);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        // Read back from the socket, because with port 0 in the options the system picks the port.
        port_ = acceptor_.local_endpoint().port();
    } catch (const std::exception& e) {
        err = e.what();
        return false;
    }
    // std::endl flushes, so a parent process reading this through a pipe sees the port at once.
    std::cout << "LISTENING " << port_ << std::endl;
    if (!opt_.portFile.empty()) {
        // Written under a temporary name, closed and then renamed: rename replaces the target in
        // one step, so a process polling for the port file does not find it half written.
        std::ofstream pf(opt_.portFile + ".tmp");
        pf << port_ << "\n";
        pf.close();
        std::rename((opt_.portFile + ".tmp").c_str(), opt_.portFile.c_str());
    }
    // Start of the wait for registration and the channel list; tick compares against it, so it has
    // to be set before the first tick.
    t0_ = nowNs();
    accept();
    tick();
    return true;
}

// Calls still up are counted as timeouts by finish. While the service is still awaited no message
// is printed, and after the end the call has no effect.
void LoadDriver::interrupt() {
    if (stage_ == Stage::Running || stage_ == Stage::Draining) std::cerr << "load-gen: interrupted\n";
    finish();
}

// ---------------------------------------------------------------------------------------------
// The link

// The acceptor stays open for the whole run, so that the service can come back after a drop;
// a second connection while one is up is closed at once (one service per run).
void LoadDriver::accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket s) {
        // Closing the acceptor in finish completes this wait with an error; returning without a
        // new accept ends the chain.
        if (ec || stage_ == Stage::Done) return;
        // When a link is already up, s is not moved from, and its destructor closes the second
        // connection on return.
        if (!linked_) {
            sock_ = std::move(s);
            // Otherwise Nagle's algorithm could hold small writes back until earlier data is
            // acknowledged, and that delay would show up in the measured latency.
            sock_.set_option(tcp::no_delay(true));
            // The two flags work as a pair: one has the kernel take a stamp when data arrives, the
            // other has it report the software stamps to the reader.
            const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
            // The result is not needed: if no stamps arrive, readStamped leaves the arrival time
            // at 0 and sample uses the time of handling instead.
            setsockopt(sock_.native_handle(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
            linked_ = true;
            // Drops a partial frame left from the previous link, which would otherwise be joined
            // to the first bytes of the new one.
            rx_.reset();
            // The new generation number goes with the handlers of this link; a handler carrying an
            // older number recognises itself as stale.
            read(++linkGen_);
        }
        accept();
    });
}

// The data is read with the time the kernel received it, so that the time an answer then waited
// for load-gen's own thread is not counted against the peer (LoadSummary::peer). Reads until
// the socket is empty before it waits again, so that no readiness is missed.
void LoadDriver::read(uint64_t gen) {
    // Posted rather than called, because onRead calls read again: a steady stream of data would
    // otherwise nest ever deeper, and the timer and write handlers would get no turn in between.
    asio::post(io_, [this, gen] { readStamped(gen); });
}

void LoadDriver::readStamped(uint64_t gen) {
    // Between posting and running, the link may have been dropped or replaced, and sock_ would
    // then be a different connection.
    if (stage_ == Stage::Done || gen != linkGen_) return;
    iovec iov{readBuf_.data(), readBuf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Tries to read first and waits only when nothing is there. An interrupted call takes the same
    // path as an empty socket, since the wait ends at once if data is ready.
    const ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        sock_.async_wait(tcp::socket::wait_read, [this, gen](const asio::error_code& ec) {
            if (stage_ == Stage::Done || gen != linkGen_) return;
            if (ec) return onRead(gen, ec, 0, 0);
            readStamped(gen);
        });
        return;
    }
    // Zero bytes from a stream socket means that the peer has closed its side; a negative result
    // carries its reason in errno.
    if (n <= 0) return onRead(gen, n == 0 ? asio::error::eof : asio::error_code(errno, asio::system_category()), 0, 0);
    int64_t arrived = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING) continue;
        scm_timestamping ts;
        // Copied out because the control data is a byte buffer that need not be aligned for the
        // structure.
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        // The kernel stamp is wall-clock time. Reading both clocks together shifts it to the
        // monotonic one: with a stamp of 1000, a wall clock of 1040 and a monotonic clock of 340,
        // arrival is 1000 - 1040 + 340 = 300, that is 40 before now.
        timespec real{}, mono{};
        clock_gettime(CLOCK_REALTIME, &real);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
        // A zero stamp means that no software time was taken; arrived then stays 0, which the
        // users of readArrivedNs_ take as unknown.
        if (ns(ts.ts[0]) != 0) arrived = ns(ts.ts[0]) - ns(real) + ns(mono);
    }
    onRead(gen, {}, size_t(n), arrived);
}

void LoadDriver::onRead(uint64_t gen, const asio::error_code& ec, size_t n, int64_t arrivedNs) {
    if (stage_ == Stage::Done || gen != linkGen_) return;
    Busy busy(*this, HRead);
    // Numbers the reads, so that keepSlow can tell samples that came from the same block of data.
    ++readSeq_;
    readArrivedNs_ = arrivedNs;
    readStartNs_ = busy.start;
    // Does not yet contain this handler, whose time is added when its guard ends. The values saved
    // here describe what load-gen did before the read and explain a slow sample.
    readBusyAt_ = busyNs_;
    readIdleNs_ = lastHandlerEnd_ ? busy.start - lastHandlerEnd_ : 0;
    readPrev_ = lastHandler_;
    readPrevNs_ = lastHandlerNs_;
    // A drop made on purpose changes linkGen_ and is filtered out above, so an error here is a
    // link the service ended, and that ends the run. linked_ is cleared first so that finish gives
    // "link lost" as the reason for the calls still up.
    if (ec) {
        std::cerr << "load-gen: the service closed the link (" << ec.message() << ")\n";
        linked_ = false;
        finish();
        return;
    }
    // The callback runs inside feed, once for each complete frame, so one read can handle several
    // packets. They share the arrival time stored above.
    bool ok = rx_.feed(readBuf_.data(), n, [this](std::string_view frame) { onPacket(frame); });
    // After a framing error the start of the next packet can no longer be found, so the run cannot
    // go on.
    if (!ok) {
        ++sum_.violations;
        std::cerr << "load-gen: TPKT framing error from the service\n";
        finish();
        return;
    }
    // Sends the answers to the packets of this read together, in one write.
    flush();
    if (stage_ != Stage::Done && gen == linkGen_) read(gen);
}

// With fault set, this is the deliberate break of a running link and ends the calls up. Without
// it, the link is closed after a refused registration: the calls were already settled by the drop
// before, and dropAt_ is kept, so the reconnect time includes the refusal.
void LoadDriver::dropLink(bool fault) {
    asio::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    linked_ = serving_ = false;
    // Makes the reads, the write completion and the refusal timer of this link stale. inFlight_ is
    // left alone, because a pending write may still be using it.
    ++linkGen_;
    out_.clear();
    if (!fault) return;
    // The calls up end by the fault; the switch forgets them, and the nodes are free again when
    // the service comes back and takes the channel list anew.
    const int64_t now = nowNs();
    ++sum_.drops;
    dropAt_ = now;
    // With refuseEvery = 3 the registrations after drops 1, 4 and 7 are refused; with 1, the one
    // after each drop.
    refuseNext_ = opt_.refuseEvery > 0 && (sum_.drops - 1) % uint64_t(opt_.refuseEvery) == 0;
    awaitingWork_ = false;
    // Reactions still waiting belong to calls that no longer exist and must not be sent on the
    // next link.
    pending_.clear();
    for (int32_t n = 0; n < opt_.nodes; ++n) {
        Call& c = calls_[size_t(n)];
        model_.node(n) = SwitchModel::Node{};
        owners_[size_t(n)] = -1;
        // Nodes without a running call are skipped: an idle one is already in the ring and would
        // be entered twice, and one whose call failed stays out.
        if (!active(c)) continue;
        ++sum_.faulted;
        if (c.phase == Phase::Offered) ++sum_.faultedOffered;
        c.phase = Phase::Idle;
        --active_;
        freeRing_[(freeHead_ + freeCount_) % freeRing_.size()] = n;
        ++freeCount_;
    }
}

// Packets the service must drop or ignore without harm to the calls up: frames that hold no
// envelope, envelopes of the wrong kind (a well-formed offer for node 0 inside) or with a block
// length past their end, unknown codes, known codes cut to their code byte, events for nodes
// outside the table, and collected notification data for sessions that do not exist.
void LoadDriver::sendMalformed() {
    // A simple repeatable generator: the same starting value gives the same packets. The lowest 8
    // bits are dropped because in this type of generator they repeat after a short period.
    auto next = [this] {
        rng_ = rng_ * 1103515245u + 12345u;
        return rng_ >> 8;
    };
    auto random = [&](size_t n) {
        std::string b(n, '\0');
        for (char& c : b) c = char(next());
        return b;
    };
    for (int32_t i = 0; i < opt_.malformedBurst; ++i) {
        std::string p;
        // Goes through the seven kinds in turn, so a burst of 7 sends one of each and a burst of
        // 10 repeats the first three.
        switch (i % 7) {
            // The length runs from 1 to kEnvelopeHeader + 3, one byte short of a header with its
            // 4-byte block length.
            case 0: tpkt::appendFrame(out_, random(1 + next() % (sim::kEnvelopeHeader + 3))); break;
            case 1: {
                sim::IncomingCall call;
                call.node = 0;
                call.scenario = opt_.scenario;
                sim::AppendFramedEnvelope(out_, sim::IncomingCallMessage(call), sim::kKindFromService);
                break;
            }
            case 2: {
                std::string env = sim::WrapEnvelope(random(1 + next() % 64));
                // The claimed length is 1 to 4096 more than the size of the whole envelope, so it
                // points past the end whatever the random part was.
                WireWriter(p).u32(uint32_t(env.size() + 1 + next() % 4096));
                env.replace(sim::kEnvelopeHeader, 4, p);
                tpkt::appendFrame(out_, env);
                break;
            }
            case 3:
                p = random(1 + next() % 200);
                p[0] = char(200 + next() % 11);  // 200..210: no such message
                sendPayload(p);
                break;
            case 4: {
                static constexpr uint8_t kCodes[] = {14, 17, 107, 109, 110, 118, 12};
                sendPayload(std::string(1, char(kCodes[next() % std::size(kCodes)])));
                break;
            }
            case 5: {
                // The values next to both ends of the valid range and the extremes of the type,
                // where a wrong bounds check would show.
                static constexpr int32_t kNodes[] = {-1, sim::kNodeCount, INT32_MAX, INT32_MIN};
                sendPayload(sim::NodeEvent(uint8_t(next()), kNodes[next() % std::size(kNodes)], random(next() % 8)));
                break;
            }
            case 6:
                // 12/0: LE32 session, a byte, the flag (0: more to come), then the data.
                WireWriter(p).u8(12).u8(0).i32(int32_t(1000000 + next() % 1000000)).u8(0).u8(0);
                p += random(1 + next() % 16000);
                sendPayload(p);
                break;
        }
        ++sum_.malformed;
    }
}

// Allows one write at a time. What is appended meanwhile waits in out_ and goes with the next
// call, which the completion handler makes itself.
void LoadDriver::flush() {
    if (writing_ || out_.empty() || !linked_) return;
    // The bytes being written must not move until the write completes. The swap leaves them
    // untouched in inFlight_ while out_ is free to grow.
    std::swap(out_, inFlight_);
    out_.clear();
    writing_ = true;
    // Must give the number sendForNode stored as stimulusBatch for the messages in this batch. The
    // slot in the ring also holds n, so that a reader can see whether it has been reused since.
    const uint64_t n = batchCount_++;
    const int64_t now = nowNs();
    // flush() runs inside a handler: the part of it so far counts as busy already.
    batches_[n % batches_.size()] = Batch{n, now, busyNs_ + (now - handlerStart_)};
    asio::async_write(sock_, asio::buffer(inFlight_), [this, gen = linkGen_](const asio::error_code& ec, size_t) {
        Busy busy(*this, HWrite);
        writing_ = false;
        inFlight_.clear();
        // This write belonged to an earlier link, so its error says nothing about the current one;
        // what has gathered since may go out now.
        if (gen != linkGen_) return flush();
        // Stops further writing; ending the run is left to onRead.
        if (ec) {
            linked_ = false;
            return;
        }
        flush();
    });
}

// Adds to out_ without writing, so a flush has to follow. A payload that cannot be framed counts
// as a violation.
void LoadDriver::sendPayload(std::string_view payload) {
    if (!sim::AppendFramedEnvelope(out_, payload)) ++sum_.violations;
}

// Sends what is in scratch_ and starts the call's latency clock. A later message to the same node
// restarts it, so the next reaction is timed from the last message sent.
void LoadDriver::sendForNode(int32_t node) {
    sendPayload(scratch_);
    if (ours(node) && active(calls_[size_t(node)])) {
        Call& c = calls_[size_t(node)];
        c.stimulusNs = nowNs();
        c.stimulusBatch = batchCount_;  // the next write takes what is in out_
        // Code 109 with sub-code 5 becomes 109 * 256 + 5 = 27909; a message of one byte gets
        // sub-code 0.
        c.stimulusKind = uint16_t(uint8_t(scratch_[0]) << 8 | (scratch_.size() > 1 ? uint8_t(scratch_[1]) : 0));
    }
}

void LoadDriver::onPacket(std::string_view packet) {
    sim::Unwrapped u = sim::UnwrapFromService(packet);
    if (!u.ok || !u.problem.empty()) {
        violation("envelope: " + u.problem);
        // An envelope that has a problem but could still be unwrapped is counted and then handled
        // as usual, so one defect does not stall the call.
        if (!u.ok) return;
    }
    onPayload(u.payload);
}

// The first byte selects the handler, so the payload must not be empty.
void LoadDriver::onPayload(std::string_view p) {
    switch (uint8_t(p[0])) {
        case 1: onRegistration(); break;
        case 7: onOwnerRequest(p); break;
        case 8: onCommand(p); break;
        case 11:
            // Accepted as the first request of the run or as the first one after a drop. A
            // repeated request on a link already in service is ignored, so the load does not start
            // twice.
            if (stage_ == Stage::WaitList || ((stage_ == Stage::Running || stage_ == Stage::Draining) && !serving_)) {
                // The list covers the whole node table; entries past opt_.nodes stay 0.
                std::vector<uint32_t> words(size_t(sim::kNodeCount), 0);
                for (int32_t n = 0; n < opt_.nodes; ++n) words[size_t(n)] = 0x0FFFFFFF;
                sendPayload(sim::ChannelListMessage(words));
                serving_ = true;
                if (stage_ == Stage::WaitList) {
                    startLoad(nowNs());
                } else {
                    ++sum_.restored;
                    sum_.reconnect.add(uint64_t(nowNs() - dropAt_));
                    // The next call to complete is then counted in restoredWork, which shows that
                    // the service takes calls again and has not merely reconnected.
                    awaitingWork_ = true;
                    nextDrop_ = nowNs() + int64_t(opt_.dropEveryS * 1e9);
                }
            }
            break;
        default: break;  // start requests, subscriptions, keep-alive answers: nothing to play
    }
}

void LoadDriver::onRegistration() {
    sim::RegistrationReply r;
    if (refuseNext_) {
        // Refused ("already registered"): the service stays unregistered on this link, which a
        // server closes a little later; the service then connects again.
        refuseNext_ = false;
        ++sum_.refusals;
        r.result = -2;
        sendPayload(sim::RegistrationReplyMessage(r));
        // The delay gives the refusal time to be written before the link goes down. If the link
        // has already changed by then, the generation check leaves the new one alone.
        refuseTimer_.expires_after(std::chrono::milliseconds(200));
        refuseTimer_.async_wait([this, gen = linkGen_](const asio::error_code& ec) {
            if (!ec && gen == linkGen_ && stage_ != Stage::Done) dropLink(false);
        });
        return;
    }
    std::string version;
    WireWriter(version).u32(sim::MakeVersion(2, 15, 101));
    // Overwrites the first four bytes of the block, so its length does not change.
    r.block.replace(0, 4, version);
    r.serviceNumber = opt_.serviceNumber;
    r.ownId = opt_.ownId;
    sendPayload(sim::RegistrationReplyMessage(r));
    for (int32_t n = 0; n < opt_.nodes; ++n) {
        sim::ChannelDef c;
        c.node = n;
        c.type = opt_.lineType;
        c.name = "L" + std::to_string(n);
        sendPayload(sim::ChannelMessage(c));
    }
    sendPayload(std::string(1, char(116)));
    sendPayload(std::string{char(112), char(1)});
    // After a drop the stage is already Running or Draining and has to stay so; otherwise the load
    // would start afresh.
    if (stage_ == Stage::WaitLink) stage_ = Stage::WaitList;
}

// ---------------------------------------------------------------------------------------------
// The call flow

void LoadDriver::sample(int32_t node, int64_t now, uint16_t answer) {
    Call& c = calls_[size_t(node)];
    // Without a message awaiting a reaction there is nothing to time: a second command in a row
    // gives no second sample.
    if (c.stimulusNs == 0 || !active(c)) return;
    // Clamped before the conversion, because a negative difference would become a huge unsigned
    // value.
    uint64_t d = uint64_t(std::max<int64_t>(0, now - c.stimulusNs));
    sum_.latency.add(d);
    interval_.add(d);
    int64_t handed = c.stimulusNs;
    // If the batch's slot has been reused, or the batch has not been written yet, the numbers
    // differ and the time the message was queued is used instead.
    if (const Batch& b = batches_[c.stimulusBatch % batches_.size()]; b.n == c.stimulusBatch) handed = b.issuedNs;
    // Leaves out load-gen's own delays on both sides. A message queued at 0 us, written at 20,
    // answered in the kernel at 120 and handled at 150 gives a latency of 150 and a peer time of
    // 100.
    sum_.peer.add(uint64_t(std::max<int64_t>(0, (readArrivedNs_ ? readArrivedNs_ : now) - handed)));
    if (opt_.slowest > 0 && (sum_.slowest.size() < size_t(opt_.slowest) || d > sum_.slowest.back().latencyNs))
        keepSlow(c, node, d, now, answer);
    c.stimulusNs = 0;
}

// Only for a sample slower than the fastest kept: a sorted array of a few entries, no allocation
// once it is full.
void LoadDriver::keepSlow(const Call& c, int32_t node, uint64_t d, int64_t now, uint16_t answer) {
    auto& v = sum_.slowest;
    // Answers from one read share the same wait, so one stall could fill the list. The slowest
    // sample of a read stands for them all.
    auto same = std::find_if(v.begin(), v.end(), [&](const SlowSample& s) { return s.readSeq == readSeq_; });
    if (same != v.end()) {
        if (same->latencyNs >= d) return;
        v.erase(same);
    } else if (v.size() >= size_t(opt_.slowest)) {
        v.pop_back();
    }
    SlowSample s;
    s.latencyNs = d;
    s.atNs = c.stimulusNs - loadStart_;
    s.monoNs = c.stimulusNs;
    s.node = node;
    s.sent = c.stimulusKind;
    s.answer = answer;
    s.readSeq = readSeq_;
    s.handleNs = now - readStartNs_;
    s.idleNs = readIdleNs_;
    s.prev = readPrev_;
    s.prevNs = readPrevNs_;
    const Batch& b = batches_[c.stimulusBatch % batches_.size()];
    // If the slot no longer holds this batch, the split into queue, reply and busy time is unknown
    // and those fields keep their defaults.
    if (b.n == c.stimulusBatch) {
        s.queuedNs = b.issuedNs - c.stimulusNs;
        s.replyNs = readStartNs_ - b.issuedNs;
        // The kernel time is used when it lies between the write and the read. Written at 100,
        // arrived at 400 and read at 450 gives a reply of 300 and a wait of 50; otherwise the
        // reply time covers the full 350.
        if (readArrivedNs_ >= b.issuedNs && readArrivedNs_ <= readStartNs_) {
            s.replyNs = readArrivedNs_ - b.issuedNs;
            s.waitedNs = readStartNs_ - readArrivedNs_;
        }
        s.busyNs = readBusyAt_ - b.busyAtIssue;
    }
    // The list runs from slowest to fastest, hence the reversed comparison. An equal latency goes
    // behind those already kept, so the last entry remains the one to beat.
    v.insert(std::upper_bound(v.begin(), v.end(), d, [](uint64_t x, const SlowSample& e) { return x > e.latencyNs; }),
             s);
}

void LoadDriver::onOwnerRequest(std::string_view p) {
    sim::NodeOwner req;
    // The node must be checked before it is used as an index into owners_ below.
    if (!sim::ParseNodeOwner(p.substr(1), req) || !SwitchModel::validNode(req.node)) {
        violation("node owner request of " + std::to_string(p.size()) + " bytes");
        return;
    }
    int32_t n = req.node;
    // Taken before the reply is built, because sending the reply can start the clock for the next
    // step.
    if (ours(n)) sample(n, nowNs(), uint16_t(7 << 8 | req.mode));
    sim::NodeOwner rep = req;
    rep.extSize = 18;
    // Modes 1 and 3 both take the node and are both answered with mode 1; other values are treated
    // as a free request.
    bool take = req.mode == 1 || req.mode == 3;
    if (take) {
        owners_[size_t(n)] = opt_.ownId;
        rep.mode = 1;
        rep.owner = opt_.ownId;
    } else {
        owners_[size_t(n)] = -1;
        rep.mode = 0;
        rep.owner = -1;
    }
    scratch_.clear();
    sim::AppendOwnershipReport(scratch_, rep, false);
    if (!ours(n)) {
        sendPayload(scratch_);
        return stray(n, "node owner request for a node outside the load");
    }
    Call& c = calls_[size_t(n)];
    // The take is the expected first reaction to an offer. The report goes out through
    // sendForNode, so the service's next command is timed from it.
    if (take && c.phase == Phase::Offered) {
        c.phase = Phase::Answering;
        sendForNode(n);
        return;
    }
    // The free request ends a call, but counts as complete only after the offline event has been
    // sent. The report goes through sendPayload, as no further reaction is awaited.
    if (!take && c.phase == Phase::Releasing) {
        sendPayload(scratch_);
        if (!c.offlineSent) return unexpected(n, "free request before the offline event", 0);
        return complete(n);
    }
    sendPayload(scratch_);
    // The request is answered even at the wrong moment, and then a running call fails. A call that
    // has already failed matches neither branch and is left quiet.
    if (active(c)) unexpected(n, take ? "take request" : "free request", 0);
    else if (c.phase == Phase::Idle) stray(n, "node owner request without a call");
}

void LoadDriver::onCommand(std::string_view p) {
    // Byte 0 is the message code, byte 1 the command and bytes 2 to 5 the node, so the checks need
    // 6 bytes. Shorter commands skip them but still reach the model.
    if (p.size() >= 6) {
        uint8_t code = uint8_t(p[1]);
        int32_t n = readI32(p, 2);
        // These conference commands are kept out of the per-node checks, since the number at
        // offset 2 is not taken as a node for them.
        bool nodeFirst = code != cm::DestroyConference && code != cm::AddNodeToConference &&
                         code != cm::AddNodeToConferenceIn && code != cm::RemoveNodeFromConference;
        if (nodeFirst && ours(n)) {
            sample(n, nowNs(), uint16_t(8 << 8 | code));
            Call& c = calls_[size_t(n)];
            // Commands that neither advance nor fail a call while it is answering, in the greeting
            // or in the confirmation. They are not excused before the take.
            bool neutral = code == cm::GetNodeStatus || code == cm::Seizure || code == cm::Hold || code == cm::Free;
            // The expected path is Offered, Answering, Greeting, Confirming, Releasing. Some steps
            // also need an event sent earlier by deliver: the line answered, the greeting ended,
            // the confirmation ended.
            switch (c.phase) {
                case Phase::Idle: stray(n, "hardware command without a call"); break;
                case Phase::Broken: break;
                case Phase::Offered: unexpected(n, "hardware command before the take", code); break;
                case Phase::Answering:
                    if (code == cm::ConnectVoice) {
                        if (!c.answered) unexpected(n, "greeting before the line was answered", code);
                        else if (!isPhrase(p, opt_.greetingPhrase)) unexpected(n, "not the greeting phrase", code);
                        else c.phase = Phase::Greeting;
                    } else if (!neutral) {
                        unexpected(n, "hardware command while answering", code);
                    }
                    break;
                case Phase::Greeting:
                    if (code == cm::ConnectVoice && c.greetingEnded) {
                        if (!isPhrase(p, opt_.confirmationPhrase)) unexpected(n, "not the phrase of the key", code);
                        else c.phase = Phase::Confirming;
                    } else if (!neutral) {
                        unexpected(n, "hardware command during the greeting", code);
                    }
                    break;
                case Phase::Confirming:
                    if (code == cm::Disconnect && c.confirmEnded) c.phase = Phase::Releasing;
                    else if (!neutral) unexpected(n, "hardware command during the confirmation", code);
                    break;
                case Phase::Releasing:
                    // Stricter than the neutral list: Seizure, Hold and Free fail the call here,
                    // while a repeated Disconnect is accepted.
                    if (code != cm::GetNodeStatus && code != cm::Disconnect)
                        unexpected(n, "hardware command after the release", code);
                    break;
            }
        }
    }
    // Comes after the phase change, because the model's reaction may be delivered at once: deliver
    // sends the digits on VoiceStart only if the phase is already Greeting.
    model_.onCommand(p, *this);
}

// The length must match exactly, so a phrase of 3 fragments needs 7 + 6 = 13 bytes. The play count
// in byte 6 is not compared.
bool LoadDriver::isPhrase(std::string_view p, const std::vector<uint16_t>& phrase) {
    // 08 16, node, play count, then the fragments as 16-bit numbers.
    if (p.size() != 7 + 2 * phrase.size()) return false;
    WireReader r(p);
    r.seek(7);
    for (uint16_t f : phrase)
        if (r.u16() != f) return false;
    return true;
}

void LoadDriver::deliver(const SwitchModel::Reaction& r) {
    scratch_.clear();
    // The model writes the message into scratch_. If it has nothing to send, the state of the call
    // stays as it is.
    if (!model_.fire(r, scratch_, *this)) return;
    int32_t n = r.node;
    const bool event = r.kind == SwitchModel::Reaction::Kind::Event || r.kind == SwitchModel::Reaction::Kind::Conference;
    // For events the node is read from the finished message. ConferenceInfo and messages too short
    // to hold a node give -1, so they are sent without touching a call.
    if (event) n = scratch_.size() >= 6 && uint8_t(scratch_[1]) != ms::ConferenceInfo ? readI32(scratch_, 2) : -1;
    sendForNode(n);
    if (!ours(n)) return;
    Call& c = calls_[size_t(n)];
    if (event) {
        const uint8_t code = uint8_t(scratch_[1]);
        if (code == ms::Online || code == ms::Answer) c.answered = true;
        // An offline event outside Releasing does not count towards the proper end of a call;
        // onOwnerRequest checks this flag at the free request.
        if (code == ms::Offline && c.phase == Phase::Releasing) c.offlineSent = true;
    }
    using K = SwitchModel::Reaction::Kind;
    if (r.kind == K::VoiceStart && c.phase == Phase::Greeting && !c.digitsSent) {
        // The caller presses the keys while the greeting plays, one event per key.
        c.digitsSent = true;
        // Each key restarts the latency clock, so with the digits "12" the next command is timed
        // from the event for "2".
        for (char d : dtmf_) {
            scratch_.clear();
            sim::AppendNodeEvent(scratch_, ms::Number, n, std::string_view(&d, 1));
            sendForNode(n);
        }
    } else if (r.kind == K::VoiceEnd) {
        if (c.phase == Phase::Greeting) c.greetingEnded = true;
        else if (c.phase == Phase::Confirming) c.confirmEnded = true;
    }
}

void LoadDriver::schedule(int64_t delayMs, SwitchModel::Reaction&& r) {
    // Without a delay the reaction is delivered inside the caller's own call, before control
    // returns to the model.
    if (delayMs <= 0) return deliver(r);
    pending_.push_back({nowNs() + delayMs * kMs, ++seq_, std::move(r)});
    std::push_heap(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return laterFirst(a, b); });
}

void LoadDriver::violation(const std::string& what) {
    if (++sum_.violations <= kMaxPrintedFailures) std::cerr << "load-gen: protocol violation: " << what << "\n";
}

void LoadDriver::notOwned(const std::string& what) {
    if (++sum_.stray <= kMaxPrintedFailures) std::cerr << "load-gen: " << what << "\n";
}

// Counts a message that fits no running call. It fails nothing, unlike unexpected.
void LoadDriver::stray(int32_t node, const char* what) {
    if (++sum_.stray <= kMaxPrintedFailures) std::cerr << "load-gen: node " << node << ": " << what << "\n";
}

// The caller has to make sure that a node is free; the ring is not checked here.
void LoadDriver::offer(int64_t now) {
    int32_t n = freeRing_[freeHead_];
    freeHead_ = (freeHead_ + 1) % freeRing_.size();
    --freeCount_;
    Call& c = calls_[size_t(n)];
    // Clears the flags and the clock of the previous call on this node. The phase must be set
    // before sendForNode, which starts the clock for active calls only.
    c = Call{};
    c.phase = Phase::Offered;
    // One deadline covers the whole call from offer to release, not each step.
    c.deadlineNs = now + opt_.callTimeoutMs * kMs;
    model_.node(n).line = SwitchModel::Line::Ringing;
    model_.node(n).callId = int32_t(sum_.offered + 1);
    sim::IncomingCall call;
    call.node = n;
    call.scenario = opt_.scenario;
    scratch_.clear();
    sim::AppendIncomingCall(scratch_, call);
    sendForNode(n);
    ++sum_.offered;
    ++active_;
    sum_.maxActive = std::max<uint64_t>(sum_.maxActive, active_);
}

void LoadDriver::complete(int32_t node) {
    Call& c = calls_[size_t(node)];
    c.phase = Phase::Idle;
    ++sum_.completed;
    if (awaitingWork_) {
        awaitingWork_ = false;
        ++sum_.restoredWork;
    }
    --active_;
    freeRing_[(freeHead_ + freeCount_) % freeRing_.size()] = node;
    ++freeCount_;
}

// Counted on top of failed, so failed already includes these calls as well as the timeouts.
void LoadDriver::unexpected(int32_t node, const char* why, uint8_t code) {
    ++sum_.unexpected;
    failCall(node, why, code);
}

void LoadDriver::failCall(int32_t node, const char* why, uint8_t code) {
    Call& c = calls_[size_t(node)];
    if (++printedFailures_ <= kMaxPrintedFailures) {
        std::cerr << "load-gen: call on node " << node << " failed in phase " << phaseName(c.phase) << ": " << why;
        if (code) std::cerr << " (" << sim::CommandName(code) << ")";
        std::cerr << "\n";
    }
    // The node stays out of the run: what the service still does with it is no longer a call.
    c.phase = Phase::Broken;
    ++sum_.failed;
    --active_;
}

// ---------------------------------------------------------------------------------------------
// The clock

void LoadDriver::startLoad(int64_t now) {
    stage_ = Stage::Running;
    sum_.ready = true;
    // The common zero point for the offered rate, the duration, the first report and the first
    // deadline scan.
    loadStart_ = lastReport_ = lastScan_ = now;
    nextDrop_ = now + int64_t(opt_.dropEveryS * 1e9);
    nextMalformed_ = now + int64_t(opt_.malformedEveryS * 1e9);
    watchService();
    selfAtStart_ = ReadProcStats(0);
}

// The measured process may be named by a file that appears only once it has been started; its
// figures count from the first time it is seen.
void LoadDriver::watchService() {
    if (opt_.pid == 0 && !opt_.pidFile.empty()) {
        std::ifstream in(opt_.pidFile);
        int pid = 0;
        if (in >> pid && pid > 0) opt_.pid = pid;
    }
    // Taken once. Since report calls this too, a process that appears late still gets its starting
    // figures.
    if (opt_.pid > 0 && !serviceAtStart_.ok) serviceAtStart_ = ReadProcStats(opt_.pid);
}

void LoadDriver::tick() {
    if (stage_ == Stage::Done) return;
    Busy busy(*this, HTick);
    int64_t now = busy.start;
    auto cmp = [](const Pending& a, const Pending& b) { return laterFirst(a, b); };
    while (!pending_.empty() && pending_.front().due <= now) {
        std::pop_heap(pending_.begin(), pending_.end(), cmp);
        // Moved out of the heap before delivery, because deliver can schedule new reactions and so
        // change pending_ while this one is in use.
        Pending p = std::move(pending_.back());
        pending_.pop_back();
        deliver(p.r);
    }
    if (stage_ == Stage::WaitLink || stage_ == Stage::WaitList) {
        if (now - t0_ > opt_.readyTimeoutMs * kMs) {
            std::cerr << "load-gen: the service did not " << (stage_ == Stage::WaitLink ? "register" : "ask for the channel list")
                      << " within " << opt_.readyTimeoutMs << " ms\n";
            return finish();
        }
    }
    if (stage_ == Stage::Running) {
        double elapsed = double(now - loadStart_) / 1e9;
        bool limitReached = opt_.totalCalls > 0 && attempts_ >= uint64_t(opt_.totalCalls);
        if (elapsed >= opt_.durationS || limitReached) {
            // No more calls are offered from here on; those up may still finish.
            stage_ = Stage::Draining;
            offerEnd_ = now;
        } else if (opt_.rate > 0) {
            // The target counts from the start of the load, so a late tick catches up by itself.
            // At a rate of 50 per second it is 1 at the start and int(5.5) + 1 = 6 after 0.11 s.
            uint64_t target = uint64_t(opt_.rate * elapsed) + 1;
            if (opt_.totalCalls > 0) target = std::min<uint64_t>(target, uint64_t(opt_.totalCalls));
            if (!serving_ && attempts_ < target) {
                // The link is down: these calls are not offered, nor made up for later.
                sum_.notOffered += target - attempts_;
                attempts_ = target;
            }
            while (attempts_ < target) {
                // Counted whether or not a node is free, so a blocked offer is not tried again on
                // the next tick.
                ++attempts_;
                if (freeCount_ > 0) {
                    offer(now);
                } else if (++sum_.blocked <= kMaxPrintedFailures) {
                    // No idle node: the offer is lost, not queued.
                    std::cerr << "load-gen: offer lost, all " << opt_.nodes << " nodes busy\n";
                }
            }
        } else {
            // Without a rate, the number of calls up is held at the wanted level: a call that ends
            // is replaced on a following tick.
            while (serving_ && active_ < uint64_t(std::max(opt_.concurrent, 0)) && freeCount_ > 0 &&
                   (opt_.totalCalls == 0 || attempts_ < uint64_t(opt_.totalCalls))) {
                ++attempts_;
                offer(now);
            }
        }
    }
    if (stage_ == Stage::Running && serving_ && opt_.malformedEveryS > 0 && now >= nextMalformed_) {
        // Steps on from the planned time and not from now, so a late tick does not shift the later
        // bursts.
        nextMalformed_ += int64_t(opt_.malformedEveryS * 1e9);
        sendMalformed();
    }
    // A drop comes dropEveryS after the load started or the link came back, never in the last
    // 10 s of offering, so that the service has the time to come back and take calls again.
    if (stage_ == Stage::Running && opt_.dropEveryS > 0 && serving_ && now >= nextDrop_ &&
        double(now - loadStart_) / 1e9 + 10 <= opt_.durationS) {
        std::cerr << "load-gen: dropping the link, " << active_ << " calls up\n";
        dropLink(true);
    }
    // Measured from the deliberate drop; a refusal in between does not extend the time.
    if ((stage_ == Stage::Running || stage_ == Stage::Draining) && !serving_ && sum_.drops > 0 &&
        now - dropAt_ > opt_.readyTimeoutMs * kMs) {
        std::cerr << "load-gen: the service did not come back within " << opt_.readyTimeoutMs << " ms of a drop\n";
        return finish();
    }
    // Looking through the nodes every 50 ms instead of on each tick keeps the cost down; a timeout
    // may be noticed that much later.
    if ((stage_ == Stage::Running || stage_ == Stage::Draining) && now - lastScan_ >= 50 * kMs) {
        lastScan_ = now;
        for (int32_t n = 0; n < opt_.nodes; ++n) {
            Call& c = calls_[size_t(n)];
            if (active(c) && c.deadlineNs < now) {
                ++sum_.timeouts;
                failCall(n, "no release in time", 0);
            }
        }
    }
    // The extra second lets even the last call offered reach its deadline and be found by the scan
    // above before the run ends.
    if (stage_ == Stage::Draining && (active_ == 0 || now - offerEnd_ > (opt_.callTimeoutMs + 1000) * kMs)) {
        drainEnd_ = now;
        return finish();
    }
    if ((stage_ == Stage::Running || stage_ == Stage::Draining) && now - lastReport_ >= 1000 * kMs) {
        lastReport_ = now;
        // The guard records this kind when it ends, so a slow sample that follows shows the report
        // as the preceding work.
        busy.kind = HTickReport;
        report(now, false);
    }
    flush();
    // Set from the end of this tick, so slow ticks do not pile up behind one another.
    timer_.expires_after(std::chrono::milliseconds(1));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) tick();
    });
}

void LoadDriver::report(int64_t now, bool final) {
    watchService();
    ProcStats svc = opt_.pid > 0 ? ReadProcStats(opt_.pid) : ProcStats{};
    ProcStats self = ReadProcStats(0);
    // If the process can no longer be read, the last good figures stay in the summary.
    if (svc.ok) {
        sum_.service = svc;
        // The smaller of the two is subtracted so that the unsigned result cannot wrap: 100 now
        // against 120 at the start gives 0.
        sum_.serviceCpuMs = svc.cpuMs - std::min(svc.cpuMs, serviceAtStart_.cpuMs);
    }
    sum_.self = self;
    sum_.selfCpuMs = self.cpuMs - std::min(self.cpuMs, selfAtStart_.cpuMs);
    if (final || !opt_.perSecond) return;
    char b[400];
    std::snprintf(b, sizeof b,
                  "%6.1f s: offered %llu completed %llu failed %llu lost %llu active %llu | latency p50 %.1f us p99 %.1f us "
                  "max %.1f us | service cpu %llu ms rss %llu kB | load-gen cpu %llu ms",
                  double(now - loadStart_) / 1e9, (unsigned long long)(sum_.offered - lastOffered_),
                  (unsigned long long)(sum_.completed - lastCompleted_), (unsigned long long)(sum_.failed - lastFailed_),
                  (unsigned long long)(sum_.lost() - lastLost_),
                  (unsigned long long)active_, double(interval_.percentile(0.5)) / 1000.0,
                  double(interval_.percentile(0.99)) / 1000.0, double(interval_.max()) / 1000.0,
                  (unsigned long long)sum_.serviceCpuMs, (unsigned long long)(svc.ok ? svc.rssKb : 0),
                  (unsigned long long)sum_.selfCpuMs);
    std::cout << b << std::endl;
    // The printed counts cover the time since the previous report, so the totals are remembered
    // and the interval's histogram is emptied.
    lastOffered_ = sum_.offered;
    lastCompleted_ = sum_.completed;
    lastFailed_ = sum_.failed;
    lastLost_ = sum_.lost();
    interval_.clear();
}

void LoadDriver::finish() {
    // Several paths can end the run; the first one does the work and later calls return here.
    if (stage_ == Stage::Done) return;
    int64_t now = nowNs();
    if (stage_ == Stage::Running || stage_ == Stage::Draining) {
        // Calls still up at the end did not reach their release.
        for (int32_t n = 0; n < opt_.nodes; ++n)
            if (active(calls_[size_t(n)])) {
                ++sum_.timeouts;
                failCall(n, linked_ ? "still up at the end of the run" : "link lost", 0);
            }
        // After a normal drain the time runs to the end of the drain; otherwise it runs to now.
        sum_.seconds = double((drainEnd_ ? drainEnd_ : now) - loadStart_) / 1e9;
        report(now, true);
    }
    // Comes after the final report and before the cancelling, so handlers that still run see Done
    // and return.
    stage_ = Stage::Done;
    asio::error_code ec;
    timer_.cancel();
    acceptor_.close(ec);
    // Let the last writes go before the link closes.
    flush();
    // The handler holds a shared pointer to its own timer, which keeps the timer alive after
    // finish returns. This object must outlive those 50 ms as well, since the handler closes its
    // socket before stopping the io_context.
    auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
    t->async_wait([this, t](const asio::error_code&) {
        asio::error_code e;
        sock_.shutdown(tcp::socket::shutdown_both, e);
        sock_.close(e);
        io_.stop();
    });
}

}  // namespace varn::load
