// The rooms of this library's Conference sessions: callers who enter the same room number share
// one conference. A conference belongs to the session that created it (the engine takes member
// changes and the destroy only from that session, and sends its reports only to it), so that
// session keeps the room, and acts for the room's other sessions, until the last caller has left.
//
// The table holds only rooms a caller can still enter. A room whose last caller left, whose
// conference was refused or reported closed, or whose owner ended is taken out at once, so a
// caller entering afterwards starts a new conference instead of joining a dying one; the callers
// such a room still held are told (TakeNotices) rather than left waiting in it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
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
    // What the table tells a session of a room it was in.
    enum class Notice : uint8_t {
        Emptied,  // to the owner: the last caller left, the conference is to go
        Retry,    // the room went before its conference was reported: enter it anew
        Closed,   // the conference this caller talked in is gone
    };
    Joined Join(int32_t room, const Member& member);
    // The create that owner made for room returned: the conference number, or 0 when it was
    // refused (the room goes; the callers waiting in it are told to retry).
    void Created(int32_t room, int32_t owner, int32_t conference);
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
    // Reported closed: the room goes; its callers are told.
    void Closed(int32_t conference);
    // Its owner ended: the rooms it kept go; their callers are told.
    void Drop(int32_t owner);
    // The sessions on the line in the conference's room, but one.
    std::vector<int32_t> Others(int32_t conference, int32_t except);
    // The notices given since the last call, each with its session.
    std::vector<std::pair<int32_t, Notice>> TakeNotices();
    size_t Count();

private:
    struct Room {
        int32_t owner = 0;
        int32_t conference = 0;
        bool confirmed = false;
        std::vector<Member> members;
    };
    // Under lock_: takes the room out and tells its callers, but one.
    void Remove(std::map<int32_t, Room>::iterator it, int32_t except);
    std::mutex lock_;
    std::map<int32_t, Room> rooms_;
    std::vector<std::pair<int32_t, Notice>> notices_;
};

// The library's one table.
RoomTable& Rooms();

}  // namespace ivr
