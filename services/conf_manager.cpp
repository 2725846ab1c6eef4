/*
 * Keeps conference membership as a flat list of number pairs, searched from the front under one
 * mutex. Adding skips a pair already in the list, so a removal or a listing meets each membership
 * once. Listings are copies, so they can be out of date as soon as the lock is released.
 */
#include "services/conf_manager.h"

#include <algorithm>

namespace varn {

void tConfManager::AddMember(int32_t sessionID, int32_t conferenceID) {
    std::lock_guard g(lock_);
    for (const Pair& p : members_)
        if (p.Session == sessionID && p.Conference == conferenceID) return;
    // Pair declares Conference before Session, the reverse of this method's parameters; both are
    // int32_t, so swapping them would still compile.
    members_.push_back({conferenceID, sessionID});
}

void tConfManager::RemoveSession(int32_t sessionID) {
    std::lock_guard g(lock_);
    // The pairs that remain keep their order, which the listings depend on.
    std::erase_if(members_, [&](const Pair& p) { return p.Session == sessionID; });
}

void tConfManager::RemoveConference(int32_t conferenceID) {
    std::lock_guard g(lock_);
    std::erase_if(members_, [&](const Pair& p) { return p.Conference == conferenceID; });
}

void tConfManager::ClearMembers() {
    std::lock_guard g(lock_);
    members_.clear();
}

std::vector<int32_t> tConfManager::ConferencesOfSession(int32_t sessionID) {
    std::lock_guard g(lock_);
    std::vector<int32_t> out;
    for (const Pair& p : members_)
        if (p.Session == sessionID) out.push_back(p.Conference);
    return out;
}

std::vector<int32_t> tConfManager::MembersOfConference(int32_t conferenceID) {
    std::lock_guard g(lock_);
    std::vector<int32_t> out;
    for (const Pair& p : members_)
        if (p.Conference == conferenceID) out.push_back(p.Session);
    return out;
}

bool tConfManager::IsMember(int32_t sessionID, int32_t conferenceID) {
    std::lock_guard g(lock_);
    return std::any_of(members_.begin(), members_.end(),
                       [&](const Pair& p) { return p.Session == sessionID && p.Conference == conferenceID; });
}

}  // namespace varn
