/*
 * Exercises tAutoCallManager without a real service behind it: Remote answers the manager's
 * lookups from two maps and records every packet it sends. The table tests take redirect records
 * through text lines, edits by index and a settings file in a temporary folder, then ask which
 * service may receive a scenario. The transfer tests lead a session from OpenTransfer through
 * ChooseCandidate to CloseTransfer, and read the recorded packets to see which candidates were
 * released. The receiver test stores offers by session and service, attaches data to one and takes
 * them out again.
 */
#include "services/call_manager.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/tests/test_folder.h"
#include "platform/wire.h"
#include "settings/settings.h"

namespace varn {
namespace {

using testing::TempFolder;

// Stands in for the manager's surroundings. The callbacks read the maps at call time, so a test
// may fill them before or after it builds the manager.
struct Remote {
    std::map<int32_t, std::string> services;  // identifier -> type name
    std::map<int32_t, std::string> scenarios;  // configured scenario -> Name
    std::vector<std::string> sent;

    // The lambdas capture this, so a Remote must neither move nor die before a manager built from
    // its options. The tests therefore declare it ahead of the manager.
    tAutoCallManager::Options Options(std::string file = {}) {
        tAutoCallManager::Options o;
        o.SettingsFileName = std::move(file);
        o.RemoteService = [this](int32_t id, std::string& type) {
            auto it = services.find(id);
            if (it == services.end()) return false;
            type = it->second;
            return true;
        };
        o.ConfiguredScenario = [this](int32_t id, std::string& name) {
            auto it = scenarios.find(id);
            if (it == scenarios.end()) return false;
            name = it->second;
            return true;
        };
        // The packet arrives as a view, so it is copied into a string that stays valid after the
        // call.
        o.Send = [this](std::string_view p) { sent.emplace_back(p); };
        return o;
    }
};

// Builds the fixed part of an offer: nine 32-bit fields, 36 bytes, with the size 36 in the first
// and last field. The source session sits at offset 4, and a test may append text after the
// record.
std::string Offer(int32_t sourceSession) {
    std::string rec;
    WireWriter(rec).u32(36).i32(sourceSession).i32(5).i32(3).i32(-1).i32(0).i32(-1).u32(0).u32(36);
    return rec;
}

TEST(CallManagerTables, SettingsLinesRoundTrip) {
    TempFolder dir;
    const std::string file = dir / "svc.ini";
    // Two of the four lines survive: "3" has no bar and "x" is not a number, while the blanks
    // around 5 and 6 are accepted.
    SaveIntRedirects({"1|2", "3", "x|4", " 5 | 6 "}, file);
    const std::string longRoot(70, 'R');
    // Three of these five lines load: "y" is not a number and "nobar" has no bar. The 70-character
    // root is there to show the cut to 60.
    SaveExtRedirectsIn({"7|3", "-2|4|Operators", "8|y|Bad", "9|5|" + longRoot, "nobar"}, file);
    // An outgoing line needs three numbers, so "1|2" and "a|1|2" are dropped and two records
    // remain. With the three incoming ones that makes the five expected below.
    SaveExtRedirectsOut({"1|2", "10|11|12", "13|14|15|Out root", "a|1|2"}, file);

    Remote remote;
    tAutoCallManager cm(remote.Options(file));
    EXPECT_EQ(cm.IntRedirects(), (std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {5, 6}}));
    const std::vector<tExtRedirect> ext = cm.ExtRedirects();
    ASSERT_EQ(ext.size(), 5u);
    // Incoming records first, each with Direction 1 and Third value -1.
    EXPECT_EQ(ext[0].Direction, 1);
    EXPECT_EQ(ext[0].ServiceID, 7);
    EXPECT_EQ(ext[0].ScenarioID, 3);
    EXPECT_EQ(ext[0].Third, -1);
    EXPECT_EQ(ext[0].RootName, "");
    EXPECT_EQ(ext[1].ServiceID, -2);
    EXPECT_EQ(ext[1].RootName, "Operators");
    EXPECT_EQ(ext[2].RootName, std::string(60, 'R'));
    EXPECT_EQ(ext[3].Direction, 0);
    EXPECT_EQ(ext[3].ServiceID, 10);
    EXPECT_EQ(ext[3].ScenarioID, 11);
    EXPECT_EQ(ext[3].Third, 12);
    EXPECT_EQ(ext[4].RootName, "Out root");

