/*
 * Checks how libraries uploaded to a program folder, with their settings and voice files, reach
 * its Scenarios or Plugins folder. The tests lay out files in a temporary folder, run a deployment
 * pass or a single DeployFile call, then check the log lines and where the files ended up. The
 * fixture puts its own sink in place of the service log for the length of a test, and tests clear
 * the collected lines when they want those of one pass alone. Real test libraries are used,
 * because a pass has to tell scenario libraries, plugins and other libraries apart.
 */
#include "cfgserver/library_deployment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "log/service_log.h"
#include "platform/files.h"
#include "platform/program_path.h"
#include "platform/tests/library_names.h"
#include "platform/tests/test_folder.h"
#include "scenarios/active_scn_list.h"

namespace varn {
namespace {

namespace fs = std::filesystem;
using testing::Lib;

class Lines : public ServiceLogSink {
public:
    void Log(std::string_view text, int32_t) override {
        // Writing here and copying in Logged take the same lock, so a line logged from another
        // thread cannot disturb a reader.
        std::lock_guard g(lock);
        all.emplace_back(text);
    }
    std::mutex lock;
    std::vector<std::string> all;
};

// A program folder of its own; the log lines of the passes are collected. Library names are those
// of the texts ("two_scenarios.so", see Lib).
class DeploymentTest : public ::testing::Test {
protected:
    void SetUp() override { SetServiceLogSink(&log_); }
    // The global sink points into this fixture, so it must be reset before log_ is destroyed.
    void TearDown() override { SetServiceLogSink(nullptr); }
    std::string Root() const { return root_.path(); }
    // The separator at the end is part of the path, since tests append file names directly and the
    // logged folder lines are compared with it.
    std::string Scen() const { return root_ / (std::string("Scenarios") + platform::kPathSeparator); }
    std::string Plug() const { return root_ / (std::string("Plugins") + platform::kPathSeparator); }
    void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // Both names go through Lib, so callers write the ".so" form on either platform. copy_file
    // throws if the target is already there.
    void CopyLib(const std::string& from, const std::string& to) { fs::copy_file(Lib(from), Lib(to)); }
    static std::string Content(const std::string& path) { return platform::ReadWholeFile(path).value_or("<none>"); }
    std::vector<std::string> Logged() {
        std::lock_guard g(log_.lock);
        return log_.all;
    }

