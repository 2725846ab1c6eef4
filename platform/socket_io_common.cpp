/*
 * Reads the address of either end of a socket and turns it into numeric text and a port number.
 */
#include "platform/socket_io.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstdlib>

namespace varn::platform {

void SocketAddress(SocketHandle socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // Cleared first, so that both early returns leave "" and 0.
    ip.clear();
    port = 0;
    if ((peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&a), &len)
              : getsockname(socket, reinterpret_cast<sockaddr*>(&a), &len)) != 0)
        return;
    char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    // NI_NUMERICSERV makes service digits such as "8080", not a name such as "http".
    port = std::atoi(service);
}

}  // namespace varn::platform
