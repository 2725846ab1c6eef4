/*
 * Plays the server end of a TPKT connection to one or several services and checks their behaviour
 * against a script. Packets from a Link are unwrapped, logged and answered in onLinkPacket(), then
 * offered to the current wait; script steps come from loadScript() or a control connection and run
 * one at a time in advance(). Both sides meet in log_, cursor_ and waiter_: a step searches the
 * log first and then waits for new entries or its timer. Most server code acts on the service in
 * cur_, which ServiceScope sets, so callbacks must enter a scope first. Load the script before
 * start(), which runs the first steps.
 */
#include "simulator.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <random>

#include "catalogue.h"
#include "libs/tpkt/tpkt.h"
#include "platform/cp1251.h"
#include "platform/wire.h"
#include "script_text.h"

namespace varn::sim {

using asio::ip::tcp;

namespace {

// Changes ASCII letters only, 'A' (65) to 'a' (97); bytes above 127 pass through untouched, so the
// result does not depend on a locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

}  // namespace

// One TCP connection from the service; every packet travels as one TPKT frame.
class Simulator::Link : public std::enable_shared_from_this<Link> {
public:
    Link(Simulator& sim, tcp::socket sock) : sim_(sim), sock_(std::move(sock)) {}
    size_t svc = 0;  // the service it serves
    void start() { read(); }
    void write(std::string bytes) {
        // Writing after close is silently ignored, so a late reaction does no harm.
        if (closed_) return;
        out_.push_back(std::move(bytes));
        // A size of 1 means that no write was in flight. With more queued, the handler in
        // writeNext() goes on, so two async_write operations never overlap on the socket and mix
        // their bytes.
        if (out_.size() == 1) writeNext();
    }
    void close() {
        if (closed_) return;
        // Set before the socket is touched: the read and write handlers that the close cancels see
        // the flag and return without reporting a second closure.
        closed_ = true;
        asio::error_code ec;
        // The error_code forms keep a peer that has already gone from raising an exception here.
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }
    bool closed() const { return closed_; }

private:
    void read() {
        // The handler holds a shared pointer, so the Link outlives its removal from svcs_ until
        // the pending read has completed.
        auto self = shared_from_this();
        sock_.async_read_some(asio::buffer(buf_), [this, self](const asio::error_code& ec, size_t n) {
            if (closed_) return;
            if (ec) {
                sim_.onLinkClosed(this, ec == asio::error::eof ? "closed by the service" : ec.message());
                return;
            }
            // One read may hold part of a frame or several frames; the reassembler keeps the state
            // between reads and calls back per frame.
            bool ok = re_.feed(buf_.data(), n, [&](std::string_view frame) {
                // Handling one frame may close this link; the remaining frames of the same read
                // are then skipped.
                if (!closed_) sim_.onLinkPacket(this, frame);
            });
            // Checked again because a frame handler may have closed the link, in which case
            // neither an error report nor a new read is wanted.
            if (closed_) return;
            if (!ok) {
                sim_.violation("TPKT framing error from the service");
                sim_.onLinkClosed(this, "TPKT framing error");
                return;
            }
            read();
        });
    }
    void writeNext() {
        auto self = shared_from_this();
        // The buffer refers to the string at the front of out_. Appending to a deque leaves
        // references to its elements valid, so write() may queue more meanwhile, but the front
        // must stay until the handler runs.
        asio::async_write(sock_, asio::buffer(out_.front()), [this, self](const asio::error_code& ec, size_t) {
            // On an error the front element stays in the queue, so write() starts no further
            // operation on this link.
            if (ec || closed_) return;
            out_.pop_front();
            if (!out_.empty()) writeNext();
        });
    }

