// One client connection of the HttpEvents plugin fed any bytes (pipelined requests, broken request
// lines, endless headers, bodies of any length and encoding) through the plugin's own HTTP layer
// on a socket pair: no crash, no hang, and every answer a status with a JSON object.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "events_http.h"
#include "events_service_fixture.h"

namespace {

httpevents::GuardedServer& Server() {
    static httpevents::GuardedServer* server = [] {
        auto* s = new httpevents::GuardedServer({std::chrono::milliseconds(2000), 16});
        s->set_read_timeout(1, 0);
        s->set_write_timeout(1, 0);
        s->set_keep_alive_max_count(8);
        httpevents::ServeEvents(*s, FuzzEventsService());
        return s;
    }();
    return *server;
}

// The client's side: sends the input, then reads until the server closes.
std::string Exchange(int fd, std::string_view input) {
    std::string out;
    bool sent = input.empty();
    if (sent) shutdown(fd, SHUT_WR);
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, 10000) <= 0) std::abort();  // the server neither answers nor closes
        if (p.revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return out;
            if (n > 0) out.append(buf, static_cast<size_t>(n));
            if (n < 0 && (p.revents & POLLHUP)) return out;
        }
        if (!sent && (p.revents & POLLOUT)) {
            const ssize_t n = send(fd, input.data(), input.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) input.remove_prefix(static_cast<size_t>(n));
            if (n < 0 && errno != EAGAIN) input = {};
            if (input.empty()) {
                sent = true;
                shutdown(fd, SHUT_WR);
            }
        }
    }
}

// Every answer in the output: a status line, JSON (but for 100 Continue), the body of its length.
void Check(std::string_view out) {
    while (!out.empty()) {
        if (out.substr(0, 9) != "HTTP/1.1 ") std::abort();
        const size_t end = out.find("\r\n\r\n");
        if (end == std::string_view::npos) std::abort();
        const std::string head(out.substr(0, end));
        out.remove_prefix(end + 4);
        const int status = std::atoi(head.c_str() + 9);
        if (status == 100) continue;
        if (status < 200 || status > 599 || head.find("Content-Type: application/json") == std::string::npos) std::abort();
        if (out.substr(0, 9) == "HTTP/1.1 " || out.empty()) continue;  // HEAD: headers only
        const size_t at = head.find("Content-Length: ");
        if (at == std::string::npos) std::abort();
        const size_t length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
        if (length < 2 || out.size() < length || out[0] != '{' || out[length - 1] != '}') std::abort();
        out.remove_prefix(length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    httpevents::GuardedServer& server = Server();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    std::thread worker([&] { server.Serve(fds[0]); });  // closes its end
    const std::string out = Exchange(fds[1], std::string_view(reinterpret_cast<const char*>(data), size));
    worker.join();
    close(fds[1]);
    Check(out);
    return 0;
}
