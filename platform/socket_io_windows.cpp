/*
 * Waits on, reads from, writes to and closes sockets through Winsock, with -1 standing for a
 * failed transfer.
 */
#include "platform/socket_io.h"

#include <winsock2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>

namespace varn::platform {

static_assert(std::is_same_v<SocketHandle, SOCKET>);

bool WaitForSocket(SocketHandle socket, SocketWait what, std::chrono::milliseconds wait) {
    WSAPOLLFD p{socket, static_cast<SHORT>(what == SocketWait::Read ? POLLIN : POLLOUT), 0};
    // A negative wait would mean no time limit to WSAPoll, so it becomes 0, an immediate check. A
    // timeout (0) and a failure (-1) both give false.
    return WSAPoll(&p, 1, static_cast<INT>(std::max<int64_t>(wait.count(), 0))) > 0;
}

std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buffer, size_t size) {
    // recv takes an int length, so a larger buffer is filled only in part.
    const int n = recv(socket, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// Windows has no signal for a peer that has gone.
std::ptrdiff_t SendSome(SocketHandle socket, const char* data, size_t size) {
    const int n = send(socket, data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

void ShutdownSocket(SocketHandle socket) { shutdown(socket, SD_BOTH); }

void CloseSocket(SocketHandle socket) { closesocket(socket); }

}  // namespace varn::platform