    Simulator& sim_;
    tcp::socket sock_;
    tpkt::Reassembler re_;
    std::array<char, 16384> buf_{};
    std::deque<std::string> out_;
    bool closed_ = false;
};

// One control connection: script lines in, one "OK" / "FAIL ..." / "ERROR ..." line out per line.
class Simulator::Control : public std::enable_shared_from_this<Control> {
public:
    Control(Simulator& sim, tcp::socket sock) : sim_(sim), sock_(std::move(sock)) {}
    void start() { read(); }
    void reply(const std::string& text) {
        if (!sock_.is_open()) return;
        out_.push_back(text + "\n");
        // Same rule as in Link::write(): only the reply that finds the queue empty starts a write,
        // the others wait for its handler.
        if (out_.size() == 1) writeNext();
    }

private:
    void read() {
        auto self = shared_from_this();
        asio::async_read_until(sock_, in_, '\n', [this, self](const asio::error_code& ec, size_t n) {
            if (ec) return;
            // n counts the bytes up to and including the newline; the buffer may already hold the
            // start of later lines, so only n bytes are copied and consumed.
            std::string line(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + std::ptrdiff_t(n));
            in_.consume(n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // Handled before the next read is started, so lines of one connection reach the
            // simulator in the order they were sent.
            sim_.onControlLine(self, line);
            read();
        });
    }
    void writeNext() {
        auto self = shared_from_this();
        asio::async_write(sock_, asio::buffer(out_.front()), [this, self](const asio::error_code& ec, size_t) {
            if (ec) return;
            out_.pop_front();
            if (!out_.empty()) writeNext();
        });
    }

    Simulator& sim_;
    tcp::socket sock_;
    // The limit bounds one line: if 65536 bytes arrive without a newline, the read ends with an
    // error and the connection takes no more commands.
    asio::streambuf in_{65536};
    std::deque<std::string> out_;
};

Simulator::Simulator(asio::io_context& io, Options opt)
    : io_(io), opt_(std::move(opt)), acceptor_(io), controlAcceptor_(io) {
    // delayFor() falls back on this entry with at(), which throws if it is missing, so "default"
    // must stay in the map.
    cfg_.delays["default"] = 20;
    cfg_.delays["answer"] = 100;
}

Simulator::~Simulator() = default;

// ---------------------------------------------------------------------------------------------
// Start, accept, record

bool Simulator::start(std::string& err) {
    // The acceptor calls used here throw on failure; a bad address or an occupied port ends up in
    // err and a false result.
    try {
        tcp::endpoint ep(asio::ip::make_address(opt_.host), opt_.port);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        // Read back from the socket, because a configured port of 0 lets the system choose one;
        // reopenListener() later needs the real number.
        port_ = acceptor_.local_endpoint().port();
        listening_ = true;
        // A negative control port means no control connection at all, while 0 asks for a free
        // port.
        if (opt_.controlPort >= 0) {
            tcp::endpoint cep(asio::ip::make_address(opt_.host), uint16_t(opt_.controlPort));
            controlAcceptor_.open(cep.protocol());
            controlAcceptor_.set_option(tcp::acceptor::reuse_address(true));
            controlAcceptor_.bind(cep);
            controlAcceptor_.listen();
            controlPort_ = controlAcceptor_.local_endpoint().port();
        }
    } catch (const std::exception& e) {
        err = e.what();
        return false;
    }
    if (!opt_.recordFile.empty()) {
        // Opened before the first record() call, so the file also holds the "listening" line; an
        // earlier file of that name is truncated.
        recordFile_.open(opt_.recordFile, std::ios::out | std::ios::trunc);
        if (!recordFile_) {
            err = "cannot write the record file " + opt_.recordFile;
            return false;
        }
    }
    // The first lines on stdout tell a test process the ports it asked to be chosen.
    std::cout << "LISTENING " << port_ << "\n";
    if (opt_.controlPort >= 0) std::cout << "CONTROL " << controlPort_ << "\n";
    std::cout << std::flush;
    record("==", "listening on " + opt_.host + ":" + std::to_string(port_));
    accept();
    if (opt_.controlPort >= 0) {
        // A local struct gives the accept handler a named function to call again for the next
        // connection. Closing controlAcceptor_ in finish() completes the accept with an error, and
        // that ends the loop.
        struct Loop {
            static void go(Simulator* s) {
                s->controlAcceptor_.async_accept([s](const asio::error_code& ec, tcp::socket sock) {
                    if (ec) return;
                    auto c = std::make_shared<Control>(*s, std::move(sock));
                    s->controls_.push_back(c);
                    c->start();
                    go(s);
                });
            }
        };
        Loop::go(this);
    }
    // Runs the steps queued by loadScript() up to the first one that waits. It comes last so that
    // they find the listener open and the record file ready.
    advance();
    return true;
}

void Simulator::reopenListener() {
    try {
        // Uses port_, not opt_.port: if the system chose the port, the service must find the
        // simulator on the same number again.
        tcp::endpoint ep(asio::ip::make_address(opt_.host), port_);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        record("==", "listening again on port " + std::to_string(port_));
        accept();
    } catch (const std::exception& e) {
        // accept() re-arms itself only while this flag is set, so it must not claim a listener
        // that could not be opened.
        listening_ = false;
        fail(std::string("cannot listen again: ") + e.what());
    }
}

void Simulator::accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket sock) {
        if (ec) return;  // closed by "listen off" or at the end
        // One service: a new connection replaces the old one. Several: each connection serves the
        // first declared service that has none.
        size_t slot = 0;
        if (servicesDeclared_) {
            // svcs_.size() stands for "no free slot" and remains if the loop finds every declared
            // service connected. Without declared services the slot is always 0.
            slot = svcs_.size();
            for (size_t i = 0; i < svcs_.size(); ++i)
                if (!svcs_[i].link) {
                    slot = i;
                    break;
                }
        }
        if (slot == svcs_.size()) {
            record("==", "connection refused: every declared service is connected");
            asio::error_code ignored;
            sock.close(ignored);
        } else {
            ServiceScope scope(*this, slot);
            // The old link goes first, so its Disconnect entry stands in the log before the new
            // Connect entry and its nodes are free again.
            if (svcs_[slot].link) dropLink("a new connection replaces it");
            auto link = std::make_shared<Link>(*this, std::move(sock));
            link->svc = slot;
            svcs_[slot].link = link;
            // A new generation number invalidates timers set by after() before this connection
            // existed.
            ++svcs_[slot].gen;
            record("==", label(slot) + "service connected");
            // Logged before the first read is started, so a Connect entry precedes every message
            // of its connection.
            log_.push_back({Entry::Connect, {}, false, slot});
            link->start();
            checkWaiter(log_.size() - 1);
        }
        // Re-armed after a refusal too; once listening_ is false, no further accept is started.
        if (listening_) accept();
    });
}

int Simulator::serviceIndex(const std::string& name) const {
    for (size_t i = 0; i < svcs_.size(); ++i)
        if (svcs_[i].name == name) return int(i);
    return -1;
}

// Finds connected services only: an id whose service has no link gives -1, just like an unknown
// id.
int Simulator::serviceByOwnId(int32_t id) const {
    for (size_t i = 0; i < svcs_.size(); ++i)
        if (svcs_[i].link && ownId(i) == id) return int(i);
    return -1;
}

