// Dispatch of a typical hardware event and the dial string encoding.
#include <benchmark/benchmark.h>

#include <string>

#include "blk/blk.h"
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

}  // namespace
