// Dispatch of a typical hardware event and the dial string encoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "blk/blk.h"
#include "blk/dial_number.h"
#include "blk/hardware_packets.h"
#include "blk/message_codes.h"
#include "platform/cp1251.h"
#include "platform/wire.h"

namespace {

using namespace varn;

std::string ChannelRecFor(int32_t node, std::string_view lineType, std::string_view direction) {
    std::string rec(ChannelRec::kSize, '\0');
    std::string n;
    WireWriter(n).i32(node);
    rec.replace(0, 4, n);
    rec[29] = static_cast<char>(lineType.size());
    rec.replace(30, lineType.size(), lineType);
    rec[40] = static_cast<char>(direction.size());
    rec.replace(41, direction.size(), direction);
    return rec;
}

void BM_OnComPortDispatch(benchmark::State& state) {
    HardwareControl hc = HardwareControl::Start();
    hc.Blk->StoreChannel(ChannelRecFor(1200, "СЛМ"_cp1251, "двунапр"_cp1251));
    int64_t answered = 0;
    hc.Blk->EvAnswer.Set(1, [&](int32_t) { ++answered; });
    std::string msg;
    WireWriter(msg).u8(kHardwareEvent).u8(msAnswer).i32(1200);
    for (auto _ : state) hc.Blk->OnComPort(msg);
    benchmark::DoNotOptimize(answered);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnComPortDispatch);

void BM_OnComPortDigits(benchmark::State& state) {
    HardwareControl hc = HardwareControl::Start();
    hc.Blk->StoreChannel(ChannelRecFor(1200, "ПА"_cp1251, ""));
    std::string msg;
    WireWriter(msg).u8(kHardwareEvent).u8(msNumber).i32(1200).bytes("\x11\x12\x13\x14\x15\x16\x17", 7);
    for (auto _ : state) hc.Blk->OnComPort(msg);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnComPortDigits);

void BM_EncodeDialString(benchmark::State& state) {
    const std::string number = "8G5/2A0495123456#";
    for (auto _ : state) benchmark::DoNotOptimize(EncodeDialString(number));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDialString);

// The one-second pass with every node configured and owned by this service, as one pass over all
// nodes (range 1: 1) and as the main thread runs it, a tenth of the nodes per pass of its loop
// (range 1: 10, the slowest tenth: the last, whose nodes sit furthest into the tables). Range 0:
// 0, all idle; 1, every node waiting (the waits are long enough never to run out while measured).
// worst_us: the longest single pass of the repetition.
void BM_TimerTick(benchmark::State& state) {
    HardwareControl hc = HardwareControl::Start();
    ServiceIdentity id;
    id.OwnId = 42;
    hc.Blk->SetIdentity(id);
    for (int32_t node = 0; node < kNodeCount; ++node) {
        hc.Blk->StoreChannel(ChannelRecFor(node, "СЛМ"_cp1251, "двунапр"_cp1251));
        NodeRec& n = *hc.Blk->NodeAt(node);
        n.Owner = 42;
        n.IntState = insHold;
        n.State = 1;
        if (state.range(0)) n.TimeOut = 2000000000;
    }
    const auto pieces = static_cast<int32_t>(state.range(1));
    const int32_t first = (pieces - 1) * kNodeCount / pieces;
    std::chrono::steady_clock::duration worst{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        hc.Blk->TimerTick(first, kNodeCount);
        worst = std::max(worst, std::chrono::steady_clock::now() - start);
    }
    state.counters["worst_us"] = std::chrono::duration<double, std::micro>(worst).count();
    state.SetItemsProcessed(state.iterations() * (kNodeCount - first));
}
BENCHMARK(BM_TimerTick)
    ->ArgsProduct({{0, 1}, {1, TBLK::kTimerTickRanges}})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

void BM_ConvertDialNumber(benchmark::State& state) {
    SystemParamBlock params;
    const std::string aon = "4951112233";
    const std::string number = "8(49624)1234567";
    const std::string rule = state.range(0) ? "PCTN,P=9,C=(1-3),N=(-2)w" : "";
    for (auto _ : state) benchmark::DoNotOptimize(ConvertDialNumber(params, aon, number, rule));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertDialNumber)->Arg(0)->Arg(1);

}  // namespace
