/*
 * Keeps the table of configured scenarios, loads the libraries behind them and tracks the sessions
 * open in each. Settings sections become elements at construction; elements with the same full
 * name share one entry, and the last reference to an entry unloads its library. Changes to the
 * table are written back to the same settings file. One lock guards elements and entries, and it
 * must be one its holder can take again, because loading calls the save under it. Deleting a
 * scenario with open sessions only marks it, and the deletion is repeated once they have closed.
 */
#include "scenarios/active_scn_list.h"

#include <algorithm>
#include <thread>

#include "log/caught_failure.h"
#include "log/service_log.h"
#include "platform/cp1251.h"
#include "platform/elf_exports.h"
#include "platform/profile.h"

namespace varn {
namespace {

// Strips spaces and tabs only. The result is a view into the argument, so it must not outlive that
// text; a blank string gives an empty view.
std::string_view Trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The scenario number of a "Scenario." section name, when it is one.
bool ScenarioSectionID(std::string_view Section, int32_t& ID) {
    if (Section.size() < kScenarioSectionPrefix.size() ||
        !cp1251::EqualsNoCase(Section.substr(0, kScenarioSectionPrefix.size()), kScenarioSectionPrefix))
        return false;
    return platform::ParseProfileInt(Section.substr(kScenarioSectionPrefix.size()), ID);
}

// The number is written without leading zeros, so a section read as "Scenario.07" is saved again
// as "Scenario.7".
std::string SectionOf(int32_t ID) { return std::string(kScenarioSectionPrefix) + std::to_string(ID); }

// Names from the settings file and from configuration clients are outside input: the library
// must be a file inside the scenario folder, never an absolute path or one that climbs out.
bool IsPlainLibraryPath(std::string_view File) {
    // An embedded zero byte is refused because file functions taking C strings would stop there
    // and see another name than the one checked here.
    if (File.empty() || File.front() == '/' || File.find('\\') != std::string_view::npos ||
        File.find('\0') != std::string_view::npos)
        return false;
    size_t start = 0;
    while (start <= File.size()) {
        size_t end = File.find('/', start);
        if (end == std::string_view::npos) end = File.size();
        std::string_view part = File.substr(start, end - start);
        // Only a whole part counts: "sub/../x.so" is refused at its second part, while "a..b.so"
        // passes.
        if (part == "..") return false;
        start = end + 1;
    }
    return File.back() != '/';
}

// Hands over each line that is not blank, without its line ending but otherwise untrimmed:
// "A=1\r\n\r\nB=2" gives "A=1" and "B=2". The last line needs no line feed. The views point into
// Params.
template <typename F>
void ForEachParamLine(std::string_view Params, F&& f) {
    size_t start = 0;
    while (start < Params.size()) {
        size_t end = Params.find('\n', start);
        if (end == std::string_view::npos) end = Params.size();
        std::string_view line = Params.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!Trim(line).empty()) f(line);
        start = end + 1;
    }
}

}  // namespace

std::string_view ScenarioStateName(int32_t State) {
    switch (State) {
        case scsNone: return "None";
        case scsActive: return "Active";
        case scsDeleted: return "Deleted";
        case scsDeleting: return "Deleting";
        default: return {};
    }
}

// The folder must end with its separator, since LoadEntry puts the file name straight after it.
// Libraries are initialised from inside this constructor, before a handler can have been set.
TActiveSCNList::TActiveSCNList(std::string SettingsFileName, std::string ScenarioFolder)
    : sessions_(std::make_unique<TScenarioEntryHolder>()),
      settingsFileName_(std::move(SettingsFileName)),
      scenarioFolder_(std::move(ScenarioFolder)) {
    LoadScenarios();
}

TActiveSCNList::~TActiveSCNList() {
    // The session table was given entries too, so it goes before Clear lets go of the libraries.
    // From here on the session methods see a null table and return their empty answers.
    sessions_.reset();
    Clear();
}

