// Client transport library: each termination owns one I/O thread, one TCP socket and a bounded
// send queue. Everything that touches the socket runs on that thread; the exported calls only queue
// work for it, so they are safe from any thread, including from inside the callbacks.
#include "cl_varn_transport.h"

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framed_send_queue.h"
#include "server_list.h"
#include "tpkt/tpkt.h"

#define CL_VARN_EXPORT extern "C" VARN_EXPORT

namespace {

using asio::ip::tcp;
using varn::transport_lib::FramedSendQueue;
using varn::transport_lib::parseServers;
using varn::transport_lib::ServerAddress;

// Upper bound for one read. A read may return fewer bytes, and frame boundaries need not match
// read boundaries, which is why the bytes go through rx_.
constexpr size_t kReadChunk = 65536;

// Maps an error to the number kept as disconnect reason. End of file is tested first because it is
// asio's own code and not a system one. Positive system codes pass through unchanged. Resolver
// errors become one reason where asio gives them separate categories; on Windows asio reports them
// as system codes, so they leave at the earlier test with their raw value.
uint32_t reasonOf(const std::error_code& ec) {
    if (ec == asio::error::eof) return CL_VARN_REASON_PEER_CLOSED;
    if (ec.category() == asio::system_category() && ec.value() > 0) return static_cast<uint32_t>(ec.value());
    if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
        return CL_VARN_REASON_HOST_NOT_FOUND;
    return ec ? static_cast<uint32_t>(ec.value()) : CL_VARN_REASON_NONE;
}

std::string endpointText(const tcp::endpoint& ep) {
    std::string a = ep.address().to_string();
    // An IPv6 address contains colons itself, so the brackets keep the port separable.
    if (ep.address().is_v6()) a = "[" + a + "]";
    return a + ":" + std::to_string(ep.port());
}

// State changes happen in handlers on the thread running io_. Most handlers capture a plain this,
// which stays valid because the thread's own lambda holds a shared_ptr until run() returns.
// Connecting, dropping and shutting down each bump gen_; a handler captures the value current when
// it was set up and gives up if gen_ has moved on, so a late completion cannot act on a newer
// connection.
class Termination : public std::enable_shared_from_this<Termination> {
public:
    // Starting the thread is left to start(), since shared_from_this() needs a shared_ptr that
    // already owns the object. The work guard keeps run() from returning while there is nothing to
    // do, for example before the first connect().
    Termination(int32_t id, std::vector<ServerAddress> servers, ClVarnDataCallback onData, ClVarnDataCallback onSent,
                ClVarnLinkCallback onDisconnect, ClVarnLinkCallback onConnect, void* user)
        : id_(id),
          servers_(std::move(servers)),
          onData_(onData),
          onSent_(onSent),
          onDisconnect_(onDisconnect),
          onConnect_(onConnect),
          user_(user),
          guard_(asio::make_work_guard(io_)),
          socket_(io_),
          resolver_(io_),
          readBuf_(new char[kReadChunk]),
          queue_(CL_VARN_SEND_QUEUE_LIMIT) {}

