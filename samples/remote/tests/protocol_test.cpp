// The application protocol's reader, writer and event texts, from bytes as they come.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json.h"
#include "protocol.h"
#include "varn_sdk.h"

namespace {

using remote::Json;

TEST(RemoteJson, ReadsDocumentsAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"id":1,"cmd":"play","phrases":[1,2,3]})", true},
        {R"(  {"a":{"b":[true,false,null,-0.5e3,"x\u00e9\ud83d\ude00"]}}  )", true},
        {"[]", true},
        {"", false},
        {"{", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\ud800"})", false},
        {"{\"a\":\"tab\there\"}", false},
        {R"({"a":1} {"b":2})", false},
        {R"({"a":tru})", false},
        {R"({"a":"unterminated)", false},
    };
    for (const Case& c : cases) {
        Json value;
        std::string error;
        EXPECT_EQ(remote::ParseJson(c.text, value, error), c.ok) << c.text << " " << error;
    }
    // Nesting beyond the bound is refused rather than followed.
    Json value;
    std::string error;
    EXPECT_FALSE(remote::ParseJson(std::string(100000, '['), value, error));
    // Twenty closed levels must still parse, so the nesting bound cannot be lowered below that.
    EXPECT_TRUE(remote::ParseJson(std::string(20, '[') + std::string(20, ']'), value, error));
}

TEST(RemoteJson, KeepsValuesAndWritesThemBack) {
    Json value;
    std::string error;
    ASSERT_TRUE(remote::ParseJson(R"({"id":"a\"b","n":9007199254740993,"s":"\u0416\n","f":1.5,"t":true})", value, error));
    EXPECT_EQ(remote::StringMember(value, "id").value(), "a\"b");
    // The number is 2^53 + 1; a parser that went through a double would return 9007199254740992.
    EXPECT_EQ(remote::IntMember(value, "n").value(), 9007199254740993LL);  // exact, beyond a double
    EXPECT_EQ(remote::StringMember(value, "s").value(), "\xD0\x96\n");
    // A fraction gives no value instead of being cut to 1.
    EXPECT_FALSE(remote::IntMember(value, "f").has_value());
    EXPECT_EQ(remote::BoolMember(value, "t").value(), true);
    // Members come back in the order they were read. The Cyrillic letter is written as plain UTF-8
    // although it came in as an escape, while the quote and the newline are escaped again.
    EXPECT_EQ(remote::WriteJson(value), R"({"id":"a\"b","n":9007199254740993,"s":"Ж\n","f":1.5,"t":true})");
    EXPECT_EQ(remote::Quote(std::string("\x01\x7f", 2)), "\"\\u0001\\u007f\"");
}

// The explicit size keeps the zero bytes inside a record, which a plain C string conversion would
// stop at.
std::string Bytes(const void* rec, size_t n) { return std::string(static_cast<const char*>(rec), n); }

