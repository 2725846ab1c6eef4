// One channel event from TBLK::OnComPort to the scenario's autoProcessMessage: a DTMF digit
// (msNumber) on a node whose incoming call runs in the engine's test scenario library (not
// recording: no file is named), and ONDIGIT through the cache while the session is suspended.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "blk/blk.h"
#include "blk/node_owner.h"
#include "blk/send_to_blk.h"
#include "engine/chans_sessions.h"
#include "platform/cp1251.h"
#include "platform/wire.h"

namespace {

using namespace varn;

// Drops each payload, so commands the engine sends to the hardware need no link.
class NullSender : public BlkLinkSender {
public:
    void SendPayload(std::string_view) override {}
};

// Puts node 0 into a running incoming call owned by this service. The steps depend on each other:
// the channel is stored before the table sets it up, and the call is placed before the ownership
// answer and the status answer arrive for it.
struct Rig {
    Rig() {
        ::unsetenv("VARN_RECORDING_FILE");
        // The process id keeps the folders of benchmarks running at the same time apart.
        folder = std::filesystem::temp_directory_path() / ("varn_engine_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        settings = (folder / "RoruduzuvUdivozu.ini").string();
        std::ofstream(settings) << "[Scenario.1]\r\nName=engine_scenario.so|Main\r\n";
        SetBlkLinkSender(&sender);
        hw = HardwareControl::Start();
        ServiceIdentity id;
        id.OwnId = 7;
        hw.Blk->SetIdentity(id);
        hw.Blk->SetHardwareLinkDown(true);
        tChansSessions::Options options;
        // With no timer thread, timer events do not run alongside the measured loop.
        options.StartTimerEventsThread = false;
        table = std::make_unique<tChansSessions>(*hw.Blk, settings, VARN_ENGINE_TESTLIBS_DIR, std::move(options));
        table->AttachBlkEvents();
        // The node number in the first four bytes stays zero, so this describes node 0. Each text
        // follows its length byte: the two-byte type gives rec[29] = 2 with its text at 30 and 31.
        std::string rec(787, '\0');
        const std::string type = std::string("ПА"_cp1251), dir = std::string("двунапр"_cp1251);
        rec[29] = static_cast<char>(type.size());
        rec.replace(30, type.size(), type);
        rec[40] = static_cast<char>(dir.size());
        rec.replace(41, dir.size(), dir);
        hw.Blk->StoreChannel(rec);
        table->SetupChannel(*hw.Blk->ChannelAt(0));
        table->IncomingCall({.Node = 0, .ScenarioNumber = 1, .Root = "R"}, 0);
        NodeOwnerRec owner;
        owner.Node = 0;
        owner.Mode = 1;
        // Equal to OwnId above, which is what makes the node this service's own.
        owner.Owner = 7;
        hw.Blk->NodeOwnerResult(owner);
        // The status answer ends the take's wait: the node is idle and owned.
        hw.Blk->OnComPort(std::string("\x6D\x00\x00\x00\x00\x00", 6));
        WireWriter(dtmf).u8(0x6D).u8(0x01).i32(0).u8(0x15);  // msNumber, node 0, DTMF 5
    }
    // The table works on the object behind hw.Blk, so it is detached and destroyed first. The
    // sender is a member of this struct and must be unregistered before it goes.
    ~Rig() {
        table->DetachBlkEvents();
        table.reset();
        hw = HardwareControl();
        SetBlkLinkSender(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::filesystem::path folder;
    std::string settings;
    NullSender sender;
    HardwareControl hw;
    std::unique_ptr<tChansSessions> table;
    std::string dtmf;
};

void BM_DtmfFromOnComPortToScenario(benchmark::State& state) {
    Rig rig;
    // Without a session the loop would time the dispatch alone and still report a plausible
    // figure.
    if (rig.table->GetSession(0)->SessionID <= 0) {
        state.SkipWithError("no scenario session");
        return;
    }
    for (auto _ : state) {
        rig.hw.Blk->OnComPort(rig.dtmf);
        // Keeps the collected digits bounded, so that a long run does not measure an ever-growing
        // string.
        if (rig.table->GetSession(0)->Digits.size() > 1000) rig.table->GetSession(0)->Digits.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DtmfFromOnComPortToScenario);

void BM_DigitIntoTheCache(benchmark::State& state) {
    Rig rig;
    tChanSession* s = rig.table->GetSession(0);
    // Set directly, so OnDigit takes the cache path with no suspend call.
    s->CacheOn = true;
    for (auto _ : state) {
        rig.table->OnDigit(0, 5);
        // Nothing resumes the session to drain the cache, so it is emptied here once it passes 100
        // entries.
        if (s->Cache.size() > 100) s->Cache.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DigitIntoTheCache);

}  // namespace