    // Destroying a joinable std::thread terminates the process, so it is joined or detached here.
    // Detaching covers the case where the last reference is released on the I/O thread, which
    // cannot join itself. After shutdown() the thread is no longer joinable and nothing happens.
    ~Termination() {
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

    // Call once, on an object already held by a shared_ptr. The captured reference keeps the
    // object alive for as long as the loop runs.
    void start() {
        thread_ = std::thread([self = shared_from_this()] { self->io_.run(); });
    }

    // No callback runs once this returns (unless it is called from a callback, in which case the
    // thread finishes on its own after the callback returns).
    void shutdown() {
        // Set before the post, so handlers that run ahead of the cleanup already skip their
        // callbacks.
        destroying_ = true;
        // Closes without drop(), so shutting down makes no disconnect callback. It must be posted
        // before the guard is released: otherwise run() could return first and the cleanup would
        // never execute.
        asio::post(io_, [this] {
            ++gen_;
            closeSocket();
            queue_.close();
            state_ = State::Idle;
        });
        guard_.reset();
        // Joining from within a callback would make the thread wait for itself. It is detached
        // instead, and its own reference keeps the object until run() ends.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else if (thread_.joinable())
            thread_.join();
    }

    void connect() {
        asio::post(io_, [this] {
            // Tested on the I/O thread, so two quick calls start one attempt: the second finds
            // Connecting and is ignored.
            if (state_ != State::Idle || destroying_) return;
            state_ = State::Connecting;
            ++gen_;
            tryServer(0, gen_, {});
        });
    }

    void disconnect() {
        // Does nothing when Idle. Otherwise the disconnect callback is made for a local request
        // too, and an attempt still in progress is abandoned the same way.
        asio::post(io_, [this] { drop(CL_VARN_REASON_LOCAL_DISCONNECT); });
    }

    // CL_VARN_OK means the data was queued, not that it was sent. The queue decides whether this
    // sender has to wake the writer; with Queued no post is needed.
    int32_t send(const void* data, uint32_t size) {
        uint64_t epoch = 0;
        switch (queue_.push(std::string_view(static_cast<const char*>(data), size), &epoch)) {
            case FramedSendQueue::Push::Queued:
                break;
            case FramedSendQueue::Push::StartWriter:
                asio::post(io_, [this, epoch] { startWriter(epoch); });
                break;
            case FramedSendQueue::Push::TooLarge:
                return CL_VARN_ERR_PACKET_TOO_LARGE;
            case FramedSendQueue::Push::Closed:
                return CL_VARN_ERR_NOT_CONNECTED;
            // A full queue costs the whole connection, not just this packet. The drop has to run
            // on the I/O thread, and it is skipped if gen_ changes before the handler gets there.
            case FramedSendQueue::Push::Overflow: {
                uint64_t g = gen_;
                asio::post(io_, [this, g] {
                    if (g == gen_) drop(CL_VARN_REASON_SEND_QUEUE_FULL);
                });
                return CL_VARN_ERR_SEND_QUEUE_FULL;
            }
        }
        // A cheap look without the mutex, so sends do not take m_ when no load callback is set.
        // checkLoad() reads the pointer again under the lock.
        if (loadInfo_.load(std::memory_order_relaxed)) checkLoad(false);
        return CL_VARN_OK;
    }

    // Size is the buffer's capacity on entry and the required length, terminator included, on
    // return. A text of 29 characters needs 30. Without a connection the text is empty and 1 is
    // needed. A null buffer can be used to ask for the length.
    int32_t connectionInfo(char* buffer, uint32_t* size) {
        std::string text;
        {
            std::lock_guard lock(m_);
            text = info_;
        }
        uint32_t need = static_cast<uint32_t>(text.size() + 1);
        if (*size < need || !buffer) {
            *size = need;
            return CL_VARN_ERR_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        *size = need;
        return CL_VARN_OK;
    }

    // Keeps the reason of the last drop until a later connection succeeds; merely starting an
    // attempt does not clear it.
    uint32_t reason() {
        std::lock_guard lock(m_);
        return reason_;
    }

    // A param of zero or less selects half the queue limit. Clearing loadHigh_ makes the next
    // check report again if the queue is already above the new threshold. A null callback turns
    // reporting off.
    void setLoadInfo(int32_t param, ClVarnLoadInfoCallback cb) {
        std::lock_guard lock(m_);
        loadThreshold_ = param > 0 ? static_cast<size_t>(param) : CL_VARN_SEND_QUEUE_LIMIT / 2;
        loadInfo_ = cb;
        loadHigh_ = false;
    }

private:
    enum class State { Idle, Connecting, Connected };

    // Errors are ignored because the socket may not be connected or even open. Callers bump gen_
    // as well, so the handlers of cancelled operations find themselves outdated. Resetting rx_
    // discards a partly received frame, which must not be joined to bytes of the next connection.
    void closeSocket() {
        std::error_code ec;
        resolver_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        rx_.reset();
    }

    // Walks the server list one entry at a time, with last carrying the error of the previous
    // entry. With two servers, a failure of 0 leads to index 1, and a failure of 1 leads to index
    // 2, which is past the end and drops with the second server's error.
    void tryServer(size_t index, uint64_t g, std::error_code last) {
        if (g != gen_ || destroying_) return;
        if (index >= servers_.size()) {
            drop(reasonOf(last));
            return;
        }
        const ServerAddress& s = servers_[index];
        std::error_code ec;
        asio::ip::address addr = asio::ip::make_address(s.host, ec);
        // A literal address needs no lookup. An error here just means that the host is a name, so
        // it is not passed on as a failure.
        if (!ec) {
            std::vector<tcp::endpoint> eps{tcp::endpoint(addr, s.port)};
            connectTo(index, g, std::move(eps));
            return;
        }
        resolver_.async_resolve(s.host, std::to_string(s.port),
                                [this, index, g](const std::error_code& ec, tcp::resolver::results_type results) {
                                    if (g != gen_) return;
                                    if (ec) return tryServer(index + 1, g, ec);
                                    // A name can resolve to several addresses, and they are all
                                    // offered to the connect step before the next server is tried.
                                    std::vector<tcp::endpoint> eps;
                                    for (const auto& r : results) eps.push_back(r.endpoint());
                                    connectTo(index, g, std::move(eps));
                                });
    }

    void connectTo(size_t index, uint64_t g, std::vector<tcp::endpoint> eps) {
        auto shared = std::make_shared<std::vector<tcp::endpoint>>(std::move(eps));
        // Tries the endpoints in order until one accepts. Capturing shared keeps the list alive
        // until the handler has run.
        asio::async_connect(socket_, *shared, [this, index, g, shared](const std::error_code& ec, const tcp::endpoint&) {
            if (g != gen_) return;
            // state_ stays Connecting while moving to the next server, so the disconnect callback
            // comes once, after the whole list has failed.
            if (ec) {
                std::error_code ignore;
                socket_.close(ignore);
                return tryServer(index + 1, g, ec);
            }
            connected(g);
        });
    }

    void connected(uint64_t g) {
        std::error_code ec;
        // Turns off Nagle's algorithm, which could hold back small frames while earlier data is
        // unacknowledged.
        socket_.set_option(tcp::no_delay(true), ec);
        tcp::endpoint local = socket_.local_endpoint(ec);
        tcp::endpoint remote = socket_.remote_endpoint(ec);
        {
            std::lock_guard lock(m_);
            info_ = ec ? std::string() : endpointText(local) + " -> " + endpointText(remote);
            reason_ = CL_VARN_REASON_NONE;
        }
        rx_.reset();
        // The queue is opened and the state set before the callback, so data sent from inside it
        // is accepted and the writer it posts finds the connection up.
        queue_.open();
        state_ = State::Connected;
        if (onConnect_ && !destroying_) onConnect_(id_, user_);
        if (g == gen_) readNext(g);
    }

    // Ends the current connection or attempt, remembering why, and reports it.
    void drop(uint32_t reason) {
        // Makes one loss give one report. If a read and a write both fail, the first to be handled
        // gets here and bumps gen_, and the other one's handler then returns early.
        if (state_ == State::Idle) return;
        ++gen_;
        closeSocket();
        queue_.close();
        state_ = State::Idle;
        {
            std::lock_guard lock(m_);
            reason_ = reason;
            info_.clear();
        }
        // Called last and without m_. The callback can thus ask for the reason, which locks m_,
        // and can request a new connection, since state_ is already Idle.
        if (onDisconnect_ && !destroying_) onDisconnect_(id_, user_);
    }

    // The I/O thread inside a handler: senders leave the writer to it meanwhile (see
    // FramedSendQueue), and it starts the writer for what they queued when the handler ends.
    class AwakeScope {
    public:
        explicit AwakeScope(Termination& t) : t_(t) { t_.queue_.SetAwake(); }
        // Runs on each return path of the handler, also after a drop. In that case writeNext()
        // sees that state_ is not Connected and returns.
        ~AwakeScope() {
            uint64_t epoch = 0;
            if (t_.queue_.Park(&epoch)) t_.startWriter(epoch);
        }
        AwakeScope(const AwakeScope&) = delete;
        AwakeScope& operator=(const AwakeScope&) = delete;

    private:
        Termination& t_;
    };

    void readNext(uint64_t g) {
        // One read is outstanding at a time, because readBuf_ is shared by them all. The next is
        // issued after feed() has returned, so the bytes are not overwritten while in use.
        socket_.async_read_some(asio::buffer(readBuf_.get(), kReadChunk), [this, g](const std::error_code& ec, size_t n) {
            AwakeScope awake(*this);
            if (g != gen_) return;
            if (ec) return drop(reasonOf(ec));
            // One read may carry several frames. DisconnectFromServer called from the callback
            // only posts its work, so further frames of this read are still delivered;
            // DestroyTermination sets destroying_ at once, which stops them.
            bool ok = rx_.feed(readBuf_.get(), n, [this, g](std::string_view frame) {
                if (g == gen_ && onData_ && !destroying_)
                    onData_(id_, frame.data(), static_cast<uint32_t>(frame.size()), user_);
            });
            if (g != gen_) return;  // a callback disconnected
            if (!ok) return drop(CL_VARN_REASON_PROTOCOL_ERROR);
            readNext(g);
        });
    }

    // One writer chain per connection: the queue's epoch tells a stale chain from the live one.
    // While frames follow each other closely (the writer was idle for less than kLinger), the
    // writer keeps looking for more for kLinger after each write instead of going idle: a sender
    // then queues without waking this thread, which costs the sender a system call and often a
    // context switch per burst. Sparse traffic lets the writer go idle at once, so an idle link
    // costs nothing.
    static constexpr std::chrono::microseconds kLinger{100};

    void startWriter(uint64_t epoch) {
        // With a linger of 100 microseconds, a start 40 microseconds after going idle counts as
        // dense, and one 5 milliseconds after does not.
        dense_ = Clock::now() - idleSince_ < kLinger;
        writeNext(epoch);
    }

    // Takes what is queued, writes it in one go and is called again by the completion handler. The
    // chain ends when the queue reports Idle or Stale, or when the connection is gone.
    void writeNext(uint64_t epoch) {
        if (state_ != State::Connected) return;
        const Clock::time_point now = Clock::now();
        switch (queue_.take(writeBuf_, writeSizes_, epoch, now < lingerUntil_)) {
        case FramedSendQueue::Take::Frames:
            break;
        case FramedSendQueue::Take::Held:
            // Deferred, not posted: run after what is ready now (reads included), without a wake-up.
            asio::defer(io_, [this, epoch] { writeNext(epoch); });
            return;
        case FramedSendQueue::Take::Idle:
            idleSince_ = now;
            return;
        case FramedSendQueue::Take::Stale:
            return;
        }
        uint64_t g = gen_;
        // writeBuf_ and writeSizes_ must stay untouched until this completes. They do, because the
        // next take() of this chain follows in the handler. async_write finishes once the whole
        // buffer is written or an error occurs.
        asio::async_write(socket_, asio::buffer(writeBuf_), [this, g, epoch](const std::error_code& ec, size_t n) {
            AwakeScope awake(*this);
            if (g != gen_) return;
            if (ec) return drop(reasonOf(ec));
            queue_.written(n);
            if (onSent_ && !destroying_) {
                // The recorded sizes exclude the header, so each step skips it. For sizes 10 and
                // 20 and a header of H bytes, the payloads start at H and at 10 + 2H.
                size_t off = 0;
                for (uint32_t size : writeSizes_) {
                    onSent_(id_, writeBuf_.data() + off + varn::tpkt::kHeaderSize, size, user_);
                    if (g != gen_) return;
                    off += size + varn::tpkt::kHeaderSize;
                }
            }
            if (loadInfo_.load(std::memory_order_relaxed)) checkLoad(true);
            // For sparse traffic the zero time point lies in the past, so the next take() is told
            // not to hold on.
            lingerUntil_ = dense_ ? Clock::now() + kLinger : Clock::time_point{};
            writeNext(epoch);
        });
    }

    // Reports crossing the load threshold upwards (from a sender) and back down (on the I/O thread).
    void checkLoad(bool onIoThread) {
        size_t q = queue_.queued();
        std::lock_guard lock(m_);
        ClVarnLoadInfoCallback cb = loadInfo_;
        if (!cb) return;
        if (!loadHigh_ && q >= loadThreshold_) {
            loadHigh_ = true;
            // Posted rather than called, so the callback runs on the I/O thread and without m_,
            // even when a sender noticed the crossing. q is the amount seen at that time, which
            // may have changed since.
            asio::post(io_, [this, cb, q] {
                if (!destroying_) cb(id_, static_cast<int32_t>(q), 1, user_);
            });
        } else if (onIoThread && loadHigh_ && q < loadThreshold_) {
            loadHigh_ = false;
            asio::post(io_, [this, cb, q] {
                if (!destroying_) cb(id_, static_cast<int32_t>(q), 0, user_);
            });
        }
    }

    const int32_t id_;
    const std::vector<ServerAddress> servers_;
    const ClVarnDataCallback onData_;
    const ClVarnDataCallback onSent_;
    const ClVarnLinkCallback onDisconnect_;
    const ClVarnLinkCallback onConnect_;
    void* const user_;

    // Must be declared before guard_, socket_ and resolver_: they are built from it and have to be
    // destroyed before it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    tcp::socket socket_;
    tcp::resolver resolver_;
    std::thread thread_;
    std::atomic<bool> destroying_{false};

    // I/O thread only.
    State state_ = State::Idle;
    std::atomic<uint64_t> gen_{0};  // read by senders to tie an overflow to its connection
    varn::tpkt::Reassembler rx_;
    std::unique_ptr<char[]> readBuf_;
    std::string writeBuf_;
    std::vector<uint32_t> writeSizes_;
    using Clock = std::chrono::steady_clock;
    Clock::time_point idleSince_{};    // when the writer last went idle
    Clock::time_point lingerUntil_{};  // the writer holds on to the queue until then
    bool dense_ = false;               // the last writer started soon after the one before went idle

    FramedSendQueue queue_;

    std::mutex m_;  // guards the fields below
    std::string info_;
    uint32_t reason_ = CL_VARN_REASON_NONE;
    // Written under m_, but atomic so that send() and the write handler can test it without
    // locking.
    std::atomic<ClVarnLoadInfoCallback> loadInfo_{nullptr};
    size_t loadThreshold_ = CL_VARN_SEND_QUEUE_LIMIT / 2;
    bool loadHigh_ = false;
};

struct Registry {
    std::mutex m;
    std::unordered_map<int32_t, std::shared_ptr<Termination>> items;
    int32_t next = 1;

    // Returns a shared reference, so a termination destroyed by another thread meanwhile stays
    // valid until the caller has finished with it.
    std::shared_ptr<Termination> find(int32_t id) {
        std::lock_guard lock(m);
        auto it = items.find(id);
        return it == items.end() ? nullptr : it->second;
    }
};

Registry& registry() {
    // Built on first use; the language guarantees that concurrent first calls construct it once.
    static Registry r;
    return r;
}

}  // namespace

// Creates the termination and starts its thread, but does not connect; that takes ConnectToServer.
CL_VARN_EXPORT int32_t VARN_STDCALL CreateTermination(const char* Params, ClVarnDataCallback DataCallback,
                                                      ClVarnDataCallback DataSentCallback,
                                                      ClVarnLinkCallback DisconnectCallback,
                                                      ClVarnLinkCallback ConnectCallback, int32_t* Termination,
                                                      void* UserData) {
    if (!Params || !Termination) return CL_VARN_ERR_INVALID_ARGUMENT;
    std::vector<ServerAddress> servers;
    if (!parseServers(Params, servers)) return CL_VARN_ERR_INVALID_ARGUMENT;
    // Exceptions must not cross the C interface. A failure to allocate or to start the thread
    // therefore also comes back as an invalid argument.
    try {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        int32_t id = r.next;
        // Wraps to 1 after INT32_MAX, since signed overflow is undefined. Handles stay positive.
        r.next = r.next == INT32_MAX ? 1 : r.next + 1;
        // The qualified name is needed because the parameter called Termination hides the class.
        auto t = std::make_shared<::Termination>(id, std::move(servers), DataCallback, DataSentCallback,
                                                 DisconnectCallback, ConnectCallback, UserData);
        t->start();
        r.items.emplace(id, std::move(t));
        *Termination = id;
        return CL_VARN_OK;
    } catch (...) {
        return CL_VARN_ERR_INVALID_ARGUMENT;
    }
}

// Success means the request was queued. The outcome arrives through the connect or disconnect
// callback.
CL_VARN_EXPORT int32_t VARN_STDCALL ConnectToServer(int32_t Termination) {
    auto t = registry().find(Termination);
    if (!t) return CL_VARN_ERR_UNKNOWN_TERMINATION;
    t->connect();
    return CL_VARN_OK;
}

CL_VARN_EXPORT int32_t VARN_STDCALL DisconnectFromServer(int32_t Termination) {
    auto t = registry().find(Termination);
    if (!t) return CL_VARN_ERR_UNKNOWN_TERMINATION;
    t->disconnect();
    return CL_VARN_OK;
}

CL_VARN_EXPORT int32_t VARN_STDCALL DestroyTermination(int32_t Termination) {
    std::shared_ptr<::Termination> t;
    {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        auto it = r.items.find(Termination);
        if (it == r.items.end()) return CL_VARN_ERR_UNKNOWN_TERMINATION;
        // Taken out of the map under the lock but shut down after releasing it. shutdown() may
        // wait for a callback that is itself calling an exported function, and that function needs
        // the registry lock.
        t = std::move(it->second);
        r.items.erase(it);
    }
    t->shutdown();
    return CL_VARN_OK;
}

CL_VARN_EXPORT int32_t VARN_STDCALL SendToServer(int32_t Termination, const void* Data, uint32_t Size) {
    // Null data is accepted with a size of zero, which queues an empty packet.
    if (!Data && Size) return CL_VARN_ERR_INVALID_ARGUMENT;
    auto t = registry().find(Termination);
    if (!t) return CL_VARN_ERR_UNKNOWN_TERMINATION;
    return t->send(Data, Size);
}

CL_VARN_EXPORT int32_t VARN_STDCALL GetConnectionInfo(int32_t Termination, char* Buffer, uint32_t* Size) {
    if (!Size) return CL_VARN_ERR_INVALID_ARGUMENT;
    auto t = registry().find(Termination);
    if (!t) return CL_VARN_ERR_UNKNOWN_TERMINATION;
    return t->connectionInfo(Buffer, Size);
}

CL_VARN_EXPORT int32_t VARN_STDCALL SetSendLoadInfoEvent(int32_t Termination, int32_t Param,
                                                         ClVarnLoadInfoCallback LoadInfoCallback) {
    auto t = registry().find(Termination);
    if (!t) return CL_VARN_ERR_UNKNOWN_TERMINATION;
    t->setLoadInfo(Param, LoadInfoCallback);
    return CL_VARN_OK;
}

// The reason is returned and also stored through Reason when that is not null. For an unknown
// handle *Reason is left unchanged.
CL_VARN_EXPORT int32_t VARN_STDCALL GetDesconnectReason(int32_t Termination, uint32_t* Reason) {
    auto t = registry().find(Termination);
    if (!t) return CL_VARN_ERR_UNKNOWN_TERMINATION;
    uint32_t r = t->reason();
    if (Reason) *Reason = r;
    return static_cast<int32_t>(r);
}

// Resolves the name to an address and that address back to a name, using the first result of each
// lookup. Both lookups block the calling thread and use a private io_context, so no termination is
// involved.
CL_VARN_EXPORT uint8_t VARN_STDCALL GetDNSFistServerName(const char* HostName, char* Buffer, uint32_t* Size) {
    if (!HostName || !Buffer || !Size || *Size == 0) return 0;
    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        std::error_code ec;
        auto forward = resolver.resolve(HostName, "", ec);
        if (ec || forward.empty()) return 0;
        auto reverse = resolver.resolve(forward.begin()->endpoint(), ec);
        if (ec || reverse.empty()) return 0;
        std::string name = reverse.begin()->host_name();
        // The terminator needs room too: a name of 11 characters requires *Size to be at least 12.
        // On success *Size becomes 11, without the terminator, unlike in GetConnectionInfo. On
        // failure it is left as it was.
        if (name.empty() || name.size() + 1 > *Size) return 0;
        std::memcpy(Buffer, name.data(), name.size());
        Buffer[name.size()] = '\0';
        *Size = static_cast<uint32_t>(name.size());
        return 1;
    } catch (...) {
        return 0;
    }
}
