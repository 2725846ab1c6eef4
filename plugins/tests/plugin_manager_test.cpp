/*
 * Exercises tPluginManager against real test libraries copied into a temporary plugin folder. A
 * test copies the libraries it wants, may write the active list, and builds a manager, whose
 * constructor does the loading. What a plugin saw is then read in two ways: Probe opens the same
 * file again and calls its TestPlugin_* exports, and environment variables show whether a
 * library's code ran and in which order plugins were finalised. Those variables belong to the
 * whole process, so they outlive a library and have to be cleared before they are relied on.
 */
#include "plugins/plugin_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/tests/service_log_capture.h"
#include "platform/tests/environment.h"
#include "platform/tests/library_names.h"
#include "platform/profile.h"
#include "platform/tests/test_folder.h"

namespace varn {
namespace {

using testing::Lib;
using testing::TempFolder;

const std::string kLibs = VARN_PLUGIN_TESTLIBS_DIR;

// A program folder of its own with a Plugins/ folder holding copies of the named test plugins. The
// helpers take the names of the texts ("alpha.so", see Lib).
class PluginManagerTest : public ::testing::Test {
protected:
    // Finalize_Plugin appends to this variable, so a value left by an earlier test would precede
    // this test's tags.
    void SetUp() override {
        ::unsetenv("VARN_TESTPLUGIN_FINALIZED");
        std::filesystem::create_directories(Folder());
    }
    std::string Folder() const { return dir_ / "Plugins/"; }
    std::string Ini() const { return dir_ / "RoruduzuvUdivozu.Plugins.ini"; }
    void Copy(const std::string& lib) {
        std::filesystem::copy_file(kLibs + Lib(lib), Folder() + Lib(lib), std::filesystem::copy_options::overwrite_existing);
    }
    void Active(const std::string& list) { platform::WriteProfileString(Ini(), "General", "ActivePlugins", Lib(list)); }
    std::unique_ptr<tPluginManager> Make(tPluginManager::tOnPluginSysCall sys = {},
                                         tPluginManager::tOnPluginMessage msg = {}) {
        return std::make_unique<tPluginManager>(Folder(), Ini(), std::move(sys), std::move(msg));
    }
    // A TestPlugin_* entry of a loaded copy.
    template <typename F>
    F Probe(const std::string& file, const char* name) {
        // Opening a file that is already loaded gives the same instance, so the probe sees the
        // statics of the plugin the manager uses. The handle is kept because the returned function
        // is callable only while the library is open.
        probes_.push_back(platform::DynamicLibrary::Open(Folder() + Lib(file)));
        return probes_.back() ? probes_.back()->Entry<F>(name) : nullptr;
    }
    int Count(const std::string& file, const char* name) {
        auto f = Probe<int (*)()>(file, name);
        return f ? f() : -1;
    }
    void TearDown() override { probes_.clear(); }

