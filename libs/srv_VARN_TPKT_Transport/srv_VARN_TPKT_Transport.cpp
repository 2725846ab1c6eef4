// TPKT server transport library: each server owns one I/O thread that accepts, reads, writes and
// calls back; the exported calls only queue work for it, so they are safe from any thread, also
// while a client is going away.
#include "srv_VARN_TPKT_Transport.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cl_varn_transport/framed_send_queue.h"
#include "tpkt/tpkt.h"

#define SRV_TPKT_EXPORT extern "C" VARN_EXPORT

namespace {

using asio::ip::tcp;
using varn::transport_lib::FramedSendQueue;

// The most bytes one read takes. Frames need not line up with it: one chunk may hold several, or
// only part of one.
constexpr size_t kReadChunk = 65536;

class Server;

// One accepted connection. Its slot and each pending handler share ownership, so it outlives its
// removal from the slots until the last handler has run.
struct Session {
    Session(tcp::socket s, int32_t id, std::string address, int32_t port)
        : socket(std::move(s)),
          id(id),
          address(std::move(address)),
          port(port),
          queue(SRV_TPKT_SEND_QUEUE_LIMIT),
          readBuf(new char[kReadChunk]) {}

    tcp::socket socket;
    const int32_t id;
    const std::string address;
    const int32_t port;
    // Sending threads push into it and the I/O thread drains it, unlike the fields further down.
    FramedSendQueue queue;
    uint64_t epoch = 0;
    // I/O thread only.
    bool closed = false;
    varn::tpkt::Reassembler rx;
    std::unique_ptr<char[]> readBuf;
    // Must stay untouched while an asynchronous write reads from it, so it is refilled only after
    // that write has completed.
    std::string writeBuf;
    std::vector<uint32_t> writeSizes;
};

class Server : public std::enable_shared_from_this<Server> {
public:
    // The work guard keeps io_.run() from returning while nothing is pending; stop() releases it.
    Server(int32_t handle, SrvTpktDataCallback onData, SrvTpktLinkCallback onConnect, SrvTpktLinkCallback onDisconnect)
        : handle_(handle),
          onData_(onData),
          onConnect_(onConnect),
          onDisconnect_(onDisconnect),
          guard_(asio::make_work_guard(io_)),
          acceptor_(io_),
          retry_(io_) {}

    // The thread may itself drop the last reference, and a thread that joins itself would
    // deadlock, so it detaches then. After stop() there is nothing left to join.
    ~Server() {
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

    // A null or empty host means all IPv4 interfaces. Other text is tried as a literal address
    // first, then resolved as a name, of which only the first result is used. Resolving blocks the
    // calling thread.
    bool listen(const char* host, uint16_t port) {
        std::error_code ec;
        std::string h = host ? host : "";
        asio::ip::address addr = h.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(h, ec);
        if (ec) {
            tcp::resolver resolver(io_);
            auto results = resolver.resolve(h, std::to_string(port), ec);
            if (ec || results.empty()) return false;
            addr = results.begin()->endpoint().address();
        }
        tcp::endpoint ep(addr, port);
        acceptor_.open(ep.protocol(), ec);
        if (ec) return false;
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        // This overwrites the result of set_option, so a refused reuse_address does not by itself
        // stop the server from listening.
        acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            std::error_code ignore;
            acceptor_.close(ignore);
            return false;
        }
        return true;
    }

    // The first accept is queued before the thread runs, so run() has work at once. The thread's
    // own reference keeps the server alive until run() returns, which is why handlers may capture
    // a plain this.
    void start() {
        accept();
        thread_ = std::thread([self = shared_from_this()] { self->io_.run(); });
    }

    // Sockets and stopping_ belong to the I/O thread, so the closing is posted there. When another
    // thread calls, the join means that the disconnect callbacks have finished on return; that
    // caller must not hold a lock a callback needs. From within a callback the thread is detached
    // instead and winds down by itself.
    void stop() {
        asio::post(io_, [this] {
            stopping_ = true;
            std::error_code ec;
            acceptor_.close(ec);
            retry_.cancel();
            for (auto& s : snapshot()) close(s);
        });
        // Released after the post, so run() cannot run out of work before the closing is queued.
        guard_.reset();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else if (thread_.joinable())
            thread_.join();
    }

