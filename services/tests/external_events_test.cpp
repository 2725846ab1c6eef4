/*
 * Covers the external event record and the holder that keeps a list of them. A record is built
 * from a name and a scenario, turned into hex text and parsed back, with damaged lines among the
 * inputs. The holder loads its rows from a table, finds scenarios by event name and writes the
 * whole list back after each successful edit; MemoryTable stands in for the storage and counts
 * those writes.
 */
#include "services/external_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn {
namespace {

// Rows survive the holder, so a second holder on the same table shows what was really saved.
class MemoryTable : public tExternalEventsTable {
public:
    std::vector<std::string> LoadExternalEvents() override { return rows; }
    void SaveExternalEvents(const std::vector<std::string>& r) override {
        rows = r;
        ++saves;
    }
    std::vector<std::string> rows;
    int saves = 0;
};

TEST(ExternalEventText, RoundTripAndTheRulesForBadAndShortLines) {
    const std::string rec = MakeExternalEvent("Outbound", 3);
    ASSERT_EQ(rec.size(), kExternalEventSize);
    const std::string text = ExternalEventToText(rec);
    // Two hex digits for each of the 69 bytes: 4 of size, 61 of name with its ending zero, and 4
    // of scenario.
    EXPECT_EQ(text.size(), 138u);
    EXPECT_EQ(text.substr(0, 10), "450000004F");  // Size 69, then "O"
    // The scenario is the last four bytes, from offset 65 and so from character 130, low byte
    // first.
    EXPECT_EQ(text.substr(130), "03000000");
    EXPECT_EQ(ExternalEventFromText(text), rec);

    struct Case {
        const char* what;
        std::string line;
        std::string name;
        int32_t scenario;
    } cases[] = {
        // One pair that is not hexadecimal: that byte keeps the initial value, every other is read.
        {"bad pair in the name", text.substr(0, 8) + "ZZ" + text.substr(10), "", 3},
        {"bad pair in the scenario", text.substr(0, 136) + "G1", "Outbound", static_cast<int32_t>(0xFF000003u)},
        {"lower-case digits", [&] {
             std::string t = text;
             for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return t;
         }(),
         "Outbound", 3},
        {"137 characters: not read", text.substr(0, 137), "", -1},
        {"empty", "", "", -1},
        {"longer: the rest ignored", text + "FFFF", "Outbound", 3},
    };
    // Bytes that are not read keep the initial record: zeros in the name and -1 as scenario. A bad
    // first name byte thus gives an empty name, and a bad top scenario byte stays FF, so 3 becomes
    // 0xFF000003.
    for (const Case& c : cases) {
        const std::string r = ExternalEventFromText(c.line);
        ASSERT_EQ(r.size(), kExternalEventSize) << c.what;
        EXPECT_EQ(ExternalEventName(r), c.name) << c.what;
        EXPECT_EQ(ExternalEventScenario(r), c.scenario) << c.what;
        EXPECT_EQ(ExternalEventToText(r).substr(0, 8), "45000000") << c.what;
    }
    // A name is cut to 60 characters and keeps its terminating zero.
    const std::string longName(70, 'n');
    EXPECT_EQ(ExternalEventName(MakeExternalEvent(longName, 1)), std::string(60, 'n'));
}

TEST(ExternalEventsHolder, EditsAreSavedAtOnceAndTheFirstOfTwoNamesWins) {
    MemoryTable table;
    table.rows = {ExternalEventToText(MakeExternalEvent("Alarm", 5)), "garbage",
                  ExternalEventToText(MakeExternalEvent("Alarm", 6))};
    tExternalEventsHolder holder(table);
    // The unreadable row keeps its place as a record, so indexes still match the rows of the
    // table.
    ASSERT_EQ(holder.ExternalEvents().size(), 3u);
    EXPECT_EQ(holder.FindScenarioByEventName("Alarm"), 5);
    EXPECT_EQ(holder.FindScenarioByEventName("alarm"), -1);  // letter case counts
    EXPECT_EQ(holder.FindScenarioByEventName("Nothing"), -1);
    EXPECT_EQ(holder.FindScenarioByEventName(""), -1);  // the garbage line reads as scenario -1

    // Size is forced to 69 on add.
    std::string odd = MakeExternalEvent("Odd", 9);
    odd[0] = 1;
    EXPECT_EQ(holder.AddExternalEvent(odd), 3);
    std::string got;
    ASSERT_TRUE(holder.GetExternalEvent(3, got));
    EXPECT_EQ(static_cast<uint8_t>(got[0]), 69);
    EXPECT_EQ(table.rows.size(), 4u);

    EXPECT_TRUE(holder.DeleteExternalEvent(0));
    EXPECT_EQ(holder.FindScenarioByEventName("Alarm"), 6);
    // After the deletion the list is the unreadable row, Alarm with 6 and Odd, so index 1 is the
    // remaining Alarm.
    EXPECT_TRUE(holder.UpdateExternalEvent(1, MakeExternalEvent("Alarm", 7)));
    EXPECT_EQ(holder.FindScenarioByEventName("Alarm"), 7);
    for (int32_t bad : {-1, 3, 100}) {
        EXPECT_FALSE(holder.DeleteExternalEvent(bad));
        EXPECT_FALSE(holder.UpdateExternalEvent(bad, odd));
        EXPECT_FALSE(holder.GetExternalEvent(bad, got));
    }
    // One add, one delete and one update were saved; the refused indexes wrote nothing.
    EXPECT_EQ(table.saves, 3);
    EXPECT_EQ(table.rows[1], ExternalEventToText(MakeExternalEvent("Alarm", 7)));
    tExternalEventsHolder again(table);
    EXPECT_EQ(again.ExternalEvents(), holder.ExternalEvents());
}

}  // namespace
}  // namespace varn
