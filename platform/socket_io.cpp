/*
 * Maps a few socket operations onto poll, recv, send, shutdown and close; the functions keep no
 * state, and the descriptor stays open until CloseSocket.
 */
#include "platform/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varn::platform {

bool WaitForSocket(SocketHandle socket, SocketWait what, std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + wait;
    for (;;) {
        // Recomputed each round: with a wait of 500 ms and a signal after 200, the next poll gets
        // about 300. A negative rest is raised to 0, as poll takes a negative time-out as endless.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{socket, static_cast<short>(what == SocketWait::Read ? POLLIN : POLLOUT), 0};
        const int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR || left <= 0) return false;
    }
}

std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buffer, size_t size) {
    const ssize_t n = recv(socket, buffer, size, 0);
    return n < 0 ? -1 : n;
}

std::ptrdiff_t SendSome(SocketHandle socket, const char* data, size_t size) {
    const ssize_t n = send(socket, data, size, MSG_NOSIGNAL);
    return n < 0 ? -1 : n;
}

void ShutdownSocket(SocketHandle socket) { shutdown(socket, SHUT_RDWR); }

void CloseSocket(SocketHandle socket) { close(socket); }

}  // namespace varn::platform
