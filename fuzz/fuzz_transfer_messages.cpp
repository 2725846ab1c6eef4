// Session messages from other services (server message 17) of every kind, and the call data text,
// through the channel sessions table: offers, cancels, accepts, call data that takes over calls,
// hand-overs that open transferred sessions, queries. The first byte picks the kind (0: a redirect
// record whose variable text and call data the source side builds), the rest is the payload.
#include <cstdint>
#include <string>
#include <string_view>

#include "blk/blk.h"
#include "blk/send_to_blk.h"
#include "engine/chans_sessions.h"
#include "fuzz/engine_fixture.h"
#include "fuzz/scratch_folder.h"
#include "mainthread/active_rmt_list.h"
#include "platform/cp1251.h"
#include "platform/wire.h"

namespace {

using namespace varn;

struct Setup {
    HardwareControl hc = HardwareControl::Start();
    fuzzing::DiscardSends discard;
    std::unique_ptr<tChansSessions> table;

    Setup() {
        SetBlkLinkSender(&discard);
        ServiceIdentity id;
        id.OwnId = 7;
        hc.Blk->SetIdentity(id);
        hc.Blk->SetHardwareLinkDown(true);
        const std::string folder = fuzzing::ScratchFolder("fuzz_transfer_messages");
        tChansSessions::Options options;
        options.StartTimerEventsThread = false;
        table = std::make_unique<tChansSessions>(*hc.Blk, folder + "RoruduzuvUdivozu.ini", folder, options);
        for (int32_t node = 0; node < 8; ++node) {
            hc.Blk->StoreChannel(fuzzing::ChannelRecord(node));
            table->SetupChannel(*hc.Blk->ChannelAt(node));
        }
        // Two services that may offer calls to every scenario number the fuzzer names often.
        std::string list(1, '\x8D');
        for (int32_t service : {20, 21}) {
            std::string w(TActiveRMTList::kRecordSize, '\0');
            std::string b;
            WireWriter(b).i32(service);
            w.replace(0, 4, b);
            w.replace(8, 16, "RORUDUZUVUdivozu");
            list += w;
        }
        ActiveRMTList().Update(std::move(list));
        for (int32_t scenario : {0, 1, 2}) {
            tExtRedirect in;
            in.Direction = 1;
            in.ServiceID = -4;
            in.ScenarioID = scenario;
            table->CallManager().AddExtRedirect(in);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s;
    if (size < 2) return 0;
    const std::string_view payload(reinterpret_cast<const char*>(data) + 2, size - 2);
    const int32_t kind = data[0] % 8;
    const int32_t sender = 20 + (data[1] & 1);
    if (kind == 0) {
        // A redirect record as a scenario would give it: the call data and offer built from it.
        s.table->BuildCallData(payload);
        s.table->OfferRecord(1, payload);
        tNameValueText text(payload);
        text.GetNumber("CallsCount", 0);
        text.RemovePrefix("Call0.");
        (void)text.Text();
        return 0;
    }
    std::string message;
    WireWriter(message).i32(kind).i32(sender).bytes(payload);
    s.table->TransferCommand(message);
    return 0;
}
