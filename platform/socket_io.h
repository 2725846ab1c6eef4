// The calls on a connected socket that a server of its own connection handling needs (the HTTP
// plugin reads and writes the connections its HTTP library accepts): waits with a time-out, one
// read, one write, shutting, closing, and the two ends' addresses. Winsock on Windows: the socket
// exists, so whoever made it has started Winsock (cpp-httplib does for its module).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace varn::platform {

// A socket as the system names it: a descriptor here, a SOCKET (an unsigned handle) on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

enum class SocketWait { Read, Write };
// Whether the socket can be read (data, or the peer's end of the stream) or written within the
// wait; false when the time ran out or the socket failed. A signal does not cut the wait short.
bool WaitForSocket(SocketHandle socket, SocketWait what, std::chrono::milliseconds wait);
// One receive and one send: the bytes moved, 0 at the end of the stream, -1 on an error. Sending
// to a peer that has gone is an error, never a signal.
std::ptrdiff_t ReceiveSome(SocketHandle socket, char* buffer, size_t size);
std::ptrdiff_t SendSome(SocketHandle socket, const char* data, size_t size);
// Shuts both directions: whoever waits on the socket wakes, and the peer sees the end.
void ShutdownSocket(SocketHandle socket);
void CloseSocket(SocketHandle socket);
// The numeric address and port of this end (peer false) or of the other one; "" and 0 when the
// socket has none.
void SocketAddress(SocketHandle socket, bool peer, std::string& ip, int& port);

}  // namespace varn::platform
