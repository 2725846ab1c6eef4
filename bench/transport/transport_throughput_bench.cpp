// Echo round trips in batches: the client transport library (queued, coalesced writes on its own
// thread) against a blocking socket that writes each frame with its own call.
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/cl_varn_transport/cl_varn_transport.h"
#include "platform/dynamic_library.h"
#include "tpkt/tpkt.h"

namespace {

using asio::ip::tcp;

// Echoes every byte back on each connection, one thread per connection.
class EchoPeer {
public:
    // Port 0 lets the system pick a free port, which Port() reads back. The acceptor listens
    // before the thread starts, so a client may connect as soon as the constructor returns.
    EchoPeer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        acceptThread_ = std::thread([this] {
            while (true) {
                std::error_code ec;
                auto s = std::make_shared<tcp::socket>(acceptor_.accept(ec));
                // The flag is tested after accept returns because the destructor's own connection
                // is what ends the wait; that socket is dropped without an echo thread.
                if (ec || stopping_) return;
                s->set_option(tcp::no_delay(true));
                std::lock_guard lock(m_);
                sockets_.push_back(s);
                // The thread holds its own shared pointer, so the socket lives as long as the loop
                // that reads it.
                threads_.emplace_back([s] {
                    std::vector<char> buf(65536);
                    std::error_code e;
                    while (true) {
                        size_t n = s->read_some(asio::buffer(buf), e);
                        if (e || !asio::write(*s, asio::buffer(buf.data(), n), e) || e) return;
                    }
                });
            }
        });
    }
    // The order matters: the flag is set before the wake-up connection, and the accept thread is
    // joined before the sockets are walked, so no connection can be added behind the walk.
    // Shutting a socket down makes its blocked read return, which lets the last joins finish.
    ~EchoPeer() {
        std::error_code ec;
        stopping_ = true;
        // Wake the blocked accept with a throwaway connection.
        tcp::socket poke(io_);
        poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), Port()), ec);
        acceptThread_.join();
        acceptor_.close(ec);
        {
            std::lock_guard lock(m_);
            for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
        }
        for (auto& t : threads_) t.join();
    }
    uint16_t Port() {
        if (!port_) port_ = acceptor_.local_endpoint().port();
        return port_;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex m_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::vector<std::thread> threads_;
};

// Packets per batch: the batch's bytes stay within what the socket buffers take while nobody
// reads, so that the blocking client cannot deadlock with the echo.
int64_t BatchFor(int64_t size) { return std::max<int64_t>(1, 60000 / (size + 4)); }

// Shared by the library's callbacks and the benchmark thread. Both counters run over the whole
// benchmark and are not reset between batches, so target is an absolute count.
struct Receiver {
    std::atomic<int64_t> received{0};
    std::atomic<int64_t> target{0};
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> up{false};
};

int32_t VARN_STDCALL OnData(int32_t, const void*, uint32_t, void* user) {
    auto* r = static_cast<Receiver*>(user);
    // The count is raised without the lock, but the notification takes it: the waiter is then
    // either before its test, and sees the new count, or already asleep, and gets the wake-up.
    if (r->received.fetch_add(1) + 1 >= r->target.load()) {
        std::lock_guard lock(r->m);
        r->cv.notify_all();
    }
    return 0;
}
int32_t VARN_STDCALL OnConnect(int32_t, void* user) {
    auto* r = static_cast<Receiver*>(user);
    std::lock_guard lock(r->m);
    r->up = true;
    r->cv.notify_all();
    return 0;
}
int32_t VARN_STDCALL OnDisconnect(int32_t, void*) { return 0; }

void BM_ClientLibrary(benchmark::State& state) {
    // For the registered sizes this gives 60000 / 68 = 882 packets of 64 bytes, 60000 / 516 = 116
    // of 512 and 60000 / 4100 = 14 of 4096.
    const int64_t size = state.range(0), batch = BatchFor(size);
    EchoPeer peer;
    auto lib = varn::platform::DynamicLibrary::Open(std::string(VARN_DIST_DIR) + "/cl_varn_transport" +
                                                    varn::platform::kLibrarySuffix);
    if (!lib) return state.SkipWithError("library not found");
    auto create = lib->Entry<CreateTerminationProc>("CreateTermination");
    auto connect = lib->Entry<ConnectToServerProc>("ConnectToServer");
    auto send = lib->Entry<SendToServerProc>("SendToServer");
    auto destroy = lib->Entry<DestroyTerminationProc>("DestroyTermination");
    Receiver r;
    int32_t t = -1;
    std::string params = "127.0.0.1:" + std::to_string(peer.Port());
    // The last argument comes back as the user pointer of the callbacks, which is how they reach
    // r.
    create(params.c_str(), &OnData, nullptr, &OnDisconnect, &OnConnect, &t, &r);
    connect(t);
    {
        std::unique_lock lock(r.m);
        if (!r.cv.wait_for(lock, std::chrono::seconds(5), [&] { return r.up.load(); }))
            return state.SkipWithError("no connection");
    }
    std::string packet(static_cast<size_t>(size), 'p');
    for (auto _ : state) {
        // Set before the first send, so that an early reply is compared with this batch's goal.
        // With batches of 14 the targets run 14, 28, 42.
        r.target = r.received + batch;
        for (int64_t i = 0; i < batch; ++i) send(t, packet.data(), static_cast<uint32_t>(size));
        std::unique_lock lock(r.m);
        r.cv.wait(lock, [&] { return r.received >= r.target; });
    }
    // Comes before r leaves scope, since the callbacks were given its address.
    destroy(t);
    state.SetItemsProcessed(state.iterations() * batch);
    // Payload is counted once, although it travels both ways, and without the four extra bytes per
    // packet; the blocking benchmark counts alike, so the rates compare.
    state.SetBytesProcessed(state.iterations() * batch * size);
}

void BM_BlockingSocket(benchmark::State& state) {
    const int64_t size = state.range(0), batch = BatchFor(size);
    EchoPeer peer;
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.Port()));
    s.set_option(tcp::no_delay(true));
    std::string frame = varn::tpkt::frame(std::string(static_cast<size_t>(size), 'p'));
    std::vector<char> buf(65536);
    // Kept across reads and batches, because one read may end in the middle of a frame or carry
    // several.
    varn::tpkt::Reassembler rx;
    for (auto _ : state) {
        // The whole batch is written before anything is read, which works only within the limit
        // BatchFor sets.
        for (int64_t i = 0; i < batch; ++i) asio::write(s, asio::buffer(frame));
        int64_t got = 0;
        while (got < batch) {
            size_t n = s.read_some(asio::buffer(buf));
            rx.feed(buf.data(), n, [&](std::string_view) { ++got; });
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * size);
}

}  // namespace

// Wall-clock time is used because much of the work runs on other threads, which the CPU time of
// the benchmark thread would leave out.
BENCHMARK(BM_ClientLibrary)->Arg(64)->Arg(512)->Arg(4096)->UseRealTime();
BENCHMARK(BM_BlockingSocket)->Arg(64)->Arg(512)->Arg(4096)->UseRealTime();
