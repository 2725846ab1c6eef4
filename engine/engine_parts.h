// The call session engine as the main thread sees it: the channel sessions table with the system
// timers, created in the main thread's constructor and destroyed in its destructor.
#pragma once

#include <memory>

#include "engine/chans_sessions.h"
#include "engine/sys_calls.h"
#include "mainthread/main_thread_seams.h"
#include "services/system_timers.h"

namespace varn {

class TEngine : public SessionsTableParts {
public:
    // The system timers first, then the table; their handler points at the table.
    explicit TEngine(const SessionsTableContext& context, tChansSessions::Options options = {},
                     tSysCalls::Options sysCallOptions = {});
    // The table first, then the system timers.
    ~TEngine() override;

    tChansSessions& Table() { return *table_; }
    tSystemTimers& SystemTimers() { return *timers_; }

    void AttachBlkEvents(TBLK& blk) override;
    void DetachBlkEvents(TBLK& blk) override;
    void CloseAllSessions() override;
    void SetupChannel(const ChannelRec& rec) override;
    void IncomingCall(const IncomingCallRec& call, int32_t category) override;
    void ServerLinkLost() override;
    void HardwareStopped() override;
    void DeliverCollected(int32_t entry, std::string_view data, int32_t kind, bool flag) override;
    void DeliverSingle(int32_t entry, std::string_view data, int32_t kind, uint8_t raw) override;
    void ConferenceManagerReply(int32_t id, int32_t value, std::string_view text) override;
    void TransferCommand(std::string_view message) override;
    void NodeRequestAnswer(std::string_view payload) override;
    void MessageServiceReport(std::string_view payload) override;
    std::vector<int32_t> CallManagerList() override;
    std::vector<int32_t> ConnManagerList() override;
    std::vector<int32_t> ConfManagerList() override;
    void AutoScenarioInRedir(int32_t subKind, int32_t value, std::string_view record) override;
    DeleteOutcome DeletePostponedScenario(int32_t scenario) override;
    void GenerateScenario(std::string_view eventName, int32_t scenario, std::string_view params) override;
    void PluginMessage(int32_t session, std::string_view plugin, const std::string_view* data) override;
    void PollAutomaticScenarios() override;

private:
    std::unique_ptr<tSystemTimers> timers_;
    std::unique_ptr<tChansSessions> table_;
    std::unique_ptr<tSysCalls> sysCalls_;
};

// The factory the main thread calls; options go to the table (tests).
SessionsTableFactory EngineSessionsFactory(tChansSessions::Options options = {});

}  // namespace varn
