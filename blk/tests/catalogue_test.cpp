#include <gtest/gtest.h>

#include "blk/message_catalogue.h"

using namespace varn;

TEST(MessageCatalogue, HoldsEveryNamedCodeAndNothingElse) {
    EXPECT_EQ(kMessageCatalogue.EventCount(), 113u);
    EXPECT_EQ(kMessageCatalogue.CommandCount(), 128u);
    EXPECT_EQ(EventName(0), "msOffline");
    EXPECT_EQ(EventName(207), "msNoTransite");
    EXPECT_EQ(EventName(64), "msPortData");
    EXPECT_EQ(EventName(13), "");
    EXPECT_EQ(kMessageCatalogue.Event(13), nullptr);
    // Code 0 is an event but not a command.
    EXPECT_EQ(CommandName(0), "");
    EXPECT_EQ(CommandName(1), "cmSeizure");
    EXPECT_EQ(CommandName(206), "cmTakeNode");
    EXPECT_EQ(CommandName(255), "");
}

TEST(MessageCatalogue, MinimumLengthsCountFromTheCodeByte) {
    struct Case {
        uint8_t code;
        size_t min;
    } cases[] = {
        {msOffline, 5}, {msNumber, 5}, {msOnline, 5}, {msCall, 5}, {msFree, 5}, {msAnswer, 5},
        {msBusy, 5}, {msWaitReset, 5}, {msReadyForNum, 5}, {msConnected, 9}, {msOperConnected, 5},
        {msAON, 5}, {msBlocking, 5}, {msLineError, 6}, {msConferenceInfo, 5}, {msVoiceOperation, 6},
        {msCallInfo, 5}, {msModemOperation, 6}, {msNodeParams, 10}, {msNoTransite, 5},
        {msPortData, 1}, {13, 1}, {255, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(MinEventLength(c.code), c.min) << int(c.code);
}
