/*
 * Sends each status report as one datagram to a Unix socket. Connect only checks the address and
 * makes the socket; it contacts nobody, so a missing receiver first shows up as an error number
 * from Send.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace varn::platform {

std::unique_ptr<ServiceNotifier> ServiceNotifier::Connect(std::string_view address, std::string* error) {
    std::string bytes(address);
    // The size stays below that of sun_path so that Send has room for the terminating zero: with
    // 108 bytes there, 107 are accepted.
    bool valid = bytes.size() >= 2 && (bytes[0] == '/' || bytes[0] == '@') &&
                 bytes.size() < sizeof(sockaddr_un::sun_path) && bytes.find('\0') == std::string::npos;
    if (!valid) {
        if (error) *error = "Not a notify socket address: \"" + bytes + "\"";
        return nullptr;
    }
    if (bytes[0] == '@') bytes[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<ServiceNotifier>(new ServiceNotifier(fd, std::move(bytes)));
}

ServiceNotifier::~ServiceNotifier() { close(fd_); }

int ServiceNotifier::Send(std::string_view message) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // For "/run/n" the length below counts 6 bytes and the zero, for "@ab" just 3 bytes.
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    // A path is given with its terminating zero, an abstract name with exactly its bytes.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                              (address_[0] == '\0' ? 0 : 1));
    ssize_t n;
    do n = sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), length);
    while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
}

}  // namespace varn::platform