    // Any change writes the tables in their full form.
    cm.DeleteIntRedirect(0);
    // The index counts through the combined list, incoming records first, so 2 removes the record
    // with the long root and leaves both outgoing ones.
    cm.DeleteExtRedirect(2);
    std::vector<std::string> rows;
    LoadIntRedirects(rows, file);
    EXPECT_EQ(rows, (std::vector<std::string>{"5|6"}));
    rows.clear();
    LoadExtRedirectsIn(rows, file);
    // The line loaded as "7|3" comes back as "7|3|": the bar before the root name is written even
    // when the name is empty.
    EXPECT_EQ(rows, (std::vector<std::string>{"7|3|", "-2|4|Operators"}));
    rows.clear();
    LoadExtRedirectsOut(rows, file);
    EXPECT_EQ(rows, (std::vector<std::string>{"10|11|12|", "13|14|15|Out root"}));

    // A fresh manager reads back what was written.
    tAutoCallManager again(remote.Options(file));
    EXPECT_EQ(again.ExtRedirectCount(), 4);
    EXPECT_EQ(again.IntRedirectCount(), 1);
}

TEST(CallManagerTables, IndexOperationsAndShortRecords) {
    Remote remote;
    tAutoCallManager cm(remote.Options());
    tExtRedirect full;
    full.Direction = 1;
    full.ServiceID = 4;
    full.ScenarioID = 9;
    full.RootName = "Root";
    EXPECT_EQ(cm.AddExtRedirect(full), 0);
    // Old layout: 13 bytes, no root name.
    std::string shortRec;
    WireWriter(shortRec).u8(0).i32(5).i32(6).i32(7);
    // Adding returns the index of the new record, so the second one gets 1.
    EXPECT_EQ(cm.AddExtRedirectShort(shortRec), 1);
    tExtRedirect got;
    ASSERT_TRUE(cm.GetExtRedirect(1, got));
    EXPECT_EQ(got.ToShortBytes(), shortRec);
    EXPECT_EQ(got.RootName, "");
    // Overwriting the first 13 bytes keeps the root name.
    EXPECT_TRUE(cm.UpdateExtRedirectShort(0, shortRec));
    ASSERT_TRUE(cm.GetExtRedirect(0, got));
    EXPECT_EQ(got.ServiceID, 5);
    EXPECT_EQ(got.RootName, "Root");
    EXPECT_EQ(got.ToBytes().size(), tExtRedirect::kSize);
    // Two records exist, so 2 is the first index past the end; it must be refused like a negative
    // one.
    EXPECT_FALSE(cm.UpdateExtRedirect(2, full));
    EXPECT_FALSE(cm.DeleteExtRedirect(-1));
    EXPECT_FALSE(cm.GetExtRedirect(2, got));
    EXPECT_EQ(cm.AddIntRedirect(3, 4), 0);
    EXPECT_TRUE(cm.IsIntRedirect(3, 4));
    // The pair is ordered: a redirect from 3 to 4 says nothing about 4 to 3.
    EXPECT_FALSE(cm.IsIntRedirect(4, 3));
    EXPECT_TRUE(cm.UpdateIntRedirect(0, {4, 3}));
    EXPECT_TRUE(cm.IsIntRedirect(4, 3));
    EXPECT_FALSE(cm.UpdateIntRedirect(1, {4, 3}));
    std::pair<int32_t, int32_t> pair;
    EXPECT_FALSE(cm.GetIntRedirect(1, pair));
}

// A record names a service by its number or, with a negative value, by its type. Here -2 admits
// services 20 and 21, which share one type, and -4 admits service 30.
TEST(CallManagerTables, ServiceMatchByNumberAndType) {
    Remote remote;
    remote.services = {{20, "WSService"}, {21, "WSService"}, {30, "RORUDUZUVUdivozu"}, {40, "Other"}};
    remote.scenarios = {{3, "IVR.so|Greeting"}, {4, "IVR.so|Menu"}};
    tAutoCallManager cm(remote.Options());
    auto in = [](int32_t service, int32_t scenario, std::string root = {}) {
        tExtRedirect r;
        r.Direction = 1;
        r.ServiceID = service;
        r.ScenarioID = scenario;
        r.RootName = std::move(root);
        return r;
    };
    cm.AddExtRedirect(in(-2, 3, "A"));
    cm.AddExtRedirect(in(-4, 4));
    cm.AddExtRedirect(in(40, 7, "B"));  // scenario 7 is not configured
    tExtRedirect out = in(40, 3);
    out.Direction = 0;
    cm.AddExtRedirect(out);  // outgoing records never let a service in

    // The pair 40 and 7 passes although scenario 7 is not configured, because CanReceive looks at
    // the records alone. The pair 40 and 3 fails, since the one record joining them is outgoing.
    struct Case {
        int32_t service, scenario;
        bool can;
    } cases[] = {{20, 3, true}, {21, 3, true}, {30, 3, false}, {30, 4, true}, {20, 4, false},
                 {40, 7, true}, {40, 3, false}, {99, 3, false}};
    for (const Case& c : cases)
        EXPECT_EQ(cm.CanReceive(c.service, c.scenario), c.can) << c.service << " " << c.scenario;

    EXPECT_EQ(cm.ExtRootsForService(20), "\"3=A\"");
    // The record for -4 has no root name, so the configured scenario's name is shown in its place.
    EXPECT_EQ(cm.ExtRootsForService(30), "\"4=IVR.so|Menu\"");
    EXPECT_EQ(cm.ExtRootsForService(40), "");  // its only root names an unknown scenario
    EXPECT_EQ(cm.ExtRootsForService(99), "");  // unknown service
    cm.AddExtRedirect(in(20, 4, "B"));
    EXPECT_EQ(cm.ExtRootsForService(20), "\"3=A\",\"4=B\"");
    // Two quoted items of 5 characters and one comma make 11, so nothing trails the list.
    EXPECT_EQ(cm.ExtRootsForService(20).size(), 11u);
}

TEST(CallManagerTransfers, ChooseCandidateOnceAndOnlyByACandidate) {
    Remote remote;
    tAutoCallManager cm(remote.Options());
    bool existed = true;
    // The explicit length 8 keeps the zero bytes; a view made from the bare literal would end
    // after its first byte.
    cm.OpenTransfer(5, 20, existed, std::string_view("\x08\0\0\0data", 8));
    EXPECT_FALSE(existed);
    cm.OpenTransfer(5, 21, existed, std::nullopt);
    EXPECT_TRUE(existed);
    cm.OpenTransfer(5, 21, existed, std::nullopt);  // no duplicates
    cm.OpenTransfer(5, 22, existed, std::nullopt);

    std::optional<std::string> data;
    std::string others;
    EXPECT_TRUE(cm.IsCandidate(5, 21));
    EXPECT_TRUE(cm.ChooseCandidate(5, 21, data, others));
    // The winner learns who lost: the list holds the other candidates in the order they were
    // offered.
    EXPECT_EQ(others, "20,22");
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, std::string("\x08\0\0\0data", 8));
    EXPECT_TRUE(cm.IsCandidate(5, 21));
    EXPECT_FALSE(cm.IsCandidate(5, 20));
    // The second choice fails, still with a copy of the data; a later offer adds no candidate.
    EXPECT_FALSE(cm.ChooseCandidate(5, 22, data, others));
    EXPECT_TRUE(data);
    EXPECT_EQ(others, "");
    cm.OpenTransfer(5, 23, existed, std::nullopt);
    EXPECT_FALSE(cm.IsCandidate(5, 23));
    int32_t chosen = 0;
    EXPECT_TRUE(cm.CloseTransfer(5, chosen));
    EXPECT_EQ(chosen, 21);
    // The choice already removed the losers from the transfer, so closing it has nobody left to
    // release.
    EXPECT_TRUE(remote.sent.empty());
    EXPECT_FALSE(cm.CloseTransfer(5, chosen));
    EXPECT_FALSE(cm.ChooseCandidate(5, 21, data, others));
    EXPECT_FALSE(data);
}

