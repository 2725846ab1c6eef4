/*
 * Checks OLE date conversion, pattern formatting and the two clocks.
 */
#include "platform/date_time.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace varn::platform;

TEST(DateTime, OleDatesBothWays) {
    struct Case {
        DateTime t;
        double ole;
    } cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
        {{1899, 12, 31, 12, 0, 0, 0}, 1.5},
        {{1899, 12, 29, 6, 0, 0, 0}, -1.25},  // before the epoch the fraction still counts forward
        {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
        {{2026, 12, 17, 13, 59, 59, 999}, 46373.0 + (13 * 3600 + 59 * 60 + 59.999) / 86400.0},
        {{2000, 2, 29, 23, 59, 59, 0}, 36585.0 + 86399.0 / 86400.0},
    };
    for (const auto& c : cases) {
        // The tolerance of 1e-9 day is about 0.09 ms, because a time such as 59.999 s has no exact
        // double. The way back must still give the exact millisecond.
        EXPECT_NEAR(ToOleDate(c.t), c.ole, 1e-9) << c.t.year << "-" << c.t.month << "-" << c.t.day;
        EXPECT_EQ(FromOleDate(c.ole), c.t) << c.ole;
    }
    // NaN is no date and gives the default value.
    EXPECT_EQ(FromOleDate(NAN), DateTime{});
}

TEST(DateTime, PatternsWithQuotedLiterals) {
    DateTime t{2026, 3, 7, 4, 5, 6, 7};
    EXPECT_EQ(FormatDateTime("HH:NN:SS.ZZZ ", t), "04:05:06.007 ");
    EXPECT_EQ(FormatDateTime("\"/srv/Logs/\"YYYY\"_\"MM\"_\"DD\"/\"HH\"_X.exe.log\"", t),
              "/srv/Logs/2026_03_07/04_X.exe.log");
    // The same letter has two meanings: mm after hh is the minutes (05), while m between d and yy
    // is the month (3). Single quotes protect their text too.
    EXPECT_EQ(FormatDateTime("hh:mm d/m/yy 'mm'", t), "04:05 7/3/26 mm");
    EXPECT_EQ(FormatDateTime("\"unterminated", t), "unterminated");
}

TEST(DateTime, SystemClockAndTickCountAdvance) {
    DateTime a = LocalNow();
    EXPECT_GE(a.year, 2024);
    EXPECT_LE(a.millisecond, 999);
    uint32_t t0 = TickCount();
    DateTime b;
    // Spins until the reading changes, which shows that LocalNow moves.
    do b = LocalNow();
    while (b == a);
    EXPECT_LT(static_cast<uint32_t>(TickCount() - t0), 60000u);  // wrapping difference stays small
}
