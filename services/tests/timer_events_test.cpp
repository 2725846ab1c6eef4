/*
 * Tests calendar events, which fire at a date, a time of day, a weekday or a day of the month, and
 * their storage as hex text. The fixture runs the manager without its thread and with a clock it
 * sets itself: a test sets `now`, calls Check and looks at the ids the handler collected. Times
 * are OLE dates, counted in days, so the whole part names a day and the fraction a time of day.
 * Rows go through a table in memory that also counts the saves.
 */
#include "services/timer_events.h"

#include <gtest/gtest.h>

#include "platform/date_time.h"

namespace varn {
namespace {

class MemoryTable : public tTimerEventsTable {
public:
    std::vector<std::string> rows;
    int saves = 0;
    std::vector<std::string> LoadTimerEvents() override { return rows; }
    void SaveTimerEvents(const std::vector<std::string>& r) override {
        rows = r;
        ++saves;
    }
};

constexpr double kMs = 1.0 / 86400000.0;

// 16 March 2026 is a Monday.
double At(int day, int hour, int minute, int second, int ms) {
    return platform::ToOleDate(platform::DateTime{2026, 3, day, hour, minute, second, ms});
}

class CalendarTest : public ::testing::Test {
protected:
    MemoryTable table;
    double now = 0;
    std::vector<int32_t> fired;
    // Declared last so that it is destroyed first: its destructor still saves to `table`.
    std::unique_ptr<tIntTimerEventsManager> events;