TEST(CallManagerTransfers, StrangerEmptiesTheCandidatesAndNobodyIsReleased) {
    Remote remote;
    tAutoCallManager cm(remote.Options());
    bool existed = false;
    cm.OpenTransfer(8, 20, existed, std::nullopt);
    cm.OpenTransfer(8, 21, existed, std::nullopt);
    std::optional<std::string> data;
    std::string others;
    // Service 99 was not offered the session. Its attempt fails but still takes the candidate list
    // away, which is why service 20 fails next and the close reports -1 and sends nothing.
    EXPECT_FALSE(cm.ChooseCandidate(8, 99, data, others));
    EXPECT_EQ(others, "20,21");
    EXPECT_FALSE(data);
    EXPECT_FALSE(cm.ChooseCandidate(8, 20, data, others));
    int32_t chosen = 0;
    EXPECT_TRUE(cm.CloseTransfer(8, chosen));
    EXPECT_EQ(chosen, -1);
    EXPECT_TRUE(remote.sent.empty());
}

TEST(CallManagerTransfers, CloseReleasesEveryPendingCandidate) {
    Remote remote;
    tAutoCallManager cm(remote.Options());
    bool existed = false;
    cm.OpenTransfer(0x01020304, 20, existed, std::nullopt);
    cm.OpenTransfer(0x01020304, -5, existed, std::nullopt);
    int32_t chosen = 0;
    EXPECT_TRUE(cm.CloseTransfer(0x01020304, chosen));
    EXPECT_EQ(chosen, -1);
    ASSERT_EQ(remote.sent.size(), 2u);
    // The packet is 22 bytes, numbers little-endian: the candidate 20 (0x14) stands at offset 9
    // and the session 0x01020304 at offset 17. The session's bytes all differ so that a wrong byte
    // order would show.
    const std::string expected("\x11\x02\0\0\0\x01\0\0\0\x14\0\0\0\x09\0\0\0\x04\x03\x02\x01\0", 22);
    EXPECT_EQ(remote.sent[0], expected);
    // The second packet carries the other candidate in the same place; -5 is FB FF FF FF.
    EXPECT_EQ(remote.sent[1].substr(9, 4), std::string("\xFB\xFF\xFF\xFF", 4));
}

