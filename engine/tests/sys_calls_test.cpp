// The system call entry over a real TBLK, the real channel sessions table and the engine's test
// scenario library: dispatch, ownership checks and error codes, node requests and their answers.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "platform/files.h"
#include "platform/tests/wait_for.h"
#include "sdk/varn_sdk.h"
#include "sys_call_engine_test.h"

namespace varn::testing {
namespace {

using namespace std::chrono_literals;

// Stands in for the recording bridge. Each play or record command is noted as a line of text, and
// the fixed result and error codes let a test see that the system call hands the bridge's values
// back unchanged.
class RecordingStandIn : public RecordingBridgePart {
public:
    void Initialize(Notification) override {}
    void Finalize() override {}
    int32_t RecordingStartPlay(int32_t node, const char* file, int32_t* err) override { return Note("play", node, file, err); }
    int32_t RecordingStopPlay(int32_t node, int32_t* err) override { return Note("stop play", node, "", err); }
    int32_t RecordingStartRecord(int32_t node, const char* file, int32_t* err) override { return Note("record", node, file, err); }
    int32_t RecordingStopRecord(int32_t node, int32_t* err) override { return Note("stop record", node, "", err); }
    std::vector<std::string> calls;

private:
    // Joins the command, the node and the file with single spaces, so a record command on node 0
    // becomes "record 0 call.wav". The stop commands pass an empty file and therefore leave a
    // trailing space, as in "stop play 0 ", which the expected texts must contain. The err pointer
    // is written without a null check, so callers must supply one.
    int32_t Note(const char* what, int32_t node, const char* file, int32_t* err) {
        calls.push_back(std::string(what) + " " + std::to_string(node) + " " + file);
        *err = 0x77;
        return 5;
    }
};

class SysCallTest : public SysCallEngineTest {
protected:
    // The bridge is a member of the fixture, so a test can read its calls after the system call
    // returns.
    void AdjustOptions(tChansSessions::Options& options) override { options.Services.Recording = &recording_; }
    void AdjustSysCallOptions(tSysCalls::Options& options) override {
        options.NodeRequestTimeout = 300ms;  // stands in for the 15 s of the service
        // Read on every query instead of being copied once, so a test can drop the link halfway by
        // setting registered_ to false.
        options.LinkRegistered = [this] { return registered_.load(); };
        // Keeps the session and text as "id:text". The view is copied into a string because the
        // posted text need not outlive the call, and the lock covers posts that come from library
        // threads.
        options.PostCfgText = [this](int32_t id, std::string_view text) {
            std::lock_guard g(tasksLock_);
            cfgTexts_.push_back(std::to_string(id) + ":" + std::string(text));
        };
    }
    // Builds a record that passes the length check. The members of Arg share storage: a value
    // given here as Node2 is read back as the reason by the channel-off command, so Channel(0, 3)
    // ends up as rsn=3 in the trace.
    static VarnCmdChannel Channel(int32_t node, int32_t arg = 0) {
        VarnCmdChannel c{};
        c.Length = sizeof c;
        c.Node = node;
        c.Arg.Node2 = arg;
        return c;
    }
    // Builds a full node request. The ObjectACT value has its top bit set, so a signed conversion
    // would show up: the request text must read 4294967280, not a negative number.
    static VarnCmdNodeRequest NodeRequest(int32_t node, bool wait, const char* number = "123") {
        VarnCmdNodeRequest r{};
        r.Length = sizeof r;
        r.ObjectACT = 0xFFFFFFF0u;
        // The record's flag is the reverse of the parameter: Async 0 makes the calling thread wait
        // for the answer, 1 lets it go on at once.
        r.Async = wait ? 0 : 1;
        r.Node = node;
        r.AONIndex = 2;
        r.Category = 4;
        // The record was zeroed above and one byte is held back, so a number that fills the field
        // still ends with a zero.
        std::strncpy(r.NUMBER, number, sizeof r.NUMBER - 1);
        r.G_STEP = 9;
        return r;
    }
    // Picks the node requests (first byte 18) out of everything sent and returns their item texts,
    // dropping 5 bytes in front and 4 behind. A message of 20 bytes gives a text of 11.
    std::vector<std::string> Requests() {
        std::vector<std::string> out;
        for (const std::string& p : sent_.Sent()) {
            // The size test has to come first: for a message under 9 bytes the unsigned
            // subtraction below would wrap round to a huge length.
            if (p.size() < 9 || p[0] != 18) continue;
            out.push_back(p.substr(5, p.size() - 9));
        }
        return out;
    }
    // Returns the value of one "name=value" line. A missing item and an item with an empty value
    // both give an empty string, so a caller can't tell them apart.
    static std::string Item(std::string_view text, std::string_view name) {
        // The line break in front ties the name to the start of a line: a search for "Index" does
        // not hit "AONIndex=2". The text gets the same prefix below so that its first line can
        // match too.
        const std::string key = "\r\n" + std::string(name) + "=";
        const std::string all = "\r\n" + std::string(text);
        const size_t at = all.find(key);
        if (at == std::string::npos) return {};
        const size_t from = at + key.size();
        // If no line break follows, find returns npos, the difference is still very large, and
        // substr cuts it to the rest of the text.
        return all.substr(from, all.find("\r\n", from) - from);
    }
    // The server's answer (message 118) with its two texts.
    static std::string Answer(std::string_view items, std::string_view nodes) {
        std::string p;
        // Each text is preceded by its length as 32 bits. The type byte 118 is the letter 'v',
        // which is how the hand-made broken answers further down begin.
        WireWriter(p).u8(118).u32(items.size()).bytes(items).u32(nodes.size()).bytes(nodes);
        return p;
    }

    // Builds the failure message of the phrase test: every sent message as a line of hex bytes,
    // then the size of the phrase still pending on node 0.
    std::string Hex() {
        std::string out;
        char b[4];
        for (const std::string& p : sent_.Sent()) {
            // The unsigned type matters: a negative char would be widened to eight hex digits,
            // while the buffer has room for two digits, a space and the closing zero.
            for (unsigned char ch : p) {
                std::snprintf(b, sizeof b, "%02X ", ch);
                out += b;
            }
            out += "\n";
        }
        return out + "pending " + std::to_string(Blk().NodeAt(0)->PendingPhrase.size());
    }