bool TActiveSCNList::CheckLibrary(const std::string& FileName, std::string* Reason) {
    // The entry that tells about automatic running is not among those required here, so its
    // pointer is tested before each call.
    return platform::LibraryHasExports(FileName,
                                       {VARN_AUTO_ENUM_SCENARIOS, VARN_AUTO_GET_PERFORMANCE_INFO,
                                        VARN_AUTO_GET_SCENARIO_DEFAULTS, VARN_AUTO_OPEN_SESSION,
                                        VARN_AUTO_PROCESS_MESSAGE, VARN_AUTO_INITIALIZE, VARN_AUTO_FINALIZE},
                                       nullptr, Reason);
}

void TActiveSCNList::LoadScenarios() {
    std::lock_guard guard(lock_);
    bool added = false;
    for (const std::string& section : platform::ReadProfileSectionNames(settingsFileName_)) {
        try {
            int32_t id = 0;
            if (!ScenarioSectionID(section, id)) continue;
            // "Scenario.07" names scenario 7, whose lines are in "Scenario.7".
            std::string name = SectionOf(id);
            TActiveSCNListDescriber d;
            d.ID = id;
            d.Name = platform::ReadProfileString(settingsFileName_, name, "Name", "");
            for (const std::string& line : platform::ReadProfileSection(settingsFileName_, name)) {
                // The name is kept apart from the parameters because SaveScenarios writes it from
                // the entry. A line without "=" counts as a key in full.
                size_t eq = line.find('=');
                std::string_view key = Trim(std::string_view(line).substr(0, eq));
                if (cp1251::EqualsNoCase(key, "Name")) continue;
                d.Params += line;
                d.Params += "\r\n";
            }
            bool startNow = false;
            std::string reason;
            // With |= the call is made for every section; a short-circuiting || would stop loading
            // after the first success. The start flag is not used at load time.
            added |= AddScenarioLocked(d, startNow, reason);
        } catch (...) {
            // One scenario that cannot be loaded must not keep the others from starting.
            LogCaughtFailure("TActiveSCNList.LoadScenarios [" + section + "]");
        }
    }
    // One rewrite for the whole table rather than one per scenario.
    if (added) SaveScenarios();
}

// The pointer leads into the table, so it is good only under the lock and until an element is
// added or erased.
TActiveSCNListElement* TActiveSCNList::FindElement(int32_t ID) {
    auto it = std::find_if(elements_.begin(), elements_.end(),
                           [ID](const TActiveSCNListElement& e) { return e.ID == ID; });
    return it == elements_.end() ? nullptr : &*it;
}

// Reason may be null and is written on success as well. The save runs after the lock is released
// and writes the table as it is by then.
bool TActiveSCNList::AddScenario(const TActiveSCNListDescriber& Descriptor, bool& StartNow, std::string* Reason) {
    bool added;
    std::string reason;
    {
        std::lock_guard guard(lock_);
        added = AddScenarioLocked(Descriptor, StartNow, reason);
    }
    if (Reason) *Reason = reason;
    if (added) SaveScenarios();
    return added;
}

bool TActiveSCNList::AddScenarioLocked(const TActiveSCNListDescriber& Descriptor, bool& StartNow, std::string& Reason) {
    StartNow = false;
    if (FindElement(Descriptor.ID)) {
        Reason = "scenario " + std::to_string(Descriptor.ID) + " exists";
        return false;
    }
    // The full name is compared, library and scenario part together, so two scenarios of one
    // library under different scenario names get separate entries.
    auto shared = std::find_if(entries_.begin(), entries_.end(),
                               [&](const std::shared_ptr<TScenarioEntry>& e) { return e->Name == Descriptor.Name; });
    std::shared_ptr<TScenarioEntry> entry;
    if (shared != entries_.end()) {
        entry = *shared;
    } else {
        entry = LoadEntry(Descriptor, Reason);
        if (!entry) return false;
        entries_.push_back(entry);
        // Asked only when the entry is new. A second scenario with the same name joins the
        // existing entry and leaves StartNow false.
        StartNow = entry->autoRunAutomatic && entry->autoRunAutomatic() != 0;
    }
    elements_.push_back(TActiveSCNListElement{Descriptor.ID, std::move(entry), Descriptor.Params, true});
    // An identifier stays here after its scenario is deleted, which is how SaveScenarios knows to
    // erase the section. A scenario that failed to load never gets here, so its section in the
    // file is left alone.
    managed_.insert(Descriptor.ID);
    return true;
}