// Marks used for dir are "->" to the service, "<-" from it, "==" for notes and "!!" for problems.
// The time is in seconds since t0_, so 12.3456 s with "->" gives "   12.346 -> ". Each line is
// flushed, so a reader can follow the run and an abrupt end loses little.
void Simulator::record(const char* dir, const std::string& text, std::string_view bytes, bool hex) {
    double t = std::chrono::duration<double>(Clock::now() - t0_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%9.3f %s ", t, dir);
    std::string line = stamp + text;
    if (hex) line += " | " + Hex(bytes, opt_.hexLimit);
    if (recordFile_.is_open()) recordFile_ << line << '\n' << std::flush;
    if (opt_.echo) std::cout << line << '\n' << std::flush;
}

void Simulator::violation(const std::string& what) {
    // Only strict mode counts a violation as a failure; otherwise it is noted in the record and
    // the result of the run is unaffected.
    if (cfg_.strict) fail("protocol violation by the service: " + what);
    else record("!!", "protocol violation by the service: " + what);
}

// Counts and reports but does not stop the run; the callers decide whether finish() follows.
void Simulator::fail(const std::string& what) {
    ++failures_;
    record("!!", "FAIL " + what);
    std::cerr << "central-sim: FAIL " << what << std::endl;
}

void Simulator::interrupt() {
    if (finished_) return;
    // Stopped from outside while the script still had work: its call flow was not seen through.
    if (stepRunning_) fail("stopped while waiting: " + current_.text);
    else if (!steps_.empty()) fail("stopped before line " + std::to_string(steps_.front().line) + ": " + steps_.front().text);
    // Called after the failure has been counted, so the closing record line includes it.
    finish();
}

void Simulator::finish() {
    if (finished_) return;
    // Set at once, although the loop stops 100 ms later: advance() starts no more steps in
    // between, and a second finish() or interrupt() returns immediately.
    finished_ = true;
    record("==", failures_ ? "end: " + std::to_string(failures_) + " failure(s)" : "end: all expectations met");
    // Let queued writes leave before the loop stops.
    auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
    // The handler owns the timer through t; without that copy the timer would be destroyed on
    // return, and its wait cancelled.
    t->async_wait([this, t](const asio::error_code&) {
        for (Svc& svc : svcs_)
            if (svc.link) svc.link->close();
        asio::error_code ec;
        acceptor_.close(ec);
        controlAcceptor_.close(ec);
        io_.stop();
    });
}

// Runs fn for the current service after ms milliseconds, or at once, inside this call, if ms is
// zero or less. A delayed call is tied to the present connection: set at generation 3 for 100 ms,
// it is dropped if the link closes after 40 ms, since the generation is then 4, even if the
// service has reconnected by the time the timer fires.
void Simulator::after(int64_t ms, std::function<void()> fn) {
    if (ms <= 0) {
        fn();
        return;
    }
    auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(ms));
    t->async_wait([this, t, svc = cur_, gen = svcs_[cur_].gen, fn = std::move(fn)](const asio::error_code& ec) {
        if (ec || gen != svcs_[svc].gen || !svcs_[svc].link) return;
        // By the time the timer fires cur_ may name another service, so the one that set the timer
        // is restored for the call.
        ServiceScope scope(*this, svc);
        fn();
    });
}

// everyMs must be greater than zero, as it divides. The number of messages is rounded down: 1000
// ms at one per 30 ms gives 33.
void Simulator::startFlood(std::string payload, int64_t everyMs, int64_t forMs) {
    auto f = std::make_shared<Flood>();
    f->payload = std::move(payload);
    f->everyMs = everyMs;
    f->total = forMs / everyMs;
    f->start = Clock::now();
    record("==", "flood: " + std::to_string(f->total) + " x " + Describe(f->payload, false) + " every " +
                     std::to_string(everyMs) + " ms");
    floodStep(f);
}

void Simulator::floodStep(const std::shared_ptr<Flood>& f) {
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - f->start).count();
    // The count due is worked out from the time elapsed, so late timers do not slow the flood:
    // with one message per 20 ms, 70 ms after the start 70 / 20 + 1 = 4 are due, and if 2 have
    // gone, 2 more go now. The + 1 sends the first message at time zero.
    const int64_t due = std::min(f->total, elapsed / f->everyMs + 1);
    while (f->sent < due && connected()) {
        send(f->payload);
        ++f->sent;
    }
    // after() drops this call if the link has closed, so a flood ends with its connection and does
    // not resume on the next one.
    if (f->sent < f->total) after(f->everyMs, [this, f] { floodStep(f); });
}

int64_t Simulator::delayFor(std::string_view what) const {
    // The name is looked up in lower case, so keys of cfg_.delays must be stored in lower case to
    // be found.
    auto it = cfg_.delays.find(lower(what));
    if (it != cfg_.delays.end()) return it->second;
    return cfg_.delays.at("default");
}

// ---------------------------------------------------------------------------------------------
// The link

void Simulator::send(std::string_view payload) {
    size_t to = cur_;
    // A hardware event goes to the service that holds its node.
    if (payload.size() >= 6 && uint8_t(payload[0]) == 109) {
        const int32_t n = ReadI32(payload, 2);
        if (validNode(n))
            if (int owner = serviceByOwnId(owners_[size_t(n)]); owner >= 0) to = size_t(owner);
    }
    sendTo(to, payload);
}

void Simulator::sendTo(size_t svc, std::string_view payload) {
    const std::shared_ptr<Link>& link = svcs_[svc].link;
    // Without a link the message is dropped and not recorded, so the record shows no message to an
    // absent service.
    if (!link) return;
    record("->", label(svc) + Describe(payload, false), payload, true);
    // The payload goes into the envelope first and the envelope into the TPKT frame. The record
    // line above shows the bare payload, without either layer.
    std::string frame = tpkt::frame(WrapEnvelope(payload));
    if (frame.empty()) {
        record("!!", "payload too long for one frame, not sent");
        return;
    }
    link->write(std::move(frame));
}

// Adds neither envelope nor TPKT header: the caller supplies every byte that goes on the wire,
// which also allows frames that break the rules.
void Simulator::sendRaw(std::string bytes, const std::string& what) {
    const std::shared_ptr<Link>& link = svcs_[cur_].link;
    if (!link) return;
    record("->", label(cur_) + "RAW " + what, bytes, true);
    link->write(std::move(bytes));
}

// Works on the service in cur_, so callers outside a handler of that service need a ServiceScope.
// With no link it does nothing, so a closure is logged once.
void Simulator::dropLink(const std::string& why) {
    Svc& svc = svcs_[cur_];
    if (!svc.link) return;
    svc.link->close();
    svc.link.reset();
    ++svc.gen;  // pending reactions belong to the old link
    // Remembered before the flag is cleared, because only the loss of a registered service changes
    // the workstation list.
    const bool wasRegistered = svc.registered;
    svc.registered = false;
    record("==", label(cur_) + "link closed: " + why);
    // The service is gone: a real server gives its nodes back.
    for (int32_t n = 0; n < kNodeCount; ++n)
        if (owners_[size_t(n)] == ownId(cur_)) owners_[size_t(n)] = -1;
    log_.push_back({Entry::Disconnect, {}, false, cur_});
    checkWaiter(log_.size() - 1);
    // Sent last: the flag is already cleared, so the list no longer names this service, and only
    // those still registered receive it.
    if (servicesDeclared_ && wasRegistered) sendWorkstations();
}