    // SRV_TPKT_OK means queued, not delivered: a later write error shows only as a disconnect.
    int32_t send(int32_t clientId, std::string_view message) {
        auto s = find(clientId);
        if (!s) return SRV_TPKT_ERR_UNKNOWN_CLIENT;
        return push(s, message);
    }

    int32_t sendToAll(std::string_view message) {
        if (message.size() > varn::tpkt::kMaxPayload) return SRV_TPKT_ERR_MESSAGE_TOO_LARGE;
        // The result for each client is ignored, so one whose queue overflows is dropped while the
        // others still get the message.
        for (auto& s : snapshot()) push(s, message);
        return SRV_TPKT_OK;
    }

    int32_t disconnect(int32_t clientId) {
        auto s = find(clientId);
        if (!s) return SRV_TPKT_ERR_UNKNOWN_CLIENT;
        // The handler holds the session, not the ID, so a new client that has meanwhile received
        // the same ID is not hit. The call returns before the connection is closed.
        asio::post(io_, [this, s] { close(s); });
        return SRV_TPKT_OK;
    }

private:
    // The returned reference stays valid after the slot is freed; an ID out of range gives null
    // like an empty slot.
    std::shared_ptr<Session> find(int32_t clientId) {
        if (clientId < 0 || clientId >= SRV_TPKT_MAX_CLIENTS) return nullptr;
        std::lock_guard lock(m_);
        return slots_[static_cast<size_t>(clientId)];
    }

    // Copies the references so that callers work without the lock: close() takes m_ itself, and a
    // std::mutex cannot be locked twice by one thread.
    std::vector<std::shared_ptr<Session>> snapshot() {
        std::vector<std::shared_ptr<Session>> out;
        std::lock_guard lock(m_);
        for (auto& s : slots_)
            if (s) out.push_back(s);
        return out;
    }

    // Turns the queue's answer into a result code. A writer is posted only on StartWriter; on
    // Queued the message waits for the writer already at work, so writes to one socket do not
    // overlap.
    int32_t push(const std::shared_ptr<Session>& s, std::string_view message) {
        uint64_t epoch = 0;
        switch (s->queue.push(message, &epoch)) {
            case FramedSendQueue::Push::Queued:
                return SRV_TPKT_OK;
            case FramedSendQueue::Push::StartWriter:
                asio::post(io_, [this, s, epoch] { writeNext(s, epoch); });
                return SRV_TPKT_OK;
            case FramedSendQueue::Push::TooLarge:
                return SRV_TPKT_ERR_MESSAGE_TOO_LARGE;
            case FramedSendQueue::Push::Closed:
                return SRV_TPKT_ERR_UNKNOWN_CLIENT;
            case FramedSendQueue::Push::Overflow:
                // A client that reads too slowly is disconnected rather than left with a gap in
                // its messages.
                asio::post(io_, [this, s] { close(s); });
                return SRV_TPKT_ERR_SEND_QUEUE_FULL;
        }
        return SRV_TPKT_ERR_INVALID_ARGUMENT;
    }