TEST(RemoteEvents, KeysAsUsersWriteThem) {
    struct Case {
        int32_t value;
        const char* key;
    };
    // Codes and key names overlap: 'B' is the star key, while the key named B comes from 'E'. 'A'
    // and 0 have no key and give an empty name.
    const Case cases[] = {{'0', "0"}, {'9', "9"}, {'B', "*"}, {'C', "#"}, {'D', "A"}, {'E', "B"}, {'F', "C"}, {'A', ""}, {0, ""}};
    for (const Case& c : cases) EXPECT_EQ(remote::KeyName(c.value), c.key) << c.value;
    VarnDigitRec digit{};
    digit.Length = sizeof digit;
    digit.Node = 3;
    // The line carries both forms of this value: the key "#" and the raw code 67, which is 'C' in
    // ASCII.
    digit.Value = 'C';
    digit.Kind = 1;
    std::string name;
    EXPECT_EQ(remote::EventLine(VARN_MSG_ONDTMF, Bytes(&digit, sizeof digit), name),
              R"({"event":"dtmf","node":3,"key":"#","code":67})");
    EXPECT_EQ(name, "dtmf");
}

TEST(RemoteEvents, RecordsByNameAndAnythingElseInHex) {
    VarnVoiceRec voice{};
    voice.Length = sizeof voice;
    voice.Node = 2;
    voice.Value = 1;
    VarnIncomingCallRec call{};
    call.Length = sizeof call;
    call.Node = 1;
    std::strcpy(call.CalledNumber, "100");
    // C3 and EB are the letters Гл in CP1251, which the expected route shows.
    std::strcpy(call.Root, "\xC3\xEB");  // CP1251 text, written as UTF-8
    VarnTimerRec timer{};
    timer.Length = sizeof timer;
    timer.TimerID = 7;
    timer.FireCount = 1;
    VarnNodeRec offline{};
    offline.Length = sizeof offline;
    offline.Node = 4;
    const unsigned char odd[] = {5, 0, 0, 0, 0xAB};
    VarnNodeRec shortRec{};
    shortRec.Length = 5;  // claims less than its layout
    struct Case {
        uint32_t code;
        std::string record;
        const char* line;
        const char* name;
    };
    // A known code gets its named form only if the record is long enough for it. The five-byte and
    // the empty ONHOLD records therefore fall back to the generic message, as the unknown code
    // does, with the code in decimal and the bytes in lowercase hex.
    const Case cases[] = {
        {VARN_MSG_ONVOICE, Bytes(&voice, sizeof voice), R"({"event":"phrase_end","node":2})", "phrase_end"},
        {VARN_MSG_ONCALL, Bytes(&call, sizeof call),
         R"({"event":"call","node":1,"called":"100","second":"","attribute":0,"route":"Гл"})", "call"},
        {VARN_MSG_TIMER, Bytes(&timer, sizeof timer), R"({"event":"timer","timer":7,"count":1})", "timer"},
        {VARN_MSG_ONOFFLINE, Bytes(&offline, sizeof offline), R"({"event":"offline","node":4,"value":0})", "offline"},
        {0x10990001u, Bytes(odd, sizeof odd), R"({"event":"message","code":278462465,"hex":"05000000ab"})", "message"},
        {VARN_MSG_ONHOLD, Bytes(&shortRec, 5), R"({"event":"message","code":268632067,"hex":"0500000000"})", "message"},
        {VARN_MSG_ONHOLD, std::string(), R"({"event":"message","code":268632067,"hex":""})", "message"},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(remote::EventLine(c.code, c.record, name), c.line);
        // The name handed back matches the event member of the line, also for the fallback, where
        // it is "message".
        EXPECT_EQ(name, c.name);
    }
}

TEST(RemoteEvents, TheSessionLineSplitsParametersFromVariables) {
    // Names match without regard to case and the first one wins, so GreetingPhrase stays 1,1,1 and
    // the later 9 is dropped. A line without an equals sign is skipped.
    const std::string params =
        "App=127.0.0.1:1\r\nGreetingPhrase=1,1,1\r\ngreetingphrase=9\r\nInCall.Node=5\r\nInCall.AON=4951234567\r\n"
        "InCall.NumberIn=100\r\nSystem.Maratory=0\r\nbroken line\r\n";
    // Names starting with InCall. or System. go to the variables and the rest to the parameters.
    // Values stay strings there, but node is repeated as the number 5, and caller and called are
    // taken from InCall.AON and InCall.NumberIn.
    EXPECT_EQ(remote::SessionLine(12, "Remote", params),
              R"({"event":"session","version":1,"session":12,"node":5,"scenario":"Remote",)"
              R"("parameters":{"App":"127.0.0.1:1","GreetingPhrase":"1,1,1"},)"
              R"("variables":{"InCall.Node":"5","InCall.AON":"4951234567","InCall.NumberIn":"100","System.Maratory":"0"},)"
              R"("caller":"4951234567","called":"100"})");
}

TEST(RemoteEvents, ErrorsHaveNamesAndNumbers) {
    EXPECT_EQ(remote::ErrorObject(VARN_ERR_NODE), R"({"name":"NODE","number":67108880})");
    EXPECT_EQ(remote::ErrorObject(remote::kErrBadLine), R"({"name":"BAD_LINE","number":2130706433})");
    // An unknown number keeps its value under the general name ERROR.
    EXPECT_EQ(remote::ErrorObject(12345), R"({"name":"ERROR","number":12345})");
    std::string bytes;
    // Digits of either case are read, but Hex writes lowercase, so A0 returns as a0.
    EXPECT_TRUE(remote::FromHex("00ffA0", bytes));
    EXPECT_EQ(remote::Hex(bytes), "00ffa0");
    // An odd count of digits is refused, as are characters that are not hex digits.
    EXPECT_FALSE(remote::FromHex("0", bytes));
    EXPECT_FALSE(remote::FromHex("zz", bytes));
}

}  // namespace