    testing::TempFolder root_;
    Lines log_;
};

TEST_F(DeploymentTest, ScenarioLibrariesMoveWithTheirSettingsAndTheirScenariosSettingsAndVoicesAreCopied) {
    // two_scenarios.so offers First and Second.
    CopyLib(std::string(VARN_SCENARIO_TESTLIBS_DIR) + "two_scenarios.so", Root() + "two_scenarios.so");
    // A library that offers no scenarios: it must stay in the root and leave no line in the log.
    CopyLib(std::string(VARN_PLUGIN_TESTLIBS_DIR) + "not_plugin.so", Root() + "other.so");
    Put(Root() + "two_scenarios.ini", "lib");
    Put(Root() + "First.ini", "first");
    // Bar is neither the library's name nor one of its scenarios, so these settings must stay
    // behind.
    Put(Root() + "Bar.ini", "bar");
    Put(Root() + "hello.vcs", "voice");
    fs::create_directories(Scen());
    // Plain text stands in for an older library, so the test sees both that it is replaced and
    // that the log mentions the existing file.
    Put(Scen() + Lib("two_scenarios.so"), "old copy");
    TLibraryDeployment().CheckScenarioLibraries(Root());

    for (const std::string& moved : Lib({"two_scenarios.so", "two_scenarios.ini", "First.ini"})) {
        EXPECT_TRUE(platform::FileExists(Scen() + moved)) << moved;
        EXPECT_FALSE(platform::FileExists(Root() + moved)) << moved;
    }
    EXPECT_NE(Content(Scen() + Lib("two_scenarios.so")), "old copy");
    EXPECT_EQ(Content(Scen() + "First.ini"), "first");
    EXPECT_EQ(Content(Root() + "Bar.ini"), "bar");
    EXPECT_FALSE(platform::FileExists(Scen() + "Bar.ini"));
    EXPECT_EQ(Content(Root() + "hello.vcs"), "voice");
    EXPECT_EQ(Content(Scen() + "hello.vcs"), "voice");
    EXPECT_TRUE(platform::FileExists(Root() + Lib("other.so")));
    // The whole list is compared, so order counts and an extra line fails: folders, library, its
    // settings, scenario settings, then voices. Second has no settings file and so no line.
    EXPECT_EQ(Logged(), Lib({
                            "[System] CheckScenarioLibs: ROOT=" + Root(),
                            "[System] CheckScenarioLibs: SCEN=" + Scen(),
                            "[System] CheckScenarioLibs: <two_scenarios.so>: destination file already exists! -> "
                            "move result: OK",
                            "[System] CheckScenarioLibs: <two_scenarios.ini>: move result: OK",
                            "[System] CheckScenarioLibs: <First.ini>: move result: OK",
                            "[System] CheckScenarioLibs: <hello.vcs>: copy result: OK",
                        }));
    // A second pass finds the library gone; the voice file is copied over its copy.
    log_.all.clear();
    TLibraryDeployment().CheckScenarioLibraries(Root());
    // The voice file was copied rather than moved, so it is still in the root and gets copied
    // again on this pass.
    EXPECT_EQ(Logged().back(), "[System] CheckScenarioLibs: <hello.vcs>: destination file already exists! -> copy result: OK");
}

TEST_F(DeploymentTest, ALibraryThatReplacesOneInUseSaysTheNewFileTakesEffectAtTheNextStart) {
    const std::string lib = std::string(VARN_SCENARIO_TESTLIBS_DIR) + "two_scenarios.so";
    fs::create_directories(Scen());
    CopyLib(lib, Scen() + "two_scenarios.so");
    CopyLib(std::string(VARN_SCENARIO_TESTLIBS_DIR) + "recording_scenario.so", Scen() + "recording_scenario.so");
    TActiveSCNList registry(Root() + "RoruduzuvUdivozu.ini", Scen());
    bool startNow = false;
    // The text names the library and, after the bar, the scenario in it. Adding it loads the
    // library, which puts the file in use during the pass below.
    ASSERT_TRUE(registry.AddScenario(TActiveSCNListDescriber{1, Lib("two_scenarios.so|First"), {}}, startNow));
    // Uploaded again: the one in use and one that is only on disk.
    CopyLib(lib, Root() + "two_scenarios.so");
    // This one has no earlier copy in Scenarios, so its log line carries neither the note on an
    // existing file nor the one on use.
    CopyLib(std::string(VARN_SCENARIO_TESTLIBS_DIR) + "automatic_scenario.so", Root() + "automatic_scenario.so");
    // Drops whatever the registry logged while adding the scenario, so that the pass's lines start
    // at index 0.
    log_.all.clear();
    TLibraryDeployment().CheckScenarioLibraries(Root());
#ifdef _WIN32
    // The system replaces no file of a loaded module: the move fails with its error, the new file
    // stays where it was uploaded.
    const std::vector<std::string> logged = Logged();
    // Asserted rather than expected, because the checks below index into the list.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[2], "[System] CheckScenarioLibs: <automatic_scenario.dll>: move result: OK");
    const std::string failed = "[System] CheckScenarioLibs: <two_scenarios.dll>: destination file already exists! -> move result: ";
    // Only the fixed beginning is compared, as the system's error text can differ between
    // machines; the next check rules out success.
    EXPECT_EQ(logged[3].substr(0, failed.size()), failed);
    EXPECT_NE(logged[3], failed + "OK");
    EXPECT_TRUE(platform::FileExists(Root() + "two_scenarios.dll"));
#else
    EXPECT_EQ(Logged(), Lib({
                            "[System] CheckScenarioLibs: ROOT=" + Root(),
                            "[System] CheckScenarioLibs: SCEN=" + Scen(),
                            "[System] CheckScenarioLibs: <automatic_scenario.so>: move result: OK",
                            "[System] CheckScenarioLibs: <two_scenarios.so>: destination file already exists! -> "
                            "move result: OK",
                            "[System] CheckScenarioLibs: <two_scenarios.so>: in use: the running scenarios keep the "
                            "loaded code, the new file takes effect at the next start",
                        }));
#endif
    // On both platforms the scenario that was already running must survive the pass.
    EXPECT_EQ(registry.GetScenarioState(1), scsActive);
}

// One plugin can have settings under two names, that of its file (alpha) and the one it reports
// itself (Alpha). The test does not create the Plugins folder, so the pass has to.
TEST_F(DeploymentTest, PluginLibrariesMoveWithTheirSettingsAndTheSettingsOfTheirNames) {
    CopyLib(std::string(VARN_PLUGIN_TESTLIBS_DIR) + "alpha.so", Root() + "alpha.so");  // names itself Alpha
    CopyLib(std::string(VARN_PLUGIN_TESTLIBS_DIR) + "not_plugin.so", Root() + "not_plugin.so");
    // A valid library of the other kind, to show that the plugin pass does not take whatever it
    // can load.
    CopyLib(std::string(VARN_SCENARIO_TESTLIBS_DIR) + "two_scenarios.so", Root() + "two_scenarios.so");
    Put(Root() + "alpha.ini", "a");
    Put(Root() + "Alpha.ini", "A");  // the same file on Windows, whose file names ignore letter case
    // Settings follow their library: as not_plugin.so is not taken, this file must stay too.
    Put(Root() + "not_plugin.ini", "n");
    TLibraryDeployment().CheckPluginLibraries(Root());
    for (const std::string& moved : Lib({"alpha.so", "alpha.ini", "Alpha.ini"})) {
        EXPECT_TRUE(platform::FileExists(Plug() + moved)) << moved;
        EXPECT_FALSE(platform::FileExists(Root() + moved)) << moved;
    }
    // Neither a scenario library nor a plugin stays where it is; so does a library of the other kind.
    for (const std::string& kept : Lib({"not_plugin.so", "not_plugin.ini", "two_scenarios.so"}))
        EXPECT_TRUE(platform::FileExists(Root() + kept)) << kept;
    // Where letter case is ignored, the first move already takes the one settings file, so the
    // line for the second name is missing.
    EXPECT_EQ(Logged(), Lib({
                            "[System] CheckPluginLibs: ROOT=" + Root(),
                            "[System] CheckPluginLibs: PLUG=" + Plug(),
                            "[System] CheckPluginLibs: <alpha.so>: move result: OK",
                            "[System] CheckPluginLibs: <alpha.ini>: move result: OK",
#ifndef _WIN32
                            "[System] CheckPluginLibs: <Alpha.ini>: move result: OK",
#endif
                        }));
}

TEST_F(DeploymentTest, AFailedMoveIsLoggedWithTheSystemsTextAndNamesThatAreNotPlainAreLeftAlone) {
    Put(Root() + "x.ini", "x");
    // The target name x.ini is itself a folder here, so moving a file onto it fails with EISDIR.
    fs::create_directories(Scen() + "x.ini/inside");  // a folder that is not empty cannot be replaced
    // The false asks for a move rather than a copy, as the logged word shows.
    DeployFile(Root(), "x.ini", false, "[T] ", Scen());
    ASSERT_EQ(Logged().size(), 1u);
    // The expected text is built from the same error code, so it matches the library's own
    // wording; 21 is the value of EISDIR.
    EXPECT_EQ(Logged()[0], "[T] <x.ini>: move result: " + std::error_code(EISDIR, std::generic_category()).message() + " (21)");
    // A failed move must leave the source where it was, or the upload would be lost.
    EXPECT_TRUE(platform::FileExists(Root() + "x.ini"));
    // A name with a folder part is skipped without a log line, and so is the file below that does
    // not exist; the count therefore stays at 1.
    DeployFile(Root(), "../x.ini", false, "[T] ", Scen());
    DeployFile(Root(), "absent.ini", false, "[T] ", Scen());
    EXPECT_EQ(Logged().size(), 1u);
}

}  // namespace
}  // namespace varn
