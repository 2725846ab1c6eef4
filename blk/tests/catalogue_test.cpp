/*
 * Pins the code-to-name tables and the minimum event lengths against expectations written out by
 * hand. The names are kept as text and parsed into maps, so they do not depend on the macros that
 * fill the catalogue, and a renamed, moved, added or lost code shows up as a difference. One test
 * walks all 256 codes against the maps, another checks the table counts and some boundary codes,
 * and the last covers the length rule for each class of event.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "blk/message_catalogue.h"

using namespace varn;

namespace {

// The whole catalogue as "code name" items; every other code of 0..255 has no entry.
constexpr std::string_view kEvents =
    "0 msOffline, 1 msNumber, 2 msOnline, 3 msCall, 4 msFree, 5 msAnswer, 6 msBusy, 7 msWaitReset, "
    "8 msReadyForNum, 9 msConnected, 10 msOperConnected, 11 msAON, 12 msBlocking, 15 msLineError, "
    "16 msConferenceInfo, 17 msCheckTalkSlot, 18 msVoiceOperation, 19 msVoicesInSystem, 20 msCallInfo, "
    "21 msIncomingCallLocked, 23 msVoiceData, 24 msNodeInfo, 26 msReady, 27 msMainProgramRun, "
    "28 msLoaderRun, 29 msNodesInSystem, 30 msHardError, 31 msCommandNotComplete, 32 msModemOperation, "
    "40 msPermLocked, 41 msPermUnLocked, 43 msTransitDirection, 64 msPortData, 66 msTechSupport_Event, "
    "67 msNodeParams, 68 msMatrixConnected, 69 msMatrixDisConnected, 70 msSignalLevel, "
    "72 msRecorderReady, 73 msVoiceRecorded, 77 msVoiceAllocated, 78 msVoiceDataErased, 80 msHrdInfoEx, "
    "81 msGeneratorParams, 82 msDSP_Params, 83 msHrdInfo, 84 msDSPProgs, 85 msClockSource, "
    "88 msFlashInfo, 89 msFlashPointer, 90 msFlashDataAlloc, 91 msFlashData, 92 msFlashErased, "
    "93 msFlashFixed, 94 msNodesCfgFixed, 97 msCPUConfig, 98 msNumberGroupInfo, 99 msNumberRange, "
    "102 msPermConnection, 104 msMacroRecordInfo, 106 msMacroCommand, 108 msEraseConfig, "
    "111 msTransitPool, 112 msLinkConfig, 113 msLinkState, 114 msHDLC, 115 msRouteConfig, "
    "116 msLogSetting, 117 msAttachedMVIP, 118 msAttachedMVIPError, 119 msDetachedMVIP, "
    "121 msGenerateToneSequenceStatus, 122 msResourceBlockOperation, 123 msClockState, "
    "125 msISDNLinkConfig, 126 msISDNLinkState, 128 msDump, 131 msDSPDump, 132 msTechInternal, "
    "137 msMatrValue, 139 msMatrState, 140 msDSPResourceInfo, 141 msTime, 144 msMuxData, "
    "145 msHardUnderLoader, 159 msMPIQueryResult, 160 msPortDataEx, 161 msPortWritten, 163 msFramerData, "
    "164 msFramerInt, 166 msDSPPrgBufWritten, 168 msDebugUnderLoader, 178 msQslacTest, "
    "179 msTestSDRAMResult, 181 msHDLCChannelInit, 182 msHDLCMsgPut, 183 msHDLCMessage, 184 msMPIData, "
    "186 msTimerSet, 187 msTimerReset, 188 msTimerEvent, 192 msRxOverflow, 193 msTxOverflow, "
    "194 msLostSU, 195 msInvalidSQ, 196 msLostSrvSU, 197 msReplaceSU, 198 msInteruptSU, 199 msRxEmpty, "
    "200 msTxEmpty, 201 msRQInvalidID, 206 msTakeNode, 207 msNoTransite";
// Commands are numbered separately from events, so one number may stand in both lists under
// different names: 3 is cmDisconnect here and msCall above. The adjacent literals join into one
// string, so each line but the last has to end with a comma.
constexpr std::string_view kCommands =
    "1 cmSeizure, 2 cmConnect, 3 cmDisconnect, 4 cmHold, 5 cmRepeatCall, 6 cmStoreNumber, 8 cmFree, "
    "9 cmLockIncomingCall, 10 cmOperConnect, 11 cmSpeechGain, 12 cmBlocking, 16 cmCreateConference, "
    "17 cmDestroyConference, 18 cmGetConferenceInfo, 19 cmAddNodeToConference, "
    "20 cmAddNodeToConferenceIn, 21 cmRemoveNodeFromConference, 22 cmConnectVoice, "
    "23 cmSetupVoiceSystem, 24 cmGetNodeInfo, 25 cmGetNodeStatus, 26 cmGetReady, 27 cmGetVersion, "
    "28 cmGetVoices, 31 cmSetAccessMode, 32 cmModemOperation, 43 cmTransitDirection, 64 cmGetPortData, "
    "65 cmSetPortData, 66 cmTechSupport, 67 cmNodeParams, 68 cmConnectMatrix, 69 cmDisconnectMatrix, "
    "70 cmGetSignalLevel, 71 cmSetAON, 72 cmRecorderSetup, 73 cmRecordedVoice, 74 cmStopVoice, "
    "75 cmPlayVoice, 76 cmWriteVoice, 77 cmAllocateVoice, 78 cmEraseVoiceData, 79 cmCopyVoiceToRAM, "
    "80 cmReadVoice, 81 cmGeneratorParams, 82 cmDSP_Params, 83 cmGetHrdInfo, 84 cmGetDSP_Params, "
    "85 cmSetClockSource, 86 cmSetNodeType, 87 cmFixNodesCfg, 88 cmGetFlashInfo, 89 cmSetFlashPointer, "
    "90 cmPutFlashData, 91 cmGetFlashData, 92 cmEraseFlashData, 93 cmReadVoiceBlock, "
    "94 cmRestartProgram, 95 cmEnterToLoader, 96 cmGetSerialInfo, 97 cmCPUConfig, "
    "98 cmCreateNumberGroup, 99 cmAddNumberRange, 100 cmReplaceNumberRange, 101 cmCleanNumbersGroup, "
    "102 cmSetPermConnection, 103 cmStartMacroRecord, 104 cmStopMacroRecord, 105 cmEraseMacro, "
    "106 cmGetMacroCommand, 108 cmEraseConfig, 110 cmRecordCommand, 111 cmTransitPool, 112 cmLinkConfig, "
    "113 cmLinkState, 114 cmHDLC, 115 cmRouteConfig, 116 cmLogSetting, 117 cmAttachMVIP, "
    "118 cmDetachMVIP, 119 cmUserDataSetting, 120 cmAddToConfEx, 121 cmGenerateToneSequence, "
    "122 cmResourceBlockOperation, 125 cmISDNLinkConfig, 126 cmISDNLinkState, 128 cmGetData, "
    "129 cmWriteWord, 130 cmWriteByte, 131 cmGetDSPData, 132 cmWriteDSPWordDm, 133 cmWriteDSPWordPm, "
    "134 cmResetDSP, 135 cmGetMatrData, 136 cmWriteMatrData, 137 cmReadMatr, 138 cmResetMatr, "
    "139 cmActivateMatr, 140 cmSetBaudRate, 144 cmReadMux, 159 cmMPIQuery, 160 cmGetPortDataEx, "
    "161 cmSetPortDataEx, 162 cmWriteFramer, 163 cmReadFramer, 165 cmDspWritePrgBuf, 166 cmDSPStart, "
    "176 cmResetCodecs, 178 cmQslacTest, 179 cmTestSDRAM, 180 cmInitGsm, 181 cmInitHDLCChannel, "
    "182 cmTransmitHDLCMessage, 184 cmReadMPI, 185 cmWriteMPI, 186 cmSetTimer, 187 cmResetTimer, "
    "192 cmRxOverflow, 193 cmTxOverflow, 194 cmLostSU, 195 cmInvalidSQ, 196 cmLostSrvSU, "
    "197 cmReplaceSU, 198 cmInteruptSU, 199 cmRxEmpty, 200 cmTxEmpty, 201 cmRQInvalidID, 206 cmTakeNode";

// Splits at commas, then reads a number and a word from each piece; the stream skips the blank
// after the comma. "0 msOffline, 1 msNumber" becomes {0: msOffline, 1: msNumber}. A repeated code
// overwrites the earlier name, and a forgotten comma loses the second item because only one pair
// is read per piece. Both make the map smaller, which the size checks in the first test notice.
std::map<int, std::string> Items(std::string_view text) {
    std::map<int, std::string> items;
    std::istringstream in{std::string(text)};
    std::string item;
    while (std::getline(in, item, ',')) {
        std::istringstream one(item);
        int code = -1;
        std::string name;
        one >> code >> name;
        items[code] = name;
    }
    return items;
}

}  // namespace

TEST(MessageCatalogue, EveryCodeHasItsNameAndNoOtherCodeHasOne) {
    const auto events = Items(kEvents), commands = Items(kCommands);
    // Checks the parsed text before it is used: with an item lost in parsing, the loop below would
    // blame the catalogue for a mistake in the list. ASSERT stops the test here instead of
    // reporting many follow-on differences.
    ASSERT_EQ(events.size(), 113u);
    ASSERT_EQ(commands.size(), 128u);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int code = 0; code < 256; ++code) {
        const auto e = events.find(code), c = commands.find(code);
        // A code missing from the map must give an empty name, so gaps are checked as strictly as
        // entries.
        EXPECT_EQ(EventName(static_cast<uint8_t>(code)), e == events.end() ? "" : e->second) << "event " << code;
        EXPECT_EQ(CommandName(static_cast<uint8_t>(code)), c == commands.end() ? "" : c->second) << "command " << code;
        // The pointer lookup is checked apart from the name, since EventName turns a null entry
        // into an empty text and would hide the difference between the two.
        EXPECT_EQ(kMessageCatalogue.Event(static_cast<uint8_t>(code)) != nullptr, e != events.end()) << code;
        EXPECT_EQ(kMessageCatalogue.Command(static_cast<uint8_t>(code)) != nullptr, c != commands.end()) << code;
    }
}

TEST(MessageCatalogue, HoldsEveryNamedCodeAndNothingElse) {
    // The counts come from scanning the filled tables. Two names sharing one code would leave a
    // single entry, the later one, and the total would fall one short.
    EXPECT_EQ(kMessageCatalogue.EventCount(), 113u);
    EXPECT_EQ(kMessageCatalogue.CommandCount(), 128u);
    // 0 and 207 are the lowest and highest event codes in the list, so both ends of the range are
    // covered.
    EXPECT_EQ(EventName(0), "msOffline");
    EXPECT_EQ(EventName(207), "msNoTransite");
    EXPECT_EQ(EventName(64), "msPortData");
    // 13 lies in the gap between 12 and 15: the name is empty and the entry pointer is null.
    EXPECT_EQ(EventName(13), "");
    EXPECT_EQ(kMessageCatalogue.Event(13), nullptr);
    // Code 0 is an event but not a command.
    EXPECT_EQ(CommandName(0), "");
    EXPECT_EQ(CommandName(1), "cmSeizure");
    // 206 is the highest command, while 255 is the last index of the table and must be readable
    // though unused.
    EXPECT_EQ(CommandName(206), "cmTakeNode");
    EXPECT_EQ(CommandName(255), "");
}

// The leading 0x6D is not counted, so 5 means the code byte plus four more, or six bytes on the
// wire. A line error needs one byte beyond that, and msConnected needs eight after its code.
// msPortData has a name but falls to the default of 1, just like the unused codes 13 and 255,
// which shows that the minimum depends on the switch and not on the catalogue.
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
    // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
    // character.
    for (const auto& c : cases) EXPECT_EQ(MinEventLength(c.code), c.min) << int(c.code);
}
