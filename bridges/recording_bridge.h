// TRecordingBridge: the voice recording library (MMI_VVB2.so), loaded by the library search
// (or beside the program), used only when it has all eight entry points. The channel sessions
// table initialises it with its recording handler and finalises it; scenarios record and play
// through it; the library's notifications go to the handler while the table exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/dynamic_library.h"
#include "sdk/varn_media.h"

namespace varn {

// The bridge's own error: the library or the entry point is not available.
inline constexpr int32_t kRecErrUnavailable = 2;

class TRecordingBridge {
public:
    using Notification = std::function<void(int32_t Kind, int32_t Node, int32_t First, int32_t Second)>;

    explicit TRecordingBridge(std::string LibraryName = std::string("MMI_VVB2") + platform::kLibrarySuffix);
    ~TRecordingBridge();
    TRecordingBridge(const TRecordingBridge&) = delete;
    TRecordingBridge& operator=(const TRecordingBridge&) = delete;

    // Loads the library again and initialises it; Handler gets its notifications until RecordingFinish.
    int32_t RecordingInit(Notification Handler, int32_t* Err);
    int32_t RecordingStartRecord(int32_t Node, const char* FileName, int32_t* Err);
    int32_t RecordingStopRecord(int32_t Node, int32_t* Err);
    int32_t RecordingStartPlay(int32_t Node, const char* FileName, int32_t* Err);
    int32_t RecordingStopPlay(int32_t Node, int32_t* Err);
    // Finalises the library; it stays loaded.
    int32_t RecordingFinish(int32_t* Err);

    bool Available() const;

private:
    struct Entries {
        VarnMediaInitializeFn Initialize = nullptr;
        VarnMediaFileFn StartRecordFile = nullptr;
        VarnMediaNodeFn StopRecordFile = nullptr;
        VarnMediaFileFn StartPlayMessage = nullptr;
        VarnMediaNodeFn StopPlayMessage = nullptr;
        VarnMediaFinalizeFn Finalize = nullptr;
        VarnMediaFinalizeFn StopAllProcesses = nullptr;
        VarnMediaFinalizeFn TerminateAllProcesses = nullptr;
    };
    static void VARN_CALL Notify(int32_t Kind, int32_t Node, int32_t First, int32_t Second);
    Entries Current() const;

    std::string libraryName_;
    mutable std::mutex lock_;
    std::unique_ptr<platform::DynamicLibrary> RecordingModule_;
    Entries entries_;
    // Shared while a notification runs the handler; exclusive to change it.
    std::shared_mutex handlerLock_;
    Notification handler_;
};

}  // namespace varn
