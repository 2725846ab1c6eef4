#include "scenarios/scenario_entry_holder.h"

#include <algorithm>

namespace varn {

std::vector<TScenarioEntryHolder::Binding>::iterator TScenarioEntryHolder::Find(int32_t SessionID) {
    if (ascending_) {
        auto it = std::lower_bound(bindings_.begin(), bindings_.end(), SessionID,
                                   [](const Binding& b, int32_t id) { return b.SessionID < id; });
        return it != bindings_.end() && it->SessionID == SessionID ? it : bindings_.end();
    }
    return std::find_if(bindings_.begin(), bindings_.end(),
                        [SessionID](const Binding& b) { return b.SessionID == SessionID; });
}

void TScenarioEntryHolder::Add(int32_t SessionID, std::shared_ptr<TScenarioEntry> Entry, int32_t ScenarioID) {
    std::lock_guard guard(lock_);
    if (bindings_.empty()) ascending_ = true;
    else if (SessionID <= bindings_.back().SessionID) ascending_ = false;
    bindings_.push_back(Binding{SessionID, ScenarioID, std::move(Entry)});
}

int32_t TScenarioEntryHolder::Remove(int32_t SessionID) {
    std::shared_ptr<TScenarioEntry> released;  // let go of the entry outside the lock
    std::lock_guard guard(lock_);
    auto it = Find(SessionID);
    if (it == bindings_.end()) return -1;
    int32_t scenario = it->ScenarioID;
    released = std::move(it->Entry);
    bindings_.erase(it);
    return scenario;
}

int32_t TScenarioEntryHolder::Count() {
    std::lock_guard guard(lock_);
    return static_cast<int32_t>(bindings_.size());
}

std::shared_ptr<TScenarioEntry> TScenarioEntryHolder::Entry(int32_t SessionID) {
    std::lock_guard guard(lock_);
    auto it = Find(SessionID);
    return it == bindings_.end() ? nullptr : it->Entry;
}

int32_t TScenarioEntryHolder::ScenarioID(int32_t SessionID) {
    std::lock_guard guard(lock_);
    auto it = Find(SessionID);
    return it == bindings_.end() ? -1 : it->ScenarioID;
}

bool TScenarioEntryHolder::HasScenario(int32_t ScenarioID) {
    std::lock_guard guard(lock_);
    return std::any_of(bindings_.begin(), bindings_.end(),
                       [ScenarioID](const Binding& b) { return b.ScenarioID == ScenarioID; });
}

int32_t TScenarioEntryHolder::SessionIDByIndex(int32_t Index) {
    std::lock_guard guard(lock_);
    if (Index < 0 || static_cast<size_t>(Index) >= bindings_.size()) return 0;
    return bindings_[static_cast<size_t>(Index)].SessionID;
}

std::vector<int32_t> TScenarioEntryHolder::SessionIDs() {
    std::lock_guard guard(lock_);
    std::vector<int32_t> ids;
    ids.reserve(bindings_.size());
    for (const Binding& b : bindings_) ids.push_back(b.SessionID);
    return ids;
}

}  // namespace varn