    RecordingStandIn recording_;
    // Atomic because the test thread changes it while a system call on another thread may be
    // reading it.
    std::atomic<bool> registered_{true};
    std::vector<std::string> cfgTexts_;
};

TEST_F(SysCallTest, CodesOutsideTheSystemCallsAndEmptyGroupsDoNothing) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    sent_.Clear();
    VarnCmdChannel c = Channel(0);
    int32_t error = 0;
    // These codes return 0 without an error. Not every unknown code is that quiet: 0x20050004 and
    // 0x20060005, used in later tests, return 1 with error 2.
    for (uint32_t code : {0x30030001u, 0x10030001u, 0x20000001u, 0x20070001u, 0x20030099u, 0x20010002u, 0x2001000Fu}) {
        EXPECT_EQ(Call(ses, code, &c, error), 0) << std::hex << code;
        EXPECT_EQ(error, 0) << std::hex << code;
    }
    EXPECT_TRUE(sent_.Sent().empty());
    // The session still owns the node in the state the take left it in, so none of the codes
    // released or changed the channel.
    EXPECT_EQ(Session(0).SessionID, ses);
    EXPECT_EQ(Session(0).State, cssProcessIncomingCall);
}

// Uses two sessions with a node each, so that a release by the wrong session can be told from one
// by the owner. The refused attempts come first because the successful one gives the node away.
TEST_F(SysCallTest, ReleaseChecksTheOwnerAndFreesOnlyTheCallersNode) {
    const int32_t first = OfferAndTake(0, kKeeping);
    const int32_t second = OfferAndTake(1, kKeeping);
    sent_.Clear();
    int32_t error = 0;
    VarnCmdChannel c = Channel(0);
    // The second session names the first one's node. The refusal must leave owner, hold on the
    // node and sent ownership messages as they were, which the next four checks cover.
    EXPECT_EQ(Call(second, VARN_SYS_RELEASE_CHANNEL, &c, error), 1);
    EXPECT_EQ(error, VARN_ERR_NODE);
    EXPECT_EQ(Session(0).SessionID, first);
    EXPECT_TRUE(Blk().IsNodeMine(0));
    EXPECT_TRUE(sent_.Ownership().empty());

    c.Length = 76;  // one byte short
    EXPECT_EQ(Call(first, VARN_SYS_RELEASE_CHANNEL, &c, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
    // A null record is reported with the same error as a short one.
    EXPECT_EQ(Call(first, VARN_SYS_RELEASE_CHANNEL, nullptr, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);

    c.Length = sizeof c;
    EXPECT_EQ(Call(first, VARN_SYS_RELEASE_CHANNEL, &c, error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Session(0).SessionID, 0);
    // Release does not make the channel empty straight away. It waits in this state, with the tick
    // of the release noted, until the server reports the node as free.
    EXPECT_EQ(Session(0).State, cssWaitFreeNode);
    EXPECT_EQ(Session(0).FreeTick, tick_);
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"free 0"});

    // A node this service does not hold, and one outside the table.
    for (int32_t node : {2, -1, 7680}) {
        c.Node = node;
        // The second session is valid and the record is complete, so the node number alone causes
        // the error.
        EXPECT_EQ(Call(second, VARN_SYS_CHANNEL_ON, &c, error), 1);
        EXPECT_EQ(error, VARN_ERR_NODE);
    }
}

TEST_F(SysCallTest, ReleaseFromALibraryThreadWhileOffersArriveForTheChannel) {
    // A library thread releases the channel while the main thread keeps offering calls for it: the
    // offer reads the channel session's state the release writes. Before the release the channel
    // is busy, after it the channel is held for a second: every offer is ignored, only the
    // round's own take goes out and the release leaves the channel waiting for its free.
    constexpr int32_t kRounds = 100;
    for (int32_t round = 0; round < kRounds; ++round) {
        sent_.Clear();
        const int32_t ses = OfferAndTake(0, kKeeping);
        // Must stand before the thread is started: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole process.
        ASSERT_GT(ses, 0) << round;
        std::atomic<bool> released{false};
        std::thread library([&] {
            VarnCmdChannel c = Channel(0);
            int32_t error = -1;
            EXPECT_EQ(Call(ses, VARN_SYS_RELEASE_CHANNEL, &c, error), 0);
            released.store(true);
        });
        int32_t offers = 0;
        // Runs until the release is done and at least two offers were made. The minimum guarantees
        // offers in a round where the library thread finishes before the first one.
        while (!released.load() || offers < 2) {
            Table().IncomingCall({.Node = 0, .AONIndex = 2, .CallParam1 = 11, .CallParam2 = 21,
                                  .ScenarioNumber = kKeeping, .Root = "R1", .SignSpec = 4}, 5);
            ++offers;
        }
        // Joined before the state is read, so the checks below see the finished release and do not
        // race with it.
        library.join();
        EXPECT_EQ(Session(0).State, cssWaitFreeNode) << round;
        EXPECT_EQ(Session(0).SessionID, 0) << round;
        // The list was cleared at the start of the round, so it holds this round's messages alone.
        // An offer accepted by mistake would show up as a second "take 0".
        EXPECT_EQ(sent_.Ownership(), (std::vector<std::string>{"take 0", "free 0"})) << round;
        Report(0, 0, 0);  // the server lets the node go: the channel takes calls again
        ASSERT_EQ(Session(0).State, cssEmpty) << round;
    }
}

// A get digit record that takes the first DTMF digit of the node.
VarnCmdGetDigit DtmfDigitCmd(int32_t node) {
    VarnCmdGetDigit d{};
    d.Length = sizeof d;
    d.Node = node;
    d.Source = VARN_DIGIT_SOURCE_DTMF;
    // A non-zero Remove takes the digit out of the buffer; with 0 the call just looks at it.
    d.Remove = 1;
    return d;
}

// Reads from the front of the buffer: "123" gives '1' and leaves "23", two more reads give '2' and
// '3', and the fourth fails because nothing is left.
TEST_F(SysCallTest, GetDigitTakesTheBufferOneCharacterAtATime) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    Session(0).Digits = "123";
    Session(0).NumberIn = "9";
    VarnCmdGetDigit d = DtmfDigitCmd(0);
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_GET_DIGIT, &d, error), 0);
    // The digit is returned as its character code, 49 for '1', not as the number 1.
    EXPECT_EQ(d.Digit, 49);
    EXPECT_EQ(Session(0).Digits, "23");
    EXPECT_EQ(Call(ses, VARN_SYS_GET_DIGIT, &d, error), 0);
    EXPECT_EQ(Call(ses, VARN_SYS_GET_DIGIT, &d, error), 0);
    EXPECT_EQ(d.Digit, '3');
    EXPECT_EQ(Call(ses, VARN_SYS_GET_DIGIT, &d, error), 1);
    EXPECT_EQ(error, VARN_ERR_NO_VALUE);

    d.Source = VARN_DIGIT_SOURCE_NUMBER;
    // Without removal the same digit stays in NumberIn, so the check after the call still finds
    // "9".
    d.Remove = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_GET_DIGIT, &d, error), 0);
    EXPECT_EQ(d.Digit, '9');
    EXPECT_EQ(Session(0).NumberIn, "9");
    d.Source = 2;
    EXPECT_EQ(Call(ses, VARN_SYS_GET_DIGIT, &d, error), 1);
    // An unknown source is reported with the same code as a call from a session that does not own
    // the node.
    EXPECT_EQ(error, VARN_ERR_NOT_OWNER);
    d.Source = 0;
    EXPECT_EQ(Call(ses + 1, VARN_SYS_GET_DIGIT, &d, error), 1);
    EXPECT_EQ(error, VARN_ERR_NOT_OWNER);
}

// When the buffer is full, new digits are dropped and the old ones stay, so a scenario reads what
// the caller typed first.
TEST_F(SysCallTest, TheDtmfBufferKeepsItsFirstDigitsUpToItsLimit) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    Session(0).Digits.clear();
    // Sends ten digits more than fit. The first is a '7' and the rest are '1', so reading a '7'
    // afterwards shows that the start of the buffer survived.
    for (size_t i = 0; i < tChanSession::kDigitsLimit + 10; ++i) Table().OnDtmf(0, i == 0 ? '7' : '1');
    EXPECT_EQ(Session(0).Digits.size(), tChanSession::kDigitsLimit);
    VarnCmdGetDigit d = DtmfDigitCmd(0);
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_GET_DIGIT, &d, error), 0);
    EXPECT_EQ(d.Digit, '7');  // the oldest digit, as typed
    Table().OnDtmf(0, '9');  // one read makes room for one more
    EXPECT_EQ(Session(0).Digits.size(), tChanSession::kDigitsLimit);
    EXPECT_EQ(Session(0).Digits.back(), '9');
}

