/*
 * Tests how a request is paired with the answer that another thread delivers for it. A test
 * registers an event and a record it owns, gets a number for them, passes an answer to
 * DeliverAnswer under that number and then checks what WaitForAnswer returned and what the record
 * holds. Registration has to come first, since it ties the number to the memory the answer is
 * copied into. A request can be settled once, by an answer, a take or a time-out, and an answer
 * that comes after that must be refused.
 */
#include "services/sync_events.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "platform/wire.h"
#include "sdk/record_utils.h"

namespace varn {
namespace {

using namespace std::chrono_literals;

// A record of `size` bytes whose payload after the size field is `fill`.
std::string Rec(uint32_t size, char fill) {
    std::string r;
    WireWriter(r).u32(size);
    // The size field counts its own four bytes, so Rec(12, 'A') is the number 12 and eight 'A's.
    // `size` must be at least 4, or the unsigned subtraction wraps to a huge length.
    r.append(size - 4, fill);
    return r;
}

TEST(SyncEventHolder, RequestNumbersWrapToOne) {
    // The argument is the last number used, so the first request gets 4294967295 and the next one
    // skips 0 and gets 1.
    tSyncEventHolder holder(4294967294u);
    tSyncEvent e;
    std::string r = Rec(8, 0);
    EXPECT_EQ(holder.RegisterRequest(&e, r.data()), 4294967295u);
    EXPECT_EQ(holder.RegisterRequest(&e, r.data()), 1u);
    EXPECT_EQ(holder.RegisterRequest(&e, r.data()), 2u);
}

TEST(SyncEventHolder, AnswerFromAnotherThreadFillsTheRecordAndWakesTheWaiter) {
    tSyncEventHolder holder;
    tSyncEvent e;
    std::string record = Rec(16, '.');
    const uint32_t id = holder.RegisterRequest(&e, record.data());
    const std::string answer = Rec(12, 'A');
    // The answer may land before or after the wait below begins, and both orders must pass.
    std::thread answerer([&] { EXPECT_TRUE(holder.DeliverAnswer(id, answer.data(), answer.size())); });
    EXPECT_TRUE(holder.WaitForAnswer(id, e, 10s));
    answerer.join();
    // Only the answer's 12 bytes are copied, its size field among them, so the record now says 12
    // and its last four bytes keep their dots.
    EXPECT_EQ(record, Rec(12, 'A') + "....");
    EXPECT_EQ(holder.PendingCount(), 0u);
}

TEST(SyncEventHolder, ALargerAnswerIsCutToTheRecord) {
    tSyncEventHolder holder;
    tSyncEvent e;
    std::string record = Rec(8, '.');
    const uint32_t id = holder.RegisterRequest(&e, record.data());
    const std::string answer = Rec(40, 'A');
    ASSERT_TRUE(holder.DeliverAnswer(id, answer.data(), answer.size()));
    EXPECT_TRUE(holder.WaitForAnswer(id, e, 0ms));
    // The size field is cut to 8 as well; a copied 40 would promise more bytes than the buffer
    // has.
    EXPECT_EQ(record, Rec(8, 'A'));
}

TEST(SyncEventHolder, AnAnswerLongerThanItsBytesIsReadOnlyAsFarAsThey) {
    tSyncEventHolder holder;
    tSyncEvent e;
    std::string record = Rec(16, '.');
    const uint32_t id = holder.RegisterRequest(&e, record.data());
    const std::string answer = Rec(100, 'A').substr(0, 10);  // claims 100, holds 10
    ASSERT_TRUE(holder.DeliverAnswer(id, answer.data(), answer.size()));
    // Of the record's 16 bytes, the claimed 100 and the held 10, the smallest wins and is written
    // as the size. Six payload bytes arrive (10 less the 4 of the size field) and the other six
    // stay dots.
    EXPECT_EQ(RecordSize(record.data()), 10u);
    EXPECT_EQ(record.substr(4), "AAAAAA......");
}

TEST(SyncEventHolder, ALateAnswerIsDroppedAndTheRecordUntouched) {
    tSyncEventHolder holder;
    tSyncEvent e;
    std::string record = Rec(16, '.');
    const std::string before = record;
    const uint32_t id = holder.RegisterRequest(&e, record.data());
    // The time-out itself withdraws the request, so nothing refers to the record once this
    // returns.
    EXPECT_FALSE(holder.WaitForAnswer(id, e, 20ms));
    EXPECT_EQ(holder.PendingCount(), 0u);
    const std::string answer = Rec(16, 'A');
    EXPECT_FALSE(holder.DeliverAnswer(id, answer.data(), answer.size()));
    EXPECT_EQ(record, before);
    EXPECT_FALSE(holder.DeliverAnswer(777, answer.data(), answer.size()));
}

TEST(SyncEventHolder, AnAnswerThatIsNoRecordLeavesTheRequestPending) {
    tSyncEventHolder holder;
    tSyncEvent e;
    std::string record = Rec(16, '.');
    const uint32_t id = holder.RegisterRequest(&e, record.data());
    // A C string ends at its first zero byte, so this holds the single byte 0x10, fewer than the
    // four a size field takes.
    const std::string tooShort = "\x10\x00";
    // Replaces the lowest byte of the size, turning 8 into 2, which is less than the size field
    // alone.
    const std::string sizeTooSmall = Rec(8, 'A').replace(0, 1, "\x02");
    EXPECT_FALSE(holder.DeliverAnswer(id, tooShort.data(), tooShort.size()));
    EXPECT_FALSE(holder.DeliverAnswer(id, sizeTooSmall.data(), sizeTooSmall.size()));
    EXPECT_FALSE(holder.DeliverAnswer(id, nullptr, 16));
    EXPECT_EQ(holder.PendingCount(), 1u);
}

TEST(SyncEventHolder, TakeRequestGivesRecordAndEventOnce) {
    tSyncEventHolder holder;
    tSyncEvent e;
    std::string record = Rec(8, 0);
    const uint32_t id = holder.RegisterRequest(&e, record.data());
    tSyncEvent* got = nullptr;
    EXPECT_EQ(holder.TakeRequest(id, &got), record.data());
    EXPECT_EQ(got, &e);
    // The first take removed the request. The second also resets the out pointer instead of
    // leaving the old event in it.
    EXPECT_EQ(holder.TakeRequest(id, &got), nullptr);
    EXPECT_EQ(got, nullptr);
}

TEST(SyncEventHolder, EachWaiterCompletesWithItsOwnAnswer) {
    tSyncEventHolder holder;
    constexpr int kWaiters = 4;
    std::array<std::string, kWaiters> records;
    std::array<std::unique_ptr<tSyncEvent>, kWaiters> events;
    std::array<uint32_t, kWaiters> ids{};
    for (int k = 0; k < kWaiters; ++k) {
        records[k] = Rec(8, '.');
        events[k] = std::make_unique<tSyncEvent>();
        ids[k] = holder.RegisterRequest(events[k].get(), records[k].data());
    }
    // Each thread writes a bool of its own, so no lock is needed; the values are read only after
    // the joins.
    std::array<bool, kWaiters> answered{};
    std::vector<std::thread> waiters;
    for (int k = 0; k < kWaiters; ++k)
        waiters.emplace_back([&, k] { answered[k] = holder.WaitForAnswer(ids[k], *events[k], 10s); });
    // Answering in reverse order of registration shows that matching goes by number: pairing by
    // arrival would put the wrong letters in the records.
    for (int k = kWaiters - 1; k >= 0; --k) {
        const std::string answer = Rec(8, static_cast<char>('a' + k));
        ASSERT_TRUE(holder.DeliverAnswer(ids[k], answer.data(), answer.size()));
    }
    for (auto& t : waiters) t.join();
    for (int k = 0; k < kWaiters; ++k) {
        EXPECT_TRUE(answered[k]);
        EXPECT_EQ(records[k], Rec(8, static_cast<char>('a' + k)));
    }
}

// The answer races with the waiter's time-out. Whichever takes the request first decides; the
// waiter frees its record and event as soon as it returns, so a write after that would be a use
// after free (run under -fsanitize=address or thread to see one).
TEST(SyncEventHolder, AnswerRacingTheTimeoutIsEitherSeenOrDropped) {
    tSyncEventHolder holder;
    std::atomic<uint32_t> published{0};
    // -1 means no verdict yet in this round; the answerer stores 1 for delivered or 0 for dropped.
    std::atomic<int> delivered{-1};
    std::atomic<bool> quit{false};
    std::atomic<int> delayUs{0};
    const std::string answer = Rec(8, 'A');

    std::thread answerer([&] {
        uint32_t last = 0;
        while (!quit) {
            uint32_t id = published.load();
            // 0 can stand for "nothing published yet" because request numbers skip it. `last`
            // keeps the answerer from answering one request twice.
            if (id == 0 || id == last) {
                std::this_thread::yield();
                continue;
            }
            last = id;
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delayUs.load());
            while (std::chrono::steady_clock::now() < until) {
            }
            delivered = holder.DeliverAnswer(id, answer.data(), answer.size()) ? 1 : 0;
        }
    });