TEST(CallManagerReceivers, OneReceiverPerOfferAndService) {
    Remote remote;
    tAutoCallManager cm(remote.Options());
    std::string offer = Offer(77) + "About=x";
    EXPECT_TRUE(cm.AddReceiver(5, 30, offer));
    EXPECT_FALSE(cm.AddReceiver(5, 30, offer));
    EXPECT_TRUE(cm.AddReceiver(5, 31, offer));  // the same session offered by another service

    std::string data;
    // Five fields, 20 bytes, with the session 77 at offset 4. That number and the service select
    // the receiver the data belongs to.
    WireWriter(data).u32(20).i32(77).u32(0).u32(16).u32(0);
    EXPECT_TRUE(cm.SetReceiverData(30, data, 9));
    EXPECT_FALSE(cm.SetReceiverData(32, data, 9));
    EXPECT_FALSE(cm.SetReceiverData(30, "abc", 9));  // too short to name a transaction

    std::unique_ptr<tCallReceverTransaction> held;
    EXPECT_TRUE(cm.TakeReceiver(77, 30, &held));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->ScenarioID, 5);
    EXPECT_EQ(held->SessionID, 9);
    // The stored request is the 36-byte record alone; the text appended to the offer is not part
    // of it.
    EXPECT_EQ(held->Request, Offer(77));
    EXPECT_EQ(held->TransactionID(), 77);
    ASSERT_TRUE(held->Data);
    EXPECT_EQ(*held->Data, data);
    EXPECT_FALSE(cm.TakeReceiver(77, 30, &held));
    // A null target is allowed: the receiver is removed and nobody gets it.
    EXPECT_TRUE(cm.TakeReceiver(77, 31, nullptr));
    EXPECT_FALSE(cm.HasReceiver(77, 31));
}

TEST(CallManagerTables, GarbageLinesNeverParse) {
    // An internal redirect is exactly two numbers that fit 32 bits: 99999999999 exceeds
    // 2147483647, and the line with five numbers has too many.
    for (std::string_view line : {"", "|", "||", "|||", "-|-", "1|", "|1", "99999999999|1", "1|2|3|4|5"}) {
        auto pair = ParseIntRedirectLine(line);
        EXPECT_FALSE(pair) << line;
    }
    EXPECT_FALSE(ParseExtRedirectLine("1|", true));
    // With false the line is read as an outgoing record, whose third number is required and is
    // empty here.
    EXPECT_FALSE(ParseExtRedirectLine("1|2|", false));
    auto rec = ParseExtRedirectLine("1|2|3|4|5", false);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->RootName, "4|5");  // the rest after the last expected bar
    EXPECT_FALSE(tExtRedirect::FromBytes("short"));
}

}  // namespace
}  // namespace varn