// Fills a parameter block with a recognisable value at each offset, then reads the values back by
// index. The case table ties index, buffer size, result, error and value together.
TEST_F(SysCallTest, GetSystemParameterByIndex) {
    std::string block(SystemParamBlock::kSize, '\0');
    // The times are expected back multiplied by a thousand: the stored 3, 2 and the -2 written
    // below come out as 3000, 2000 and -2000.
    block[769] = 3;
    block[768] = 2;
    block[770] = 13;
    block[771] = 14;
    // Replaces exactly as many bytes as it is given, so the block keeps its size and the other
    // offsets do not move.
    const auto put = [&](size_t at, std::string_view bytes) { block.replace(at, bytes.size(), bytes); };
    std::string b;
    // Written as an unsigned 16-bit value but must be read as signed: index 3 has to give -2000,
    // not 65534000.
    WireWriter(b).u16(static_cast<uint16_t>(-2));
    put(1032, b);
    b.clear();
    // Sets two fields in one go: 12 lands at offset 8, and after two zero bytes 24 lands at offset
    // 12.
    WireWriter(b).u16(12).zeros(2).u16(24);
    put(8, b);
    b.clear();
    WireWriter(b).u32(1450);
    put(1450, b);
    b.clear();
    WireWriter(b).u32(266);
    put(1235, b);
    ASSERT_TRUE(Blk().SystemParams().Replace(block));
    const int32_t ses = OfferAndTake(0, kKeeping);  // CallParam1 11
    Blk().NodeAt(0)->CallId = 42;

    struct Case {
        int32_t Index;
        uint32_t Size;
        int32_t Result, Error, Value;
    };
    // The size test comes before the index test: the unknown index 8 gives a record error with a
    // size of 2, but a missing value with a size of 4. Index 6 takes sizes 4 and 8 and refuses 6
    // as having no value.
    const Case cases[] = {
        {1, 4, 0, 0, 3000},    {2, 4, 0, 0, 2000},  {3, 4, 0, 0, -2000}, {4, 4, 0, 0, 0},    {5, 4, 0, 0, 0},
        {6, 4, 0, 0, 42},      {6, 8, 0, 0, 42},    {6, 6, 1, VARN_ERR_NO_VALUE, -1},       {7, 4, 0, 0, 11},
        {10, 4, 0, 0, 3},      {11, 4, 0, 0, 1450}, {12, 4, 0, 0, 12},   {13, 4, 0, 0, 13},  {14, 4, 0, 0, 14},
        {23, 4, 0, 0, 266},    {24, 4, 0, 0, 24},   {29, 4, 0, 0, kOwnId},
        {8, 4, 1, VARN_ERR_NO_VALUE, -1},           {0, 4, 1, VARN_ERR_NO_VALUE, -1},
        {20, 4, 1, VARN_ERR_NO_VALUE, -1},          {30, 4, 1, VARN_ERR_NO_VALUE, -1},
        {8, 2, 1, VARN_ERR_RECORD, -1},             {29, 3, 1, VARN_ERR_RECORD, -1},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a failed call can be shown to have left the buffer alone.
        int32_t buffer[2] = {-1, -1};
        if (c.Index == 6 && c.Size == 8) buffer[0] = 0;  // the node asked about
        if (c.Index == 6 && c.Size == 6) buffer[0] = -1;
        VarnCmdSystemParam p{};
        p.Length = sizeof p;
        p.Index = c.Index;
        p.Buffer.Ptr = buffer;
        p.Size = c.Size;
        int32_t error = 0;
        EXPECT_EQ(Call(ses, VARN_SYS_GET_SYSTEM_PARAM, &p, error), c.Result) << c.Index << "/" << c.Size;
        EXPECT_EQ(error, c.Error) << c.Index << "/" << c.Size;
        // Size is set to 4 whatever the outcome, also where 2, 3, 6 or 8 was passed in. A caller
        // that reuses the record has to set it again.
        EXPECT_EQ(p.Size, 4u) << c.Index << "/" << c.Size;
        if (c.Result == 0) EXPECT_EQ(buffer[0], c.Value) << c.Index;
        else EXPECT_EQ(buffer[0], -1) << c.Index << "/" << c.Size;
    }
    // Another session's call attribute and CallParam1 are not the caller's.
    int32_t buffer = -1;
    VarnCmdSystemParam p{};
    p.Length = sizeof p;
    p.Index = 7;
    p.Buffer.Ptr = &buffer;
    p.Size = 4;
    int32_t error = 0;
    // Index 7 gave the owner 11 in the table above. The same query under another session's number
    // finds no value.
    EXPECT_EQ(Call(ses + 5, VARN_SYS_GET_SYSTEM_PARAM, &p, error), 1);
    EXPECT_EQ(error, VARN_ERR_NO_VALUE);
    p.Length = sizeof p - 1;
    EXPECT_EQ(Call(ses, VARN_SYS_GET_SYSTEM_PARAM, &p, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
}

// The phrase identifiers are 16 bits wide and are copied up to the end mark. Here 5 and 7 come
// before it, which makes 4 bytes, and the 9 behind it must not be sent.
TEST_F(SysCallTest, PlayPhraseBuildsTheVoiceTextUpToTheEndMark) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    Blk().NodeAt(0)->IntState = insAnswered;
    VarnCmdChannel c = Channel(0);
    c.Voice[0] = 5;
    c.Voice[1] = 7;
    c.Voice[2] = VARN_VOICE_END;
    c.Voice[3] = 9;
    c.PlayOnes = 1;
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_PLAY_PHRASE, &c, error), 0);
    EXPECT_TRUE(log_.Has("SYSTEM: Voice to BLK -> [Length=4]")) << log_.All();
    EXPECT_TRUE(traces_.Has("TBLK.ConnectPhraseEx [Node=0, Len=4, PlayOnes=1, hndlr=1]"));
    // The length is given explicitly because the text contains zero bytes. Each identifier has its
    // low byte first.
    const std::string voice("\x05\x00\x07\x00", 4);
    // Sent, or kept until the line reports its state.
    bool seen = Blk().NodeAt(0)->PendingPhrase == voice || Blk().NodeAt(0)->CmdQueue.find(voice) != std::string::npos;
    // The third place the phrase may be found, after the pending phrase and the command queue of
    // the node: a message of type 8 that already went out.
    for (const std::string& p : sent_.Sent()) seen = seen || (p[0] == 8 && p.find(voice) != std::string::npos);
    EXPECT_TRUE(seen) << Hex();

    // All 32 identifiers when there is no end mark.
    for (uint16_t& v : c.Voice) v = 0x0102;
    // With no end mark the array's size sets the limit: 32 identifiers of 2 bytes are the 64 in
    // the log line.
    EXPECT_EQ(Call(ses, VARN_SYS_PLAY_PHRASE, &c, error), 0);
    EXPECT_TRUE(log_.Has("SYSTEM: Voice to BLK -> [Length=64]"));
}