// Called before the new entry joins entries_, so a module match found below always belongs to an
// earlier entry. On failure the result is null and Reason says why.
std::shared_ptr<TScenarioEntry> TActiveSCNList::LoadEntry(const TActiveSCNListDescriber& Descriptor,
                                                          std::string& Reason) {
    const std::string file(LibraryFileOf(Descriptor.Name));
    const std::string library = "[System] Scenario library \"" + file + "\"";
    std::shared_ptr<TScenarioEntry> entry;
    if (!IsPlainLibraryPath(file)) {
        Reason = "not a file name of the scenario folder";
    } else {
        const std::string path = scenarioFolder_ + file;
        // A library lacking a required entry point is refused before any of its code runs.
        if (CheckLibrary(path, &Reason)) entry = TScenarioEntry::Load(Descriptor.Name, path, &Reason);
    }
    if (!entry) {
        ServiceLog(library + " not loaded: " + Reason);
        return nullptr;
    }
    // Names that differ only in the scenario name share the module: it was loaded once.
    const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const std::shared_ptr<TScenarioEntry>& e) {
        return e->Module && e->Module->SameModule(*entry->Module);
    });
    if (!known) ServiceLog(library + " loaded: " + entry->Description());
    // Every entry is initialised, even when its module was already loaded for another one.
    entry->Initialize();
    std::vector<std::string> names;
    // A scenario name the library does not list is only logged; the entry is still used.
    if (!entry->ScenarioName.empty() && entry->ListScenarios(names) &&
        std::find(names.begin(), names.end(), entry->ScenarioName) == names.end())
        ServiceLog(library + " does not list the scenario \"" + entry->ScenarioName + "\" (scenario " +
                   std::to_string(Descriptor.ID) + ")");
    return entry;
}

int32_t TActiveSCNList::DeleteScenario(int32_t ID) {
    std::shared_ptr<TScenarioEntry> notified;
    {
        std::lock_guard guard(lock_);
        auto it = std::find_if(elements_.begin(), elements_.end(),
                               [ID](const TActiveSCNListElement& e) { return e.ID == ID; });
        if (it == elements_.end()) return scsNone;
        // Sessions are registered under this same lock, so none can open between this test and the
        // change that follows.
        if (sessions_ && sessions_->HasScenario(ID)) {
            it->Active = false;
            notified = it->Entry;
        } else {
            // Taken out before the erase so it can be compared with the remaining elements. If
            // scenarios 1 and 2 share an entry, deleting 1 keeps the library and deleting 2
            // releases it.
            std::shared_ptr<TScenarioEntry> entry = std::move(it->Entry);
            elements_.erase(it);
            bool shared = std::any_of(elements_.begin(), elements_.end(),
                                      [&](const TActiveSCNListElement& e) { return e.Entry == entry; });
            if (!shared) entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
            // The last reference finalises and unloads the library here, under the lock.
            entry.reset();
        }
    }
    // This copy of the pointer keeps the library loaded during the call. Nothing is saved yet: the
    // scenario stays in the table and the file until a later deletion finds no sessions.
    if (notified) {
        // Outside the lock: the library may end its sessions inside the notice, and a session
        // destroy takes the hardware lock before this one.
        if (notified->autoProcessMessage)
            notified->autoProcessMessage(VARN_NO_SESSION, VARN_MSG_SCENARIO_DELETING, 0, 0, 0, nullptr);
        return scsDeleting;
    }
    SaveScenarios();
    return scsDeleted;
}

// Only the parameters change; a different name in the descriptor is ignored. Sessions already open
// received their own copy of the old text.
bool TActiveSCNList::UpdateScenarioParams(const TActiveSCNListDescriber& Descriptor) {
    {
        std::lock_guard guard(lock_);
        TActiveSCNListElement* e = FindElement(Descriptor.ID);
        if (!e) return false;
        e->Params = Descriptor.Params;
    }
    SaveScenarios();
    return true;
}

