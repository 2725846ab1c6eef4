/*
 * Exercises the program-wide logger through its free functions, from creation to release. The
 * fixture builds a setup around a temporary folder and a fake clock that starts at 2026-12-17
 * 13:59:59.999, which fixes the paths and time prefixes the cases expect. Lines go to hourly
 * files, to a log server named in the settings file, or nowhere when the setup has no module name.
 */
#include "log/global_log.h"

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "platform/profile.h"

using namespace varn;
using namespace varn::testing;

namespace {

class GlobalLog : public ::testing::Test {
protected:
    // The logger was given a pointer to the fixture's clock, so it has to go before the members
    // are destroyed.
    void TearDown() override { FreeGlobalLog(); }
    GlobalLogSetup MakeSetup() {
        GlobalLogSetup s;
        s.ProgramFolder = dir.path();
        s.ExeFileName = "prog";
        s.ModuleFileName = "X.exe";
        s.SettingsFileName = dir / "X.ini";
        s.Clock = &clock;
        s.LogClientLibrary = kLogClient;
        return s;
    }
    TempFolder dir;
    FakeClock clock;
};

TEST_F(GlobalLog, FreeFunctionsWriteThroughTheProgramWideLogger) {
    EXPECT_FALSE(LogWrite("before"));
    CreateGlobalLog(MakeSetup());
    EXPECT_EQ(ExeFileName(), "prog");
    EXPECT_EQ(ModuleFileName(), "X.exe");
    GlobalLogSetup other = MakeSetup();
    other.ModuleFileName = "Other.exe";
    CreateGlobalLog(other);  // exists already: nothing changes
    EXPECT_EQ(ModuleFileName(), "X.exe");

    EXPECT_TRUE(LogWrite("line"));
    EXPECT_TRUE(LogWriteRaw(" -- banner -- "));
    EXPECT_TRUE(LogWritePrefixed("trace", "BLK"));
    EXPECT_EQ(Read(dir / "Logs/2026_12_17/13_X.exe.log"), "13:59:59.999 line\r\n -- banner -- \r\n");
    EXPECT_EQ(Read(dir / "Logs/2026_12_17/BLK_13_X.exe.log"), "13:59:59.999 trace\r\n");

    // True even when the line was lost: the logger answered.
    ASSERT_TRUE(platform::ReplaceFile(dir / "Logs/2026_12_17/13_X.exe.log", ""));
    // On the new day the line needs the folder 2026_12_18, and a plain file of that name blocks
    // it.
    clock.Set({2026, 12, 18, 0, 0, 0, 0});
    ASSERT_TRUE(platform::ReplaceFile(dir / "Logs/2026_12_18", "blocks the folder"));
    EXPECT_TRUE(LogWrite("lost"));

    FreeGlobalLog();
    EXPECT_FALSE(LogWrite("after"));
    EXPECT_FALSE(LogWriteRaw("after"));
    EXPECT_FALSE(LogWritePrefixed("after", "BLK"));
}

TEST_F(GlobalLog, TheDebugSectionNamesTheLogServer) {
    // The key differs from the module name X.exe only in case and must still match.
    ASSERT_TRUE(platform::WriteProfileString(dir / "X.ini", "Debug", "x.EXE", dir / "server.log"));
    CreateGlobalLog(MakeSetup());
    EXPECT_TRUE(LogWrite("served"));
    EXPECT_EQ(Read(dir / "server.log"), "2026-12-17 13:59:59.999 prog/X.exe served\r\n");
    EXPECT_FALSE(platform::FolderExists(dir / "Logs"));
}

TEST_F(GlobalLog, NoModuleNameMeansNoLogger) {
    GlobalLogSetup s = MakeSetup();
    s.ModuleFileName.clear();
    CreateGlobalLog(s);
    EXPECT_FALSE(LogWrite("nothing"));
    EXPECT_FALSE(platform::FolderExists(dir / "Logs"));
}

}  // namespace
