// Server messages through the dispatcher with the engine behind it: eight served channels and the
// sample IVR as scenario 1, so that incoming calls (110), node request answers (118), channel
// descriptions (14) and the hardware's events (107, 109, 112) reach sessions; and the main
// thread's internal tasks, which reach the same sessions. The first byte picks the message code,
// an internal task or a whole payload; the rest follows it.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "blk/send_to_blk.h"
#include "engine/engine_parts.h"
#include "fuzz/scratch_folder.h"
#include "mainthread/main_thread.h"
#include "mainthread/server_link.h"
#include "platform/cp1251.h"
#include "platform/wire.h"

namespace {

using namespace varn;

struct Discard : BlkLinkSender {
    void SendPayload(std::string_view) override {}
};

constexpr uint8_t kCodes[] = {110, 118, 109, 107, 112, 14, 111, 17, 9, 12, 212};
constexpr int32_t kNodes = 8;

std::string ChannelMessage(int32_t node) {
    std::string rec(ChannelRec::kSize, '\0');
    std::string n;
    WireWriter(n).i32(node);
    rec.replace(0, 4, n);
    const std::string_view type = "ПА"_cp1251;
    rec[29] = static_cast<char>(type.size());
    rec.replace(30, type.size(), type);
    return std::string(1, '\x0E') + rec;
}

struct Fixture {
    Discard discard;
    TEngine* engine = nullptr;
    std::unique_ptr<TRoruduzuvUdivozuMainThread> thread;
    size_t runs = 0;

    Fixture() {
        const std::string& folder = fuzzing::ScratchFolder("fuzz_server_link_engine");
        std::filesystem::create_directories(folder + "Scenarios");
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/Scenarios/IVR.so", folder + "Scenarios/IVR.so");
        // The library carries coverage counters that the fuzzer reads after every run: it stays
        // mapped when a task deletes the scenario and the registry unloads it.
        dlopen((folder + "Scenarios/IVR.so").c_str(), RTLD_NOW | RTLD_NODELETE);
        std::ofstream(folder + "RoruduzuvUdivozu.ini", std::ios::binary)
            << "[Scenario.1]\r\nName=IVR.so|Greeting\r\nGreetingPhrase=1,1,1\r\nOption1Phrase=2\r\n"
            << "InvalidPhrase=3\r\nTimeoutPhrase=4\r\nDigitTimeout=3000\r\n";
        MainThreadSetup setup = DefaultMainThreadSetup();
        setup.ProgramFolder = folder;
        setup.SettingsFileName = folder + "RoruduzuvUdivozu.ini";
        setup.ClientTransportLibrary = "/nonexistent/cl_varn_transport.so";
        setup.ConfigServerLibrary = "/nonexistent/srv_VARN_TPKT_Transport.so";
        setup.Parts.SessionsFactory = [this](const SessionsTableContext& context) -> std::unique_ptr<SessionsTableParts> {
            tChansSessions::Options options;
            options.StartTimerEventsThread = false;
            auto made = std::make_unique<TEngine>(context, std::move(options));
            engine = made.get();
            return made;
        };
        const auto cwd = std::filesystem::current_path();
        thread = std::make_unique<TRoruduzuvUdivozuMainThread>(setup);
        thread->Terminate();  // the loop ends; the dispatcher is driven from here
        thread->WaitFor();
        std::filesystem::current_path(cwd);  // the thread moved to its program folder
        SetBlkLinkSender(&discard);
        ServiceIdentity id;
        id.OwnId = 7;
        id.ServiceNumber = 3;
        thread->Blk().SetIdentity(id);
        thread->Blk().SetHardwareLinkDown(true);
        for (int32_t node = 0; node < kNodes; ++node) {
            std::string message = ChannelMessage(node);
            thread->Link().IntNetData(message);
        }
    }

    // Sessions the fuzzer opened end now and then, so that the table does not fill for good.
    void ReleaseSessions() {
        if (!engine) return;
        tChansSessions& table = engine->Table();
        TActiveSCNList& sessions = table.ActiveSessions();
        while (int32_t id = sessions.GetSessionIDByIndex(0)) table.ReleaseSessionID(id);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    if (size == 0) return 0;
    const size_t choice = data[0] % (std::size(kCodes) + 2);
    if (choice == std::size(kCodes) + 1) {
        // Deleting the one scenario would leave every later run without sessions.
        if (size > 1 && data[1] == TASK_DEL_SCENARIO) return 0;
        f.thread->ProcessInternalTaskData(data + 1, static_cast<uint32_t>(size - 1));
        if (++f.runs % 64 == 0) f.ReleaseSessions();
        return 0;
    }
    std::string payload;
    if (choice < std::size(kCodes)) payload.push_back(static_cast<char>(kCodes[choice]));
    payload.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    f.thread->Link().IntNetData(payload);
    if (++f.runs % 64 == 0) f.ReleaseSessions();
    return 0;
}
