#include "log/file_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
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
    std::string Hourly(const std::string& day, const std::string& file) { return dir / Native("Logs/" + day + "/" + file); }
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

// Many lines in one batch go to their files in order, a run per file; a line after a move goes to
// the path at once, never to the moved file.
TEST_F(FileLog, ABatchKeepsItsOrderPerFileAndTheNextBatchFindsTheFileAnew) {
    const std::string file = Hourly("2026_12_17", "13_X.exe.log"), blk = Hourly("2026_12_17", "BLK_13_X.exe.log");
    const tLogLine batch[] = {{"a", ""}, {"b", ""}, {"t1", "BLK"}, {"raw", "", false}, {"t2", "BLK"}, {"c", ""}};
    ASSERT_TRUE(log.WriteLines(batch, std::size(batch)));
    EXPECT_EQ(Read(file), "13:59:59.999 a\r\n13:59:59.999 b\r\nraw\r\n13:59:59.999 c\r\n");
    EXPECT_EQ(Read(blk), "13:59:59.999 t1\r\n13:59:59.999 t2\r\n");
    std::filesystem::rename(file, file + ".old");
    ASSERT_TRUE(log.Write("next"));
    EXPECT_EQ(Read(file), "13:59:59.999 next\r\n");
    EXPECT_EQ(Read(file + ".old"), "13:59:59.999 a\r\n13:59:59.999 b\r\nraw\r\n13:59:59.999 c\r\n");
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

// Threads write the current and a prefixed file while another thread moves and deletes the files
// and the whole Logs/ folder again and again. Each line carries its thread and number; right before
// and right after each move or delete the line counts of all threads are noted. A line begun after
// a move must not be in the moved file, and a line begun after a delete must be in some file: only
// lines written before a delete may go with it. Every line lands whole.
TEST_F(FileLog, LinesFromManyThreadsSurviveMovedAndDeletedFilesAndFolders) {
#ifdef _WIN32
    // Windows refuses to move or delete a file or folder while a writer has a file in it open, and
    // a writer's open fails while the folder is being moved: lines may be lost there without a
    // delete, so this case holds on POSIX file systems only.
    GTEST_SKIP() << "files in use cannot be moved on Windows";
#endif
    namespace fs = std::filesystem;
    const fs::path logs = dir / "Logs", folder = logs / "2026_12_17";
    constexpr int kThreads = 4, kLines = 10000, kEvents = 40;
    std::atomic<int> written[kThreads] = {};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    auto text = [](int t, int i) {
        char b[32];
        std::snprintf(b, sizeof b, "%d %06d", t, i);
        return std::string(b) + std::string(40, 'x');
    };
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                EXPECT_TRUE(log.WritePrefixed(text(t, i), i % 2 ? "BLK" : ""));
                written[t] = i + 1;
            }
            ++done;
        });
    // What each event did, and the line counts noted right after it.
    enum Kind { kMoveFiles, kDeleteFiles, kMoveFolder, kDeleteFolder };
    struct Event {
        Kind kind;
        fs::path moved;  // where the moved files or folder went
        int before[kThreads];
        int after[kThreads];
    };
    std::vector<Event> events;
    for (int e = 0; e < kEvents && done.load() < kThreads; ++e) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Event ev{static_cast<Kind>(e % 4), {}, {}, {}};
        for (int t = 0; t < kThreads; ++t) ev.before[t] = written[t].load();
        std::error_code ec;
        switch (ev.kind) {
        case kMoveFiles:
            ev.moved = dir / ("moved" + std::to_string(e));
            fs::create_directories(ev.moved);
            for (const char* name : {"13_X.exe.log", "BLK_13_X.exe.log"}) fs::rename(folder / name, ev.moved / name, ec);
            break;
        case kDeleteFiles:
            for (const char* name : {"13_X.exe.log", "BLK_13_X.exe.log"}) fs::remove(folder / name, ec);
            break;
        case kMoveFolder:
            ev.moved = dir / ("movedLogs" + std::to_string(e));
            fs::rename(logs, ev.moved, ec);
            break;
        case kDeleteFolder:
            fs::remove_all(logs, ec);
            break;
        }
        for (int t = 0; t < kThreads; ++t) ev.after[t] = written[t].load();
        events.push_back(std::move(ev));
    }
    for (auto& th : threads) th.join();
    ASSERT_GE(events.size(), 4u) << "the writers ended before the events";

    // Every line found, by the file it was found in.
    const size_t lineSize = 13 + 8 + 40 + 2;
    std::map<std::string, std::vector<std::pair<int, int>>> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
        std::string content = Read(entry.path().string());
        ASSERT_EQ(content.size() % lineSize, 0u) << entry.path();
        for (size_t at = 0; at < content.size(); at += lineSize) {
            std::string_view line(content.data() + at, lineSize);
            ASSERT_EQ(line.substr(13 + 8), std::string(40, 'x') + "\r\n") << entry.path();
            found[entry.path().string()].emplace_back(line[13] - '0', std::atoi(std::string(line.substr(15, 6)).c_str()));
        }
    }
    std::set<std::pair<int, int>> present;
    for (const auto& [path, lines] : found)
        for (const auto& l : lines) present.insert(l);
    for (const Event& ev : events) {
        if (ev.moved.empty()) continue;
        // The line under way during the move may have gone with it; none begun later.
        for (const auto& [path, lines] : found)
            if (path.rfind(ev.moved.string() + platform::kPathSeparator, 0) == 0) {
                for (const auto& [t, i] : lines) EXPECT_LE(i, ev.after[t]) << "thread " << t << " in " << path;
            }
    }
    // A line may be missing only when a delete came after it was begun and it was not begun before
    // the event ahead of that delete (which took the file of earlier lines elsewhere).
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) {
            if (present.count({t, i})) continue;
            bool deleted = false;
            int since = 0;
            for (const Event& ev : events) {
                if ((ev.kind == kDeleteFiles || ev.kind == kDeleteFolder) && i >= since && i <= ev.after[t])
                    deleted = true;
                since = ev.before[t];
            }
            EXPECT_TRUE(deleted) << "line " << i << " of thread " << t << " lost";
        }
}

TEST(GlobalLogPattern, NamesInThePatternAreLiteral) {
    FakeClock clock({2026, 3, 7, 9, 0, 0, 0});
    struct Case {
        const char* folder;
        const char* module;
        const char* name;
    } cases[] = {
        {"/srv/svc/", "RoruduzuvUdivozu", "Logs/2026_03_07/09_RoruduzuvUdivozu.log"},
        {"/srv/yyyy \"mm\" hh/", "d'n's", "Logs/2026_03_07/09_d'n's.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::FormatDateTime(GlobalLogPattern(c.folder, c.module), clock.Now()), c.folder + Native(c.name));
}

}  // namespace