void TActiveSCNList::SaveScenarios() {
    std::lock_guard guard(lock_);
    // Sections are erased whole first, otherwise keys dropped from the parameters would survive.
    // Both "Scenario.07" and "Scenario.7" go when 7 is managed.
    for (const std::string& section : platform::ReadProfileSectionNames(settingsFileName_)) {
        int32_t id = 0;
        if (ScenarioSectionID(section, id) && managed_.count(id)) platform::EraseProfileSection(settingsFileName_, section);
    }
    for (const TActiveSCNListElement& e : elements_) {
        std::string section = SectionOf(e.ID);
        ForEachParamLine(e.Params, [&](std::string_view line) {
            // The first "=" splits the line, so "A=b=c" gives key "A" and value "b=c". The key is
            // trimmed, the value is not.
            size_t eq = line.find('=');
            std::string_view key = Trim(line.substr(0, eq));
            std::string_view value = eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
            // A key that would read back as a section header or a comment is no parameter: a
            // client's text must not add sections to the settings file.
            if (!key.empty() && key.front() != '[' && key.front() != ';')
                platform::WriteProfileString(settingsFileName_, section, key, value);
        });
        // Written after the parameters, so that a Name line in a client's text does not have the
        // last word over the entry's name.
        platform::WriteProfileString(settingsFileName_, section, "Name", e.Entry->Name);
    }
}

void TActiveSCNList::Fill(const TActiveSCNListElement& Element, TActiveSCNListDescriber& Descriptor) const {
    Descriptor.ID = Element.ID;
    Descriptor.Name = Element.Entry->Name;
    Descriptor.Params = Element.Params;
}

bool TActiveSCNList::GetScenarioByIndex(int32_t Index, TActiveSCNListDescriber& Descriptor) {
    std::lock_guard guard(lock_);
    // The sign is tested before the cast, which would turn -1 into a huge position. Positions
    // shift when a scenario is deleted.
    if (Index < 0 || static_cast<size_t>(Index) >= elements_.size()) return false;
    Fill(elements_[static_cast<size_t>(Index)], Descriptor);
    return true;
}

bool TActiveSCNList::GetScenarioByID(int32_t ID, TActiveSCNListDescriber& Descriptor) {
    std::lock_guard guard(lock_);
    TActiveSCNListElement* e = FindElement(ID);
    if (!e) return false;
    Fill(*e, Descriptor);
    return true;
}

int32_t TActiveSCNList::GetScenarioState(int32_t ID) {
    std::lock_guard guard(lock_);
    TActiveSCNListElement* e = FindElement(ID);
    if (!e) return scsNone;
    // A deleted scenario has no element, so it reads as scsNone here; scsDeleted is only the
    // answer of DeleteScenario.
    return e->Active ? scsActive : scsDeleting;
}

std::shared_ptr<TScenarioEntry> TActiveSCNList::GetEntryByScenarioID(int32_t ID) {
    std::lock_guard guard(lock_);
    TActiveSCNListElement* e = FindElement(ID);
    // A scenario being deleted gives null, so no new work starts on it, while its open sessions
    // still find their entry through GetSessionEntry.
    return e && e->Active ? e->Entry : nullptr;
}

int32_t TActiveSCNList::ScenarioCount() {
    std::lock_guard guard(lock_);
    return static_cast<int32_t>(elements_.size());
}

bool TActiveSCNList::RunAutomatic(const std::shared_ptr<TScenarioEntry>& Entry) {
    std::lock_guard guard(lock_);
    if (!Entry || !Entry->autoRunAutomatic) return false;
    return Entry->autoRunAutomatic() != 0;
}

void TActiveSCNList::Clear() {
    std::lock_guard guard(lock_);
    // Elements hold references as well, so they go first. The resets then release entries in load
    // order, and an entry still held elsewhere keeps its library loaded.
    elements_.clear();
    for (std::shared_ptr<TScenarioEntry>& e : entries_) e.reset();
    entries_.clear();
}

// CloseSession calls this handler with the lock held, so it must not wait for another thread that
// needs the list.
void TActiveSCNList::SetOnScenarioReleased(std::function<void(int32_t)> Handler) {
    std::lock_guard guard(lock_);
    onScenarioReleased_ = std::move(Handler);
}

