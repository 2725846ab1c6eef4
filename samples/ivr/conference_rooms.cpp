/*
 * Keeps the map from room number to owner, conference and callers under one mutex. A room starts
 * with conference 0 in Join, gets its number in Created and turns confirmed in Confirm; it goes
 * out through Leave, Closed, Drop or a refused create. No engine call is made here: the methods
 * return what the session has to do next, and what other sessions must hear gathers in notices_
 * until TakeNotices hands it out.
 */
#include "conference_rooms.h"

#include <algorithm>

namespace ivr {

RoomTable::Joined RoomTable::Join(int32_t room, const Member& member) {
    std::lock_guard<std::mutex> guard(lock_);
    auto [it, created] = rooms_.try_emplace(room);
    Room& r = it->second;
    if (created) r.owner = member.session;
    r.members.push_back(member);
    return {created, r.owner, r.conference, r.confirmed};
}

// The iterator is dead on return, so a caller that goes on through the map must have stepped past
// it first, as Drop does.
void RoomTable::Remove(std::map<int32_t, Room>::iterator it, int32_t except) {
    const Notice notice = it->second.confirmed ? Notice::Closed : Notice::Retry;
    for (const Member& m : it->second.members)
        if (m.session != except) notices_.emplace_back(m.session, notice);
    rooms_.erase(it);
}

void RoomTable::Created(int32_t room, int32_t owner, int32_t conference) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = rooms_.find(room);
    // The room may have gone, and another caller started it anew, while the create was made.
    if (it == rooms_.end() || it->second.owner != owner || it->second.conference != 0) return;
    if (conference != 0) {
        it->second.conference = conference;
        return;
    }
    Remove(it, owner);
}

std::vector<RoomTable::Member> RoomTable::Confirm(int32_t conference) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [number, r] : rooms_) {
        // A later report of the same conference finds the room confirmed and gets an empty list,
        // so nobody is added twice; callers who join afterwards see confirmed and add themselves.
        if (r.conference != conference || r.confirmed) continue;
        r.confirmed = true;
        return r.members;
    }
    return {};
}

RoomTable::Left RoomTable::Leave(int32_t session) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = rooms_.begin(); it != rooms_.end(); ++it) {
        Room& r = it->second;
        auto m = std::find_if(r.members.begin(), r.members.end(), [&](const Member& x) { return x.session == session; });
        if (m == r.members.end()) continue;
        r.members.erase(m);
        // Copied out before the erase below, which destroys the room that r refers to.
        Left left{true, it->first, r.owner, r.conference, r.members.empty()};
        if (left.empty) {
            // Its conference is to go: the number is free for the next caller.
            if (r.owner != session) notices_.emplace_back(r.owner, Notice::Emptied);
            rooms_.erase(it);
        }
        return left;
    }
    return {};
}

void RoomTable::Closed(int32_t conference) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = rooms_.begin(); it != rooms_.end(); ++it) {
        if (it->second.conference != conference) continue;
        Remove(it, it->second.owner);
        return;
    }
}

void RoomTable::Drop(int32_t owner) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = rooms_.begin(); it != rooms_.end();) {
        auto next = std::next(it);
        if (it->second.owner == owner) Remove(it, owner);
        it = next;
    }
}

std::vector<int32_t> RoomTable::Others(int32_t conference, int32_t except) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<int32_t> out;
    for (const auto& [number, r] : rooms_) {
        if (r.conference != conference) continue;
        for (const Member& m : r.members)
            if (m.session != except) out.push_back(m.session);
    }
    return out;
}

std::vector<std::pair<int32_t, RoomTable::Notice>> RoomTable::TakeNotices() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::pair<int32_t, Notice>> out;
    // The swap leaves the table's list empty, so a notice is handed out once.
    out.swap(notices_);
    return out;
}

size_t RoomTable::Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return rooms_.size();
}

RoomTable& Rooms() {
    static RoomTable table;
    return table;
}

}  // namespace ivr