// Long runs (the load benchmark) would keep every message; entries well behind the cursor go.
void Simulator::trimLog() {
    constexpr size_t kKeep = 100000;
    if (log_.size() < 2 * kKeep || cursor_ < kKeep) return;
    // Entries at or after the cursor stay, and at least kKeep remain. With 200000 entries and the
    // cursor at 150000, 100000 are dropped and the cursor moves to 50000.
    size_t drop = std::min(cursor_, log_.size() - kKeep);
    log_.erase(log_.begin(), log_.begin() + std::ptrdiff_t(drop));
    cursor_ -= drop;
    // Positions into the log must shift with it; a wait that began inside the dropped part now
    // begins at 0.
    waiter_.from = waiter_.from > drop ? waiter_.from - drop : 0;
}

void Simulator::onLinkClosed(Link* link, const std::string& why) {
    // A link that has been replaced may still report; only the one its service currently holds may
    // end the connection, otherwise the new link would be dropped in its place.
    if (link->svc >= svcs_.size() || svcs_[link->svc].link.get() != link) return;
    ServiceScope scope(*this, link->svc);
    dropLink(why);
}

void Simulator::onLinkPacket(Link* link, std::string_view packet) {
    if (link->svc >= svcs_.size() || svcs_[link->svc].link.get() != link) return;
    ServiceScope scope(*this, link->svc);
    Unwrapped u = UnwrapFromService(packet);
    if (!u.ok) {
        record("<-", label(cur_) + "undecodable packet (" + u.problem + ")", packet, true);
        violation("envelope: " + u.problem);
        return;
    }
    // The envelope was readable but had a flaw: it is reported and the payload is still handled.
    if (!u.problem.empty()) violation("envelope: " + u.problem);
    std::string_view p = u.payload;
    record("<-", label(cur_) + Describe(p, true), p, true);
    // Trimming comes before the new entry is added, so the index taken below stays valid for
    // checkWaiter().
    trimLog();
    log_.push_back({Entry::Message, std::string(p), false, cur_});
    size_t index = log_.size() - 1;
    // The server's immediate answers go out before the waiting step sees the message, so a script
    // that continues on a message finds the default reaction already done.
    onPayload(p);
    checkWaiter(index);
}

// ---------------------------------------------------------------------------------------------
// Server behaviour

void Simulator::onPayload(std::string_view p) {
    uint8_t code = uint8_t(p[0]);
    switch (code) {
        case 1: onRegistration(p); break;
        case 7: onOwnerRequest(p); break;
        case 8: onCommand(p); break;
        case 11:
            if (cfg_.autoList) sendChannelList();
            break;
        case 18: onNodeRequest(p); break;
        case 113: {
            std::string expected;
            // The expected answer has 6 bytes: the code, the low byte of the own id and the
            // service number as LE32. The whole payload is compared, so extra bytes count as a
            // violation too.
            WireWriter(expected).u8(113).u8(uint8_t(ownId(cur_) & 0xFF)).i32(serviceNumber(cur_));
            if (p != expected)
                violation("keep-alive answer 113 is " + Hex(p) + ", expected " + Hex(expected));
            break;
        }
        case 41:
            if (p.size() != 1) violation("keep-alive answer 41 carries " + std::to_string(p.size() - 1) + " extra bytes");
            break;
        case 9:
        case 12: onSubscription(p); break;
        case 17: onSessionMessage(p); break;
        case 3:
        case 13:
        case 212: break;  // recorded; the script checks them when it cares
        default: violation("unknown message code " + std::to_string(code)); break;
    }
}

void Simulator::onSubscription(std::string_view p) {
    if (p.size() < 2) return;
    const uint8_t code = uint8_t(p[0]), sub = uint8_t(p[1]);
    int manager = -1;
    bool add = false;
    // Two subcodes per list, one to add and one to remove: 9/0x15 adds the session to list 0 and
    // 9/0x17 removes it, 9/0x12 and 9/0x13 do so for list 1, 12/0 and 12/2 for list 2.
    if (code == 9 && (sub == 0x15 || sub == 0x17)) manager = 0, add = sub == 0x15;
    else if (code == 9 && (sub == 0x12 || sub == 0x13)) manager = 1, add = sub == 0x12;
    else if (code == 12 && (sub == 0 || sub == 2)) manager = 2, add = sub == 0;
    if (manager < 0) return;  // start requests and conference-manager commands: recorded only
    if (p.size() != 6) {
        violation("subscription " + std::to_string(code) + "/" + std::to_string(sub) + " of " + std::to_string(p.size()) +
                  " bytes, expected 6");
        return;
    }
    // The 6 bytes checked above are the code, the subcode and this LE32.
    const int32_t session = ReadI32(p, 2);
    if (add) subscribers_[size_t(manager)].insert(session);
    else subscribers_[size_t(manager)].erase(session);
}

// Builds message 141, the code followed by the records one after another. With declared services
// every registered one receives the same full list; otherwise only the current service gets the
// records of workstations_.
void Simulator::sendWorkstations() {
    std::string p(1, char(141));
    if (servicesDeclared_) {
        // Every registered service, as an automation service named after its script name.
        for (size_t i = 0; i < svcs_.size(); ++i) {
            if (!svcs_[i].registered) continue;
            // A fixed record of 128 bytes, zero where nothing is written. Each replace() swaps
            // equal lengths, so the size must not change: the id takes bytes 0 to 3, the
            // 16-character text 8 to 23 and the name starts at 34.
            std::string rec(128, '\0');
            rec.replace(0, 4, Le32(ownId(i)));
            rec.replace(8, 16, "RORUDUZUVUdivozu");
            // Cut to 25 bytes, so the name ends at byte 58 at the latest.
            const std::string name = svcs_[i].name.substr(0, 25);
            rec.replace(34, name.size(), name);
            p += rec;
        }
    }
    for (const auto& [id, rec] : workstations_) p += rec;
    if (!servicesDeclared_) return send(p);
    for (size_t i = 0; i < svcs_.size(); ++i)
        if (svcs_[i].registered) sendTo(i, p);
}

