// An engine test whose sessions reach the system calls, with the workstation list emptied around it.
// The system calls see a registered link and post their configuration texts nowhere unless the
// test adjusts their options.
#pragma once

#include <memory>
#include <string>

#include "engine/sys_calls.h"
#include "engine_test_support.h"
#include "mainthread/active_rmt_list.h"
#include "services/system_timers.h"

namespace varn::testing {

class SysCallEngineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        tSystemTimers::Options timerOptions;
        timerOptions.StartThread = false;
        timers_ = std::make_unique<tSystemTimers>(timerOptions);
        tSysCalls::Options options;
        options.LinkRegistered = [] { return true; };
        options.PostCfgText = [](int32_t, std::string_view) {};
        AdjustSysCallOptions(options);
        sysCalls_ = std::make_unique<tSysCalls>(Table(), *timers_, options);
        Table().SetSysCallPart(sysCalls_.get());
        ActiveRMTList().Update(std::string(1, '\x8D'));  // message 141 with no workstation
    }
    void TearDown() override {
        ActiveRMTList().Update(std::string(1, '\x8D'));
        EngineTest::TearDown();
        sysCalls_.reset();
        timers_.reset();
    }

    virtual void AdjustSysCallOptions(tSysCalls::Options&) {}

    int32_t Call(int32_t session, uint32_t code, void* data, int32_t& error) {
        error = -7;
        return tChansSessions::SysCall(0, session, code, data, 0, 0, &error);
    }

    std::unique_ptr<tSystemTimers> timers_;
    std::unique_ptr<tSysCalls> sysCalls_;
};

}  // namespace varn::testing