    std::mt19937 random(12345);
    int seen = 0, dropped = 0;
    for (int round = 0; round < 1500; ++round) {
        auto record = std::make_unique<std::string>(Rec(8, '.'));
        auto event = std::make_unique<tSyncEvent>();
        // Both values are set before the number is published. The answerer acts as soon as it sees
        // the number, so a later reset could erase its verdict and leave the yield loop below
        // spinning forever.
        delivered = -1;
        delayUs = static_cast<int>(random() % 1500);
        const uint32_t id = holder.RegisterRequest(event.get(), record->data());
        published = id;
        // A time-out of 0 or 1 ms against an answer delay of 0 to 1499 microseconds lets either
        // side win.
        const bool answered = holder.WaitForAnswer(id, *event, std::chrono::milliseconds(random() % 2));
        // Compared while the record still exists. The frees then come before the wait for the
        // verdict, so that a late write would have no valid target.
        const bool filled = *record == answer;
        record.reset();
        event.reset();
        while (delivered.load() < 0) std::this_thread::yield();
        ASSERT_EQ(answered, delivered.load() == 1) << "round " << round;
        ASSERT_EQ(filled, answered) << "round " << round;
        (answered ? seen : dropped)++;
    }
    quit = true;
    answerer.join();
    EXPECT_EQ(holder.PendingCount(), 0u);
    RecordProperty("answered", seen);
    RecordProperty("timed_out", dropped);
}

TEST(SyncEvent, ASignalBeforeTheWaitIsKeptAndConsumedOnce) {
    tSyncEvent e;
    e.Set();
    EXPECT_TRUE(e.Wait(0ms));
    // A successful wait resets the event, so this one runs into its time-out.
    EXPECT_FALSE(e.Wait(1ms));
}

}  // namespace
}  // namespace varn