    TempFolder dir_;
    std::vector<std::unique_ptr<platform::DynamicLibrary>> probes_;
};

TEST_F(PluginManagerTest, ActivePluginsEmptyOrMissingLoadsNothingAndTheFileIsWrittenOnce) {
    Copy("alpha.so");
    {
        auto m = Make();  // no settings file
        EXPECT_EQ(m->ListPlugins(true), "");
        EXPECT_TRUE(std::filesystem::exists(Ini()));
        // The default "x" would come back if the key were absent, so an empty answer shows that
        // the constructor wrote an empty list.
        EXPECT_EQ(platform::ReadProfileString(Ini(), "General", "ActivePlugins", "x"), "");
    }
    Active("");
    {
        auto m = Make();
        EXPECT_EQ(m->ListPlugins(true), "");
    }
    // A missing plugin folder is created and nothing is loaded.
    std::filesystem::remove_all(Folder());
    // The list names a plugin this time, but a missing folder ends LoadActivePlugins before the
    // list is read.
    Active("alpha.so");
    auto m = Make();
    EXPECT_TRUE(std::filesystem::is_directory(Folder()));
    EXPECT_EQ(m->ListPlugins(true), "");
}

TEST_F(PluginManagerTest, APluginThatCannotBeLoadedIsLoggedWithItsReason) {
    Copy("alpha.so");
    Copy("alpha_twin.so");
    Copy("not_plugin.so");
    std::ofstream(Folder() + Lib("text.so")) << "plain text";
    auto m = Make();
    ASSERT_TRUE(m->LoadPlugin(Lib("alpha.so")));
    // The rows cover the stages of a load: three files fail the export check, one name is refused
    // before the disk is touched, and the last two run into the alpha.so loaded above, first as
    // the same module, then through the name Alpha that its twin reports.
    struct Case {
        std::string file;
        std::string reason;
    } cases[] = {
        {Lib("missing.so"), testing::MissingFileReason()},
        {Lib("not_plugin.so"), "entry points missing: Command_Plugin"},
        {Lib("text.so"), testing::kNotALibraryReason},
        {Lib("../alpha.so"), "not a file name of the plugin folder"},
        {Lib("alpha.so"), Lib("already loaded as \"alpha.so\"")},
        {Lib("alpha_twin.so"), "a plugin named \"Alpha\" is loaded already"},
    };
    for (const Case& c : cases) {
        testing::ServiceLogCapture log;
        std::string reason;
        EXPECT_FALSE(m->LoadPlugin(c.file, &reason)) << c.file;
        EXPECT_EQ(reason, c.reason) << c.file;
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"[System] Plugin library \"" + std::string(c.file) +
                                                        "\" not loaded: " + c.reason})
            << c.file;
    }
    EXPECT_EQ(m->ListPlugins(true), Lib("alpha.so|Alpha"));
}

TEST_F(PluginManagerTest, TheSameFileTwiceLoadsOnceAndASecondPluginOfTheSameNameIsFinalised) {
    Copy("alpha.so");
    Copy("alpha_twin.so");
    // The three names take three paths: a normal load, a refusal before Init_Plugin, and a refusal
    // after it.
    Active("alpha.so,alpha.so,alpha_twin.so");
    auto m = Make();
    EXPECT_EQ(m->ListPlugins(true), Lib("alpha.so|Alpha"));
    // The second load of the same file is the same instance: it is not initialised again.
    EXPECT_EQ(Count("alpha.so", "TestPlugin_Inits"), 1);
    EXPECT_EQ(Count("alpha.so", "TestPlugin_Finalizes"), 0);
    // Another file that reports a loaded name is initialised, finalised and unloaded at once.
    EXPECT_STREQ(std::getenv("VARN_TESTPLUGIN_FINALIZED"), "ALPHA_TWIN,");
    // No probe is opened on the twin: its handle would keep the library loaded and fail this
    // check.
    EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(Folder() + Lib("alpha_twin.so")));
}

TEST_F(PluginManagerTest, SendCommandReachesOnlyALoadedPluginThatAccepts) {
    Copy("alpha.so");
    Copy("refusing.so");
    Active("alpha.so,refusing.so");
    auto m = Make();
    const char data[] = "hello";
    // This call and the next give 1 for different reasons: no such plugin here, a non-zero answer
    // from Command_Plugin there.
    EXPECT_EQ(m->SendCommand(7, "Absent", 5, reinterpret_cast<intptr_t>(data)), 1);
    EXPECT_EQ(m->SendCommand(7, "Refusing", 5, reinterpret_cast<intptr_t>(data)), 1);
    EXPECT_EQ(Count("refusing.so", "TestPlugin_Commands"), 1);
    // Names are compared without regard to letter case.
    EXPECT_EQ(m->SendCommand(7, "aLPHA", 5, reinterpret_cast<intptr_t>(data)), 2);
    EXPECT_EQ(Count("alpha.so", "TestPlugin_LastCommand"), 7);
    EXPECT_EQ(Count("alpha.so", "TestPlugin_LastA"), 5);
    // Command_Plugin copies A bytes, here 5, from the address in B into a zeroed buffer, so the
    // text comes back terminated.
    EXPECT_STREQ(Probe<const char* (*)()>("alpha.so", "TestPlugin_LastData")(), "hello");
}

