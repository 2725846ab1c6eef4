// The rooms of this library's Conference sessions: callers who enter the same room number share
// one conference. A conference belongs to the session that created it (the engine takes member
// changes and the destroy only from that session, and sends its reports only to it), so that
// session keeps the room, and acts for the room's other sessions, until the last caller has left.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace ivr {

class RoomTable {
public:
    struct Member {
        int32_t session = 0;
        int32_t node = -1;
        bool listen = false;
    };
    struct Joined {
        bool create = false;     // the first caller: create the conference
        int32_t owner = 0;       // the session the conference belongs to
        int32_t conference = 0;  // 0 until created
        bool confirmed = false;  // reported by the hardware: members can be added
    };
    Joined Join(int32_t room, const Member& member);
    // The create returned: the conference number, or 0 when it was refused (the room is dropped;
    // its other members are returned).
    std::vector<Member> Created(int32_t room, int32_t conference);
    // The first live report of the conference: the members to add now; none after that.
    std::vector<Member> Confirm(int32_t conference);
    struct Left {
        bool found = false;
        int32_t room = 0;
        int32_t owner = 0;
        int32_t conference = 0;
        bool empty = false;  // the last caller left: the conference is to go
    };
    Left Leave(int32_t session);
    // Reported closed: the room is gone.
    void Closed(int32_t conference);
    // Its owner ended: the rooms it kept are gone (a later caller starts them anew).
    void Drop(int32_t owner);
    // The sessions on the line in the conference's room, but one.
    std::vector<int32_t> Others(int32_t conference, int32_t except);
    // Owners whose rooms emptied since the last call, with their conferences.
    std::vector<std::pair<int32_t, int32_t>> TakeEmptied();
    size_t Count();

private:
    struct Room {
        int32_t owner = 0;
        int32_t conference = 0;
        bool confirmed = false;
        std::vector<Member> members;
    };
    std::mutex lock_;
    std::map<int32_t, Room> rooms_;
    std::vector<std::pair<int32_t, int32_t>> emptied_;
};

// The library's one table.
RoomTable& Rooms();

}  // namespace ivr
