#include "platform/named_event.h"

#include <windows.h>

#include "platform/files.h"

namespace varn::platform {

namespace {

HANDLE Event(void* p) { return static_cast<HANDLE>(p); }

// The names the event may have: machine-wide first (a service and a console are in different
// sessions), then the session's own, where a process without the right to make global objects
// has it.
std::string GlobalName(const std::string& sys) { return "Global\\" + sys; }
std::string LocalName(const std::string& sys) { return "Local\\" + sys; }

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::Create(std::string_view name, std::string* error) {
    std::string sys = SystemName(name);
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, GlobalName(sys).c_str());
    if (!h && GetLastError() == ERROR_ACCESS_DENIED) h = CreateEventA(nullptr, TRUE, FALSE, LocalName(sys).c_str());
    if (!h) {
        if (error) *error = LastSystemErrorText();
        return nullptr;
    }
    return std::unique_ptr<NamedEvent>(new NamedEvent(h, std::move(sys), true, -1));
}

std::unique_ptr<NamedEvent> NamedEvent::OpenExisting(std::string_view name, std::string* error) {
    std::string sys = SystemName(name);
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, GlobalName(sys).c_str());
    if (!h) h = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, LocalName(sys).c_str());
    if (!h) {
        if (error) *error = LastSystemErrorText();
        return nullptr;
    }
    return std::unique_ptr<NamedEvent>(new NamedEvent(h, std::move(sys), false, -1));
}

// The system removes the event with its last handle.
NamedEvent::~NamedEvent() { CloseHandle(Event(sem_)); }

bool NamedEvent::Signal() { return SetEvent(Event(sem_)) != 0; }

bool NamedEvent::Wait(uint32_t timeout_ms) { return WaitForSingleObject(Event(sem_), timeout_ms) == WAIT_OBJECT_0; }

void NamedEvent::Reset() { ResetEvent(Event(sem_)); }

}  // namespace varn::platform
