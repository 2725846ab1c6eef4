// Message-service reports (server message 212, 0x65) of any length and content into the channel
// sessions table: never a read past the payload, whatever the identifier length and properties.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "blk/blk.h"
#include "blk/send_to_blk.h"
#include "engine/chans_sessions.h"
#include "engine/generated_scenarios.h"
#include "fuzz/scratch_folder.h"

namespace {
struct Discard : varn::BlkLinkSender {
    void SendPayload(std::string_view) override {}
};

varn::tChansSessions& Table() {
    static Discard discard;
    static varn::HardwareControl hardware = varn::HardwareControl::Start();
    static auto* table = [] {
        varn::SetBlkLinkSender(&discard);
        const std::string folder = varn::fuzzing::ScratchFolder("fuzz_message_service_report");
        varn::tChansSessions::Options options;
        options.StartTimerEventsThread = false;
        options.AddTask = [](const void*, uint32_t, uint8_t) {};
        return new varn::tChansSessions(*hardware.Blk, folder + "RoruduzuvUdivozu.ini", folder + "Scenarios/", options);
    }();
    return *table;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A private copy of exactly the input's length, so that a read past it is caught.
    std::unique_ptr<char[]> payload(new char[size ? size : 1]);
    if (size) std::memcpy(payload.get(), data, size);
    Table().MessageServiceReport(std::string_view(payload.get(), size));
    if (size) varn::MessagePropertiesText("User", data[0], {std::string(payload.get(), size)});
    return 0;
}
