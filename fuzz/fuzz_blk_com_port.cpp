// Hardware events from the server link over a channel table with every line type configured and
// an engine subscribed to every event. The first byte picks the entry point, as the server link's
// dispatcher would by message code.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "blk/blk.h"
#include "blk/command_queue.h"
#include "platform/cp1251.h"
#include "platform/wire.h"

namespace {

using namespace varn;

// Builds once the hardware control that the entry point below feeds: 64 channel records, a
// counting handler on the events, and a few conferences already listed. The handlers capture this
// object's address, so it must stay where it was built; the entry point's function-local static
// sees to that.
struct Setup {
    HardwareControl hc = HardwareControl::Start();
    size_t events = 0;

    Setup() {
        const std::string_view types[][2] = {
            {"ПА"_cp1251, ""}, {"МГЛ"_cp1251, "двунапр"_cp1251}, {"СЛМ"_cp1251, "исход"_cp1251},
            {"АЛ"_cp1251, "входящ"_cp1251}, {"ММедиа"_cp1251, ""}, {"гарнитура"_cp1251, ""},
            {"АДАСЭ(д)"_cp1251, "двунапр"_cp1251}, {"", ""}};
        for (int32_t node = 0; node < 64; ++node) {
            // Texts sit in the record as a length byte and then the bytes, at 29 and at 40. Node 9
            // takes types[1]: 3 at byte 29, МГЛ at 30 to 32, 7 at byte 40, двунапр at 41 to 47.
            // Each replace swaps equal lengths, so the record stays kSize bytes long; a first text
            // over 10 bytes would run into byte 40.
            std::string rec(ChannelRec::kSize, '\0');
            std::string n;
            WireWriter(n).i32(node);
            rec.replace(0, 4, n);
            auto& t = types[node % 8];
            rec[29] = static_cast<char>(t[0].size());
            rec.replace(30, t[0].size(), t[0]);
            rec[40] = static_cast<char>(t[1].size());
            rec.replace(41, t[1].size(), t[1]);
            hc.Blk->StoreChannel(rec);
        }
        ServiceIdentity id;
        id.OwnId = 1;
        hc.Blk->SetIdentity(id);
        TBLK& b = *hc.Blk;
        auto count = [this](auto...) { ++events; };
        b.EvTakeResult.Set(1, count);
        b.EvCall.Set(1, count);
        b.EvLineError.Set(1, count);
        b.EvState.Set(1, count);
        b.EvDigit.Set(1, count);
        b.EvDtmf.Set(1, count);
        b.EvAnswer.Set(1, count);
        b.EvBusy.Set(1, count);
        b.EvFree.Set(1, count);
        b.EvNoTransite.Set(1, count);
        b.EvAON.Set(1, count);
        b.EvNumber.Set(count);
        b.EvBlocking.Set(count);
        b.EvVoice.Set(count);
        b.EvModemOp.Set(count);
        b.EvExtVoice.Set(count);
        b.EvBridged.Set(count);
        b.EvConference.Set([this](int32_t, std::span<const int32_t> nodes, bool) { events += nodes.size(); });
        b.PendingConfs = {1, 2};
        b.ActiveConfs = {3};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept across inputs, so whatever one input leaves in the channel table and conference lists
    // is where the next one starts.
    static Setup s;
    if (size == 0) return 0;
    std::string_view msg(reinterpret_cast<const char*>(data), size);
    TBLK& blk = *s.hc.Blk;
    switch (data[0]) {
        case 107: blk.OnNodeOwnerMessage(msg); break;
        case 111: blk.OnChannelList(msg); break;
        case 212: blk.OnExtVoiceMessage(msg); break;
        case 0xFE: {  // the command queue operations over arbitrary bytes
            // A copy without the selector byte, because popping shortens the string in place. The
            // loop below ends only if pops keep removing bytes, so one that removes nothing shows
            // up as a hang.
            std::string q(msg.substr(1));
            QueueTrim(q);
            QueueSeek(q, 0x06);
            QueueDropSequence(q);
            while (!q.empty()) QueuePop(q);
            break;
        }
        default: blk.OnComPort(msg); break;
    }
    return 0;
}
