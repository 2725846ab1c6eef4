// Shared ground of the engine tests: a real TBLK over the standard line types with a few served
// channels, the engine's test scenario library configured as "Scenario.N" sections, its recording
// file, the payloads the engine sends and the lines it logs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blk/blk.h"
#include "blk/blk_trace.h"
#include "blk/node_owner.h"
#include "blk/send_to_blk.h"
#include "engine/chans_sessions.h"
#include "log/service_log.h"
#include "log/tests/service_log_capture.h"
#include "platform/cp1251.h"
#include "platform/tests/environment.h"
#include "platform/tests/library_names.h"
#include "platform/tests/test_folder.h"
#include "platform/wire.h"
#include "scenarios/tests/recorded_calls.h"

namespace varn::testing {

inline const std::string kEngineLibs = VARN_ENGINE_TESTLIBS_DIR;
inline constexpr int32_t kOwnId = 7;

// A 787-byte channel description; an empty line type marks a node this service does not serve.
inline std::string ChannelBytes(int32_t node, std::string_view lineType, std::string_view direction = {}) {
    std::string rec(787, '\0');
    std::string n;
    WireWriter(n).i32(node);
    rec.replace(0, 4, n);
    rec[29] = static_cast<char>(lineType.size());
    rec.replace(30, lineType.size(), lineType);
    rec[40] = static_cast<char>(direction.size());
    rec.replace(41, direction.size(), direction);
    return rec;
}
inline void SetCounted(std::string& rec, size_t offset, std::string_view text) {
    rec[offset] = static_cast<char>(text.size());
    rec.replace(offset + 1, text.size(), text);
}

class CollectedLog : public varn::testing::ServiceLogLines {
public:
    size_t Count(std::string_view part) {
        size_t n = 0;
        for (const std::string& l : Lines()) n += l.find(part) != std::string::npos;
        return n;
    }
    bool Has(std::string_view line) {
        for (const std::string& l : Lines())
            if (l == line) return true;
        return false;
    }
    std::string All() {
        std::string s;
        for (const std::string& l : Lines()) s += cp1251::ToUtf8(l) + "\n";
        return s;
    }
};

class SentPayloads : public BlkLinkSender {
public:
    void SendPayload(std::string_view payload) override {
        std::lock_guard g(lock_);
        sent_.emplace_back(payload);
    }
    std::vector<std::string> Sent() {
        std::lock_guard g(lock_);
        return sent_;
    }
    void Clear() {
        std::lock_guard g(lock_);
        sent_.clear();
    }
    // The take (mode 1) and free (mode 0) requests, as "take N" / "free N".
    std::vector<std::string> Ownership() {
        std::vector<std::string> out;
        for (const std::string& p : Sent()) {
            if (p.empty() || p[0] != 7) continue;
            auto rec = NodeOwnerRec::Decode(std::string_view(p).substr(1));
            if (rec) out.push_back((rec->Mode == 1 ? "take " : rec->Mode == 0 ? "free " : "mode ") + std::to_string(rec->Node));
        }
        return out;
    }

private:
    std::mutex lock_;
    std::vector<std::string> sent_;
};

class Traces : public BlkTraceObserver {
public:
    void OnTrace(std::string_view, std::string_view text) override {
        std::lock_guard g(lock_);
        lines_.emplace_back(text);
    }
    bool Has(std::string_view line) {
        std::lock_guard g(lock_);
        for (const std::string& l : lines_)
            if (l == line) return true;
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Scenario sections: 1 releases the channel on ONOFFLINE, 2 keeps it, 3 fails to open, 4 sets
// InCall.AON in its parameters, 5 names a library that is not there.
class EngineTest : public ::testing::Test {
protected:
    static constexpr int32_t kReleasing = 1, kKeeping = 2, kFailing = 3, kOwnAon = 4, kMissing = 5;

    void SetUp() override {
        ::setenv("VARN_RECORDING_FILE", RecordingFile().c_str(), 1);
        std::ofstream(SettingsFile(), std::ios::binary)
            << Lib("[Scenario.1]\r\nName=engine_scenario.so|Main\r\nOfflineResult=1\r\n")
            << Lib("[Scenario.2]\r\nName=engine_scenario.so|Main\r\nGreeting=Hi\r\n")
            << Lib("[Scenario.3]\r\nName=engine_scenario.so|Main\r\nOpenResult=1\r\nOpenError=0x55\r\n")
            << Lib("[Scenario.4]\r\nName=engine_scenario.so|Main\r\nInCall.AON=777\r\nInCall.Node=99\r\n");
        SetBlkLinkSender(&sent_);
        SetBlkTraceObserver(&traces_);
        SetServiceLogSink(&log_);
        hw_ = HardwareControl::Start();
        ServiceIdentity id;
        id.OwnId = kOwnId;
        id.ServiceNumber = 3;
        id.DefaultAONIndex = 0;
        id.DefaultCategory = 5;
        hw_.Blk->SetIdentity(id);
        // Take and free requests go out at once, as they do before the hardware reports ready.
        hw_.Blk->SetHardwareLinkDown(true);
        tChansSessions::Options options;
        options.TickCount = [this] { return tick_; };
        options.StartTimerEventsThread = false;
        options.AddTask = [this](const void* d, uint32_t n, uint8_t) {
            std::lock_guard g(tasksLock_);
            tasks_.emplace_back(static_cast<const char*>(d), n);
        };
        AdjustOptions(options);
        table_ = std::make_unique<tChansSessions>(*hw_.Blk, SettingsFile(), kEngineLibs, std::move(options));
        table_->AttachBlkEvents();
        for (int32_t node : {0, 1, 2, 3, 7679}) AddChannel(node);
    }
    void TearDown() override {
        if (table_) table_->DetachBlkEvents();
        table_.reset();
        hw_ = HardwareControl();
        SetServiceLogSink(nullptr);
        SetBlkLinkSender(nullptr);
        SetBlkTraceObserver(nullptr);
        ::unsetenv("VARN_RECORDING_FILE");
    }

    // A fixture's own services for the table, before it is created.
    virtual void AdjustOptions(tChansSessions::Options&) {}

    void AddChannel(int32_t node, std::string rec = {}) {
        if (rec.empty()) rec = ChannelBytes(node, "ПА"_cp1251, "двунапр"_cp1251);
        ASSERT_EQ(hw_.Blk->StoreChannel(rec), node);
        table_->SetupChannel(*hw_.Blk->ChannelAt(node));
    }

    std::string SettingsFile() const { return folder_ / "RoruduzuvUdivozu.ini"; }
    std::string RecordingFile() const { return folder_ / "calls.log"; }
    std::vector<RecordedCall> Calls() const { return ReadRecordedCalls(RecordingFile()); }
    std::vector<RecordedCall> Messages(const std::string& code = {}) const {
        return CallsOf(Calls(), "autoProcessMessage", code);
    }

    TBLK& Blk() { return *hw_.Blk; }
    tChansSessions& Table() { return *table_; }
    tChanSession& Session(int32_t node) { return *table_->GetSession(node); }

    // The server's ownership report for a node.
    void Report(int32_t node, uint8_t mode, int32_t owner) {
        NodeOwnerRec rec;
        rec.Node = node;
        rec.Mode = mode;
        rec.Owner = owner;
        Blk().NodeOwnerResult(rec);
    }
    // An offered call, then the server's grant: the scenario session is open afterwards.
    int32_t OfferAndTake(int32_t node, int32_t scenario, std::string_view root = "R1") {
        Table().IncomingCall({.Node = node, .AONIndex = 2, .CallParam1 = 11, .CallParam2 = 21,
                              .ScenarioNumber = scenario, .Root = std::string(root), .SignSpec = 4}, 5);
        Report(node, 1, kOwnId);
        return Session(node).SessionID;
    }
    // A hardware event (message 109 payload).
    void Hardware(std::string_view operands) { Blk().OnComPort(std::string("\x6D", 1) + std::string(operands)); }
    static std::string NodeBytes(int32_t node) {
        std::string s;
        WireWriter(s).i32(node);
        return s;
    }

    TempFolder folder_;
    SentPayloads sent_;
    Traces traces_;
    CollectedLog log_;
    HardwareControl hw_;
    uint32_t tick_ = 100000;
    std::unique_ptr<tChansSessions> table_;
    std::mutex tasksLock_;
    std::vector<std::string> tasks_;
};

// The bytes of a record as the recording library wrote them (lower-case hex).
inline std::string RecordBytes(const RecordedCall& call) {
    const std::string& hex = call["Record"];
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
inline int32_t I32At(std::string_view bytes, size_t offset) {
    WireReader r(bytes);
    r.seek(offset);
    return r.i32(-12345);
}

}  // namespace varn::testing
