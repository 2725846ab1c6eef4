// Server message dispatch: a received packet unwrapped from its envelope, queued as a task, taken
// by the main thread and dispatched by IntNetData to the hardware event of a served node.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "blk/blk.h"
#include "blk/message_codes.h"
#include "blk/send_to_blk.h"
#include "mainthread/link_envelope.h"
#include "mainthread/main_thread.h"
#include "mainthread/server_link.h"
#include "platform/cp1251.h"
#include "platform/wire.h"

namespace {

using namespace varn;

struct Discard : BlkLinkSender {
    void SendPayload(std::string_view) override {}
};

// A main thread whose loop has ended, so the benchmark drives its queue and dispatcher itself.
TRoruduzuvUdivozuMainThread& Thread() {
    static auto* t = [] {
        MainThreadSetup setup = DefaultMainThreadSetup();
        setup.ProgramFolder = (std::filesystem::temp_directory_path() / "varn_server_dispatch_bench/").string();
        setup.SettingsFileName = setup.ProgramFolder + "RoruduzuvUdivozu.ini";
        setup.ClientTransportLibrary = "/nonexistent/cl_varn_transport.so";
        setup.ConfigServerLibrary = "/nonexistent/srv_VARN_TPKT_Transport.so";
        const auto folder = std::filesystem::current_path();
        auto* thread = new TRoruduzuvUdivozuMainThread(setup);
        thread->Terminate();
        thread->WaitFor();
        std::filesystem::current_path(folder);
        static Discard discard;
        SetBlkLinkSender(&discard);
        // Node 1200: a two-way trunk described by the server (message 14).
        std::string desc(1, '\x0E');
        std::string rec(ChannelRec::kSize, '\0');
        std::string node;
        WireWriter(node).i32(1200);
        rec.replace(0, 4, node);
        std::string_view type = "СЛМ"_cp1251, dir = "двунапр"_cp1251;
        rec[29] = static_cast<char>(type.size());
        rec.replace(30, type.size(), type);
        rec[40] = static_cast<char>(dir.size());
        rec.replace(41, dir.size(), dir);
        desc += rec;
        thread->Link().IntNetData(desc);
        return thread;
    }();
    return *t;
}

// msAnswer for node 1200 as the server sends it: header (total length, kind, data offset, three
// reserved words), then the data block with its own length.
std::string AnswerPacket() {
    std::string payload;
    WireWriter(payload).u8(kHardwareEvent).u8(msAnswer).i32(1200);
    std::string packet;
    WireWriter(packet)
        .u32(static_cast<uint32_t>(kEnvelopeHeaderSize + 4 + payload.size()))
        .u32(kPacketKindAccepted)
        .u32(kEnvelopeHeaderSize)
        .zeros(12)
        .u32(static_cast<uint32_t>(4 + payload.size()))
        .bytes(payload);
    return packet;
}

// Unwrapping and dispatching on the main thread, without the queue.
void BM_ServerMessageDispatch(benchmark::State& state) {
    TRoruduzuvUdivozuMainThread& thread = Thread();
    const std::string packet = AnswerPacket();
    std::string payload;
    for (auto _ : state) {
        auto unwrapped = UnwrapEnvelope(packet);
        payload.assign(*unwrapped);
        thread.Link().IntNetData(payload);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerMessageDispatch);

// The whole path of a received packet: unwrap and queue (the transport's thread), take and
// dispatch (the main thread).
void BM_ServerMessageThroughTaskQueue(benchmark::State& state) {
    TRoruduzuvUdivozuMainThread& thread = Thread();
    const std::string packet = AnswerPacket();
    std::string payload;
    for (auto _ : state) {
        auto unwrapped = UnwrapEnvelope(packet);
        thread.AddTask(unwrapped->data(), static_cast<uint32_t>(unwrapped->size()), 0);
        auto task = thread.PopTask();
        TaskRec::ForEachPacket(task->Data, [&](std::string_view packet) {
            payload.assign(packet);
            thread.Link().IntNetData(payload);
        });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerMessageThroughTaskQueue);

}  // namespace