void Simulator::onRegistration(std::string_view p) {
    std::vector<std::string> items;
    // A bad list is reported but still answered, so the service does not hang without a reply.
    if (!SplitListText(p.substr(1), items)) violation("registration text is not a valid list");
    ++registrations_;
    // The n-th registration takes the n-th configured result and the last one repeats: with
    // results -1, 0 the first attempt is refused and the second and later ones succeed. The count
    // runs over all services, and cfg_.results must hold at least one value.
    size_t k = std::min(registrations_, cfg_.results.size()) - 1;
    RegistrationReply r;
    r.result = cfg_.results[k];
    r.block = cfg_.block;
    // The first four bytes of the block carry the version and overwrite what was configured there.
    r.block.replace(0, 4, Le32(int32_t(cfg_.version)));
    r.serviceNumber = serviceNumber(cur_);
    r.ownId = ownId(cur_);
    r.trailer = cfg_.trailer;
    r.defaultAonIndex = cfg_.aonIndex;
    r.defaultCategory = cfg_.category;
    send(RegistrationReplyMessage(r));
    // A negative result is a refusal: the service gets no channels or ready message and does not
    // count as registered.
    if (r.result < 0) return;
    if (cfg_.autoChannels) sendChannels();
    if (cfg_.autoReady) send(std::string(1, char(116)));
    if (cfg_.autoHardware) send(std::string{char(112), char(1)});
    // Set before the list is sent, so the new service appears in it and receives it too.
    svcs_[cur_].registered = true;
    if (servicesDeclared_) sendWorkstations();
}

void Simulator::sendChannels() {
    for (auto& [n, c] : channels_) send(ChannelMessage(c));
}

void Simulator::sendChannelList() {
    // One word per node, with the node number as its index; a node that has neither a channel nor
    // an owner stays 0.
    std::vector<uint32_t> words(size_t(kNodeCount), 0);
    for (int32_t n = 0; n < kNodeCount; ++n) {
        int32_t owner = owners_[size_t(n)];
        auto it = channels_.find(n);
        if (it == channels_.end() && owner < 0) continue;
        // The low 28 bits hold the owner, all ones if the node is free, and bit 28 marks
        // listMode3. Owner 5 with the mark gives 0x10000005, a free node without it 0x0FFFFFFF.
        uint32_t w = owner >= 0 ? uint32_t(owner) & 0x0FFFFFFF : 0x0FFFFFFF;
        if (it != channels_.end() && it->second.listMode3) w |= 1u << 28;
        words[size_t(n)] = w;
    }
    send(ChannelListMessage(words));
}

// n must be a valid node, as it indexes owners_ unchecked. A negative owner frees the node, and
// the report goes to the current service through send().
void Simulator::setOwner(int32_t n, int32_t owner, bool report) {
    owners_[size_t(n)] = owner;
    if (!report) return;
    NodeOwner o;
    o.node = n;
    o.mode = owner >= 0 ? 1 : 0;
    o.owner = owner;
    send(OwnershipReport(o, cfg_.shortOwnerReports));
}

void Simulator::onOwnerRequest(std::string_view p) {
    NodeOwner req;
    // Only a record too short to parse, or an invalid node further down, ends the handling; a
    // wrong length, owner or extension size is reported and the request is still answered.
    if (!ParseNodeOwner(p.substr(1), req)) {
        violation("node owner request of " + std::to_string(p.size()) + " bytes is too short");
        return;
    }
    if (p.size() != 1 + kNodeOwnerRecSize)
        violation("node owner request of " + std::to_string(p.size()) + " bytes instead of 36");
    const int32_t own = ownId(cur_);
    if (req.owner != own)
        violation("node owner request carries owner " + std::to_string(req.owner) + ", not OwnId " +
                  std::to_string(own));
    if (req.extSize != 18) violation("node owner request extension size " + std::to_string(req.extSize));
    if (!validNode(req.node)) {
        violation("node owner request for node " + std::to_string(req.node));
        return;
    }
    // A reference into the table: assigning to owner in the switch changes the real ownership.
    int32_t& owner = owners_[size_t(req.node)];
    // The answer starts as a copy of the request, so fields not set below return as they came,
    // including the mode when a take or free succeeds.
    NodeOwner rep = req;
    rep.extSize = 18;
    // Both are worked out before the switch changes the owner. With neither set, the node is free.
    bool mine = owner == own, other = owner >= 0 && !mine;
    int handTo = -1;  // mode 5 to another connected service: it gets the node
    switch (req.mode) {
        case 0:  // free
            // Only the holder can give a node back; anybody else is told, with mode 1, who holds
            // it, and the table stays as it is.
            if (other) {
                rep.mode = 1;
                rep.owner = owner;
                record("==", "free of node " + std::to_string(req.node) + " owned by service " + std::to_string(owner));
            } else {
                owner = -1;
                rep.owner = -1;
            }
            break;
        case 1:  // take
        case 3:
            if (other) {
                rep.mode = 1;
                rep.owner = owner;
                record("==", "take of node " + std::to_string(req.node) + " refused: owned by service " +
                                 std::to_string(owner));
            } else {
                owner = own;
                rep.owner = own;
            }
            break;
        case 5:  // handed over to another service, named by the cause
            if (!other) {
                handTo = serviceByOwnId(req.cause);
                // Handing a node to oneself, or to an id that is not connected, simply frees it.
                if (handTo == int(cur_)) handTo = -1;
                owner = handTo >= 0 ? ownId(size_t(handTo)) : -1;
            }
            rep.owner = -1;
            break;
        // Other modes behave like a take, except that the answer keeps the requested mode when
        // another service holds the node.
        default:
            rep.owner = other ? owner : own;
            if (!other) owner = own;
            break;
    }
    send(OwnershipReport(rep, cfg_.shortOwnerReports));
    // The giver has had its answer by now; the new owner gets a separate report with mode 1, its
    // own id and the cause cleared, as the cause named the receiver of the handover.
    if (handTo >= 0) {
        NodeOwner grant = rep;
        grant.mode = 1;
        grant.owner = ownId(size_t(handTo));
        grant.cause = 0;
        record("==", "node " + std::to_string(req.node) + " handed over from " + svcs_[cur_].name + " to " +
                         svcs_[size_t(handTo)].name);
        sendTo(size_t(handTo), OwnershipReport(grant, cfg_.shortOwnerReports));
    }
}

