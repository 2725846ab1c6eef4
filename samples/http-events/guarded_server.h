// An HTTP server that no client can hold: every request must arrive whole within a deadline, has
// at most so many header lines, and Stop() shuts every open connection, so the listener and its
// workers end at once whatever the clients do. Stop() works at any moment, also before the
// listener has begun to listen.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>

namespace httpevents {

class GuardedServer : public httplib::Server {
public:
    struct Guard {
        std::chrono::milliseconds RequestTimeout{10000};  // the whole request, first byte to last
        size_t MaxHeaders = 100;                           // header lines of one request
    };
    // Why the request the calling worker is reading could not be read; for the error answer.
    enum class Fault { None, Deadline, TooManyHeaders };

    explicit GuardedServer(Guard guard) : guard_(guard) {}
    ~GuardedServer() override { Stop(); }

    void Stop();
    // Serves one connection on the calling thread, as a worker would, and closes it.
    void Serve(socket_t sock) { process_and_close_socket(sock); }
    // On a worker, during a request: what went wrong with it; and that its connection ends after
    // this answer (the rest of the request was not read).
    static Fault CurrentFault();
    static void CloseAfterThisAnswer();

private:
    bool process_and_close_socket(socket_t sock) override;

    const Guard guard_;
    std::mutex lock_;  // guards stopping_ and open_
    bool stopping_ = false;
    std::set<socket_t> open_;  // connections being served; each closed by its worker only
};

}  // namespace httpevents
