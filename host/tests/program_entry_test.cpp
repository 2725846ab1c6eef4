// The real executable, run as a process from a copy in a temporary folder (so its Logs/ land there).
#include "host/program_entry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "host/host_state.h"
#include "host/service_parts.h"
#include "platform/files.h"
#include "platform/named_event.h"
#include "platform/profile.h"
#include "platform/tests/test_folder.h"

using namespace varn;
using varn::testing::TempFolder;

namespace {

// The tests expect it before the usage and before the answers of -t; -T prints nothing at all.
const char kBanner[] = "\r\nVARN Roruduzuv Udivozu v2.15.101.0\r\n";
// Must match the program byte for byte, line ends included. The last line end is not part of
// UsageText, so the final test adds it before comparing.
const char kUsage[] =
    "Usage:     RoruduzuvUdivozu <command>\r\n"
    "\r\n"
    "<Commands>\r\n"
    "  -i [service index] install service\r\n"
    "  -I [service index] install and start service\r\n"
    "  -u [service index] uninstall service\r\n"
    "  -d                 run as application (for debug purposes)\r\n"
    "  -t [index]         terminate previous application instance (for debug purposes)\r\n"
    "  -T                 init tarific configuration\r\n"
    "\r\n"
    "IMPORTANT: Commands are case sensitive!\r\n";

// exitCode stays -1 when the pipe cannot be opened, and is -1 too when the command did not exit
// normally.
struct ProcessResult {
    std::string out;
    int exitCode = -1;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/RoruduzuvUdivozu", dir / "RoruduzuvUdivozu");
    }
    // Goes through the shell, so args are shell words: "''" passes one empty argument and "' -d'"
    // one that begins with a space. Standard output is collected until it is closed; standard
    // error is not in out.
    ProcessResult Start(const std::string& args) {
        ProcessResult r;
        std::string cmd = "cd '" + dir.path() + "' && ./RoruduzuvUdivozu " + args;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int status = pclose(p);
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    // Every line of the hourly log files (a run may straddle an hour).
    std::string LogContent() {
        std::string all;
        if (!platform::FolderExists(dir / "Logs")) return all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "Logs")) {
            // Matches two characters and the suffix, as in "14_RoruduzuvUdivozu.log"; the size
            // check comes first because substr(2) throws on a one-character name. Files come in
            // the order of the directory walk, so the text need not be in time order.
            std::string name = e.path().filename().string();
            if (e.is_regular_file() && name.size() > 3 && name.substr(2) == "_RoruduzuvUdivozu.log")
                all += platform::ReadWholeFile(e.path().string()).value_or("");
        }
        return all;
    }
    varn::testing::TempFolder dir;
};

// The words that come close to a command show that the match is exact: "-D" differs in case, "'
// -d'" by a space, "-T7" by a digit.
TEST_F(Program, UsageForNoneOrAnyOtherWord) {
    for (const char* args : {"", "-x", "-S", "-D", "''", "-tt", "' -d'", "-T7"}) {
        SCOPED_TRACE(args);
        ProcessResult r = Start(args);
        EXPECT_EQ(r.out, std::string(kBanner) + kUsage);
        EXPECT_EQ(r.exitCode, 0);
    }
    // The eight runs share one folder, so this one look covers them all: none got as far as a
    // service message.
    EXPECT_EQ(LogContent().find("[Service]"), std::string::npos);
}

TEST_F(Program, TariffConfigurationNamesOurLibraryAndTheInstallationsPassword) {
    platform::WriteProfileString(dir / "RoruduzuvUdivozu.ini", "Tariff", "DefaultPassword", "Pw4Tariff");
    ProcessResult r = Start("-T");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    const std::string file = dir / "!Ruviveredor.so.ini";
    EXPECT_EQ(platform::ReadProfileString(file, "Common", "PATH", ""), dir / "VtarDLL.so");
    EXPECT_EQ(platform::ReadProfileString(file, "Driver0", "DBNAME", ""), dir / "Data/billing.db");
    EXPECT_EQ(platform::ReadProfileString(file, "Driver0", "Password", ""), "Pw4Tariff");
    // The password may go into the driver's settings but not into the log.
    EXPECT_EQ(LogContent().find("Pw4Tariff"), std::string::npos);

    // Without the setting, its default.
    platform::RemoveFile(dir / "RoruduzuvUdivozu.ini");
    // The file still holds the first run's password, so this also shows that -T replaces it in an
    // existing configuration.
    Start("-T");
    EXPECT_EQ(platform::ReadProfileString(file, "Driver0", "Password", ""), kDefaultTariffPassword);
}

