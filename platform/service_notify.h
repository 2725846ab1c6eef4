// The client side of the service manager's notify socket (systemd's sd_notify protocol): one
// datagram per report, lines "KEY=value".
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace varn::platform {

inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";

class ServiceNotifier {
public:
    // address: a socket path ("/run/...") or "@name" for an abstract one. nullptr with the reason when
    // the address is not one of those or no socket can be made.
    static std::unique_ptr<ServiceNotifier> Connect(std::string_view address, std::string* error = nullptr);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Sends one report; 0, or the system's error number.
    int Send(std::string_view message);

private:
    ServiceNotifier(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
    int fd_;
    std::string address_;  // the socket address bytes, the abstract ones with their leading zero
};

}  // namespace varn::platform