void Simulator::onSessionMessage(std::string_view p) {
    // 17, LE32 kind, LE32 1, LE32 the other service, the payload; the other service gets
    // 17, LE32 kind, LE32 this service, the payload.
    if (p.size() < 13) {
        violation("session message 17 of " + std::to_string(p.size()) + " bytes, expected at least 13");
        return;
    }
    const int32_t kind = ReadI32(p, 1), one = ReadI32(p, 5), other = ReadI32(p, 9);
    if (one != 1) violation("session message 17 carries " + std::to_string(one) + " where 1 belongs");
    const int to = serviceByOwnId(other);
    // A connected service receives session messages only after its registration has succeeded.
    if (to < 0 || !svcs_[size_t(to)].registered) {
        record("==", "session message kind " + std::to_string(kind) + " for service " + std::to_string(other) +
                         ", which is not connected: dropped");
        return;
    }
    std::string routed;
    // The 13 header bytes shrink to 9, because the constant 1 is left out and the receiver's id is
    // replaced by the sender's. The payload may be empty.
    WireWriter(routed).u8(17).i32(kind).i32(ownId(cur_)).bytes(p.substr(13));
    // Addressed directly, since send() would deliver it to the sender.
    sendTo(size_t(to), routed);
}

void Simulator::onNodeRequest(std::string_view p) {
    std::vector<std::pair<std::string, std::string>> items;
    if (!ParseRequest(p, items)) {
        violation("node request 18 is malformed");
        return;
    }
    WireReader r(p);
    uint32_t n = 0;
    r.skip(1);
    r.read(n);
    // Skips the code and the text of n bytes; exactly four zero bytes must remain. The default of
    // 1 makes a failed read count as wrong, and the request is answered in any case.
    if (r.skip(n) && (r.remaining() != 4 || r.u32(1) != 0)) violation("node request 18 does not end with LE32(0)");
    std::string keys;
    bool list = false;
    int64_t wanted = -1;
    for (auto& [k, v] : items) {
        if (k == "ListRequest" && v == "1") list = true;
        // A value that is not a number becomes -1, which is no valid node, and so is treated as if
        // no node had been named.
        if (k == "Node") wanted = ParseInt(v).value_or(-1);
        // Everything but Node is echoed in the answer; Node is left out because the server puts
        // the chosen one there.
        if (k != "Node") keys += k + "=" + v + "\r\n";
    }
    auto usable = [&](int32_t node) { return owners_[size_t(node)] < 0 || owners_[size_t(node)] == ownId(cur_); };
    // A list request only names the usable nodes and assigns none.
    if (list) {
        std::string nodes;
        for (auto& [node, c] : channels_)
            if (usable(node)) nodes += std::to_string(node) + "\r\n";
        send(NodeRequestAnswer(keys, nodes));
        return;
    }
    int32_t chosen = -1;
    // A valid node is a firm wish: if another service holds it, the request fails and no
    // substitute is offered.
    if (validNode(wanted)) {
        if (usable(int32_t(wanted))) chosen = int32_t(wanted);
    } else {
        // Without a valid wish the first channel that nobody owns is taken; nodes the service
        // already holds are passed over here.
        for (auto& [node, c] : channels_)
            if (owners_[size_t(node)] < 0) {
                chosen = node;
                break;
            }
    }
    if (chosen < 0) {
        send(NodeRequestAnswer(keys + "ERROR=-1\r\n", ""));
        return;
    }
    send(NodeRequestAnswer(keys + "Node=" + std::to_string(chosen) + "\r\n", std::to_string(chosen) + "\r\n"));
    // Follows the answer, so the service knows which node it was given before the ownership report
    // arrives.
    setOwner(chosen, ownId(cur_), true);
}

bool Simulator::answersWithOnline(int32_t n) const {
    auto it = channels_.find(n);
    if (it == channels_.end()) return false;
    const std::string& t = it->second.type;
    // Channel types are kept in cp1251, so the literals are converted before the comparison, which
    // ignores case.
    for (std::string_view online : {"ПА"_cp1251, "АЛ"_cp1251, "МГЛ"_cp1251, "АДАСЭ(д)"_cp1251, "гарнитура"_cp1251})
        if (cp1251::EqualsNoCase(t, online)) return true;
    return false;
}

void Simulator::schedule(int64_t delayMs, SwitchModel::Reaction&& r) {
    after(delayMs, [this, r = std::move(r)]() {
        std::string p;
        // The model decides when the delay has passed, not when the reaction was planned; if it
        // returns false, nothing is sent.
        if (model_.fire(r, p, *this)) send(p);
    });
}

void Simulator::notOwned(const std::string& what) {
    // Fails the run only if strict is set as well, because violation() makes that decision.
    if (cfg_.strictOwnership) violation(what);
    else record("==", "warning: " + what);
}

int64_t Simulator::commandDelayMs(uint8_t command) const { return delayFor(CommandName(command)); }

void Simulator::onCommand(std::string_view p) { model_.onCommand(p, *this); }

// ---------------------------------------------------------------------------------------------
// Script runner

void Simulator::enqueue(Step s) {
    // An idle runner starts the step within this call; behind a waiting step it stays in the
    // queue.
    steps_.push_back(std::move(s));
    advance();
}