TEST_F(Program, TerminateSignalsTheInstanceOfItsOwnFolderAndIndexOnly) {
    // An instance of another folder, and one of this folder with another index, are not this one's.
    TempFolder other;
    // Both events exist before -t runs and stay open to the end, so a -t that ignored the folder
    // or the index would find one and not answer "not detected".
    auto otherFolder = platform::NamedEvent::Create(DebugTerminateEventName(other.path(), 0));
    auto otherIndex = platform::NamedEvent::Create(DebugTerminateEventName(dir.path(), 4));
    ASSERT_TRUE(otherFolder && otherIndex);

    ProcessResult r = Start("-t");
    EXPECT_EQ(r.out, std::string(kBanner) + "Application not detected. Nothing to do. Sorry.\r\n");
    EXPECT_EQ(r.exitCode, 0);
    std::string log = LogContent();
    EXPECT_NE(log.find(" [Service] *** Terminating debug instance.\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" [Service] *** Terminating debug instance: FAIL: No such file or directory\r\n"),
              std::string::npos) << log;

    // With the event of a running instance in place, -t sets it.
    auto event = platform::NamedEvent::Create(DebugTerminateEventName(dir.path(), 0));
    ASSERT_TRUE(event);
    r = Start("-t");
    EXPECT_EQ(r.out, std::string(kBanner) + "Terminate event sent successfully. Application shutdown initiated.\r\n");
    EXPECT_EQ(r.exitCode, 0);
    // Wait(0) asks for the state without waiting, which is enough as -t has already exited.
    EXPECT_TRUE(event->Wait(0));
    EXPECT_NE(LogContent().find(" [Service] *** Terminating debug instance: OK\r\n"), std::string::npos);
    EXPECT_FALSE(otherFolder->Wait(0));
    EXPECT_FALSE(otherIndex->Wait(0));

    // The index picks the event: now the one made for 4 is set, and the other folder's stays
    // unset.
    r = Start("-t 4");
    EXPECT_EQ(r.out, std::string(kBanner) + "Terminate event sent successfully. Application shutdown initiated.\r\n");
    EXPECT_TRUE(otherIndex->Wait(0));
    EXPECT_FALSE(otherFolder->Wait(0));
}

TEST(ProgramEntry, TerminateEventNamesOfFolders) {
    TempFolder dir;
    const std::string name = DebugTerminateEventName(dir.path(), 0);
    EXPECT_EQ(name.rfind(std::string(kDebugTerminateEventName) + "_0_", 0), 0u) << name;
    // One folder, however it is spelt.
    std::string bare = dir.path().substr(0, dir.path().size() - 1);
    EXPECT_EQ(DebugTerminateEventName(bare, 0), name);
    // This test does not create "sub", so the name must be worked out without that part of the
    // path existing.
    EXPECT_EQ(DebugTerminateEventName(dir / "sub/..", 0), name);
    TempFolder other;
    // The link lies in another folder, yet it must give the name of the folder it points to.
    std::filesystem::create_directory_symlink(bare, other / "link");
    EXPECT_EQ(DebugTerminateEventName(other / "link", 0), name);
    EXPECT_NE(DebugTerminateEventName(other.path(), 0), name);
    EXPECT_NE(DebugTerminateEventName(dir.path(), 1), name);
    // A folder too long for a name of the system still gives a short one.
    EXPECT_LT(DebugTerminateEventName(std::string(4000, 'x'), 2147483647).size(), 100u);
}

// Each build accepts its own system's name and refuses another, leaving the message in error.
TEST(ProgramEntry, PlatformCheckAndServiceName) {
    std::string error;
#ifdef _WIN32
    EXPECT_TRUE(CheckPlatform("Windows_NT", &error));
    EXPECT_FALSE(CheckPlatform("Windows", &error));  // the 9x line
    EXPECT_EQ(error, "This is not Windows NT! Are you crazy?!");
#else
    EXPECT_TRUE(CheckPlatform("Linux", &error));
    EXPECT_FALSE(CheckPlatform("Windows_NT", &error));
    EXPECT_EQ(error, "This is not Linux! Are you crazy?!");
#endif
    EXPECT_EQ(UsageText("RoruduzuvUdivozu") + "\r\n", kUsage);
}

}  // namespace
