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

std::vector<RoomTable::Member> RoomTable::Created(int32_t room, int32_t conference) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return {};
    if (conference != 0) {
        it->second.conference = conference;
        return {};
    }
    std::vector<Member> others = std::move(it->second.members);
    rooms_.erase(it);
    return others;
}

std::vector<RoomTable::Member> RoomTable::Confirm(int32_t conference) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [number, r] : rooms_) {
        if (r.conference != conference || r.confirmed) continue;
        r.confirmed = true;
        return r.members;
    }
    return {};
}

RoomTable::Left RoomTable::Leave(int32_t session) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [number, r] : rooms_) {
        auto m = std::find_if(r.members.begin(), r.members.end(), [&](const Member& x) { return x.session == session; });
        if (m == r.members.end()) continue;
        r.members.erase(m);
        Left left{true, number, r.owner, r.conference, r.members.empty()};
        if (left.empty && r.owner != session) emptied_.emplace_back(r.owner, r.conference);
        return left;
    }
    return {};
}

void RoomTable::Closed(int32_t conference) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = rooms_.begin(); it != rooms_.end(); ++it) {
        if (it->second.conference != conference) continue;
        rooms_.erase(it);
        return;
    }
}

void RoomTable::Drop(int32_t owner) {
    std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(rooms_, [&](const auto& room) { return room.second.owner == owner; });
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

std::vector<std::pair<int32_t, int32_t>> RoomTable::TakeEmptied() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::pair<int32_t, int32_t>> out;
    out.swap(emptied_);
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
