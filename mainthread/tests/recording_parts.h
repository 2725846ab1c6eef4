// Stand-ins for the parts built on top of the main thread, recording what they are asked to do.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blk/channel_table.h"
#include "blk/send_to_blk.h"
#include "mainthread/main_thread_seams.h"

namespace varn::testing {

struct CfgText {
    int32_t Id;
    std::string Text;
    std::thread::id Thread;
};

class RecordingConfig : public ConfigProtocolParts {
public:
    void ResetClients() override {}
    void ClientLinkEvent(int32_t, const char*, int32_t, bool) override {}
    void ClearSubscriptions(int32_t) override {}
    void ClientCommand(int32_t, std::string_view) override {}
    void SendCfgText(int32_t id, std::string_view text) override {
        if (text == "throw") throw std::runtime_error("cfg text refused");
        if (onText) onText(text);
        std::lock_guard g(lock);
        texts.push_back({id, std::string(text), std::this_thread::get_id()});
    }
    void SendLinkState(int32_t, uint8_t) override {}
    void SendStatistics() override { Stamp(statistics); }
    void SendKeepAlive() override { Stamp(keepAlives); }
    void SendRegistrationResult(int32_t r) override {
        std::lock_guard g(lock);
        results.push_back(r);
    }
    void SendScenarioTable() override {}
    std::vector<CfgText> Texts() {
        std::lock_guard g(lock);
        return texts;
    }
    using Stamps = std::vector<std::chrono::steady_clock::time_point>;
    void Stamp(Stamps& s) {
        std::lock_guard g(lock);
        s.push_back(std::chrono::steady_clock::now());
    }
    Stamps KeepAlives() {
        std::lock_guard g(lock);
        return keepAlives;
    }
    Stamps Statistics() {
        std::lock_guard g(lock);
        return statistics;
    }
    // Runs on the main thread for every text first, so that a test can make a task of its own.
    std::function<void(std::string_view)> onText;
    std::mutex lock;
    std::vector<CfgText> texts;
    std::vector<int32_t> results;
    Stamps keepAlives, statistics;  // when each report went out
};

class RecordingSessions : public SessionsTableParts {
public:
    void AttachBlkEvents() override {}
    void DetachBlkEvents() override {}
    void CloseAllSessions() override {}
    void SetupChannel(const ChannelRec& rec) override {
        if (rec.NodeNumber() == 13) throw std::runtime_error("channel 13 refused");
        channels.push_back(rec.NodeNumber());
    }
    void IncomingCall(const IncomingCallRec& call, int32_t) override {
        calls.push_back(call);
        Note("call " + std::to_string(call.Node));
    }
    void ServerLinkLost() override {
        ++linkLost;
        Note("link lost");
    }
    void HardwareStopped() override {}
    void DeliverCollected(int32_t, std::string_view, int32_t, bool) override {}
    void DeliverSingle(int32_t, std::string_view, int32_t, uint8_t) override {}
    void DeliverConferenceReply(int32_t, int32_t, std::string_view) override {}
    void TransferCommand(std::string_view) override {}
    void NodeRequestAnswer(std::string_view) override {}
    void MessageServiceReport(std::string_view) override {}
    std::vector<int32_t> CallManagerList() override { return {}; }
    std::vector<int32_t> ConnManagerList() override { return {}; }
    std::vector<int32_t> ConfManagerList() override { return {}; }
    void AutoScenarioInRedir(int32_t, int32_t, std::string_view) override {}
    DeleteOutcome DeletePostponedScenario(int32_t) override { return {}; }
    bool GenerateScenario(std::string_view, int32_t, std::string_view, int32_t*) override { return false; }
    void DeliverPluginMessage(int32_t, std::string_view, const std::string_view*) override {}
    void PollAutomaticScenarios() override {
        ++polls;
        if (failPolls.fetch_sub(1) > 0) throw std::runtime_error("poll failed");
    }
    // The offers and link losses in the order the table heard of them, from whichever thread.
    std::vector<std::string> Heard() {
        std::lock_guard g(heardLock_);
        return heard_;
    }
    std::atomic<int> failPolls{0};
    std::atomic<int> polls{0};
    std::atomic<int> linkLost{0};
    std::vector<int32_t> channels;  // main thread only
    std::vector<IncomingCallRec> calls;

private:
    void Note(std::string what) {
        std::lock_guard g(heardLock_);
        heard_.push_back(std::move(what));
    }
    std::mutex heardLock_;
    std::vector<std::string> heard_;
};

// A tariff bridge that initialises.
class ReadyTariff : public TariffParts {
public:
    int32_t TariffInit(int32_t, uint32_t& err) override {
        err = 0;
        return 0;
    }
    int32_t TariffRunningNotify(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t& err, int32_t) override {
        err = 0;
        return 0;
    }
    int32_t TariffFinish(uint32_t*, bool) override { return 0; }
};

// A tariff bridge whose first TariffInit, called on the main thread while it handles the
// registration reply, waits until the test opens it: the test can act while the thread is busy.
class GatedTariff : public ReadyTariff {
public:
    int32_t TariffInit(int32_t mode, uint32_t& err) override {
        std::unique_lock g(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(g, [this] { return open_; });
        return ReadyTariff::TariffInit(mode, err);
    }
    bool WaitEntered(std::chrono::milliseconds timeout) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, timeout, [this] { return entered_; });
    }
    void Open() {
        std::lock_guard g(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Takes the place of the link sender: records the payloads instead of sending them.
class RecordingSender : public BlkLinkSender {
public:
    void SendPayload(std::string_view payload) override {
        std::lock_guard g(lock);
        sent.emplace_back(payload);
    }
    std::vector<std::string> Sent() {
        std::lock_guard g(lock);
        return sent;
    }
    std::mutex lock;
    std::vector<std::string> sent;
};

}  // namespace varn::testing