void TActiveSCNList::SetOnTerminating(std::function<void(bool)> Handler) {
    std::lock_guard guard(lock_);
    onTerminating_ = std::move(Handler);
}

std::shared_ptr<TScenarioEntry> TActiveSCNList::OpenSession(int32_t SessionID, int32_t ScenarioID,
                                                             std::string& Params) {
    std::lock_guard guard(lock_);
    Params.clear();
    if (!sessions_) return nullptr;
    for (const TActiveSCNListElement& e : elements_) {
        if (e.ID != ScenarioID || !e.Active) continue;
        Params = e.Params;
        // Registered under the lock that guards Active, so DeleteScenario either sees this session
        // or has already made the scenario unavailable. The caller gets a copy of the parameters,
        // empty when nothing was opened.
        sessions_->Add(SessionID, e.Entry, ScenarioID);
        return e.Entry;
    }
    return nullptr;
}

void TActiveSCNList::CloseSession(int32_t SessionID) {
    std::lock_guard guard(lock_);
    if (!sessions_) return;
    int32_t scenario = sessions_->Remove(SessionID);
    // -1 means the session was not registered, so a repeated close does nothing.
    if (scenario == -1) return;
    TActiveSCNListElement* e = FindElement(scenario);
    // Reported for every session of a deleting scenario that closes; the repeated deletion
    // finds out whether it was the last.
    if (e && !e->Active && onScenarioReleased_) onScenarioReleased_(scenario);
}

// The session lookups from here on do not take lock_; they go straight to the session table.
int32_t TActiveSCNList::SessionCount() { return sessions_ ? sessions_->Count() : 0; }

std::shared_ptr<TScenarioEntry> TActiveSCNList::GetSessionEntry(int32_t SessionID) {
    return sessions_ ? sessions_->Entry(SessionID) : nullptr;
}

int32_t TActiveSCNList::GetSessionScenarioID(int32_t SessionID) {
    return sessions_ ? sessions_->ScenarioID(SessionID) : -1;
}

int32_t TActiveSCNList::GetSessionIDByIndex(int32_t Index) {
    return sessions_ ? sessions_->SessionIDByIndex(Index) : 0;
}

std::vector<TScenarioEntryHolder::OpenSession> TActiveSCNList::OpenSessions() {
    return sessions_ ? sessions_->OpenSessions() : std::vector<TScenarioEntryHolder::OpenSession>{};
}

bool TActiveSCNList::IsScenarioInUse(int32_t ScenarioID) { return sessions_ && sessions_->HasScenario(ScenarioID); }

void TActiveSCNList::SendToSessions(uint32_t Code) {
    if (!sessions_) return;
    // A snapshot, not a walk by position: a session that ends inside its call would otherwise
    // shift the positions and the one after it would never be asked.
    for (int32_t id : sessions_->SessionIDs()) {
        // Looked up again because the session may have ended since the snapshot. The pointer held
        // here keeps the library loaded even if the session closes inside the call.
        std::shared_ptr<TScenarioEntry> entry = sessions_->Entry(id);
        if (entry && entry->autoProcessMessage) entry->autoProcessMessage(id, Code, 0, 0, 0, nullptr);
    }
}

void TActiveSCNList::RequestSessionReports() { SendToSessions(VARN_MSG_SESSION_REPORT_REQUEST); }

void TActiveSCNList::CloseAllSessions(const std::function<void()>& Idle, std::chrono::milliseconds Bound) {
    std::function<void(bool)> terminating;
    {
        std::lock_guard guard(lock_);
        // Copied so the handler runs without the lock, which threads closing their sessions need.
        terminating = onTerminating_;
    }
    if (terminating) terminating(true);
    SendToSessions(VARN_MSG_END_SESSION_REQUEST);
    auto start = std::chrono::steady_clock::now();
    // Polls every 5 ms and lets the caller do its work through Idle. The bound is tested after the
    // sleep, so a bound of zero still gives one round; sessions open after it are left as they
    // are.
    while (SessionCount() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (Idle) Idle();
        if (std::chrono::steady_clock::now() - start > Bound) break;
    }
    // Reached after a timeout too, so the terminating state is withdrawn even when sessions
    // remain.
    if (terminating) terminating(false);
}

}  // namespace varn
