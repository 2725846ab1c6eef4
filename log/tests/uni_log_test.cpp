/*
 * Checks how tUniLog divides log lines between a log-server library and the hourly files. The
 * tests build a logger over a temporary folder and a fake clock, then read back what landed in the
 * server's target file and in the files under Logs. They cover a server that accepts, one that
 * refuses until its folder appears, the system log, a logger without parameters, and a library
 * that is incomplete or cannot be found.
 */
#include "log/uni_log.h"

#include <gtest/gtest.h>

#include "log/global_log.h"
#include "log_test_support.h"
#include "platform/dynamic_library.h"

using namespace varn;
using namespace varn::testing;

namespace {

class UniLog : public ::testing::Test {
protected:
    std::unique_ptr<tUniLog> Make(const std::string& params, const std::string& library = kLogClient) {
        return std::make_unique<tUniLog>(GlobalLogPattern(dir.path(), "X.exe"), params, "prog", "X.exe", clock,
                                         library);
    }
    // The files sit in a folder per day and their names carry the hour, here 13, after the prefix.
    // The expected path therefore rests on the fake clock's starting time.
    std::string HourlyFile(const char* prefix = "") { return dir / Native("Logs/2026_12_17/" + std::string(prefix) + "13_X.exe.log"); }
    TempFolder dir;
    FakeClock clock;
};

TEST_F(UniLog, AcceptedLinesGoToTheLogServerOnly) {
    auto log = Make(dir / "server.log");
    ASSERT_TRUE(log->HasLogServer());
    EXPECT_TRUE(log->LastLogServerResult());  // DLL_Initialize answered ready
    EXPECT_TRUE(log->Write("hello"));
    EXPECT_TRUE(log->WritePrefixed("trace", "BLK"));
    // Raw lines go out with time 0.0, which the library prints as a dash instead of a time stamp.
    EXPECT_TRUE(log->WriteRaw("banner"));
    EXPECT_TRUE(log->WriteRawPrefixed("raw trace", "HRD_EXCEPT"));
    EXPECT_EQ(Read(dir / "server.log"),
              "2026-12-17 13:59:59.999 prog/X.exe hello\r\n"
              "2026-12-17 13:59:59.999 prog/X.exe [BLK] trace\r\n"
              "- prog/X.exe banner\r\n"
              "- prog/X.exe [HRD_EXCEPT] raw trace\r\n");
    EXPECT_FALSE(platform::FolderExists(dir / "Logs"));
    EXPECT_TRUE(platform::DynamicLibrary::IsLoaded(kLogClient));
    log.reset();  // finalised and unloaded
    EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(kLogClient));
}

TEST_F(UniLog, RefusedLinesGoToTheFileAndEveryLineIsOfferedAgain) {
    std::string server = dir / Native("later/server.log");
    auto log = Make(server);
    ASSERT_TRUE(log->HasLogServer());
    EXPECT_FALSE(log->LastLogServerResult());  // its target folder is missing: not ready
    EXPECT_TRUE(log->Write("one"));
    EXPECT_TRUE(log->WritePrefixed("two", "BLK"));
    EXPECT_FALSE(log->LastLogServerResult());
    EXPECT_EQ(Read(HourlyFile()), "13:59:59.999 one\r\n");
    EXPECT_EQ(Read(HourlyFile("BLK_")), "13:59:59.999 two\r\n");
    // Creating the missing folder is enough for the next line to be accepted, because a refusal
    // does not stop later lines from being offered.
    ASSERT_TRUE(platform::CreateFolders(dir / "later"));
    EXPECT_TRUE(log->Write("three"));
    EXPECT_TRUE(log->LastLogServerResult());
    EXPECT_EQ(Read(server), "2026-12-17 13:59:59.999 prog/X.exe three\r\n");
    // The file still holds just the first line: an accepted line is not written twice, and the
    // refused ones are not sent to the server afterwards.
    EXPECT_EQ(Read(HourlyFile()), "13:59:59.999 one\r\n");
}

TEST_F(UniLog, SystemLogTargetAcceptsLines) {
    auto log = Make("syslog");
    EXPECT_TRUE(log->LastLogServerResult());
    EXPECT_TRUE(log->Write("to the system log"));
    EXPECT_TRUE(log->LastLogServerResult());
    EXPECT_FALSE(platform::FolderExists(dir / "Logs"));
}

TEST_F(UniLog, NoParametersMeansTheLibraryIsNotLoaded) {
    auto log = Make("");
    EXPECT_FALSE(log->HasLogServer());
    EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(kLogClient));
    EXPECT_TRUE(log->Write("file only"));
    EXPECT_EQ(Read(HourlyFile()), "13:59:59.999 file only\r\n");
}

TEST_F(UniLog, ALibraryMissingAnEntryPointIsUnloadedAndNeverCalled) {
    const std::string lib = std::string(VARN_TEST_BINARY_DIR) + "/testlibs/logserver_no_finalize" + platform::kLibrarySuffix;
    const std::string marker = std::string(VARN_TEST_BINARY_DIR) + "/logserver_no_finalize.called";
    // A marker left by an earlier run would make the later check fail.
    platform::RemoveFile(marker);
    ASSERT_TRUE(platform::FileExists(lib));
    {
        // The inner scope destroys the logger before the marker is checked, so a call made from
        // the destructor would show as well.
        auto log = Make("params", lib);
        EXPECT_FALSE(log->HasLogServer());
        EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(lib));
        EXPECT_TRUE(log->Write("file only"));
    }
    EXPECT_FALSE(platform::FileExists(marker));
    EXPECT_EQ(Read(HourlyFile()), "13:59:59.999 file only\r\n");
    // A library that cannot be found at all: files only as well.
    auto log = Make("params", dir / "NoSuchLogClient.so");
    EXPECT_FALSE(log->HasLogServer());
    EXPECT_TRUE(log->Write("still"));
}

}  // namespace
