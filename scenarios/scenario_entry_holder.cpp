/*
 * Keeps the bindings of open sessions in opening order, with an index from session number to
 * binding for quick lookup. Add and Remove change both under one lock, and the queries take that
 * lock and return copies, which may be out of date as soon as they are returned. Each binding
 * shares its entry, so a library stays loaded while a session is bound to it.
 */
#include "scenarios/scenario_entry_holder.h"

#include <algorithm>

namespace varn {

// Takes no lock: the caller must hold lock_ for as long as it uses the iterator.
TScenarioEntryHolder::tBindings::iterator TScenarioEntryHolder::Find(int32_t SessionID) {
    auto it = index_.find(SessionID);
    return it == index_.end() ? bindings_.end() : it->second;
}

void TScenarioEntryHolder::Add(int32_t SessionID, std::shared_ptr<TScenarioEntry> Entry, int32_t ScenarioID) {
    const platform::DateTime now = platform::LocalNow();
    std::lock_guard guard(lock_);
    bindings_.push_back(Binding{SessionID, ScenarioID, std::move(Entry), now});
    // An identifier bound twice is found at its first binding, as a walk in opening order would.
    index_.emplace(SessionID, std::prev(bindings_.end()));
}

int32_t TScenarioEntryHolder::Remove(int32_t SessionID) {
    // Must be declared before the guard: locals are destroyed in reverse order, so lock_ is free
    // when a last reference runs autoFinalize.
    std::shared_ptr<TScenarioEntry> released;  // let go of the entry outside the lock
    std::lock_guard guard(lock_);
    auto it = Find(SessionID);
    if (it == bindings_.end()) return -1;
    int32_t scenario = it->ScenarioID;
    released = std::move(it->Entry);
    bindings_.erase(it);
    // The index holds one item per distinct identifier, so it is smaller than the list only when
    // duplicates remain. With sessions 7, 8, 7, removing 7 leaves 8, 7 and an index of just 8, so
    // the walk indexes the second 7.
    index_.erase(SessionID);
    // A later binding of the same identifier is found from now on.
    for (auto later = bindings_.begin(); index_.size() < bindings_.size() && later != bindings_.end(); ++later)
        if (later->SessionID == SessionID) {
            index_.emplace(SessionID, later);
            break;
        }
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

// An index out of range gives 0, not the -1 of the lookups by session.
int32_t TScenarioEntryHolder::SessionIDByIndex(int32_t Index) {
    std::lock_guard guard(lock_);
    if (Index < 0 || static_cast<size_t>(Index) >= bindings_.size()) return 0;
    return std::next(bindings_.begin(), Index)->SessionID;
}

std::vector<int32_t> TScenarioEntryHolder::SessionIDs() {
    std::lock_guard guard(lock_);
    std::vector<int32_t> ids;
    ids.reserve(bindings_.size());
    for (const Binding& b : bindings_) ids.push_back(b.SessionID);
    return ids;
}

std::vector<TScenarioEntryHolder::OpenSession> TScenarioEntryHolder::OpenSessions() {
    std::lock_guard guard(lock_);
    std::vector<OpenSession> out;
    out.reserve(bindings_.size());
    for (const Binding& b : bindings_) out.push_back({b.SessionID, b.ScenarioID, b.Opened});
    return out;
}

}  // namespace varn
