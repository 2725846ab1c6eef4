// The open scenario sessions: each session identifier bound to the library entry and the scenario
// number it runs, in opening order.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/date_time.h"
#include "scenarios/scenario_entry.h"

namespace varn {

class TScenarioEntryHolder {
public:
    void Add(int32_t SessionID, std::shared_ptr<TScenarioEntry> Entry, int32_t ScenarioID);
    // The scenario number of the removed session, or -1 when it was not open.
    int32_t Remove(int32_t SessionID);
    int32_t Count();
    std::shared_ptr<TScenarioEntry> Entry(int32_t SessionID);
    // -1 when the session is not open.
    int32_t ScenarioID(int32_t SessionID);
    bool HasScenario(int32_t ScenarioID);
    // 0 when Index is out of range.
    int32_t SessionIDByIndex(int32_t Index);
    // The open session identifiers, in opening order.
    std::vector<int32_t> SessionIDs();
    struct OpenSession {
        int32_t SessionID;
        int32_t ScenarioID;
        platform::DateTime Opened;  // local time
    };
    // The open sessions, in opening order.
    std::vector<OpenSession> OpenSessions();

private:
    struct Binding {
        int32_t SessionID;
        int32_t ScenarioID;
        std::shared_ptr<TScenarioEntry> Entry;
        platform::DateTime Opened;
    };
    using tBindings = std::list<Binding>;
    // Every event of a call looks its session up here, and every session's end takes it out of
    // the middle of the list: both through the index, never by a walk.
    tBindings::iterator Find(int32_t SessionID);

    std::mutex lock_;
    tBindings bindings_;  // in opening order
    std::unordered_map<int32_t, tBindings::iterator> index_;
};

}  // namespace varn
