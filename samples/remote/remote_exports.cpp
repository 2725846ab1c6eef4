// The library's exports. autoProcessMessage copies the record to its session's strand and
// returns at once; the sessions' connections and system calls run on the library's I/O threads,
// which live from the first autoInitialize to the last autoFinalize.
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocol.h"
#include "scenario_library.h"
#include "session.h"
#include "varn_sdk.h"

namespace {

using namespace sample;

constexpr std::string_view kScenario = "Remote";
constexpr int32_t kScenarioIndex = 0;
// Enough for thousands of sessions: each only waits on its socket and its timers.
constexpr int kIoThreads = 2;
// Copies of records beyond this are cut; no message of the interface comes near it.
constexpr uint32_t kMaxRecord = 1u << 20;

// ReadSettings falls back to the same address and time-outs when a line is missing, so change both
// places together.
constexpr char kDefaults[] = "App=127.0.0.1:4573\r\nConnectTimeout=3000\r\nCommandTimeout=10000\r\nFallbackPhrase=\r\n";

// Owns the io_context, its threads and the open sessions. lock_ guards every field, and sessions
// that end call Remove from an I/O thread, so lock_ must never be held while waiting for those
// threads.
class Library {
public:
    void Initialize() {
        std::lock_guard<std::mutex> guard(lock_);
        // Nested calls are only counted; the first one starts the threads.
        if (users_++ > 0) return;
        io_ = std::make_unique<asio::io_context>();
        // Without this guard run() would return as soon as no session had work pending, and later
        // sessions would find no threads.
        work_.emplace(asio::make_work_guard(*io_));
        // The threads get the plain pointer, because Finalize moves io_ away while they may still
        // be running.
        for (int i = 0; i < kIoThreads; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
    }
    void Finalize() {
        std::vector<std::thread> threads;
        std::unique_ptr<asio::io_context> io;
        std::unordered_map<int32_t, std::shared_ptr<remote::Session>> sessions;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A call without a matching Initialize does nothing, and so does one that still leaves
            // a user.
            if (users_ == 0 || --users_ > 0) return;
            // Everything is taken out under the lock and torn down outside it: joining with lock_
            // held would deadlock with a session that is in Remove. From here on Open finds no io_
            // and refuses.
            sessions.swap(sessions_);
            threads.swap(threads_);
            io = std::move(io_);
            work_.reset();
        }
        for (auto& [id, session] : sessions) session->Shutdown();
        // stop() makes run() return without waiting for queued handlers, so the joins below do not
        // depend on the sessions finishing.
        if (io) io->stop();
        for (auto& t : threads) t.join();
        sessions.clear();  // before their io_context
    }
    // Opens a session on the I/O threads; false when the identifier is taken or nothing runs.
    int32_t Open(int32_t id, VarnSysCall sysCall, const char* params, int32_t node) {
        const std::string_view text = params ? std::string_view(params) : std::string_view();
        std::shared_ptr<remote::Session> session;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!io_) return kInternal;
            if (sessions_.count(id)) return kSessionExists;
            // Built under the lock, so Finalize cannot take io_ away between the check above and
            // its use.
            session = std::make_shared<remote::Session>(
                *io_, id, kScenarioIndex, sysCall, remote::ReadSettings(text),
                remote::SessionLine(id, kScenario, text), node, [this](int32_t ended) { Remove(ended); });
            // Entered before Start, so that a session which ends at once is already there for
            // Remove to erase.
            sessions_.emplace(id, session);
        }
        session->Start();
        return 0;
    }
    // The caller gets its own reference, so the session stays alive through Post even if it is
    // removed meanwhile.
    std::shared_ptr<remote::Session> Find(int32_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = sessions_.find(id);
        return it == sessions_.end() ? nullptr : it->second;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock_);
        return sessions_.size();
    }

private:
    // Drops only the map's reference. The session's running handler holds another, so End can call
    // this and still return into a living object.
    void Remove(int32_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        sessions_.erase(id);
    }

    std::mutex lock_;
    int users_ = 0;
    std::unique_ptr<asio::io_context> io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::unordered_map<int32_t, std::shared_ptr<remote::Session>> sessions_;
};

// Built on the first call; C++ makes that initialization happen once even with several threads.
Library& TheLibrary() {
    static Library library;
    return library;
}

// A null or empty name stands for the one scenario there is.
bool KnownScenario(const char* name) {
    const std::string_view n = name ? std::string_view(name) : std::string_view();
    return n.empty() || sample::SameName(n, kScenario);
}

