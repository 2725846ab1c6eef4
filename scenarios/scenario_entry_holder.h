// The open scenario sessions: each session identifier bound to the library entry and the scenario
// number it runs, in opening order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

private:
    struct Binding {
        int32_t SessionID;
        int32_t ScenarioID;
        std::shared_ptr<TScenarioEntry> Entry;
    };
    // Every event of a call looks its session up here. Identifiers are handed out in increasing
    // order, so the opening order is almost always also the order of the identifiers: then a
    // binary search; after the identifiers wrapped round, a linear one until the list empties.
    std::vector<Binding>::iterator Find(int32_t SessionID);

    std::mutex lock_;
    std::vector<Binding> bindings_;
    bool ascending_ = true;  // bindings_ is in increasing SessionID order
};

}  // namespace varn
