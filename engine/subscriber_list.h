// One list of scenario sessions subscribed to a manager's notifications of the server: the
// session identifiers as decimal text, sorted, each once. Scenario threads change it through
// their subscription commands while the main thread reads it to deliver notifications and to
// restore the subscriptions after a reconnection, so it has a lock of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace varn {

class tSubscriberList {
public:
    void Add(int32_t SessionID);
    void Remove(int32_t SessionID);
    void Clear();
    // The identifiers as 32-bit numbers, in the list's order: a copy, so that delivery runs
    // without the lock and a scenario may change the list meanwhile.
    std::vector<int32_t> SubscriberArray() const;

private:
    mutable std::mutex lock_;
    std::set<std::string> ids_;
};

}  // namespace varn
