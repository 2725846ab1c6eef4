#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/service_manager.h"
#include "platform/windows_error.h"

namespace varn::platform {

namespace {

// A deletion waits for the last handle on the service and for its stop; the instance installed
// again over it waits at most this long, and so does a start while the manager's database is locked.
// A stop request waits for the service at most kStopWait.
constexpr auto kDeletionWait = std::chrono::seconds(20);
constexpr auto kStopWait = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(100);

class Handle {
public:
    explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_) CloseServiceHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    SC_HANDLE get() const { return h_; }
    void reset(SC_HANDLE h) {
        if (h_) CloseServiceHandle(h_);
        h_ = h;
    }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

bool Fail(ServiceError* error, DWORD code) {
    if (error) *error = {static_cast<int>(code), WindowsErrorText(code)};
    return false;
}

// The command line the service control manager runs: a word with blanks is quoted, since an
// unquoted "C:\Program Files\x\RoruduzuvUdivozu.exe" would first run "C:\Program.exe".
std::string CommandLineText(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& word : argv) {
        if (!out.empty()) out += ' ';
        if (!word.empty() && word.find_first_of(" \t") == std::string::npos) out += word;
        else out += '"' + word + '"';
    }
    return out;
}

bool SetDescription(const std::string& name, const std::string& text) {
    HKEY key = nullptr;
    const std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExA(key, "Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

// The manager and the service, both opened with all access; false with the system's error.
bool OpenService(std::string_view name, Handle& manager, Handle& service, ServiceError* error,
                 DWORD access = SERVICE_ALL_ACCESS) {
    manager.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return Fail(error, GetLastError());
    const std::string n(name);
    service.reset(OpenServiceA(manager.get(), n.c_str(), access));
    if (!service) return Fail(error, GetLastError());
    return true;
}

}  // namespace

std::unique_ptr<ServiceManager> ServiceManager::Open() { return std::unique_ptr<ServiceManager>(new ServiceManager()); }

bool ServiceManager::Exists(std::string_view name, ServiceError* error) const {
    Handle manager, service;
    return OpenService(name, manager, service, error, SERVICE_QUERY_STATUS);
}

bool ServiceManager::Create(const ServiceDefinition& d, ServiceError* error) {
    Handle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return Fail(error, GetLastError());
    const std::string commandLine = CommandLineText(d.CommandLine);
    const auto until = std::chrono::steady_clock::now() + kDeletionWait;
    for (;;) {
        Handle service(CreateServiceA(manager.get(), d.Name.c_str(), d.DisplayName.c_str(), SERVICE_ALL_ACCESS,
                                      d.ServiceType, d.AutomaticStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                                      d.ErrorControl, commandLine.c_str(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr));
        const DWORD code = service ? ERROR_SUCCESS : GetLastError();
        // The instance removed just before is gone once its stop and its last handle are.
        if (code == ERROR_SERVICE_MARKED_FOR_DELETE && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(kPollInterval);
            continue;
        }
        if (code == ERROR_SUCCESS || code == ERROR_SERVICE_EXISTS) SetDescription(d.Name, d.Description);
        if (code == ERROR_SUCCESS) return true;
        return Fail(error, code);
    }
}

bool ServiceManager::Start(std::string_view name, ServiceError* error) {
    Handle manager, service;
    if (!OpenService(name, manager, service, error)) return false;
    // The manager holds its database while it starts other services (at the system's start, or a
    // moment after an installation): the request is repeated for a while.
    const auto until = std::chrono::steady_clock::now() + kDeletionWait;
    while (!StartServiceA(service.get(), 0, nullptr)) {
        const DWORD code = GetLastError();
        if (code != ERROR_SERVICE_DATABASE_LOCKED || std::chrono::steady_clock::now() >= until) return Fail(error, code);
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool ServiceManager::Stop(std::string_view name, ServiceError* error) {
    Handle manager, service;
    if (!OpenService(name, manager, service, error)) return false;
    SERVICE_STATUS status{};
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        const DWORD code = GetLastError();
        return code == ERROR_SERVICE_NOT_ACTIVE || Fail(error, code);
    }
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    while (status.dwCurrentState != SERVICE_STOPPED) {
        if (std::chrono::steady_clock::now() >= until) return Fail(error, ERROR_SERVICE_REQUEST_TIMEOUT);
        std::this_thread::sleep_for(kPollInterval);
        if (!QueryServiceStatus(service.get(), &status)) return Fail(error, GetLastError());
    }
    return true;
}

bool ServiceManager::Delete(std::string_view name, ServiceError* error) {
    Handle manager, service;
    if (!OpenService(name, manager, service, error)) return false;
    // Some managers answer "does not exist" for a service that the request has just removed.
    if (!DeleteService(service.get())) {
        const DWORD code = GetLastError();
        if (code != ERROR_SERVICE_MARKED_FOR_DELETE && code != ERROR_SERVICE_DOES_NOT_EXIST) return Fail(error, code);
    }
    service.reset(nullptr);
    // It goes once no handle is left on it; an installation that follows must not meet it.
    const std::string n(name);
    const auto until = std::chrono::steady_clock::now() + kDeletionWait;
    while (std::chrono::steady_clock::now() < until) {
        Handle left(OpenServiceA(manager.get(), n.c_str(), SERVICE_QUERY_STATUS));
        if (!left && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

}  // namespace varn::platform
