#include "log/file_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "log/global_log.h"
#include "platform/program_path.h"
#include "log_test_support.h"

using namespace varn;
using namespace varn::testing;

namespace {

class FileLog : public ::testing::Test {
protected:
    std::string Hourly(const std::string& day, const std::string& file) { return dir / ("Logs/" + day + "/" + file); }
    TempFolder dir;
    FakeClock clock;
    tTimeSeparatedFileLog log{GlobalLogPattern(dir.path(), "X.exe"), clock};
};

TEST_F(FileLog, NewFileEachHourAndNewFolderEachDay) {
    struct Step {
        platform::DateTime at;
        const char* text;
        const char* day;
        const char* file;
        const char* line;
    } steps[] = {
        {{2026, 12, 17, 13, 59, 59, 999}, "a", "2026_12_17", "13_X.exe.log", "13:59:59.999 a\r\n"},
        {{2026, 12, 17, 14, 0, 0, 0}, "b", "2026_12_17", "14_X.exe.log", "14:00:00.000 b\r\n"},
        {{2026, 12, 31, 23, 59, 59, 999}, "c", "2026_12_31", "23_X.exe.log", "23:59:59.999 c\r\n"},
        {{2027, 1, 1, 0, 0, 0, 5}, "d", "2027_01_01", "00_X.exe.log", "00:00:00.005 d\r\n"},
    };
    for (const auto& s : steps) {
        clock.Set(s.at);
        ASSERT_TRUE(log.Write(s.text));
        ASSERT_TRUE(log.WritePrefixed(s.text, "BLK"));
        EXPECT_EQ(log.GetFileName(), Hourly(s.day, s.file));
    }
    for (const auto& s : steps) {
        EXPECT_EQ(Read(Hourly(s.day, s.file)), s.line) << s.file;
        EXPECT_EQ(Read(Hourly(s.day, std::string("BLK_") + s.file)), s.line) << s.file;
    }
}

// Between two lines another program moves, deletes or replaces the file (or its whole folder):
// the next line goes to a file at the path again, the moved file keeps what it had.
TEST_F(FileLog, AFileMovedDeletedOrReplacedBetweenTwoLinesIsOpenedAnewAtItsPath) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> act;
        const char* atPathAfter;
    } cases[] = {
        {"moved", [](const std::string& f) { fs::rename(f, f + ".old"); }, "13:59:59.999 b\r\n"},
        {"deleted", [](const std::string& f) { fs::remove(f); }, "13:59:59.999 b\r\n"},
        {"replaced",
         [](const std::string& f) {
             fs::rename(f, f + ".old");
             ASSERT_TRUE(platform::ReplaceFile(f, "new\r\n"));
         },
         "new\r\n13:59:59.999 b\r\n"},
        {"folder deleted", [](const std::string& f) { fs::remove_all(platform::FolderOf(f)); }, "13:59:59.999 b\r\n"},
    };
    log.SetPathCheckInterval(std::chrono::milliseconds(0));
    for (const char* prefix : {"", "BLK"}) {
        const std::string file = Hourly("2026_12_17", std::string(*prefix ? "BLK_" : "") + "13_X.exe.log");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + prefix);
            fs::remove_all(dir / "Logs");
            ASSERT_TRUE(log.WritePrefixed("a", prefix));
            c.act(file);
            ASSERT_TRUE(log.WritePrefixed("b", prefix));
            EXPECT_EQ(Read(file), c.atPathAfter);
            if (platform::FileExists(file + ".old")) {
                EXPECT_EQ(Read(file + ".old"), "13:59:59.999 a\r\n");
            }
        }
    }
}

// With the usual interval a moved file may take the lines of one interval, but no line is lost and
// a file reappears at the path.
TEST_F(FileLog, AMovedFileIsNoticedWithinTheCheckIntervalAndNoLineIsLost) {
    const std::string file = Hourly("2026_12_17", "13_X.exe.log");
    ASSERT_TRUE(log.Write("first"));
    std::filesystem::rename(file, file + ".old");
    int more = 0;
    ASSERT_TRUE(WaitFor([&] {
        log.Write("more");
        ++more;
        return platform::FileExists(file);
    }));
    const std::string first = "13:59:59.999 first\r\n", line = "13:59:59.999 more\r\n";
    EXPECT_EQ(Read(file), line);
    EXPECT_EQ(Read(file + ".old").size(), first.size() + (more - 1) * line.size());
}

TEST_F(FileLog, PrefixedAndRawLines) {
    ASSERT_TRUE(log.Write("plain"));
    ASSERT_TRUE(log.WritePrefixed("same file", ""));
    ASSERT_TRUE(log.WriteRaw("raw"));
    ASSERT_TRUE(log.WritePrefixed("trace", "BLK"));
    ASSERT_TRUE(log.WriteRawPrefixed("bad packet", "HRD_EXCEPT"));
    ASSERT_TRUE(log.WriteRawPrefixed("raw again", ""));
    EXPECT_EQ(Read(Hourly("2026_12_17", "13_X.exe.log")),
              "13:59:59.999 plain\r\n13:59:59.999 same file\r\nraw\r\nraw again\r\n");
    EXPECT_EQ(Read(Hourly("2026_12_17", "BLK_13_X.exe.log")), "13:59:59.999 trace\r\n");
    EXPECT_EQ(Read(Hourly("2026_12_17", "HRD_EXCEPT_13_X.exe.log")), "bad packet\r\n");
}