// The first and the second node are checked separately and have their own error codes, so a
// scenario can tell which one was refused.
TEST_F(SysCallTest, TwoNodeCommandsCheckBothNodesOnTheirOwnSessions) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    const int32_t other = OfferAndTake(1, kKeeping);
    int32_t error = 0;
    struct Case {
        uint32_t Code;
        int32_t Node, Node2, Result, Error;
    };
    // Where the first node is refused the second is valid, and the other way round, so each row
    // has a single cause.
    const Case cases[] = {
        {VARN_SYS_CONNECT, 0, 5, 1, VARN_ERR_SECOND_NODE},  // node 5 has no channel session
        {VARN_SYS_CONNECT, 0, 1, 1, VARN_ERR_SECOND_NODE},  // another session's
        {VARN_SYS_CONNECT, 1, 0, 1, VARN_ERR_FIRST_NODE},
        {VARN_SYS_LISTEN, 0, 7680, 1, VARN_ERR_SECOND_NODE},
        {VARN_SYS_LISTEN, 2, 0, 1, VARN_ERR_FIRST_NODE},
    };
    for (const Case& c : cases) {
        VarnCmdChannel rec = Channel(c.Node, c.Node2);
        EXPECT_EQ(Call(ses, c.Code, &rec, error), c.Result) << c.Node << "," << c.Node2;
        EXPECT_EQ(error, c.Error) << c.Node << "," << c.Node2;
    }
    // Once the second node is handed to the caller (a transfer), the two may be connected.
    Session(1).TransferSessionID = ses;
    VarnCmdChannel rec = Channel(0, 1);
    EXPECT_EQ(Call(ses, VARN_SYS_CONNECT, &rec, error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(traces_.Has("TBLK.ConnMatr [Node1=0, Node2=1, hndlr=1]"));
    // The other session now fails on the first node: the transfer gave away node 1 and gave it no
    // right to node 0.
    EXPECT_EQ(Call(other, VARN_SYS_LISTEN, &rec, error), 1);
    EXPECT_EQ(error, VARN_ERR_FIRST_NODE);

    VarnCmdBridge bridge{};
    bridge.Length = sizeof bridge;
    bridge.Node = 1;
    bridge.Node2 = 99;  // only the first node is tested
    std::strcpy(bridge.Number, "555");
    // Node 1 is accepted as the first node here because of the transfer set above; node 2, tried
    // next, has no such link to the caller.
    EXPECT_EQ(Call(ses, VARN_SYS_BRIDGE, &bridge, error), 0);
    EXPECT_TRUE(traces_.Has("TBLK.ChanBridge [Node=1, Node2=99, Number=\"555\", hndlr=1]"));
    bridge.Node = 2;
    EXPECT_EQ(Call(ses, VARN_SYS_BRIDGE, &bridge, error), 1);
    EXPECT_EQ(error, VARN_ERR_FIRST_NODE);
}

TEST_F(SysCallTest, SingleNodeCommandsReachTheHardwareControl) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    int32_t error = 0;
    // The argument 3 has no effect on the trace of channel-on and hold. It shows up as the reason
    // once the same record is used for channel-off.
    VarnCmdChannel c = Channel(0, 3);
    EXPECT_EQ(Call(ses, VARN_SYS_CHANNEL_ON, &c, error), 0);
    EXPECT_TRUE(traces_.Has("TBLK.ChanOn [Node=0, hndlr=1]"));
    EXPECT_EQ(Call(ses, VARN_SYS_HOLD, &c, error), 0);
    EXPECT_TRUE(traces_.Has("TBLK.ChanHold [Node=0, hndlr=1]"));
    EXPECT_EQ(Call(ses, VARN_SYS_CHANNEL_OFF, &c, error), 0);
    EXPECT_TRUE(traces_.Has("TBLK.ChanOff [Node=0, rsn=3, hndlr=1]"));
    // A reason of 0 counts as none given, and the trace then leaves out the rsn item altogether.
    c.Arg.Reason = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_CHANNEL_OFF, &c, error), 0);
    EXPECT_TRUE(traces_.Has("TBLK.ChanOff [Node=0, hndlr=1]"));
    c.Arg.Value = 1;
    EXPECT_EQ(Call(ses, VARN_SYS_ALERTING, &c, error), 0);
    EXPECT_TRUE(traces_.Has("TBLK.ChanAlerting [Node=0, hndlr=1]"));

    VarnCmdDial d{};
    d.Length = sizeof d;
    d.Node = 0;
    // A negative index is not passed on: the dial trace below shows AONIndex=0.
    d.AONIndex = -1;
    d.Category = 1;
    std::strcpy(d.Number, "12#");
    EXPECT_EQ(Call(ses, VARN_SYS_DIAL_DTMF, &d, error), 0);
    EXPECT_TRUE(traces_.Has("TBLK.DialDTMF [Node=0, Number=\"12#\", hndlr=1]"));
    // The number the server converted replaces the one the scenario asked for.
    Session(0).OutNumber = "200";
    Session(0).DialString = "8200";
    std::strcpy(d.Number, "200");
    EXPECT_EQ(Call(ses, VARN_SYS_DIAL, &d, error), 0);
    EXPECT_TRUE(traces_.Has("TBLK.DialNumber [Node=0, Number=\"8200\", AONIndex=0, CallCategory=1, hndlr=1]"));
    d.Length = 84;
    EXPECT_EQ(Call(ses, VARN_SYS_DIAL, &d, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
}

TEST_F(SysCallTest, MediaOperationByType) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    std::string rec;
    // The fields are total length 31, node 0, type 1, mode 2, data offset 28, data length 3 and
    // one more zero. Seven fields of 4 bytes put the text at 28, and its 3 bytes end at 31.
    WireWriter(rec).u32(31).i32(0).i32(1).i32(2).u32(28).u32(3).i32(0).bytes("abc");
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_MEDIA, rec.data(), error), 2);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(log_.Has("SYSTEM: aBLK.DoExtVoiceOperation(Node=0,MediaType=1,Mode=2,Voice=\"abc\")")) << log_.All();

    // Bytes 8 to 11 hold the media type; 5 is not an accepted one.
    rec.replace(8, 4, std::string("\x05\0\0\0", 4));
    EXPECT_EQ(Call(ses, VARN_SYS_MEDIA, rec.data(), error), 1);
    EXPECT_EQ(error, VARN_ERR_MEDIA_TYPE);
    // The data would now end at 28 + 4 = 32, past the record's 31 bytes. The bad type is still in
    // place, so the record error shows that the bounds are tested before the type.
    rec.replace(20, 4, std::string("\x04\0\0\0", 4));  // data running past the record
    EXPECT_EQ(Call(ses, VARN_SYS_MEDIA, rec.data(), error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
    // Bytes 4 to 7 hold the node. Bounds and type are still wrong as well, yet the node error is
    // returned, so ownership is tested first of the three.
    rec.replace(4, 4, std::string("\x02\0\0\0", 4));
    EXPECT_EQ(Call(ses, VARN_SYS_MEDIA, rec.data(), error), 1);
    EXPECT_EQ(error, VARN_ERR_FIRST_NODE);
}

// The call reports 2 because the request did go out, while Result and Error in the record tell
// that no answer came. A caller has to look at both.
TEST_F(SysCallTest, NodeRequestWithoutAnswerEndsAfterTheTimeOut) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    VarnCmdNodeRequest r = NodeRequest(-1, true);
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_NODE_REQUEST, &r, error), 2);
    EXPECT_EQ(r.Result, 1);
    EXPECT_EQ(r.Error, VARN_ERR_NODE_REQUEST_TIMEOUT);
    EXPECT_EQ(error, VARN_ERR_NODE_REQUEST_TIMEOUT);
    ASSERT_EQ(Requests().size(), 1u);
    const std::string text = Requests()[0];
    const std::string sync = Item(text, "SYNCEVENT");
    // A waiting request carries a number that the answer must repeat to find the waiter; 0 is what
    // a request without a waiter sends.
    EXPECT_NE(sync, "0");
    // The whole text is compared, so the order of the items is fixed along with their values.
    EXPECT_EQ(text, "SessionID=" + std::to_string(ses) +
                        "\r\nObjectACT=4294967280\r\nNode=-1\r\nNUMBER=123\r\nAONIndex=2\r\nCategory=4\r\n"
                        "NoAcoustics=0\r\nTakeOnly=0\r\nTAKEFIRST=1\r\nSYNCEVENT=" + sync +
                        "\r\nG_STEP=9\r\n");
    // The waiter's entry must be gone after the time-out, or a late answer would write into a
    // record whose caller has already left.
    EXPECT_EQ(Table().SyncEvents().PendingCount(), 0u);
    // A late answer finds nothing to fill.
    Table().NodeRequestAnswer(Answer("SessionID=" + std::to_string(ses) + "\r\nSYNCEVENT=" + sync + "\r\n", "2\r\n"));
    EXPECT_EQ(Session(2).State, cssWaitOutgoingNode);  // the channel is prepared all the same
}