    void SetUp() override {
        tIntTimerEventsManager::Options o;
        o.Now = [this] { return now; };
        o.StartThread = false;
        events = std::make_unique<tIntTimerEventsManager>(table, std::move(o));
        events->SetOnEvent([this](int32_t id) { fired.push_back(id); });
    }
    // Checks every 500 ms from `from` for `count` checks; returns how many fired.
    size_t CheckSeries(double from, int count) {
        size_t before = fired.size();
        for (int k = 0; k < count; ++k) {
            // Computed from the start each time, so rounding errors do not add up along the
            // series.
            now = from + k * 500 * kMs;
            events->Check();
        }
        return fired.size() - before;
    }
};

TEST(OleDates, DaysOfWeekAndMonth) {
    EXPECT_EQ(platform::ToOleDate(platform::DateTime{1899, 12, 30}), 0.0);
    EXPECT_EQ(platform::OleDayOfWeek(0.0), 7);  // a Saturday
    // Days count from Sunday as 1, so Monday is 2 and Saturday 7.
    EXPECT_EQ(platform::OleDayOfWeek(At(16, 12, 0, 0, 0)), 2);
    EXPECT_EQ(platform::OleDayOfWeek(At(22, 23, 59, 59, 999)), 1);
    EXPECT_EQ(platform::OleDayOfMonth(At(31, 0, 0, 0, 0)), 31);
    EXPECT_DOUBLE_EQ(At(16, 12, 0, 0, 0) - At(16, 0, 0, 0, 0), 0.5);
}

TEST_F(CalendarTest, OnceFiresOnTheFirstCheckAfterItsTimeAndStays) {
    events->AddEvent({Once, 41, At(16, 12, 0, 0, 0)});
    // The check at 12:00:00.200 looks back 500 ms to 11:59:59.700 and finds noon; the next looks
    // back only to 12:00:00.200, so there is no second firing.
    EXPECT_EQ(CheckSeries(At(16, 11, 59, 58, 200), 10), 1u);  // checks ...59.700, 12:00:00.200, ...
    EXPECT_EQ(fired, std::vector<int32_t>{41});
    // The event is still in the list, but its time includes the date, so noon of the next day is
    // no match.
    EXPECT_EQ(CheckSeries(At(17, 11, 59, 58, 200), 10), 0u);
    EXPECT_EQ(events->EventCount(), 1);
}

TEST_F(CalendarTest, DailyFiresOncePerDay) {
    events->AddEvent({Daily, 5, 0.5});
    for (int day = 16; day <= 18; ++day) EXPECT_EQ(CheckSeries(At(day, 11, 59, 57, 130), 12), 1u) << day;
    // Exactly on the time counts too.
    now = At(19, 12, 0, 0, 0);
    events->Check();
    EXPECT_EQ(fired.size(), 4u);
}

TEST_F(CalendarTest, ADueTimeBetweenChecksMoreThan500msApartIsMissed) {
    events->AddEvent({Daily, 5, 0.5});
    // The window has a fixed length and does not reach back to the previous check, so noon, 5 ms
    // after this one, falls in neither.
    now = At(16, 11, 59, 59, 995);
    events->Check();
    now = At(16, 12, 0, 0, 505);  // 510 ms later: the window is (12:00:00.005, 12:00:00.505]
    events->Check();
    EXPECT_TRUE(fired.empty());
}

TEST_F(CalendarTest, WeeklyTwoPointFiveIsMondaysAtNoon) {
    events->AddEvent({Weekly, 9, 2.5});
    EXPECT_EQ(CheckSeries(At(16, 11, 59, 59, 100), 6), 1u);  // Monday
    EXPECT_EQ(CheckSeries(At(17, 11, 59, 59, 100), 6), 0u);  // Tuesday
    EXPECT_EQ(CheckSeries(At(22, 11, 59, 59, 100), 6), 0u);  // Sunday
    EXPECT_EQ(CheckSeries(At(23, 11, 59, 59, 100), 6), 1u);  // next Monday
    // On a Monday at midnight the day matches but the time of day does not.
    EXPECT_EQ(CheckSeries(At(23, 0, 0, 0, 0), 6), 0u);
}

TEST_F(CalendarTest, MonthlyFiresOnItsDayOfTheMonth) {
    events->AddEvent({Monthly, 12, 16.25});  // the 16th at 06:00
    EXPECT_EQ(CheckSeries(At(15, 5, 59, 59, 100), 6), 0u);
    EXPECT_EQ(CheckSeries(At(16, 5, 59, 59, 100), 6), 1u);
    EXPECT_EQ(CheckSeries(At(17, 5, 59, 59, 100), 6), 0u);
    // 16 April is a Thursday and 16 March a Monday: only the day number and the time of day count.
    now = platform::ToOleDate(platform::DateTime{2026, 4, 16, 6, 0, 0, 300});
    events->Check();
    EXPECT_EQ(fired.size(), 2u);
}

TEST_F(CalendarTest, OtherKindsNeverFire) {
    // Noon is within the checked span, so an unknown kind treated as Daily would fire here.
    events->AddEvent({7, 1, 0.5});
    EXPECT_EQ(CheckSeries(At(16, 11, 59, 59, 100), 6), 0u);
}

TEST(TimerEventText, WritesKindIdAndTimeBytes) {
    // Two digits of kind, eight of the id in two's complement, then the double's eight bytes,
    // lowest first: 2.5 is 0x4004000000000000 and so ends in 0440.
    EXPECT_EQ(TimerEventToText({Weekly, -1, 2.5}), "02FFFFFFFF0000000000000440");
    EXPECT_EQ(TimerEventToText({Once, 0x1A2B, 0.0}), "0000001A2B0000000000000000");
}

TEST(TimerEventText, MalformedPartsTakeTheirDefaults) {
    const double now = 46000.25;
    struct Case {
        std::string line;
        uint8_t kind;
        int32_t id;
        double time;
    };
    // Each part is read on its own. In the line starting with G the kind falls back to Once, while
    // id 7 and time 2.5 are kept; one bad or absent digit in the time replaces all of it with
    // `now`.
    const Case cases[] = {
        {"02FFFFFFFF0000000000000440", Weekly, -1, 2.5},
        {"030000000C0000000000403040", Monthly, 12, 16.25},
        {"", Once, -1, now},
        {"0", Once, -1, now},
        {"G3000000070000000000000440", Once, 7, 2.5},
        {"0300000", Monthly, -1, now},
        {"03000000Z70000000000000440", Monthly, -1, 2.5},
        {"0300000007000000000000044", Monthly, 7, now},   // 25 characters
        {"03000000070000000000000Z40", Monthly, 7, now},
        {"02ffffffff0000000000000440", Weekly, -1, 2.5},   // lower-case digits read too
    };
    for (const Case& c : cases) {
        TIntTimerEvent e = TimerEventFromText(c.line, now);
        EXPECT_EQ(e.Kind, c.kind) << c.line;
        EXPECT_EQ(e.EventID, c.id) << c.line;
        EXPECT_EQ(e.Time, c.time) << c.line;
    }
}

TEST(TimerEventsManager, LoadsOnCreationAndSavesOnChangeRequestAndDestruction) {
    MemoryTable table;
    table.rows = {"02FFFFFFFF0000000000000440", "garbage"};
    tIntTimerEventsManager::Options o;
    o.Now = [] { return 46000.0; };
    o.StartThread = false;
    {
        tIntTimerEventsManager events(table, std::move(o));
        ASSERT_EQ(events.EventCount(), 2);
        // The unreadable row is kept with default values, not skipped, so index 1 exists and has
        // the time of loading.
        EXPECT_EQ(events.GetEvent(1)->Time, 46000.0);
        EXPECT_FALSE(events.GetEvent(2));
        EXPECT_FALSE(events.GetEvent(-1));
        EXPECT_EQ(events.AddEvent({Daily, 3, 0.75}), 2);
        EXPECT_TRUE(events.UpdateEvent(0, {Monthly, 12, 16.25}));
        EXPECT_FALSE(events.UpdateEvent(3, {}));
        // Two events remain, at indexes 0 and 1, so the next delete is out of range.
        EXPECT_TRUE(events.DeleteEvent(1));
        EXPECT_FALSE(events.DeleteEvent(2));
        events.SaveEvents();
        EXPECT_EQ(table.saves, 1);
    }
    // The second save came from the destructor at the end of the block.
    EXPECT_EQ(table.saves, 2);
    EXPECT_EQ(table.rows, (std::vector<std::string>{"030000000C0000000000403040", "0100000003000000000000E83F"}));
}

TEST(TimerEventsManager, ThreadStopsPromptly) {
    MemoryTable table;
    const auto start = std::chrono::steady_clock::now();
    { tIntTimerEventsManager events(table); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace varn