TEST_F(FileLog, LongLinesAreCutAndKeepTheirLineEnd) {
    const size_t prefix = 13;  // "13:59:59.999 "
    const size_t fits = kMaxLogLineBytes - prefix - 2;
    log.SetPathCheckInterval(std::chrono::milliseconds(0));  // the file is removed between cases
    struct Case {
        size_t length;
        size_t written;
    } cases[] = {{fits, kMaxLogLineBytes}, {fits + 1, kMaxLogLineBytes}, {20000, kMaxLogLineBytes}, {0, prefix + 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string file = Hourly("2026_12_17", "13_X.exe.log");
        platform::RemoveFile(file);
        std::string text(c.length, 'x');
        if (c.length) text[c.length - 1] = 'E';
        ASSERT_TRUE(log.Write(text));
        ASSERT_TRUE(log.Write("next"));
        std::string content = Read(file);
        ASSERT_EQ(content.size(), c.written + prefix + 6);
        EXPECT_EQ(content.substr(c.written - 2, 2), "\r\n");
        EXPECT_EQ(content.substr(c.written), "13:59:59.999 next\r\n");
        EXPECT_EQ(content.find('E') != std::string::npos, c.length != 0 && c.length <= fits);
    }
    // Raw lines have the whole buffer for their text.
    std::string file = Hourly("2026_12_17", "13_X.exe.log");
    platform::RemoveFile(file);
    ASSERT_TRUE(log.WriteRaw(std::string(9000, 'r')));
    EXPECT_EQ(Read(file), std::string(kMaxLogLineBytes - 2, 'r') + "\r\n");
}

TEST_F(FileLog, AFolderThatCannotBeMadeLosesTheLineAndTheNextTriesAgain) {
    ASSERT_TRUE(platform::ReplaceFile(dir / "Logs", "a file where the folder should be"));
    EXPECT_FALSE(log.Write("lost"));
    EXPECT_EQ(log.GetFileName(), "");
    ASSERT_TRUE(platform::RemoveFile(dir / "Logs"));
    EXPECT_TRUE(log.Write("kept"));
    EXPECT_EQ(Read(Hourly("2026_12_17", "13_X.exe.log")), "13:59:59.999 kept\r\n");
}

TEST_F(FileLog, FixedFileAndLinesFromManyThreadsStayWhole) {
    tFileLog fixed(dir / "fixed.log", clock);
    EXPECT_EQ(fixed.GetFileName(), dir / "fixed.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) fixed.Write(std::string(500, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    std::string content = Read(dir / "fixed.log");
    const size_t lineSize = 13 + 500 + 2;
    ASSERT_EQ(content.size(), 800 * lineSize);
    for (size_t at = 0; at < content.size(); at += lineSize) {
        std::string_view line(content.data() + at, lineSize);
        char c = line[13];
        ASSERT_EQ(line.substr(13, 500), std::string(500, c));
        ASSERT_EQ(line.substr(513), "\r\n");
    }
}

// Threads write the current and a prefixed file while the files are moved away again and again:
// every line lands whole in one of the files, none is lost.
TEST_F(FileLog, LinesFromManyThreadsStayWholeWhileTheFilesAreMoved) {
    namespace fs = std::filesystem;
    log.SetPathCheckInterval(std::chrono::milliseconds(1));
    const std::string folder = dir / "Logs/2026_12_17/";
    constexpr int kThreads = 4, kLines = 2000;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string text(100, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) log.WritePrefixed(text, i % 2 ? "BLK" : "");
            ++done;
        });
    int moves = 0;
    while (done.load() < kThreads) {
        for (const char* name : {"13_X.exe.log", "BLK_13_X.exe.log"}) {
            std::error_code ec;
            fs::rename(folder + name, folder + name + "." + std::to_string(moves++), ec);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& th : threads) th.join();
    const size_t lineSize = 13 + 100 + 2;
    size_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string content = Read(entry.path().string());
        ASSERT_EQ(content.size() % lineSize, 0u) << entry.path();
        for (size_t at = 0; at < content.size(); at += lineSize) {
            std::string_view line(content.data() + at, lineSize);
            ASSERT_EQ(line.substr(13, 100), std::string(100, line[13]));
            ASSERT_EQ(line.substr(113), "\r\n");
        }
        total += content.size() / lineSize;
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
}

TEST(GlobalLogPattern, NamesInThePatternAreLiteral) {
    FakeClock clock({2026, 3, 7, 9, 0, 0, 0});
    struct Case {
        const char* folder;
        const char* module;
        const char* name;
    } cases[] = {
        {"/srv/svc/", "RoruduzuvUdivozu", "/srv/svc/Logs/2026_03_07/09_RoruduzuvUdivozu.log"},
        {"/srv/yyyy \"mm\" hh/", "d'n's", "/srv/yyyy \"mm\" hh/Logs/2026_03_07/09_d'n's.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::FormatDateTime(GlobalLogPattern(c.folder, c.module), clock.Now()), c.name);
}

}  // namespace