// A session number unknown to the library list gets a return of 0, but the record and the error
// code say time-out. A null record is still refused with 1.
TEST_F(SysCallTest, NodeRequestOfASessionWithoutLibraryEntrySendsNothing) {
    VarnCmdNodeRequest r = NodeRequest(-1, true);
    int32_t error = 0;
    EXPECT_EQ(Call(4711, VARN_SYS_NODE_REQUEST, &r, error), 0);
    EXPECT_EQ(error, VARN_ERR_NODE_REQUEST_TIMEOUT);
    EXPECT_EQ(r.Result, 1);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(Call(4711, VARN_SYS_NODE_REQUEST, nullptr, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
}

TEST_F(SysCallTest, NodeRequestSentWithoutWaitingAndWhileUnregistered) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    VarnCmdNodeRequest r = NodeRequest(-1, false);
    // The full record has 176 bytes; leaving off the last 4 is allowed. The item is then missing
    // from the request text instead of being sent as 0.
    r.Length = 172;  // no G_STEP
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_NODE_REQUEST, &r, error), 2);
    EXPECT_EQ(r.Result, 2);
    // The error code reads time-out although nobody waited. For a request sent without waiting,
    // the Result of 2 is what tells that it is under way.
    EXPECT_EQ(error, VARN_ERR_NODE_REQUEST_TIMEOUT);
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Item(Requests()[0], "SYNCEVENT"), "0");
    EXPECT_EQ(Item(Requests()[0], "G_STEP"), "");
    registered_ = false;
    // Both modes must fail at once while the link is down. The count after the loop is still the 1
    // from before, so nothing was sent.
    for (int32_t async : {0, 1}) {
        r.Async = async;
        EXPECT_EQ(Call(ses, VARN_SYS_NODE_REQUEST, &r, error), 1) << async;
        EXPECT_EQ(r.Result, 1);
    }
    EXPECT_EQ(Requests().size(), 1u);
}

// A request for a node the caller already holds needs no server. The error code tells the scenario
// what state the line is in, and for an idle line the number is dialled straight away.
TEST_F(SysCallTest, NodeRequestForTheCallersOwnNodeIsAnsweredLocally) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    sent_.Clear();
    struct Case {
        uint8_t IntState;
        bool TakeOnly;
        int32_t Error;
    };
    // TakeOnly makes the difference for an idle line: without it the number is dialled, with it
    // the node is just reported as held. A line already dialling gives the dialling code even with
    // TakeOnly set.
    const Case cases[] = {
        {insIdle, false, VARN_ERR_NODE_HELD_DIALLED},   {insWStatus, false, VARN_ERR_NODE_HELD_DIALLED},
        {insIdle, true, VARN_ERR_NODE_HELD},            {insCall, false, VARN_ERR_NODE_HELD},
        {insDial, false, VARN_ERR_NODE_HELD_DIALLING},  {insDialPause, true, VARN_ERR_NODE_HELD_DIALLING},
        {insAnswered, false, VARN_ERR_NODE_HELD_ANSWERED}, {insConnected, false, VARN_ERR_NODE_HELD_ANSWERED},
        {insReset, false, VARN_ERR_NODE_HELD},
    };
    for (int32_t async : {0, 1}) {
        for (const Case& c : cases) {
            // State and TakeOnly are set again for every case because the call before may have
            // dialled and so changed the node.
            Blk().NodeAt(0)->IntState = c.IntState;
            Session(0).TakeOnly = c.TakeOnly;
            // The blanks round the number are there on purpose: the trace checked after the loop
            // must show "77" without them.
            VarnCmdNodeRequest r = NodeRequest(0, async == 0, " 77 ");
            int32_t error = 0;
            EXPECT_EQ(Call(ses, VARN_SYS_NODE_REQUEST, &r, error), 0) << int(c.IntState);
            EXPECT_EQ(r.Result, async == 0 ? 1 : 0);  // waiting: no answer came
            EXPECT_EQ(r.Error, c.Error) << int(c.IntState);
            EXPECT_EQ(error, c.Error);
        }
    }
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(traces_.Has("TBLK.DialNumber [Node=0, Number=\"77\", AONIndex=2, CallCategory=4, hndlr=1]"));
    // Another session's node goes to the server.
    const int32_t other = OfferAndTake(1, kKeeping);
    VarnCmdNodeRequest r = NodeRequest(0, false);
    int32_t error = 0;
    EXPECT_EQ(Call(other, VARN_SYS_NODE_REQUEST, &r, error), 2);
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(SysCallTest, WaitingNodeRequestGetsTheAnswerFromAnotherThread) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    // A longer wait than the fixture's, so that only the answer can end it.
    tSysCalls::Options options;
    options.NodeRequestTimeout = 20s;
    options.LinkRegistered = [] { return true; };
    // A second entry object over the same table. It shares the table's waiting events, so an
    // answer given to the table reaches a call made through this object.
    tSysCalls waiting(Table(), *timers_, options);
    VarnCmdNodeRequest r = NodeRequest(-1, true);
    std::atomic<int32_t> error{0};
    // The launch policy forces a real thread; a deferred call would not start until get and the
    // loop below would find no request. If a check fails early, the future's destructor waits for
    // the thread while the objects it refers to still exist, since they are declared before it.
    auto done = std::async(std::launch::async, [&] {
        int32_t e = 0;
        int32_t ret = waiting.SysCall(0, ses, VARN_SYS_NODE_REQUEST, &r, 0, 0, &e);
        error = e;
        return ret;
    });
    std::string sync;
    // Waits at most 500 times 10 ms, about 5 seconds, which is well inside the request's 20, so
    // the waiter is still there when the answer is built.
    for (int i = 0; i < 500 && sync.empty(); ++i) {
        if (!Requests().empty()) sync = Item(Requests()[0], "SYNCEVENT");
        else std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(sync.empty());
    {
        // The answer is delivered while this thread holds the table lock at times, as the main
        // thread does; the waiter holds none.
        std::lock_guard g(Blk().Mutex());
        // The node list holds an unreadable line, then 2 and 3. The first usable node is taken, so
        // the record and the prepared channel are both about node 2.
        Table().NodeRequestAnswer(Answer("SessionID=" + std::to_string(ses) +
                                             "\r\nObjectACT=4294967280\r\nNUMBER=123\r\nOutNumber=8123\r\nAONIndex=2\r\n"
                                             "Category=4\r\nTakeOnly=1\r\nSYNCEVENT=" + sync + "\r\n",
                                         "x\r\n2\r\n3\r\n"));
    }
    // Ten seconds is less than the request's own time-out, so finishing in time means the answer
    // woke the call.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(error.load(), 0);
    EXPECT_EQ(r.Length, 176u);
    EXPECT_EQ(r.ObjectACT, 0xFFFFFFF0u);
    EXPECT_EQ(r.Result, 0);
    EXPECT_EQ(r.Node, 2);
    EXPECT_EQ(std::string(r.NUMBER), "123");
    EXPECT_EQ(r.TakeOnly, 1);
    const tChanSession& prepared = Session(2);
    EXPECT_EQ(prepared.State, cssWaitOutgoingNode);
    EXPECT_EQ(prepared.SessionID, ses);
    // The names cross over here: the answer's NUMBER is kept as the channel's OutNumber, and the
    // answer's OutNumber becomes the DialString. The dial command later compares the first and
    // dials the second.
    EXPECT_EQ(prepared.OutNumber, "123");
    EXPECT_EQ(prepared.DialString, "8123");
    EXPECT_TRUE(prepared.TakeOnly);
}

