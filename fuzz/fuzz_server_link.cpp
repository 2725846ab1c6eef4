// Received packets through the envelope's unwrapping and then the server message dispatcher, as
// the main thread runs them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "blk/send_to_blk.h"
#include "fuzz/scratch_folder.h"
#include "fuzz/stateful_target.h"
#include "mainthread/link_envelope.h"
#include "mainthread/main_thread.h"
#include "mainthread/server_link.h"

namespace {
struct Discard : varn::BlkLinkSender {
    void SendPayload(std::string_view) override {}
};

varn::TRoruduzuvUdivozuMainThread& Thread() {
    static auto* t = [] {
        varn::MainThreadSetup setup = varn::DefaultMainThreadSetup();
        setup.ProgramFolder = varn::fuzzing::ScratchFolder("fuzz_server_link");
        setup.SettingsFileName = setup.ProgramFolder + "RoruduzuvUdivozu.ini";
        setup.ClientTransportLibrary = "/nonexistent/cl_varn_transport.so";
        setup.ConfigServerLibrary = "/nonexistent/srv_VARN_TPKT_Transport.so";
        const auto folder = std::filesystem::current_path();
        auto* thread = new varn::TRoruduzuvUdivozuMainThread(setup);
        thread->Terminate();  // the loop ends; the dispatcher is driven from here
        thread->WaitFor();
        std::filesystem::current_path(folder);  // the thread moved to its program folder
        static Discard discard;
        varn::SetBlkLinkSender(&discard);
        return thread;
    }();
    return *t;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    varn::fuzzing::NoLeakCheckAfterEachRun(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& thread = Thread();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Half the inputs are whole packets, the other half payloads wrapped as the server would.
    std::string payload;
    if (size && (data[0] & 1)) {
        auto unwrapped = varn::UnwrapEnvelope(input.substr(1));
        if (!unwrapped) return 0;
        payload.assign(*unwrapped);
    } else {
        payload.assign(input.substr(size ? 1 : 0));
    }
    thread.Link().IntNetData(payload);
    return 0;
}
