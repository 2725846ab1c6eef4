/*
 * Resolves the recording library's entry points at run time and passes each call on to it, turning
 * a missing library or a raised failure into result 1 with error 2. RecordingInit must succeed in
 * loading before the other operations can reach the library; each of them works on its own copy of
 * the entry table. Notifications come back through the static Notify, which finds the bridge in
 * one process-wide pointer, so the bridge initialised last receives them. lock_ guards the entry
 * table and handlerLock_ the handler, so a running handler does not hold up recording calls.
 */
#include "bridges/recording_bridge.h"

#include <atomic>

#include "log/caught_failure.h"

namespace varn {

namespace {

// The library notifies without a context: the bridge that initialised it last.
std::atomic<TRecordingBridge*> g_notifiedBridge{nullptr};

int32_t Unavailable(int32_t* err) {
    if (err) *err = kRecErrUnavailable;
    return 1;
}

// A failure raised inside the library is its own: the scenario sees a failed operation.
template <typename F>
int32_t Guarded(int32_t* err, F&& call) {
    try {
        return call();
    } catch (...) {
        // Replaces whatever the library had put in err: a raised failure reads the same as a
        // missing entry point, result 1 and error 2.
        return Unavailable(err);
    }
}

}  // namespace

TRecordingBridge::TRecordingBridge(std::string libraryName) : libraryName_(std::move(libraryName)) {}

// Clears the shared pointer only if it still names this bridge; a bridge initialised later keeps
// its notifications.
TRecordingBridge::~TRecordingBridge() {
    TRecordingBridge* self = this;
    g_notifiedBridge.compare_exchange_strong(self, nullptr);
}

// Hands out a copy so that the library is called without lock_ held: a slow operation on one node
// does not block the others.
TRecordingBridge::Entries TRecordingBridge::Current() const {
    std::lock_guard g(lock_);
    return entries_;
}

bool TRecordingBridge::Available() const { return Current().Initialize != nullptr; }

// If the library cannot be opened, entries_ keeps its earlier contents and an earlier load is
// initialised again; if it opens but lacks an entry point, entries_ is emptied and the call fails.
int32_t TRecordingBridge::RecordingInit(Notification handler, int32_t* err) {
    {
        std::lock_guard g(lock_);
        Entries e;
        // Loading again only counts the module once more; the entry points stay where they are.
        std::unique_ptr<platform::DynamicLibrary> module = platform::DynamicLibrary::OpenOrBesideProgram(libraryName_);
        if (module) {
            e.Initialize = module->Entry<VarnMediaInitializeFn>("Initialize");
            e.StartRecordFile = module->Entry<VarnMediaFileFn>("StartRecordFile");
            e.StopRecordFile = module->Entry<VarnMediaNodeFn>("StopRecordFile");
            e.StartPlayMessage = module->Entry<VarnMediaFileFn>("StartPlayMessage");
            e.StopPlayMessage = module->Entry<VarnMediaNodeFn>("StopPlayMessage");
            e.Finalize = module->Entry<VarnMediaFinalizeFn>("Finalize");
            e.StopAllProcesses = module->Entry<VarnMediaFinalizeFn>("StopAllProcesses");
            e.TerminateAllProcesses = module->Entry<VarnMediaFinalizeFn>("TerminateAllProcesses");
            const bool complete = e.Initialize && e.StartRecordFile && e.StopRecordFile && e.StartPlayMessage &&
                                  e.StopPlayMessage && e.Finalize && e.StopAllProcesses && e.TerminateAllProcesses;
            // All eight or none; a module loaded before stays loaded (a call may still run in it).
            entries_ = complete ? e : Entries{};
            if (complete) RecordingModule_ = std::move(module);
        }
    }
    const Entries e = Current();
    if (!e.Initialize) return Unavailable(err);
    {
        // The handler and then the bridge pointer are set before Initialize runs, because the
        // library may notify from inside that call.
        std::unique_lock g(handlerLock_);
        handler_ = std::move(handler);
    }
    g_notifiedBridge.store(this);
    return Guarded(err, [&] { return e.Initialize(&TRecordingBridge::Notify, err); });
}

int32_t TRecordingBridge::RecordingStartRecord(int32_t node, const char* fileName, int32_t* err) {
    const Entries e = Current();
    if (!e.StartRecordFile) return Unavailable(err);
    return Guarded(err, [&] { return e.StartRecordFile(node, fileName, err); });
}

int32_t TRecordingBridge::RecordingStopRecord(int32_t node, int32_t* err) {
    const Entries e = Current();
    if (!e.StopRecordFile) return Unavailable(err);
    return Guarded(err, [&] { return e.StopRecordFile(node, err); });
}

int32_t TRecordingBridge::RecordingStartPlay(int32_t node, const char* fileName, int32_t* err) {
    const Entries e = Current();
    if (!e.StartPlayMessage) return Unavailable(err);
    return Guarded(err, [&] { return e.StartPlayMessage(node, fileName, err); });
}

int32_t TRecordingBridge::RecordingStopPlay(int32_t node, int32_t* err) {
    const Entries e = Current();
    if (!e.StopPlayMessage) return Unavailable(err);
    return Guarded(err, [&] { return e.StopPlayMessage(node, err); });
}

// Drops the handler even when no library is available. The handler itself must not call this:
// Notify holds handlerLock_ shared around it, and the exclusive lock here would wait for its own
// caller.
int32_t TRecordingBridge::RecordingFinish(int32_t* err) {
    {
        // Waits for a notification under way: the handler's table is going.
        std::unique_lock g(handlerLock_);
        handler_ = nullptr;
    }
    const Entries e = Current();
    if (!e.Finalize) return Unavailable(err);
    return Guarded(err, [&] { return e.Finalize(err); });
}

// The shared lock lets several notifications run the handler at once, so the handler must cope
// with concurrent calls.
void VARN_CALL TRecordingBridge::Notify(int32_t kind, int32_t node, int32_t first, int32_t second) {
    TRecordingBridge* bridge = g_notifiedBridge.load();
    if (!bridge) return;
    std::shared_lock g(bridge->handlerLock_);
    if (!bridge->handler_) return;
    try {
        bridge->handler_(kind, node, first, second);
    } catch (...) {
        // The engine's failure must not reach the library's thread.
        LogCaughtFailure("TRecordingBridge.Notify(Kind=" + std::to_string(kind) + ", Node=" + std::to_string(node) + ")");
    }
}

}  // namespace varn
