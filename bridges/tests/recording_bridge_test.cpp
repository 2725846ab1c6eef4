// The recording bridge over stand-in libraries: one complete, one lacking TerminateAllProcesses.
#include "bridges/recording_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dynamic_library.h"

namespace varn {
namespace {

const std::string kFull = std::string(VARN_BRIDGES_TESTLIBS_DIR) + "media_full" + platform::kLibrarySuffix;
const std::string kMissing = std::string(VARN_BRIDGES_TESTLIBS_DIR) + "media_missing" + platform::kLibrarySuffix;

// Every operation of the bridge, each expected to answer 1 with error 2 when nothing is usable.
std::vector<int32_t> AllOperations(TRecordingBridge& bridge) {
    // Collects one entry per operation: its error if it answered 1, otherwise -1, which cannot
    // pass for the expected 2.
    std::vector<int32_t> errors;
    int32_t err = 0;
    auto add = [&](int32_t result) {
        errors.push_back(result == 1 ? err : -1);
        // Reset so that the error of one operation cannot stand in for the next one that leaves
        // err alone.
        err = 0;
    };
    add(bridge.RecordingStartRecord(1, "a.wav", &err));
    add(bridge.RecordingStopRecord(1, &err));
    add(bridge.RecordingStartPlay(1, "a.wav", &err));
    add(bridge.RecordingStopPlay(1, &err));
    add(bridge.RecordingFinish(&err));
    return errors;
}

TEST(RecordingBridge, UnusableWithoutAllEightEntryPointsOrBeforeInit) {
    // Five, one for each call in AllOperations; a call added there needs a larger count here.
    const std::vector<int32_t> unavailable(5, kRecErrUnavailable);
    {
        TRecordingBridge bridge(kFull);  // before RecordingInit
        EXPECT_EQ(AllOperations(bridge), unavailable);
    }
    // Two ways to fail: a library that opens but has seven of the eight entry points, and a path
    // where there is nothing to open. Both must look the same to the caller.
    for (const std::string& library : {kMissing, std::string("/nonexistent/MMI_VVB2.so")}) {
        SCOPED_TRACE(library);
        TRecordingBridge bridge(library);
        int32_t err = 0;
        EXPECT_EQ(bridge.RecordingInit([](int32_t, int32_t, int32_t, int32_t) {}, &err), 1);
        EXPECT_EQ(err, kRecErrUnavailable);
        EXPECT_FALSE(bridge.Available());
        EXPECT_EQ(AllOperations(bridge), unavailable);
    }
    // RecordingInit held the incomplete module only in a local pointer, so it was released again
    // when the loading block ended.
    EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(kMissing));
    // The bridge copes without an error variable.
    TRecordingBridge bridge(kMissing);
    EXPECT_EQ(bridge.RecordingStartPlay(1, "a.wav", nullptr), 1);
}

TEST(RecordingBridge, OperationsReachTheLibraryAndNotificationsTheHandler) {
    // Opened by the test as well, so that the stand_* controls act on the same loaded copy, and
    // the same statics, that the bridge uses.
    auto lib = platform::DynamicLibrary::Open(kFull);
    ASSERT_TRUE(lib);
    auto notify = lib->Entry<void (*)(int32_t, int32_t, int32_t, int32_t)>("stand_notify");
    auto lastNode = lib->Entry<int32_t (*)()>("stand_last_node");
    auto lastFile = lib->Entry<const char* (*)()>("stand_last_file");

    TRecordingBridge bridge(kFull);
    std::vector<std::vector<int32_t>> seen;
    int32_t err = -1;
    // The handler keeps a reference to seen, which is declared after the bridge; notifications
    // must therefore come only while both exist.
    ASSERT_EQ(bridge.RecordingInit([&](int32_t k, int32_t n, int32_t f, int32_t s) { seen.push_back({k, n, f, s}); },
                                   &err),
              0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(bridge.RecordingStartRecord(5, "in.wav", &err), 0);
    EXPECT_EQ(lastNode(), 5);
    EXPECT_STREQ(lastFile(), "in.wav");
    EXPECT_EQ(bridge.RecordingStartPlay(6, "out.wav", &err), 0);
    EXPECT_EQ(lastNode(), 6);
    EXPECT_STREQ(lastFile(), "out.wav");

    notify(1, 5, 10, 20);
    notify(4, 6, 30, 40);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::vector<int32_t>{1, 5, 10, 20}));
    EXPECT_EQ(seen[1], (std::vector<int32_t>{4, 6, 30, 40}));

    // A failure raised in the handler stays there.
    TRecordingBridge throwing(kFull);
    // Initialising a second bridge takes the notifications away from the first: from here on they
    // go to the throwing handler and seen no longer grows.
    ASSERT_EQ(throwing.RecordingInit([](int32_t, int32_t, int32_t, int32_t) { throw std::runtime_error("engine"); }, &err), 0);
    // The exception must end in Notify; if it went on through the C library into the test, the
    // test would fail.
    notify(2, 5, 0, 0);
    // After Finalize no handler runs; the library stays loaded.
    EXPECT_EQ(throwing.RecordingFinish(&err), 0);
    notify(3, 5, 0, 0);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(platform::DynamicLibrary::IsLoaded(kFull));
}

}  // namespace
}  // namespace varn