TEST_F(PluginManagerTest, CallbacksReachTheHandlersUntilShutdownBegins) {
    Copy("alpha.so");
    Copy("refusing.so");
    Active("alpha.so,refusing.so");
    // Declared before the manager, so it is still there when the manager and the handlers that
    // refer to it are destroyed.
    std::vector<std::string> seen;
    auto m = Make(
        [&](std::string_view plugin, int32_t id, std::string_view event, std::string_view params) {
            seen.push_back(std::string(plugin) + ":" + std::to_string(id) + ":" + std::string(event) + ":" +
                           std::string(params));
            return 42;
        },
        [&](int32_t session, std::string_view plugin, int32_t length, const void* data) {
            seen.push_back(std::to_string(session) + ":" + std::string(plugin) + ":" +
                           std::string(static_cast<const char*>(data), static_cast<size_t>(length)));
        });
    auto sys = Probe<int32_t (*)(int32_t, const char*, const char*, int)>("alpha.so", "TestPlugin_SysCall");
    auto msg = Probe<int (*)(int32_t, const char*, const char*, int32_t, int)>("alpha.so", "TestPlugin_Message");
    EXPECT_EQ(sys(0, "Ev", "a=1", 0), 42);
    EXPECT_EQ(sys(0, "Ev", "a=1", 1), -1);  // no Context
    msg(9, "Alpha", "xy", 2, 0);
    msg(9, "Alpha", "zz", 2, 1);  // no Context: dropped
    // Four calls, two entries: those with a null Context never reached a handler.
    EXPECT_EQ(seen, (std::vector<std::string>{"Alpha:0:Ev:a=1", "9:Alpha:xy"}));
    // A plugin without SetSysCall_Plugin loads and simply cannot make system calls.
    EXPECT_EQ(m->ListPlugins(true), Lib("alpha.so|Alpha,refusing.so|Refusing"));
    EXPECT_EQ(Count("refusing.so", "TestPlugin_HasSysCall"), 0);

    m->Disable();
    EXPECT_EQ(sys(0, "Ev", "", 0), -2);
    msg(9, "Alpha", "xy", 2, 0);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(PluginManagerTest, WithoutAHandlerASystemCallGivesMinusThree) {
    Copy("alpha.so");
    Active("alpha.so");
    auto m = Make();
    // Context and the enabled flag are in order here, so the check for an empty handler is the one
    // that answers.
    EXPECT_EQ(Probe<int32_t (*)(int32_t, const char*, const char*, int)>("alpha.so", "TestPlugin_SysCall")(0, "E", "", 0),
              -3);
}

TEST_F(PluginManagerTest, ListingsLeaveOutNonPluginsAndNameALibraryWithoutGetNameEmpty) {
    Copy("alpha.so");
    Copy("nameless.so");
    Copy("not_plugin.so");
    std::ofstream(Folder() + "readme.txt") << "not a library";
    auto m = Make();
    // Sorted by path; the item for nameless.so ends at the bar since it has no GetName_Plugin to
    // ask.
    EXPECT_EQ(m->ListPlugins(false), Lib("alpha.so|Alpha,nameless.so|"));
    EXPECT_EQ(tPluginManager::GetPluginName(Folder() + Lib("alpha.so"), true), "Alpha");
    EXPECT_EQ(tPluginManager::GetPluginName(Folder() + Lib("not_plugin.so"), false), "");
    EXPECT_FALSE(tPluginManager::CheckPlugin(Folder() + Lib("not_plugin.so")));
    EXPECT_FALSE(m->LoadPlugin(Lib("not_plugin.so")));
    EXPECT_EQ(m->ListPlugins(true), "");
}

TEST_F(PluginManagerTest, TheCheckNeverRunsTheLibrarysCode) {
    Copy("alpha.so");
    ::unsetenv("VARN_TESTPLUGIN_LOADED_ALPHA");
    // The mark is set by a library constructor, which does not run again for an instance already
    // in memory; the check below would then pass without proving anything.
    ASSERT_FALSE(platform::DynamicLibrary::IsLoaded(Folder() + Lib("alpha.so")));
    EXPECT_TRUE(tPluginManager::CheckPlugin(Folder() + Lib("alpha.so")));
    EXPECT_EQ(std::getenv("VARN_TESTPLUGIN_LOADED_ALPHA"), nullptr);
    // Loading does run it: the mark works.
    auto m = Make();
    EXPECT_TRUE(m->LoadPlugin(Lib("alpha.so")));
    EXPECT_NE(std::getenv("VARN_TESTPLUGIN_LOADED_ALPHA"), nullptr);
}

TEST_F(PluginManagerTest, OnlyPlainFileNamesOfThePluginFolderAreLoaded) {
    Copy("alpha.so");
    // A genuine plugin outside the folder, so that its refusal comes from the name and not from a
    // missing or broken file.
    std::filesystem::copy_file(kLibs + Lib("alpha.so"), dir_ / Lib("outside.so"));
    auto m = Make();
    for (const std::string name : {"../outside.so", "/etc/passwd", "..", "", "sub/alpha.so", "..\\outside.so"})
        EXPECT_FALSE(m->LoadPlugin(Lib(name))) << name;
    EXPECT_FALSE(m->LoadPlugin((dir_ / Lib("outside.so"))));
    EXPECT_EQ(m->ListPlugins(true), "");
}

TEST_F(PluginManagerTest, UnloadSaveAndDestructionFinaliseInOrder) {
    Copy("alpha.so");
    Copy("refusing.so");
    Copy("nameless.so");
    auto m = Make();
    // Loaded out of alphabetical order, so the saved list shows load order and not a sorted one.
    EXPECT_TRUE(m->LoadPlugin(Lib("nameless.so")));
    EXPECT_TRUE(m->LoadPlugin(Lib("alpha.so")));
    EXPECT_TRUE(m->LoadPlugin(Lib("refusing.so")));
    m->SaveActivePlugins(true);  // the file exists: nothing written
    EXPECT_EQ(platform::ReadProfileString(Ini(), "General", "ActivePlugins", "x"), "");
    m->SaveActivePlugins(false);
    EXPECT_EQ(platform::ReadProfileString(Ini(), "General", "ActivePlugins", "x"), Lib("nameless.so,alpha.so,refusing.so"));
    EXPECT_TRUE(m->UnloadPlugin(Lib("ALPHA.SO")));
    EXPECT_FALSE(m->UnloadPlugin(Lib("alpha.so")));
    EXPECT_STREQ(std::getenv("VARN_TESTPLUGIN_FINALIZED"), "ALPHA,");
    m.reset();
    // ALPHA was there from the unload; the destructor then adds the other two from the front of
    // the list.
    EXPECT_STREQ(std::getenv("VARN_TESTPLUGIN_FINALIZED"), "ALPHA,NAMELESS,REFUSING,");
    // The active list is not saved at destruction.
    EXPECT_EQ(platform::ReadProfileString(Ini(), "General", "ActivePlugins", "x"), Lib("nameless.so,alpha.so,refusing.so"));
    // Reloaded from the list at the next start, in its order.
    m = Make();
    // alpha.so is back because UnloadPlugin does not touch the saved list.
    EXPECT_EQ(m->ListPlugins(true), Lib("nameless.so|Nameless,alpha.so|Alpha,refusing.so|Refusing"));
}

}  // namespace
}  // namespace varn
