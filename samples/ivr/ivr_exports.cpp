// The library's exports: the scenario list and defaults, session opening, and the hand-off of
// every message to its session. Nothing here waits and no lock is held while a session runs.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ivr_session.h"
#include "records.h"
#include "scenario_library.h"
#include "varn_sdk.h"

namespace {

// Greeting and Conference need an incoming call, Outbound a session without one (kWrongSessionKind);
// Outbound needs its Number (kMissingParam).
using namespace sample;

constexpr std::string_view kScenarios[] = {"Greeting", "Outbound", "Conference"};
constexpr int32_t kGreeting = 0;
constexpr int32_t kOutbound = 1;
constexpr int32_t kConference = 2;

// The index of a scenario name; an empty name runs the first scenario. -1 when unknown.
int32_t ScenarioIndex(const char* name) {
    std::string_view n = name ? std::string_view(name) : std::string_view();
    if (n.empty()) return kGreeting;
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(kScenarios)); ++i)
        if (sample::SameName(n, kScenarios[i])) return i;
    return -1;
}

// Every open session of this library, whichever library entry opened it. The table's lock is
// held only to look up, add and remove.
class SessionTable {
public:
    bool Add(std::shared_ptr<ivr::Session> session) {
        std::lock_guard<std::mutex> guard(lock_);
        return sessions_.emplace(session->Id(), std::move(session)).second;
    }
    std::shared_ptr<ivr::Session> Find(int32_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = sessions_.find(id);
        return it == sessions_.end() ? nullptr : it->second;
    }
    void Remove(const ivr::Session* session) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = sessions_.find(session->Id());
        if (it != sessions_.end() && it->second.get() == session) sessions_.erase(it);
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock_);
        return sessions_.size();
    }
    // One library file may be loaded for several scenario entries: each initialises and
    // finalises once, so the table lives until the last one finalises.
    void Initialize() {
        std::lock_guard<std::mutex> guard(lock_);
        ++users_;
    }
    void Finalize() {
        std::lock_guard<std::mutex> guard(lock_);
        if (users_ > 0 && --users_ == 0) sessions_.clear();
    }

private:
    std::mutex lock_;
    std::unordered_map<int32_t, std::shared_ptr<ivr::Session>> sessions_;
    int users_ = 0;
};

SessionTable& Sessions() {
    static SessionTable table;
    return table;
}

int32_t Deliver(const std::shared_ptr<ivr::Session>& session, uint32_t code, intptr_t record, int32_t* errorCode) {
    bool ended = false;
    int32_t result = session->OnMessage(code, record, errorCode, ended);
    if (ended) Sessions().Remove(session.get());
    return result;
}

int32_t Open(int32_t* handle, int32_t sessionId, const char* scenarioName, const char* params, VarnSysCall sysCall,
             bool withCall, const void* redirectData, int32_t* errorCode) {
    try {
        int32_t index = ScenarioIndex(scenarioName);
        if (index < 0) return Fail(errorCode, kUnknownScenario);
        if (!sysCall) return Fail(errorCode, kNoSysCall);
        // A redirect record that names a node is a call handed over to us; a generated session's
        // names none.
        VarnRedirectRec redirect;
        const bool takenOver = !withCall && index == kGreeting &&
                               ivr::ReadRecord(reinterpret_cast<intptr_t>(redirectData), redirect) &&
                               redirect.Node >= 0 && redirect.Node < 7680;
        if ((index != kOutbound) != (withCall || takenOver)) return Fail(errorCode, kWrongSessionKind);
        const std::string_view text = params ? std::string_view(params) : std::string_view();
        std::shared_ptr<ivr::Session> session;
        if (index == kGreeting) {
            static ivr::GreetingSettingsCache settings;
            auto greeting = std::make_shared<ivr::GreetingSession>(sessionId, index, sysCall, settings.Read(text),
                                                                   ivr::ParamText(text));
            if (takenOver) greeting->TakeOver(redirect.Node, redirect.SourceSession);
            session = std::move(greeting);
        } else if (index == kConference) {
            session = std::make_shared<ivr::ConferenceSession>(sessionId, index, sysCall, ivr::ParamText(text));
        } else {
            auto outbound = std::make_shared<ivr::OutboundSession>(sessionId, index, sysCall, ivr::ParamText(text));
            if (!outbound->HasNumber()) return Fail(errorCode, kMissingParam);
            session = std::move(outbound);
        }
        if (!Sessions().Add(session)) return Fail(errorCode, kSessionExists);
        Opened(handle, sessionId, errorCode);
        // From another service the node is already ours and no further message announces it.
        if (takenOver && redirect.SourceSession <= 0) {
            bool ended = false;
            session->OnMessage(VARN_MSG_REDIRECTED_CALL_OPENED, 0, nullptr, ended);
            if (ended) Sessions().Remove(session.get());
        }
        return 0;
    } catch (...) {
        return Fail(errorCode, kInternal);
    }
}

}  // namespace