// The whole value must be a number: "12" gives 12, while "12x", an empty value or a missing line
// gives -1, a session without a node.
int32_t NodeOf(const char* params) {
    const std::string v = remote::ParamValue(params ? params : "", "InCall.Node");
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    return !v.empty() && end && *end == '\0' ? static_cast<int32_t>(n) : -1;
}

// Shared by both open calls, which differ only in where the node comes from. Exceptions are turned
// into an error number here, since the callers use a C interface.
int32_t Open(int32_t* handle, int32_t sessionId, const char* scenarioName, const char* params, VarnSysCall sysCall,
             int32_t node, int32_t* errorCode) {
    try {
        if (!KnownScenario(scenarioName)) return Fail(errorCode, kUnknownScenario);
        if (!sysCall) return Fail(errorCode, kNoSysCall);
        const int32_t r = TheLibrary().Open(sessionId, sysCall, params, node);
        if (r != 0) return Fail(errorCode, r);
        return Opened(handle, sessionId, errorCode);
    } catch (...) {
        return Fail(errorCode, kInternal);
    }
}

}  // namespace

extern "C" {

VARN_EXPORT int32_t VARN_CALL autoEnumScenarios(VarnScenarioNameRec* Records, int32_t* Count, int32_t* Extra) {
    return sample::EnumScenarios({&kScenario, 1}, Records, Count, Extra);
}

VARN_EXPORT int32_t VARN_CALL autoGetPerformanceInfo(void* Info, int32_t* ErrorCode) {
    return sample::PutPerformanceInfo(Info, static_cast<uint32_t>(TheLibrary().Count()), ErrorCode);
}

VARN_EXPORT int32_t VARN_CALL autoGetScenarioDefaults(const char* ScenarioName, char* Buffer, int32_t* Size,
                                                      int32_t* Extra) {
    const bool known = KnownScenario(ScenarioName);
    return sample::CopyDefaults(known, known ? std::string_view(kDefaults) : std::string_view(), Buffer, Size, Extra);
}

VARN_EXPORT int32_t VARN_CALL autoInitialize(void) {
    try {
        TheLibrary().Initialize();
    } catch (...) {
    }
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoFinalize(void) {
    try {
        TheLibrary().Finalize();
    } catch (...) {
    }
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoOpenSession(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                              const char* Params, VarnSysCall SysCall, int32_t* ErrorCode) {
    return Open(Handle, SessionID, ScenarioName, Params, SysCall, NodeOf(Params), ErrorCode);
}

VARN_EXPORT int32_t VARN_CALL autoOpenSessionEx(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                                const char* Params, VarnSysCall SysCall, void* RedirectData,
                                                int32_t* ErrorCode) {
    // A redirect record that names a node brings a call; otherwise the session starts without one.
    int32_t node = -1;
    VarnRedirectRec redirect;
    // ReadRecord looks at the size field first, so a shorter redirect record is refused before the
    // rest of it is touched. Nodes run from 0 to 7679, as in ValidNode.
    if (RedirectData &&
        remote::ReadRecord(std::string_view(static_cast<const char*>(RedirectData), sizeof redirect), redirect) &&
        redirect.Node >= 0 && redirect.Node < 7680)
        node = redirect.Node;
    return Open(Handle, SessionID, ScenarioName, Params, SysCall, node, ErrorCode);
}

VARN_EXPORT int32_t VARN_CALL autoProcessMessage(int32_t SessionID, uint32_t Code, intptr_t Record, intptr_t Arg4,
                                                 intptr_t Arg5, int32_t* ErrorCode) {
    (void)Arg4;
    (void)Arg5;
    (void)ErrorCode;  // ONOFFLINE's release answer stays 0: the session releases its channel itself
    try {
        if (SessionID == VARN_NO_SESSION) return 0;
        auto session = TheLibrary().Find(SessionID);
        // The session may have ended and left the map already; only ONTAKEN is then answered with
        // 1.
        if (!session) return Code == VARN_MSG_ONTAKEN ? 1 : 0;
        std::string record;
        if (Record != 0) {
            uint32_t size = 0;
            // A record starts with its own length, which says how much to copy. The copy is needed
            // because the session reads it later on another thread, after this call has returned.
            std::memcpy(&size, reinterpret_cast<const void*>(Record), sizeof size);
            if (size > kMaxRecord) size = kMaxRecord;
            record.assign(reinterpret_cast<const char*>(Record), size);
        }
        session->Post(Code, std::move(record));
        return 0;
    } catch (...) {
        return 0;
    }
}

VARN_EXPORT VarnBool8 VARN_CALL autoRunAutomatic(void) { return 0; }

VARN_EXPORT uint32_t VARN_CALL autoSdkVersion(void) { return VARN_SDK_VERSION; }

}  // extern "C"
