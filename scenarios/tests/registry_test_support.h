// Shared ground of the registry tests: a settings file in a fresh folder, the real test libraries
// as the scenario folder, their recording file, and a system call entry that ends sessions. Library
// names are those of the texts ("recording_scenario.so", see Lib).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/dynamic_library.h"
#include "platform/profile.h"
#include "platform/tests/environment.h"
#include "platform/tests/library_names.h"
#include "platform/tests/test_folder.h"
#include "scenarios/active_scn_list.h"
#include "scenarios/tests/recorded_calls.h"

namespace varn::testing {

inline const std::string kTestLibs = VARN_SCENARIO_TESTLIBS_DIR;

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VARN_RECORDING_FILE", RecordingFile().c_str(), 1);
        ::unsetenv("VARN_RUN_AUTOMATIC_COUNT");
    }
    void TearDown() override {
        ActiveRegistry() = nullptr;
        registry_.reset();
        ::unsetenv("VARN_RECORDING_FILE");
    }

    std::string SettingsFile() const { return folder_ / "RoruduzuvUdivozu.ini"; }
    std::string RecordingFile() const { return folder_ / "calls.log"; }
    static std::string LibraryPath(const std::string& file) { return kTestLibs + Lib(file); }

    void WriteSettings(const std::string& text) {
        std::ofstream(SettingsFile(), std::ios::binary) << Lib(text);
    }
    std::string SettingsText() const {
        std::ifstream in(SettingsFile(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool HasSection(const std::string& section) const {
        for (const std::string& s : platform::ReadProfileSectionNames(SettingsFile()))
            if (s == section) return true;
        return false;
    }

    TActiveSCNList& Open() {
        registry_ = std::make_unique<TActiveSCNList>(SettingsFile(), kTestLibs);
        ActiveRegistry() = registry_.get();
        return *registry_;
    }
    void Destroy() {
        ActiveRegistry() = nullptr;
        registry_.reset();
    }

    bool Add(int32_t id, const std::string& name, const std::string& params = {}) {
        bool startNow = false;
        return registry_->AddScenario(TActiveSCNListDescriber{id, Lib(name), params}, startNow);
    }

    std::vector<RecordedCall> Calls() const { return ReadRecordedCalls(RecordingFile()); }
    size_t Count(const std::string& call, const std::string& code = {}) const {
        return CallsOf(Calls(), call, code).size();
    }

    // Opens a session the way the engine does: bind it, then autoOpenSession with our SysCall.
    std::shared_ptr<TScenarioEntry> OpenSessionInLibrary(int32_t sessionID, int32_t scenarioID) {
        std::string params;
        auto entry = registry_->OpenSession(sessionID, scenarioID, params);
        if (!entry) return nullptr;
        int32_t handle = 0, error = 0;
        if (entry->autoOpenSession(&handle, sessionID, entry->ScenarioName.c_str(), params.c_str(), &SysCall,
                                   &error) != 0) {
            registry_->CloseSession(sessionID);
            return nullptr;
        }
        return entry;
    }

    // The engine's session destroy, as far as the registry is concerned.
    static int32_t VARN_CALL SysCall(int32_t, int32_t SessionID, uint32_t Code, void*, intptr_t, intptr_t,
                                     int32_t* ErrorOut) {
        if (ErrorOut) *ErrorOut = 0;
        if (Code == VARN_SYS_SESSION_DESTROY && ActiveRegistry()) ActiveRegistry()->CloseSession(SessionID);
        return 0;
    }
    static TActiveSCNList*& ActiveRegistry() {
        static TActiveSCNList* registry = nullptr;
        return registry;
    }

    TempFolder folder_;
    std::unique_ptr<TActiveSCNList> registry_;
};

}  // namespace varn::testing
