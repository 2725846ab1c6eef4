// A system-wide named event that stays signalled once set (a manual-reset event), so that one
// process can tell another to stop. The "Global\" and "Local\" name prefixes of Windows are
// accepted and mean the same one system-wide object here.
// Like a Windows event, it lives only as long as a process that created it: a POSIX named
// semaphore outlives a killed process, so every creator also holds a shared lock on a companion
// file, and a semaphore whose creators are all gone counts as absent (and is removed).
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
    NamedEvent(void* sem, std::string name, bool owner, int lockFd)
        : sem_(sem), name_(std::move(name)), owner_(owner), lockFd_(lockFd) {}
    void* sem_;
    std::string name_;
    bool owner_;
    int lockFd_;  // the creator's hold on the companion file, or -1
};

}  // namespace varn::platform