void Simulator::advance() {
    // Runs steps in a loop until one has to wait, the queue is empty or the run has finished;
    // stepFinished() enters it again after a wait.
    while (!stepRunning_ && !finished_) {
        if (steps_.empty()) {
            // An empty queue ends the run only for a loaded script, with no control connection
            // that could bring more steps and without linger.
            if (scriptLoaded_ && opt_.controlPort < 0 && !opt_.linger) finish();
            return;
        }
        current_ = std::move(steps_.front());
        steps_.pop_front();
        std::string why;
        StepResult r;
        {
            // Steps act on service 0 unless they choose another; the scope closes before the
            // result is handled.
            ServiceScope scope(*this, 0);
            r = current_.run(*this, why);
        }
        if (r == StepResult::Wait) {
            // Setting this after run() is early enough even if the wait is already over, because
            // endWait() posts its result instead of calling stepFinished() directly.
            stepRunning_ = true;
            return;
        }
        bool ok = r == StepResult::Done;
        if (!ok) fail("line " + std::to_string(current_.line) + ": " + current_.text + ": " + why);
        // A control step reports to its client and the simulator carries on after a failure; a
        // script step has no done callback, so its failure ends the run.
        if (current_.done) current_.done(ok, why);
        else if (!ok) finish();
    }
}

void Simulator::stepFinished(bool ok, const std::string& why) {
    // Cleared first, otherwise advance() below would return without starting the next step.
    stepRunning_ = false;
    if (ok) record("==", "ok: " + current_.text);
    else fail("line " + std::to_string(current_.line) + ": " + current_.text + ": " + why);
    if (current_.done) current_.done(ok, why);
    else if (!ok) finish();
    advance();
}

Simulator::StepResult Simulator::beginWait(Waiter w, int64_t ms, std::string& why) {
    // The awaited message may have arrived before the step began, so the log is searched from
    // w.from before any waiting. For ExpectNo such a match is an immediate failure.
    if (w.kind == Waiter::Kind::Expect || w.kind == Waiter::Kind::ExpectNo) {
        for (size_t i = w.from; i < log_.size(); ++i) {
            if (log_[i].consumed || !matches(w.m, log_[i])) continue;
            if (w.kind == Waiter::Kind::ExpectNo) {
                why = "received " + (log_[i].type == Entry::Message ? Describe(log_[i].payload, true) : w.m.text);
                return StepResult::Fail;
            }
            // An entry satisfies one expectation only: two equal Expect steps need two messages.
            log_[i].consumed = true;
            // The cursor only moves forward, also when the match lies before it.
            cursor_ = std::max(cursor_, i + 1);
            record("==", "ok: " + current_.text);
            return StepResult::Done;
        }
    }
    waiter_ = std::move(w);
    waitTimer_ = std::make_unique<asio::steady_timer>(io_, std::chrono::milliseconds(ms));
    waitTimer_->async_wait([this, timer = waitTimer_.get()](const asio::error_code& ec) {
        // A cancelled timer, a timer replaced by a later wait and a wait already ended by a
        // message must not end the current step.
        if (ec || timer != waitTimer_.get() || waiter_.kind == Waiter::Kind::None) return;
        switch (waiter_.kind) {
            case Waiter::Kind::Expect: endWait(false, "not received in time"); break;
            case Waiter::Kind::Probe: endWait(false, "no keep-alive answer in time"); break;
            // For ExpectNo and the remaining kinds, running out of time is the success.
            default: endWait(true, ""); break;
        }
    });
    return StepResult::Wait;
}

void Simulator::endWait(bool ok, const std::string& why) {
    // Cleared at once, so that neither another message nor the timer can end the same wait a
    // second time before the posted call runs.
    waiter_.kind = Waiter::Kind::None;
    if (waitTimer_) waitTimer_->cancel();
    // Finishing runs further steps; do it outside the caller's frame.
    asio::post(io_, [this, ok, why]() { stepFinished(ok, why); });
}

void Simulator::checkWaiter(size_t i) {
    // Entries before the start of the wait do not concern it.
    if (waiter_.kind == Waiter::Kind::None || i < waiter_.from) return;
    Entry& e = log_[i];
    if (e.consumed) return;
    switch (waiter_.kind) {
        case Waiter::Kind::Expect:
            if (!matches(waiter_.m, e)) return;
            e.consumed = true;
            cursor_ = std::max(cursor_, i + 1);
            endWait(true, "");
            return;
        case Waiter::Kind::ExpectNo:
            if (matches(waiter_.m, e))
                endWait(false, "received " + (e.type == Entry::Message ? Describe(e.payload, true) : waiter_.m.text));
            return;
        case Waiter::Kind::Probe:
            // The first message with the answer code decides the probe: other messages are passed
            // over, but a wrong answer fails at once without waiting for a better one.
            if (e.type != Entry::Message || uint8_t(e.payload[0]) != waiter_.answerCode) return;
            e.consumed = true;
            if (e.payload == waiter_.answer) endWait(true, "");
            else endWait(false, "answered " + Hex(e.payload) + ", expected " + Hex(waiter_.answer));
            return;
        default: return;
    }
}