    // Keeps one accept pending and renews it from its own handler, except when stopping or while
    // the retry timer waits.
    void accept() {
        acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
            if (stopping_) return;
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                // Out of descriptors and the like: try again a little later instead of spinning.
                retry_.expires_after(std::chrono::milliseconds(50));
                retry_.async_wait([this](const std::error_code& e) {
                    if (!e && !stopping_) accept();
                });
                return;
            }
            admit(std::move(socket));
            accept();
        });
    }

    // The order matters: the queue is opened before the slot is filled, so a sender that finds the
    // client can push; the slot is filled before the connect callback, so the callback can already
    // send; reading starts last, so no data is reported before the connect.
    void admit(tcp::socket socket) {
        std::error_code ec;
        tcp::endpoint remote = socket.remote_endpoint(ec);
        int32_t id = ec ? -1 : reserveSlot();
        if (id < 0) {  // gone already, or every ClientID is taken: refuse with an orderly close
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
            return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto s = std::make_shared<Session>(std::move(socket), id, remote.address().to_string(),
                                           static_cast<int32_t>(remote.port()));
        s->epoch = s->queue.open();
        {
            std::lock_guard lock(m_);
            slots_[static_cast<size_t>(id)] = s;
        }
        if (onConnect_) onConnect_(handle_, s->id, s->address.c_str(), s->port);
        if (!s->closed) readNext(s);
    }

    // The next free ClientID after the last one handed out, so that a freed ID comes back late.
    int32_t reserveSlot() {
        // The slot is only chosen here and filled later in admit(). That is enough because both
        // run on the I/O thread, one admission at a time.
        std::lock_guard lock(m_);
        for (int i = 1; i <= SRV_TPKT_MAX_CLIENTS; ++i) {
            // With last_ 3 and slot 4 taken, i = 2 gives 5. With last_ 255, i = 1 wraps to 0. The
            // last step, i = 256, tries last_ itself.
            size_t slot = static_cast<size_t>((last_ + i) % SRV_TPKT_MAX_CLIENTS);
            if (!slots_[slot]) {
                last_ = static_cast<int32_t>(slot);
                return last_;
            }
        }
        return -1;
    }

    // Runs on the I/O thread. Read errors, write errors, overflow and disconnect requests can all
    // lead here for one session, and the closed flag makes the disconnect callback run once.
    void close(const std::shared_ptr<Session>& s) {
        if (s->closed) return;
        s->closed = true;
        std::error_code ec;
        s->socket.shutdown(tcp::socket::shutdown_both, ec);
        s->socket.close(ec);
        s->queue.close();
        {
            // Held for this block only: the callback below may call back into the library, which
            // takes m_ again.
            std::lock_guard lock(m_);
            auto& slot = slots_[static_cast<size_t>(s->id)];
            if (slot == s) slot.reset();
        }
        if (onDisconnect_) onDisconnect_(handle_, s->id, s->address.c_str(), s->port);
    }

    // Each read starts the next one, so readBuf has one user at a time. The captured session keeps
    // the buffer alive during the read.
    void readNext(const std::shared_ptr<Session>& s) {
        s->socket.async_read_some(asio::buffer(s->readBuf.get(), kReadChunk), [this, s](const std::error_code& ec, size_t n) {
            if (s->closed) return;
            if (ec) return close(s);
            bool ok = s->rx.feed(s->readBuf.get(), n, [this, &s](std::string_view m) {
                if (!s->closed && onData_) onData_(handle_, s->id, m.data(), static_cast<int32_t>(m.size()));
            });
            if (!ok) return close(s);  // not TPKT: this connection only
            if (!s->closed) readNext(s);
        });
    }

    // Sends what take() hands over, then calls itself until take() returns false. The next message
    // to arrive after that needs a new StartWriter.
    void writeNext(const std::shared_ptr<Session>& s, uint64_t epoch) {
        if (s->closed || !s->queue.take(s->writeBuf, s->writeSizes, epoch)) return;
        asio::async_write(s->socket, asio::buffer(s->writeBuf), [this, s, epoch](const std::error_code& ec, size_t n) {
            if (s->closed) return;
            if (ec) return close(s);
            s->queue.written(n);
            writeNext(s, epoch);
        });
    }

    const int32_t handle_;
    const SrvTpktDataCallback onData_;
    const SrvTpktLinkCallback onConnect_;
    const SrvTpktLinkCallback onDisconnect_;

    // Declared before the guard, acceptor and timer, which are built on it and must be destroyed
    // first.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::thread thread_;
    bool stopping_ = false;  // I/O thread only

    std::mutex m_;  // guards the slots
    std::array<std::shared_ptr<Session>, SRV_TPKT_MAX_CLIENTS> slots_;
    // Starts at the last slot so that the first client gets ID 0: (255 + 1) % 256.
    int32_t last_ = SRV_TPKT_MAX_CLIENTS - 1;
};