// These answers name no waiter, so the outcome goes to the session as a message. Its record has
// the result at offset 12 and the error code at 16.
TEST_F(SysCallTest, NodeRequestAnswersWithoutAUsableNode) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    struct Case {
        std::string Items, Nodes;
        int32_t Code;
    };
    const std::string s = "SessionID=" + std::to_string(ses) + "\r\n";
    // The error code depends on the server's ERROR item and on the node asked for. An answer with
    // no ERROR and no usable node gives the same code as ERROR=-1.
    const Case cases[] = {
        {s + "ERROR=-2\r\n", "a\r\nb\r\n", 0x4000013},
        {s + "ERROR=-1\r\n", "", 0x4000012},
        {s + "Node=9\r\n", "-5\r\n", 0x4000033},
        {s, "", 0x4000012},
        {s, "5\r\n", 0x4000012},  // a node without a channel session
    };
    for (const Case& c : cases) {
        Table().NodeRequestAnswer(Answer(c.Items, c.Nodes));
        // The list keeps growing from case to case, so the newest message is the one to check.
        auto answers = Messages("0x1003000D");
        ASSERT_FALSE(answers.empty());
        const std::string rec = RecordBytes(answers.back());
        ASSERT_EQ(rec.size(), 176u);
        EXPECT_EQ(I32At(rec, 12), 1) << c.Items;
        EXPECT_EQ(I32At(rec, 16), c.Code) << c.Items << "|" << c.Nodes;
    }
    // Truncated and garbage answers are read as far as they go.
    for (std::string_view bad : {std::string_view("v"), std::string_view("v\xFF\xFF\xFF\x7F", 5),
                                 std::string_view("v\x03\0\0\0a=", 7)})
        Table().NodeRequestAnswer(bad);
}

// Unlike a single node request, the SYNCEVENT here belongs to the scenario: the 77 is sent as
// given and comes back in the answer's record, so the scenario can match the two.
TEST_F(SysCallTest, NodeListRequestAndItsAnswer) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    VarnCmdNodeListRequest l{};
    l.Length = sizeof l;
    l.AONIndex = 1;
    l.Category = 2;
    std::strcpy(l.NUMBER, "300");
    std::strcpy(l.NAMEDGROUP, "G1");
    l.SYNCEVENT = 77;
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_NODE_LIST_REQUEST, &l, error), 2);
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0], "SessionID=" + std::to_string(ses) +
                                 "\r\nNUMBER=300\r\nAONIndex=1\r\nCategory=2\r\nNoAcoustics=0\r\nSYNCEVENT=77\r\n"
                                 "NAMEDGROUP=G1\r\nListRequest=1\r\n");
    registered_ = false;
    EXPECT_EQ(Call(ses, VARN_SYS_NODE_LIST_REQUEST, &l, error), 1);
    // The link is still down at this point, yet the error is the record one, so the length is
    // checked before the link.
    l.Length = 154;
    EXPECT_EQ(Call(ses, VARN_SYS_NODE_LIST_REQUEST, &l, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);

    // Two entries that are not valid nodes come first and must be skipped, followed by the nodes 0
    // to 149.
    std::string nodes = "x\r\n-1\r\n";
    for (int i = 0; i < 150; ++i) nodes += std::to_string(i) + "\r\n";
    Table().NodeRequestAnswer(Answer("SessionID=" + std::to_string(ses) + "\r\nListRequest=1\r\nNUMBER=300\r\nSYNCEVENT=77\r\n", nodes));
    auto lists = Messages("0x10030013");
    ASSERT_EQ(lists.size(), 1u);
    const std::string rec = RecordBytes(lists[0]);
    // The record is a fixed part of 163 bytes followed by the nodes as 4-byte numbers. The 150
    // nodes are cut to 100, which makes 400 bytes.
    ASSERT_EQ(rec.size(), 163u + 400u);
    EXPECT_EQ(I32At(rec, 151), 77);
    EXPECT_EQ(I32At(rec, 155), 163);
    // Offset 155 says where the nodes start and 159 how many there are. The last one sits at 163 +
    // 4 * 99 = 559 and is node 99, since the list begins at node 0.
    EXPECT_EQ(I32At(rec, 159), 100);
    EXPECT_EQ(I32At(rec, 163), 0);
    EXPECT_EQ(I32At(rec, 163 + 4 * 99), 99);
    EXPECT_EQ(rec.substr(12, 4), std::string("300\0", 4));
}

