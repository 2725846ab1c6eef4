// A system-wide named event that stays signalled once set (a manual-reset event), so that one
// process can tell another to stop. The "Global\" and "Local\" name prefixes of Windows are
// accepted and mean the same one system-wide object here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace varn::platform {

class NamedEvent {
public:
    // Creates the event not signalled, or opens it when it exists already.
    // nullptr with the system's error text on failure.
    static std::unique_ptr<NamedEvent> Create(std::string_view name, std::string* error = nullptr);
    // Opens an event some process has created; nullptr with the system's error text when none exists.
    static std::unique_ptr<NamedEvent> OpenExisting(std::string_view name, std::string* error = nullptr);

    // Closes this handle; the creator also removes the name, so a later OpenExisting fails.
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    bool Signal();
    // True when signalled within timeout_ms (0 tests without waiting). The event stays signalled.
    bool Wait(uint32_t timeout_ms);
    void Reset();

    // The name the system knows the event by.
    static std::string SystemName(std::string_view name);

private:
    NamedEvent(void* sem, std::string name, bool owner) : sem_(sem), name_(std::move(name)), owner_(owner) {}
    void* sem_;
    std::string name_;
    bool owner_;
};

}  // namespace varn::platform
