/*
 * Keeps subscribed sessions in a locked set of decimal texts, where repeated adds and removals of
 * absent identifiers change nothing.
 */
#include "engine/subscriber_list.h"

#include <cstdlib>

namespace varn {

void tSubscriberList::Add(int32_t sessionID) {
    std::lock_guard g(lock_);
    ids_.insert(std::to_string(sessionID));
}

void tSubscriberList::Remove(int32_t sessionID) {
    std::lock_guard g(lock_);
    ids_.erase(std::to_string(sessionID));
}

void tSubscriberList::Clear() {
    std::lock_guard g(lock_);
    ids_.clear();
}

std::vector<int32_t> tSubscriberList::SubscriberArray() const {
    std::lock_guard g(lock_);
    std::vector<int32_t> out;
    out.reserve(ids_.size());
    // The order is that of text, so 10 comes before 9.
    for (const std::string& s : ids_) out.push_back(static_cast<int32_t>(std::strtol(s.c_str(), nullptr, 10)));
    return out;
}

}  // namespace varn
