/*
 * Checks the settings against files in a temporary folder: defaults, narrowed and refused values,
 * cut names, derived server names and the administrator tables. The record tests put text into the
 * file, call ReadSettings and examine the copy from CurrentSettings; the table tests use the Load
 * and Save functions alone. The command line and the record are process-wide, so the fixture
 * resets both before each test.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/program_path.h"
#include "platform/tests/test_folder.h"

using namespace varn;

namespace {

class Settings : public ::testing::Test {
protected:
    // The "3" gives instance index 3, hence port 24004 in the tests below. ApplyServerSettings is
    // needed too, because UpdateSettings leaves the names derived in the previous test.
    void SetUp() override {
        platform::SetCommandLine({"/opt/x/RoruduzuvUdivozu", "-d", "3"});
        UpdateSettings(SettingsRecord{});
        ApplyServerSettings();
    }
    void Put(std::string_view content) { ASSERT_TRUE(platform::ReplaceFile(file, content)); }
    varn::testing::TempFolder dir;
    std::string file = dir / "RoruduzuvUdivozu.ini";
};

// The file does not exist at first, so the read yields defaults only and the write with
// onlyIfMissing creates it.
TEST_F(Settings, NoFileGivesDefaultsAndTheWrittenFile) {
    ReadSettings(file);
    SettingsRecord r = CurrentSettings();
    EXPECT_EQ(r.LogLevel, 255);
    EXPECT_STREQ(r.ServerName, "*");
    EXPECT_STREQ(r.ReserveServerName, "");
    EXPECT_FALSE(r.UseReserveServer);
    EXPECT_EQ(r.ConfigIPPort, 24004);  // 24001 + instance index 3
    EXPECT_TRUE(r.HideMainFormOnEsc);
    EXPECT_EQ(r.ConfigListenAddress, "127.0.0.1");
    EXPECT_EQ(PrimaryServer(), "*");
    EXPECT_EQ(ReserveServer(), "");

    WriteSettings(file, true);
    // HideMainFormOnEsc and ConfigListenAddress are written after the first server key, yet must
    // land in [Common]: a key joins its own section whenever it is written.
    EXPECT_EQ(platform::ReadWholeFile(file).value_or(""),
              "[Common]\r\nLogLevel=255\r\nConfigIPPort=24004\r\nHideMainFormOnEsc=1\r\n"
              "ConfigListenAddress=127.0.0.1\r\n\r\n"
              "[Server]\r\nName=*\r\nReservServerWS=\r\nUseReserveServer=0\r\n");
    // Only when missing: an existing file is left alone.
    Put("[Common]\r\nLogLevel=7\r\n");
    WriteSettings(file, true);
    EXPECT_EQ(platform::ReadWholeFile(file).value_or(""), "[Common]\r\nLogLevel=7\r\n");
}

// A missing key and an empty one both end at the loopback; only an address given in the file
// widens it.
TEST_F(Settings, ConfigListenAddressDefaultsToTheLoopback) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "127.0.0.1"},
        {"[Common]\nConfigListenAddress=\n", "127.0.0.1"},  // empty: never "every address"
        {"[Common]\nConfigListenAddress=0.0.0.0\n", "0.0.0.0"},
    };
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(content);
        Put(content);
        ReadSettings(file);
        EXPECT_EQ(CurrentSettings().ConfigListenAddress, expected);
    }
    WriteSettings(file);
    EXPECT_EQ(platform::ReadProfileString(file, "Common", "ConfigListenAddress", "?"), "0.0.0.0");
}

// Each row is read over the result of the one before. That works because these three settings fall
// back to defaults, not to the current record.
TEST_F(Settings, ValuesFromTheFile) {
    // The casts drop the high bits: 65537 - 65536 = 1 and 256 - 256 = 0. The reserve switch wants
    // a number above zero, so 5 turns it on and -1 does not.
    struct Case {
        const char* content;
        int logLevel;
        int port;
        bool useReserve;
    } cases[] = {
        {"[Common]\nConfigIPPort=0\n", 255, 24001, false},  // 0 means the base port, whatever the index
        {"[Common]\nConfigIPPort=65537\nLogLevel=256\n", 0, 1, false},  // kept as 16 and 8 bits
        {"[Common]\nConfigIPPort=x\nLogLevel=lots\n", 255, 24004, false},  // non-numeric: defaults
        {"[common]\nconfigipport=25000\nloglevel=0\n[SERVER]\nusereserveserver=5\n", 0, 25000, true},
        {"[Server]\nUseReserveServer=-1\n", 255, 24004, false},
        {"[Server]\nUseReserveServer=1\n", 255, 24004, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        Put(c.content);
        ReadSettings(file);
        SettingsRecord r = CurrentSettings();
        EXPECT_EQ(r.LogLevel, c.logLevel);
        EXPECT_EQ(r.ConfigIPPort, c.port);
        EXPECT_EQ(r.UseReserveServer, c.useReserve);
        EXPECT_EQ(CurrentLogLevel(), c.logLevel);
    }
}

// Only a whole decimal number counts: "7z" and "0x4" have a tail and " 3" starts with a blank, so
// each gives 0.
TEST_F(Settings, InstanceIndexFromTheSecondArgument) {
    struct Case {
        std::vector<std::string> args;
        int32_t index;
    } cases[] = {{{"p", "-i"}, 0}, {{"p", "-i", "x"}, 0}, {{"p", "-i", "12"}, 12}, {{"p"}, 0}, {{"p", "-i", "7z"}, 0},
                 {{"p", "-i", "0x4"}, 0}, {{"p", "-i", "$10"}, 0},  {{"p", "-i", " 3"}, 0},  {{"p", "-i", ""}, 0}};
    for (const auto& c : cases) {
        platform::SetCommandLine(c.args);
        EXPECT_EQ(InstanceIndex(), c.index) << c.args.back();
    }
    platform::SetCommandLine({"p", "-d", "x"});
    // There is no file and the index is 0, so the port is the bare base.
    ReadSettings(file);
    EXPECT_EQ(CurrentSettings().ConfigIPPort, 24001);
}

TEST_F(Settings, ServerNamesAreCutAndTheReserveAppliesOnlyWhenUsed) {
    // Y at position 98 is the last character that fits and Z at 99 the first one cut, so an error
    // of one either way would show.
    std::string longName(150, 'a');
    longName[98] = 'Y';
    longName[99] = 'Z';
    Put("[Server]\r\nName=" + longName + "\r\nReservServerWS=backup:24000\r\nUseReserveServer=0\r\n");
    ReadSettings(file);
    SettingsRecord r = CurrentSettings();
    EXPECT_EQ(std::string(r.ServerName), longName.substr(0, 99));
    EXPECT_EQ(PrimaryServer(), longName.substr(0, 99));
    EXPECT_EQ(ReserveServer(), "");
    EXPECT_STREQ(r.ReserveServerName, "backup:24000");
    r.UseReserveServer = true;
    UpdateSettings(r);
    EXPECT_EQ(ReserveServer(), "");  // derived names change only when applied
    ApplyServerSettings();
    EXPECT_EQ(ReserveServer(), "backup:24000");
    // The record written back holds what was kept.
    WriteSettings(file);
    EXPECT_EQ(platform::ReadProfileString(file, "Server", "Name", ""), longName.substr(0, 99));
    // The default of 9 would show up if the key had not been written.
    EXPECT_EQ(platform::ReadProfileInt(file, "Server", "UseReserveServer", 9), 1);
}

// The test starts from false because the record's built-in default is true: falling back to that
// default instead of the current value would be caught.
TEST_F(Settings, HideMainFormOnEscDefaultsToItsCurrentValue) {
    SettingsRecord r;
    r.HideMainFormOnEsc = false;
    UpdateSettings(r);
    ReadSettings(file);
    EXPECT_FALSE(CurrentSettings().HideMainFormOnEsc);
    Put("[Common]\r\nHideMainFormOnEsc=1\r\n");
    ReadSettings(file);
    EXPECT_TRUE(CurrentSettings().HideMainFormOnEsc);
}

TEST_F(Settings, TablesLoadInFileOrderAndSaveReplacesTheSection) {
    // The keys stand as 2, 0, 1 so that file order and numeric order differ.
    Put("[IntRedirects]\r\n2=c\r\n0=a=1\r\n1=b\r\n[TimerEvents]\r\n0=t\r\n");
    std::vector<std::string> rows;
    LoadIntRedirects(rows, file);
    EXPECT_EQ(rows, (std::vector<std::string>{"c", "a=1", "b"}));  // after the first "=" only

    SaveExtRedirectsOut({"r0", "r1", "r2", "r3", "r4"}, file);
    // Two rows replace five, so keys 2 to 4 must be gone afterwards.
    SaveExtRedirectsOut({"x=y", "z"}, file);
    EXPECT_EQ(platform::ReadProfileKeys(file, "ExtRedirectsOut"), (std::vector<std::string>{"0", "1"}));
    LoadExtRedirectsOut(rows, file);
    EXPECT_EQ(rows, (std::vector<std::string>{"x=y", "z"}));

    // Each table keeps to its own section.
    SaveExtRedirectsIn({"in"}, file);
    SaveExternalEvents({"ev"}, file);
    // This row comes from the text put at the start; the saves to the other tables must not have
    // touched it.
    LoadTimerEvents(rows, file);
    EXPECT_EQ(rows, (std::vector<std::string>{"t"}));
    LoadExtRedirectsIn(rows, file);
    EXPECT_EQ(rows, (std::vector<std::string>{"in"}));
    LoadExternalEvents(rows, file);
    EXPECT_EQ(rows, (std::vector<std::string>{"ev"}));
    SaveIntRedirects({}, file);
    LoadIntRedirects(rows, file);
    EXPECT_TRUE(rows.empty());
    // A missing file counts as an empty table.
    LoadTimerEvents(rows, dir / "missing.ini");
    EXPECT_TRUE(rows.empty());
}

// Only the second path has an extension to replace. In the third the point belongs to the folder,
// so ".ini" is added and the folder stays as it is.
TEST(SettingsFile, NameBesideTheProgram) {
    EXPECT_EQ(ChangeFileExt("/opt/x/RoruduzuvUdivozu", ".ini"), "/opt/x/RoruduzuvUdivozu.ini");
    EXPECT_EQ(ChangeFileExt("/opt/x/Prog.exe", ".ini"), "/opt/x/Prog.ini");
    EXPECT_EQ(ChangeFileExt("/opt/v1.2/Prog", ".ini"), "/opt/v1.2/Prog.ini");
    EXPECT_EQ(SettingsFileName(), ChangeFileExt(platform::ProgramPath(), ".ini"));
}

}  // namespace