extern "C" {

VARN_EXPORT int32_t VARN_CALL autoEnumScenarios(VarnScenarioNameRec* Records, int32_t* Count, int32_t* Extra) {
    return sample::EnumScenarios(kScenarios, Records, Count, Extra);
}

VARN_EXPORT int32_t VARN_CALL autoGetPerformanceInfo(void* Info, int32_t* ErrorCode) {
    return sample::PutPerformanceInfo(Info, static_cast<uint32_t>(Sessions().Count()), ErrorCode);
}

VARN_EXPORT int32_t VARN_CALL autoGetScenarioDefaults(const char* ScenarioName, char* Buffer, int32_t* Size,
                                                      int32_t* Extra) {
    const int32_t index = ScenarioIndex(ScenarioName);
    return sample::CopyDefaults(index >= 0, index < 0 ? std::string_view() : ivr::DefaultParams(kScenarios[index]), Buffer,
                                Size, Extra);
}

VARN_EXPORT int32_t VARN_CALL autoInitialize(void) {
    Sessions().Initialize();
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoFinalize(void) {
    Sessions().Finalize();
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoOpenSession(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                              const char* Params, VarnSysCall SysCall, int32_t* ErrorCode) {
    return Open(Handle, SessionID, ScenarioName, Params, SysCall, true, nullptr, ErrorCode);
}

VARN_EXPORT int32_t VARN_CALL autoOpenSessionEx(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                                const char* Params, VarnSysCall SysCall, void* RedirectData,
                                                int32_t* ErrorCode) {
    return Open(Handle, SessionID, ScenarioName, Params, SysCall, false, RedirectData, ErrorCode);
}

VARN_EXPORT int32_t VARN_CALL autoProcessMessage(int32_t SessionID, uint32_t Code, intptr_t Record, intptr_t Arg4,
                                                 intptr_t Arg5, int32_t* ErrorCode) {
    (void)Arg4;
    (void)Arg5;
    try {
        if (SessionID == VARN_NO_SESSION) return 0;  // notices such as "scenario being deleted"
        auto session = Sessions().Find(SessionID);
        // A node offered to a session we do not know is not wanted.
        if (!session) return Code == VARN_MSG_ONTAKEN ? 1 : 0;
        // A conference's report reaches the session that owns it; the room's other sessions hear
        // it from here. Taken before the owner may drop a closed room.
        std::vector<int32_t> others;
        if (Code == VARN_MSG_CONFERENCE_INFO) {
            VarnConferenceRec rec;
            if (ivr::ReadRecord(Record, rec)) others = ivr::Rooms().Others(rec.Conference, SessionID);
        }
        int32_t result = Deliver(session, Code, Record, ErrorCode);
        for (int32_t id : others)
            if (auto other = Sessions().Find(id)) Deliver(other, Code, Record, nullptr);
        // What the room table told the sessions of a room that changed: an owner destroys the
        // conference of its emptied room, its callers enter anew or end. Handling one may give more.
        for (auto notices = ivr::Rooms().TakeNotices(); !notices.empty(); notices = ivr::Rooms().TakeNotices())
            for (auto [id, notice] : notices)
                if (auto to = Sessions().Find(id))
                    Deliver(to,
                            notice == ivr::RoomTable::Notice::Emptied ? ivr::ConferenceSession::kRoomEmptied
                            : notice == ivr::RoomTable::Notice::Retry ? ivr::ConferenceSession::kRoomRetry
                                                                      : ivr::ConferenceSession::kRoomClosed,
                            0, nullptr);
        return result;
    } catch (...) {
        return 0;
    }
}

// This sample starts no sessions by itself: outbound calls are started by a calendar event or
// the administrator. The service polls this on every pass of its main loop.
VARN_EXPORT VarnBool8 VARN_CALL autoRunAutomatic(void) { return 0; }

VARN_EXPORT uint32_t VARN_CALL autoSdkVersion(void) { return VARN_SDK_VERSION; }

}  // extern "C"
