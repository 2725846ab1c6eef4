// Start-up of the configuration protocol: the process-wide protocol object, bound to the main
// thread it runs on, and its registration with the main thread's parts.
#pragma once

#include <memory>

#include "cfgserver/config_protocol.h"

namespace varn {

class TMainThreadHost;

// The protocol as the service runs it: attached to the main thread, it sends through the thread's
// configuration server and receives the thread's streamed log lines.
class TMainThreadConfigProtocol : public TConfigProtocol {
public:
    TMainThreadConfigProtocol();
    ~TMainThreadConfigProtocol() override;
    void AttachMainThread(TRoruduzuvUdivozuMainThread* thread) override;

private:
    TRoruduzuvUdivozuMainThread* thread_ = nullptr;
    std::unique_ptr<TMainThreadHost> host_;
};

// Creates the process-wide protocol object (once) and adds it to the registered main thread
// parts, keeping the parts registered so far. Call before the main thread is created.
TConfigProtocol& StartConfigProtocol();
// The process-wide protocol object; the channel sessions table registers its tables with it
// (SetEngineParts). Created by the first call.
TConfigProtocol& ConfigProtocol();

}  // namespace varn
