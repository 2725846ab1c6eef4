// tConfManager: which scenario sessions take part in which conferences. The conferences
// themselves live on the switching hardware; this table only says who may change them and whom
// their reports go to.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace varn {

class tConfManager {
public:
    // Appends the pair unless that exact pair is already present.
    void AddMember(int32_t SessionID, int32_t ConferenceID);
    void RemoveSession(int32_t SessionID);
    // A conference reported closed: nobody is its member any longer.
    void RemoveConference(int32_t ConferenceID);
    void ClearMembers();
    // In list order.
    std::vector<int32_t> ConferencesOfSession(int32_t SessionID);
    std::vector<int32_t> MembersOfConference(int32_t ConferenceID);
    bool IsMember(int32_t SessionID, int32_t ConferenceID);

private:
    struct Pair {
        int32_t Conference;
        int32_t Session;
    };
    std::mutex lock_;
    std::vector<Pair> members_;
};

}  // namespace varn
