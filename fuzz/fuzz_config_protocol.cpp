// Configuration commands of one client slot, as the main thread performs them, against a
// scenario registry over a scratch program folder and a host that discards what it sends.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "cfgserver/config_protocol.h"
#include "fuzz/scratch_folder.h"
#include "scenarios/active_scn_list.h"

namespace {

// Client commands run through one long-lived protocol object whose host and scenario registry both
// take their paths from this scratch folder. Names are appended to it directly, so it has to end
// with a separator.
const std::string& kFolder = varn::fuzzing::ScratchFolder("fuzz_config_protocol");

struct Host : varn::ConfigServerHost {
    // The comma expression adds the length first and then yields true, so a send counts its bytes
    // and reports success.
    bool SendToClient(int32_t, std::string_view m) override { return sent += m.size(), true; }
    bool SendToAll(std::string_view m) override { return sent += m.size(), true; }
    void SetClientLastSeen(int32_t, uint32_t) override {}
    // A constant tick count, so that replaying an input does not depend on when it runs.
    uint32_t TickCount() override { return 1; }
    varn::platform::DateTime LocalNow() override { return {}; }
    uint8_t LinkState() override { return 2; }
    int32_t RegistrationResult() override { return 0; }
    bool CurrentConnection(std::string& s) override { return s = "*", true; }
    void ReconnectWithNewSettings() override {}
    std::string SettingsFileName() override { return kFolder + "RoruduzuvUdivozu.ini"; }
    std::string ProgramFolder() override { return kFolder + "root/"; }
    std::string ScenariosFolder() override { return kFolder + "Scenarios/"; }
    void CheckScenarioLibraries() override {}
    void CheckPluginLibraries() override {}
    size_t sent = 0;
};

struct Sessions : varn::ConfigSessionsPart {
    Sessions() : registry(kFolder + "RoruduzuvUdivozu.ini", kFolder + "Scenarios/") {}
    varn::TActiveSCNList& ScenarioRegistry() override { return registry; }
    void TimerCallEvent(int32_t) override {}
    int32_t QueueLength(int32_t q) override { return q; }
    varn::TActiveSCNList registry;
};

// Wires the protocol to its host and sessions once for the whole process. The protocol gets raw
// pointers to both and is declared after them, so it is destroyed before they are.
struct Fixture {
    Fixture() {
        std::filesystem::create_directories(kFolder + "root");
        std::filesystem::create_directories(kFolder + "Scenarios");
        // Created here and not as a plain member, which would be constructed before the folders
        // above exist.
        sessions = std::make_unique<Sessions>();
        protocol.SetHost(&host);
        varn::ConfigEngineParts parts;
        parts.Sessions = sessions.get();
        protocol.SetEngineParts(parts);
    }
    Host host;
    std::unique_ptr<Sessions> sessions;
    varn::TConfigProtocol protocol;
    size_t runs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    f.protocol.ClientCommand(0, message);
    f.protocol.SendStatistics();
    f.protocol.SendLogLine(message, -1);
    // Uploads write into the scratch folder; keep it from growing without bound.
    if (++f.runs % 4096 == 0) {
        // The first clearing comes at run 4096, the next at 8192. Errors go to ec instead of being
        // thrown, so a failed removal does not end the fuzzing; root is made again because
        // ProgramFolder() still names it.
        std::error_code ec;
        std::filesystem::remove_all(kFolder + "root", ec);
        std::filesystem::create_directories(kFolder + "root", ec);
    }
    return 0;
}