// Gives one session a channel, a queue place and a timer, and another session a channel and a
// place in the same queue, to show that destroying the first clears its own things and leaves the
// other's.
TEST_F(SysCallTest, SessionDestroyFreesItsChannelsQueuesAndTimers) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    const int32_t other = OfferAndTake(1, kKeeping);
    VarnCmdQueue q{};
    q.Length = sizeof q;
    q.QueueID = 5;
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_QUEUE_ADD, &q, error), 0);
    EXPECT_EQ(+q.Position, 0);  // packed record fields: compared by value, never bound to a reference
    // The same record is reused. The first session got position 0, so the second stands behind it
    // at 1.
    EXPECT_EQ(Call(other, VARN_SYS_QUEUE_ADD, &q, error), 0);
    EXPECT_EQ(+q.Position, 1);
    VarnCmdTimer t{};
    t.Length = sizeof t;
    t.Interval = 60000;
    EXPECT_EQ(Call(ses, VARN_SYS_SET_TIMER, &t, error), 0);
    EXPECT_NE(+t.TimerID, 0u);
    // Drops the two take messages, so that the ownership list afterwards shows what the destroy
    // sent.
    sent_.Clear();

    // This command works on the calling session itself and accepts a null record.
    EXPECT_EQ(Call(ses, VARN_SYS_SESSION_DESTROY, nullptr, error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(sent_.Ownership(), std::vector<std::string>{"free 0"});
    EXPECT_EQ(Session(0).SessionID, 0);
    EXPECT_EQ(Session(1).SessionID, other);
    // Two sessions were waiting in queue 5; the destroyed one's place is gone and one remains.
    EXPECT_EQ(Table().QueueLength(5), 1);
    EXPECT_TRUE(timers_->Timers().empty());
    EXPECT_FALSE(Table().ActiveSessions().GetSessionEntry(ses));
    EXPECT_TRUE(log_.Has("[Ses=" + std::to_string(ses) + ",Node=0] AutoSessionDestroy(FREE CHAN)")) << log_.All();
    EXPECT_TRUE(log_.Has("[Ses=" + std::to_string(ses) + "] AutoSessionDestroy()->OK"));
    // Destroying the session also posts an empty configuration text under its number.
    EXPECT_EQ(cfgTexts_, std::vector<std::string>{std::to_string(ses) + ":"});
}

TEST_F(SysCallTest, DeletionNoticeThatEndsSessionsRacesSessionDestroyWithoutDeadlock) {
    // Inside the deletion notice the library ends its sessions (hardware lock after the registry
    // lock) while another thread destroys a session of the same scenario (hardware lock, then the
    // registry lock). Both orders meet in every round.
    constexpr int32_t kScenario = 6, kRounds = 150;
    TActiveSCNList& registry = Table().ActiveSessions();
    // The rounds run on a thread of their own so that this one can watch the time. If the two lock
    // orders block each other, the test still ends.
    auto rounds = std::async(std::launch::async, [&] {
        for (int32_t round = 0; round < kRounds; ++round) {
            bool startNow = false;
            // The parameter makes the library end its sessions inside the deletion notice, which
            // is what brings the two lock orders together.
            ASSERT_TRUE(registry.AddScenario({kScenario, Lib("engine_scenario.so|Main"), "EndOnDeleting=1\r\n"}, startNow));
            // Every round uses a fresh pair of channels, 10 and 11 in round 0 up to 308 and 309 in
            // round 149, because a freed channel stays held until the server reports it.
            const int32_t first = 10 + 2 * round, second = first + 1;
            AddChannel(first);
            AddChannel(second);
            const int32_t a = OfferAndTake(first, kScenario), b = OfferAndTake(second, kScenario);
            ASSERT_GT(a, 0);
            ASSERT_GT(b, 0);
            // Started after the ASSERTs above and joined before the next one, so an early return
            // can't leave a joinable thread behind.
            std::thread destroyer([&] {
                int32_t error = 0;
                Call(b, VARN_SYS_SESSION_DESTROY, nullptr, error);
            });
            // The first call cannot finish the deletion while sessions exist, so it reports that
            // deleting is in progress. The second call, after the join, must find none left.
            EXPECT_EQ(registry.DeleteScenario(kScenario), scsDeleting);
            destroyer.join();
            // The notice ended both sessions: the repeated deletion completes.
            ASSERT_EQ(registry.DeleteScenario(kScenario), scsDeleted) << round;
            EXPECT_FALSE(registry.GetSessionEntry(a));
        }
    });
    if (rounds.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the deletion notice and a session destroy wait on each other\n");
        std::fflush(stderr);
        // Leaves without running destructors, since the future's destructor would wait for the
        // blocked thread for ever. The message is flushed by hand for the same reason.
        std::_Exit(1);  // the deadlocked threads cannot be joined
    }
    rounds.get();
}

TEST_F(SysCallTest, TimerAndQueueCommands) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    VarnCmdTimer t{};
    t.Length = sizeof t;
    t.Periodic = 1;
    t.Interval = 1000;
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_SET_TIMER, &t, error), 0);
    ASSERT_EQ(timers_->Timers().size(), 1u);
    EXPECT_EQ(timers_->Timers()[0].TimerID, +t.TimerID);
    EXPECT_EQ(timers_->Timers()[0].Owner, ses);
    EXPECT_TRUE(timers_->Timers()[0].Periodic);
    // Another session's timer is left running, but the call still returns 0. The error for an
    // unknown timer appears just when there is no such timer, as in the third kill below.
    EXPECT_EQ(Call(ses + 1, VARN_SYS_KILL_TIMER, &t, error), 0);  // not the owner's: left alone
    EXPECT_EQ(error, 0);
    EXPECT_EQ(timers_->Timers().size(), 1u);
    EXPECT_EQ(Call(ses, VARN_SYS_KILL_TIMER, &t, error), 0);
    EXPECT_TRUE(timers_->Timers().empty());
    EXPECT_EQ(Call(ses, VARN_SYS_KILL_TIMER, &t, error), 1);
    EXPECT_EQ(error, VARN_ERR_NO_TIMER);
    t.Length = 12;
    EXPECT_EQ(Call(ses, VARN_SYS_SET_TIMER, &t, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);

    VarnCmdQueue q{};
    q.Length = sizeof q;
    q.QueueID = 9;
    EXPECT_EQ(Call(ses, VARN_SYS_QUEUE_FIND, &q, error), 1);
    EXPECT_EQ(error, VARN_ERR_NO_QUEUE);
    EXPECT_EQ(Call(ses, VARN_SYS_QUEUE_ADD, &q, error), 0);
    EXPECT_EQ(Call(ses, VARN_SYS_QUEUE_FIND, &q, error), 0);
    EXPECT_EQ(+q.Position, 0);
    EXPECT_EQ(Call(ses, VARN_SYS_QUEUE_REMOVE, &q, error), 0);
    EXPECT_EQ(Table().QueueLength(9), 0);
    // An unknown code in the queue group is a failure with error 2, not the silent 0 that unknown
    // codes elsewhere get.
    EXPECT_EQ(Call(ses, 0x20050004u, &q, error), 1);
    EXPECT_EQ(error, 2);
    q.Length = 11;
    EXPECT_EQ(Call(ses, VARN_SYS_QUEUE_ADD, &q, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
}

TEST_F(SysCallTest, LogAndConfigurationTexts) {
    std::string rec;
    // The length of 17 is made up of 4 bytes for itself, 8 bytes before the text and the 5
    // letters.
    WireWriter(rec).u32(17).zeros(8).bytes("Hello", 5);
    int32_t error = 0;
    // No channel was taken in this test: the text commands need neither a node nor a known
    // session, and the 3 is passed along as it is.
    EXPECT_EQ(Call(3, VARN_SYS_LOG_TEXT, rec.data(), error), 0);
    EXPECT_TRUE(log_.Has("Hello"));
    rec.clear();
    // In this record the text follows the length directly, so 4 + 3 gives 7.
    WireWriter(rec).u32(7).bytes("abc");
    EXPECT_EQ(Call(3, VARN_SYS_CONFIG_TEXT, rec.data(), error), 0);
    rec.clear();
    // A record that holds nothing but its length is valid and posts an empty text, which is the
    // "3:" in the list below.
    WireWriter(rec).u32(4);
    EXPECT_EQ(Call(3, VARN_SYS_CONFIG_TEXT, rec.data(), error), 0);
    EXPECT_EQ(cfgTexts_, (std::vector<std::string>{"3:abc", "3:"}));
    EXPECT_EQ(Call(3, VARN_SYS_LOG_TEXT, nullptr, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
}

// The bridge's own result 5 and error 0x77 must come back untouched, while a refused command
// returns 1 and does not reach the bridge.
TEST_F(SysCallTest, RecordingCommandsCheckTheNodeAndReachTheBridge) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    VarnCmdRecording r{};
    r.Length = sizeof r;
    r.Node = 0;
    std::strcpy(reinterpret_cast<char*>(r.Data), "call.wav");
    int32_t error = 0;
    EXPECT_EQ(Call(ses, VARN_SYS_START_RECORD_FILE, &r, error), 5);
    EXPECT_EQ(error, 0x77);
    EXPECT_EQ(Call(ses, VARN_SYS_STOP_PLAY_MESSAGE, &r, error), 5);
    // The stop command gets the same record with the file name still in it, but the name is not
    // passed on.
    EXPECT_EQ(recording_.calls, (std::vector<std::string>{"record 0 call.wav", "stop play 0 "}));
    EXPECT_EQ(Call(ses + 1, VARN_SYS_START_PLAY_MESSAGE, &r, error), 1);
    EXPECT_EQ(error, VARN_ERR_NOT_OWNER);
    r.Node = 7680;
    EXPECT_EQ(Call(ses, VARN_SYS_STOP_RECORD_FILE, &r, error), 1);
    // A node outside the table gives the not-owner code in this group, whereas the channel
    // commands answer VARN_ERR_NODE.
    EXPECT_EQ(error, VARN_ERR_NOT_OWNER);
    r.Node = 0;
    r.Length = 271;
    EXPECT_EQ(Call(ses, VARN_SYS_START_PLAY_MESSAGE, &r, error), 1);
    EXPECT_EQ(error, VARN_ERR_RECORD);
    // The record still has the short length from above. Error 2 and not the record error shows
    // that the unknown code is recognised before the length matters.
    EXPECT_EQ(Call(ses, 0x20060005u, &r, error), 1);
    EXPECT_EQ(error, 2);
    EXPECT_EQ(recording_.calls.size(), 2u);
}

TEST_F(SysCallTest, CommandsOfLaterPartsSayTheyAreNotAvailable) {
    const int32_t ses = OfferAndTake(0, kKeeping);
    // Takes two codes far apart in the group, so that the whole group and not one command is seen
    // to answer this way.
    for (uint32_t code : {0x20040001u, 0x2004FFFFu}) {
        VarnCmdChannel c = Channel(0);
        int32_t error = 0;
        EXPECT_EQ(Call(ses, code, &c, error), 1) << std::hex << code;
        EXPECT_EQ(error, VARN_ERR_RECORD);
        char line[80];
        // The log line has the code as eight upper-case hex digits and must match exactly, session
        // number included.
        std::snprintf(line, sizeof line, "[Ses=%d] SysCall(Cmd=0x%08X)->FAIL //not available in this build yet", ses, code);
        EXPECT_TRUE(log_.Has(line)) << line;
    }
}

// The tariff group goes to the registered tariff bridge as it is, the session's identifier with it.
class TariffStandIn : public TariffBridgePart {
public:
    int32_t TariffCommand(int32_t session, uint32_t code, void* data, int32_t* errorOut) override {
        // Keeps the pointer itself and not a copy of the data, so it can be compared with the
        // caller's record but must not be read once that record is gone.
        seen.push_back({session, code, data});
        // A code with the top bit set does not fit a signed 32-bit value, hence the cast. The test
        // casts it back to see that the bits came through.
        if (errorOut) *errorOut = static_cast<int32_t>(0xF0000000u);
        return 4;
    }
    struct Seen {
        int32_t session;
        uint32_t code;
        void* data;
    };
    std::vector<Seen> seen;
};

class SysCallTariffTest : public SysCallTest {
protected:
    void AdjustOptions(tChansSessions::Options& options) override {
        // Keeps the recording bridge of the base fixture in place; without this call the override
        // would replace that setup.
        SysCallTest::AdjustOptions(options);
        options.Services.Tariff = &tariff_;
    }
    TariffStandIn tariff_;
};

TEST_F(SysCallTariffTest, TariffCommandsReachTheBridgeWithTheirSession) {
    VarnTarCall c{};
    c.Header.Size = sizeof c;
    int32_t error = 0;
    for (uint32_t code : {VARN_SYS_TAR_CALL_STARTED, VARN_SYS_TARIFF_QUERY}) {
        // Session 12 was not opened in this test, and the command still reaches the bridge:
        // checking the session is left to the tariff part.
        EXPECT_EQ(Call(12, code, &c, error), 4);
        EXPECT_EQ(static_cast<uint32_t>(error), 0xF0000000u);
    }
    ASSERT_EQ(tariff_.seen.size(), 2u);
    EXPECT_EQ(tariff_.seen[0].session, 12);
    EXPECT_EQ(tariff_.seen[0].code, VARN_SYS_TAR_CALL_STARTED);
    // The addresses are compared, which shows that the record was passed on directly and not
    // copied.
    EXPECT_EQ(tariff_.seen[0].data, &c);
    EXPECT_EQ(tariff_.seen[1].code, VARN_SYS_TARIFF_QUERY);
}

}  // namespace
}  // namespace varn::testing

namespace varn::testing {
namespace {

// A library thread that waits in a node request and then keeps calling while the table is taken
// down: its waiting call is woken without an answer, and the calls after it are turned away with
// an error result; none of them reaches the parts being freed.
using namespace std::chrono_literals;

class SysCallShutdownTest : public SysCallEngineTest {
protected:
    // Has to match the number in the [Scenario.6] section written below, or the offered call would
    // not find the scenario.
    static constexpr int32_t kProbing = 6;
    std::string ProbeFile() const { return folder_ / "probe.txt"; }
    void AdjustOptions(tChansSessions::Options&) override {
        // Appends to the settings so that what the fixture wrote before stays valid, and gives the
        // scenario the file in which its thread notes the results of its calls.
        std::ofstream(SettingsFile(), std::ios::binary | std::ios::app)
            << Lib("[Scenario.6]\r\nName=engine_scenario.so|Main\r\nProbeFile=") << ProbeFile() << "\r\n";
    }
    // Only the shutdown can end the wait.
    void AdjustSysCallOptions(tSysCalls::Options& options) override { options.NodeRequestTimeout = std::chrono::hours(1); }
};

// The thread's notes are the evidence: the waiting request must end with return 1, Result 1 and
// error 0x4000040, and the call after it with return 1 and error 0x2000013.
TEST_F(SysCallShutdownTest, ALibraryThreadCallingDuringShutdownGetsErrorResultsAndTheShutdownDoesNotWaitForItsRequest) {
    ASSERT_GT(OfferAndTake(0, kProbing), 0);
    // The thread's request went out: it waits (or is about to) for an answer that never comes.
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& p : sent_.Sent())
            if (p.size() > 9 && p[0] == 18 && p.find("NUMBER=555") != std::string::npos) return true;
        return false;
    }, 10s));
    // Runs the teardown on another thread so that a hang is noticed after 60 seconds. Since the
    // request would wait for an hour, ending within that time means the shutdown woke it. The
    // events are detached before the table is freed.
    auto destroyed = std::async(std::launch::async, [&] {
        table_->DetachBlkEvents();
        table_.reset();
    });
    ASSERT_EQ(destroyed.wait_for(60s), std::future_status::ready) << "the table waited for the library thread";
    // Collects the finished teardown and passes on any exception it threw before the file is read.
    destroyed.get();
    // autoFinalize joined the thread: both lines are there.
    EXPECT_EQ(platform::ReadWholeFile(ProbeFile()).value_or(""),
              "request Ret=1 Result=1 Error=0x4000040\nturned away Ret=1 Error=0x2000013\n");
}

}  // namespace
}  // namespace varn::testing
