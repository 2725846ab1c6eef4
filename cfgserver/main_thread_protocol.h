// The configuration protocol bound to the main thread it runs on, as the service runs it.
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

}  // namespace varn