// Maps handles to running servers. find() returns a shared reference, so a server stopped by
// another thread stays valid until the current call is done with it.
struct Registry {
    std::mutex m;
    std::unordered_map<int32_t, std::shared_ptr<Server>> items;
    int32_t next = 1;

    std::shared_ptr<Server> find(int32_t handle) {
        std::lock_guard lock(m);
        auto it = items.find(handle);
        return it == items.end() ? nullptr : it->second;
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

// A view without a copy. Callers must have ruled out a negative length, which would turn into a
// huge size_t.
std::string_view message(const void* data, int32_t length) {
    return std::string_view(static_cast<const char*>(data), static_cast<size_t>(length));
}

}  // namespace

SRV_TPKT_EXPORT int32_t VARN_STDCALL StartTPKTServer(const char* Host, int32_t Port, SrvTpktSpareCallback Spare,
                                                     SrvTpktDataCallback Data, SrvTpktLinkCallback Connect,
                                                     SrvTpktLinkCallback Disconnect) {
    (void)Spare;
    if (Port <= 0 || Port > 65535) return SRV_TPKT_START_INVALID_ARGUMENT;
    try {
        Registry& r = registry();
        int32_t handle;
        {
            std::lock_guard lock(r.m);
            handle = r.next;
            // Wraps from INT32_MAX to 1, since zero and negative values are not handles.
            r.next = r.next == INT32_MAX ? 1 : r.next + 1;
        }
        auto server = std::make_shared<Server>(handle, Data, Connect, Disconnect);
        if (!server->listen(Host, static_cast<uint16_t>(Port))) return SRV_TPKT_START_CANNOT_LISTEN;
        {
            std::lock_guard lock(r.m);
            // Registered before start(), so that the first connect callback can already use the
            // handle.
            r.items.emplace(handle, server);
        }
        server->start();
        return handle;
    } catch (...) {
        return SRV_TPKT_START_CANNOT_LISTEN;
    }
}

SRV_TPKT_EXPORT int32_t VARN_STDCALL StopTPKTServer(int32_t ServerHandle) {
    std::shared_ptr<Server> server;
    {
        Registry& r = registry();
        std::lock_guard lock(r.m);
        auto it = r.items.find(ServerHandle);
        if (it == r.items.end()) return SRV_TPKT_ERR_UNKNOWN_SERVER;
        server = std::move(it->second);
        r.items.erase(it);
    }
    // Stopped after the registry lock is released: stop() waits for callbacks, and these may call
    // exports that need the same lock.
    server->stop();
    return SRV_TPKT_OK;
}

SRV_TPKT_EXPORT int32_t VARN_STDCALL SendToClient(int32_t ServerHandle, int32_t ClientID, const void* Data,
                                                  int32_t Length) {
    // A null pointer is accepted with length 0, which sends an empty message.
    if (Length < 0 || (!Data && Length)) return SRV_TPKT_ERR_INVALID_ARGUMENT;
    auto server = registry().find(ServerHandle);
    if (!server) return SRV_TPKT_ERR_UNKNOWN_SERVER;
    return server->send(ClientID, message(Data, Length));
}

SRV_TPKT_EXPORT int32_t VARN_STDCALL SendTo(int32_t ServerHandle, int32_t ClientID, const void* Data, int32_t Length) {
    return SendToClient(ServerHandle, ClientID, Data, Length);
}

SRV_TPKT_EXPORT int32_t VARN_STDCALL SendToAll(int32_t ServerHandle, const void* Data, int32_t Length) {
    if (Length < 0 || (!Data && Length)) return SRV_TPKT_ERR_INVALID_ARGUMENT;
    auto server = registry().find(ServerHandle);
    if (!server) return SRV_TPKT_ERR_UNKNOWN_SERVER;
    return server->sendToAll(message(Data, Length));
}

SRV_TPKT_EXPORT int32_t VARN_STDCALL DisconnectClient(int32_t ServerHandle, int32_t ClientID) {
    auto server = registry().find(ServerHandle);
    if (!server) return SRV_TPKT_ERR_UNKNOWN_SERVER;
    return server->disconnect(ClientID);
}