bool Simulator::matches(const Matcher& m, const Entry& e) const {
    using K = Matcher::Kind;
    // An empty service name matches every service.
    if (!m.service.empty() && (e.svc >= svcs_.size() || svcs_[e.svc].name != m.service)) return false;
    if (m.kind == K::Connect) return e.type == Entry::Connect;
    if (m.kind == K::Disconnect) return e.type == Entry::Disconnect;
    if (e.type != Entry::Message) return false;
    std::string_view p = e.payload;
    uint8_t code = uint8_t(p[0]);
    // Gives -1 for a byte beyond the end, which equals no byte value, so short messages fail a
    // comparison instead of being read past their end.
    auto sub = [&](size_t off) { return p.size() > off ? int(uint8_t(p[off])) : -1; };
    switch (m.kind) {
        case K::Message:
            if (code != m.code || (m.sub >= 0 && sub(1) != m.sub)) return false;
            // INT32_MIN stands for any node. The node follows the code at offset 1, except in
            // message 212, where it is at offset 2.
            return m.node == INT32_MIN || ReadI32(p, code == 212 ? 2 : 1) == m.node;
        case K::Hex: return p == m.bytes;
        // substr() stops at the end of the payload, so one shorter than the prefix just does not
        // match.
        case K::Prefix: return p.substr(0, m.bytes.size()) == m.bytes;
        case K::Register: {
            if (code != 1) return false;
            if (m.format == 0) return true;
            std::vector<std::string> items;
            if (!SplitListText(p.substr(1), items) || items.empty()) return false;
            bool old = items[0] == "RORUDUZUVUdivozu";
            // Format 2 requires the fixed text as first item; any other format but 0 requires it
            // to begin with "ServiceType=".
            return m.format == 2 ? old : items[0].rfind("ServiceType=", 0) == 0;
        }
        case K::Owner:
            if (code != 7 || (m.node != INT32_MIN && ReadI32(p, 1) != m.node)) return false;
            return m.mode < 0 || sub(5) == m.mode;
        case K::Request: return code == 18 && p.find(m.contains) != std::string_view::npos;
        case K::Voice: return code == 212 && (m.node == INT32_MIN || ReadI32(p, 2) == m.node);
        case K::Command: {
            if (code != 8 || sub(1) != m.code) return false;
            // The common layout is code, command, LE32 node at 2 and further data from 6. An
            // offset of 0 means that the command has no such field, which is unambiguous because
            // byte 0 is the message code; asking for a missing field never matches.
            size_t nodeOff = 2, confOff = 0, after = 6;
            switch (m.code) {
                case cm::AddNodeToConference:
                case cm::AddNodeToConferenceIn:
                case cm::RemoveNodeFromConference: nodeOff = 6, confOff = 2, after = 10; break;
                case cm::CreateConference: confOff = 6, after = 10; break;
                case cm::DestroyConference: nodeOff = 0, confOff = 2; break;
                case cm::Connect: after = 10; break;
                default: break;
            }
            if (m.node != INT32_MIN) {
                if (m.code == cm::Connect) {
                    int32_t a = ReadI32(p, 2), b = ReadI32(p, 6);
                    // The order of the two ends does not matter: node 7 with peer 12 matches both
                    // 7, 12 and 12, 7. Without a peer it is enough that one end is the node.
                    bool pair = m.peer == INT32_MIN ? (a == m.node || b == m.node)
                                                    : ((a == m.node && b == m.peer) || (a == m.peer && b == m.node));
                    if (!pair) return false;
                } else if (!nodeOff || ReadI32(p, nodeOff) != m.node) {
                    return false;
                }
            }
            if (m.conf != INT32_MIN && (!confOff || ReadI32(p, confOff) != m.conf)) return false;
            if (m.mode >= 0 && sub(10) != m.mode) return false;
            // A mode of -2 demands that the message has no byte at offset 10; -1 leaves the mode
            // unchecked.
            if (m.mode == -2 && p.size() > 10) return false;
            // The size is tested first because substr() throws if it starts beyond the end.
            if (!m.bytes.empty() && (p.size() < after || p.substr(after, m.bytes.size()) != m.bytes)) return false;
            return true;
        }
        default: return false;
    }
}

void Simulator::onControlLine(const std::shared_ptr<Control>& c, const std::string& line) {
    std::vector<std::string> t;
    if (!Tokenize(line, t)) {
        c->reply("ERROR unterminated quote");
        return;
    }
    if (t.empty()) {
        // Blank and comment lines are answered too, so a client that counts replies stays in step.
        c->reply("OK");
        return;
    }
    if (t[0] == "quit") {
        // Unfinished work counts as a failure, so this must happen before the reply is made up
        // from failures_.
        if (stepRunning_ || !steps_.empty()) interrupt();
        c->reply(failures_ ? "FAIL " + std::to_string(failures_) + " failure(s)" : "OK");
        // Does nothing if interrupt() has already finished the run. The reply still leaves,
        // because the loop stops only after the delay in finish().
        finish();
        return;
    }
    // Like "quit" and "failures", this is answered at once even while a step waits; other commands
    // queue behind it.
    if (t[0] == "port") {
        c->reply("OK " + std::to_string(port_));
        return;
    }
    if (t[0] == "failures") {
        c->reply("OK " + std::to_string(failures_));
        return;
    }
    Step s;
    s.line = 0;
    s.text = line;
    std::string err;
    if (!compile(t, s, err)) {
        // A line that does not compile is reported to the client only; it is neither queued nor
        // counted as a failure.
        c->reply("ERROR " + err);
        return;
    }
    // The step must not keep a closed control connection alive; if it has gone, the result is not
    // sent.
    std::weak_ptr<Control> wc = c;
    s.done = [wc](bool ok, const std::string& why) {
        if (auto cc = wc.lock()) cc->reply(ok ? "OK" : "FAIL " + why);
    };
    enqueue(std::move(s));
}

bool Simulator::loadScript(const std::string& text, std::string& err) {
    size_t pos = 0;
    int lineNo = 0;
    // Collected apart from steps_, so an error in a late line leaves the queue unchanged and none
    // of the script runs.
    std::vector<Step> compiled;
    // With <= a final newline yields one more, empty line, which is skipped; pos then lies beyond
    // the size and ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        std::vector<std::string> t;
        if (!Tokenize(line, t)) {
            err = "line " + std::to_string(lineNo) + ": unterminated quote";
            return false;
        }
        if (t.empty()) continue;
        Step s;
        s.line = lineNo;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        s.text = line.substr(first == std::string::npos ? 0 : first);
        std::string e;
        if (!compile(t, s, e)) {
            err = "line " + std::to_string(lineNo) + ": " + e;
            return false;
        }
        compiled.push_back(std::move(s));
        // The "end" step itself is queued; the lines after it are neither compiled nor checked.
        if (t[0] == "end") break;
    }
    for (auto& s : compiled) steps_.push_back(std::move(s));
    // Allows advance() to finish once the queue is empty. Nothing runs yet: the steps wait for
    // start() or the next enqueue().
    scriptLoaded_ = true;
    return true;
}

}  // namespace varn::sim
