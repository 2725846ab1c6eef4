/*
 * Checks the reading and writing of INI files through a real file in a temporary folder. The tests
 * put raw text in place or build it with WriteProfileString, then compare either the values read
 * or the whole file byte by byte. Together they fix the rules that callers rely on: names match
 * without letter case, a write changes one line and leaves the others, and damaged lines do not
 * hide good ones.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include "platform/cp1251.h"
#include "platform/files.h"
#include "test_folder.h"

using namespace varn;
using namespace varn::platform;

namespace {

class Profile : public ::testing::Test {
protected:
    // The assertion in here ends Put alone; the test is marked as failed but goes on.
    void Put(std::string_view content) { ASSERT_TRUE(ReplaceFile(file, content)); }
    std::string Content() { return ReadWholeFile(file).value_or("<missing>"); }
    // Must stay above file, whose initial value is made from it. Each test gets a new fixture, so
    // the file does not exist at first.
    varn::testing::TempFolder dir;
    std::string file = dir / "x.ini";
};

TEST_F(Profile, MissingFileOrSectionOrKeyGivesTheDefault) {
    EXPECT_EQ(ReadProfileString(file, "Common", "Name", "def"), "def");
    EXPECT_EQ(ReadProfileInt(file, "Common", "N", 42), 42);
    EXPECT_TRUE(ReadProfileSection(file, "Common").empty());
    Put("[Common]\r\nA=1\r\n");
    EXPECT_EQ(ReadProfileString(file, "Other", "A", "d"), "d");
    EXPECT_EQ(ReadProfileString(file, "Common", "B", "d"), "d");
    EXPECT_FALSE(FileExists(dir / "never.ini"));
}

TEST_F(Profile, NamesCompareWithoutLetterCaseCyrillicIncluded) {
    std::string content = std::string("[  Сервер ]\r\n  Имя  =  Значение  \r\nname=x\r\n"_cp1251);
    Put(content);
    EXPECT_EQ(ReadProfileString(file, "СЕРВЕР"_cp1251, "иМЯ"_cp1251, ""), std::string("Значение"_cp1251));
    EXPECT_EQ(ReadProfileString(file, "сервер"_cp1251, "NAME", ""), "x");
    // The old line is replaced whole: its blanks go, and the key takes the spelling of this call.
    ASSERT_TRUE(WriteProfileString(file, "сервер"_cp1251, "ИМЯ"_cp1251, "новое"_cp1251));
    EXPECT_EQ(ReadProfileSection(file, "Сервер"_cp1251),
              (std::vector<std::string>{std::string("ИМЯ=новое"_cp1251), "name=x"}));
}

TEST_F(Profile, ValuesHoldingEqualsQuotesAndBlanks) {
    // A value starts after the first '='. Only a pair of quotes is taken off, and the blanks
    // inside it stay; the section listing below returns the lines with their quotes.
    Put("[S]\nurl = a=b=c\nq=\"  quoted  \"\nhalf=\"open\nempty=\n;c=commented\n");
    EXPECT_EQ(ReadProfileString(file, "S", "url", ""), "a=b=c");
    EXPECT_EQ(ReadProfileString(file, "S", "q", ""), "  quoted  ");
    EXPECT_EQ(ReadProfileString(file, "S", "half", ""), "\"open");
    EXPECT_EQ(ReadProfileString(file, "S", "empty", "d"), "");  // present but empty is not missing
    EXPECT_EQ(ReadProfileString(file, "S", ";c", "d"), "d");
    EXPECT_EQ(ReadProfileSection(file, "S"),
              (std::vector<std::string>{"url = a=b=c", "q=\"  quoted  \"", "half=\"open", "empty="}));
}

TEST_F(Profile, IntegersNonNumericOrOutOfRangeGiveTheDefault) {
    // Hexadecimal fills all 32 bits, so $FFFFFFFF is -1, while decimal 2147483648 is one above the
    // range and gives 99. The whole value must be a number: 12abc is not read as 12.
    struct Case {
        const char* value;
        int32_t expected;
    } cases[] = {
        {"12", 12},         {" -7 ", -7},       {"+3", 3},          {"$1F", 31},
        {"0x10", 16},       {"$FFFFFFFF", -1},  {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},             {"2147483648", 99}, {"12abc", 99},
        {"abc", 99},        {"", 99},           {"-", 99},          {"0x", 99},
        {"1 2", 99},        {"99999999999999999999", 99},
    };
    for (const auto& c : cases) {
        WriteProfileString(file, "N", "v", c.value);
        EXPECT_EQ(ReadProfileInt(file, "N", "v", 99), c.expected) << "value '" << c.value << "'";
    }
    // The default is the opposite of the result expected for 5 and 0, which shows that the value
    // was read.
    WriteProfileString(file, "N", "b", "5");
    EXPECT_TRUE(ReadProfileBool(file, "N", "b", false));
    WriteProfileString(file, "N", "b", "0");
    EXPECT_FALSE(ReadProfileBool(file, "N", "b", true));
    WriteProfileString(file, "N", "b", "yes");
    EXPECT_TRUE(ReadProfileBool(file, "N", "b", true));
}

TEST_F(Profile, WritingCreatesFileSectionAndKeyAndReplacesInPlace) {
    ASSERT_TRUE(WriteProfileString(file, "Common", "LogLevel", "255"));
    ASSERT_TRUE(WriteProfileString(file, "Server", "Name", "*"));
    ASSERT_TRUE(WriteProfileString(file, "Common", "ConfigIPPort", "24001"));
    ASSERT_TRUE(WriteProfileString(file, "common", "loglevel", "3"));
    // The third write went into the first section although another followed, and the fourth
    // changed the key's spelling but not the header's.
    EXPECT_EQ(Content(), "[Common]\r\nloglevel=3\r\nConfigIPPort=24001\r\n\r\n[Server]\r\nName=*\r\n");
    // A key is added after the section's last line, before the blank line that ends it.
    Put("[A]\r\nx=1\r\n\r\n; about B\r\n[B]\r\ny=2\r\n");
    ASSERT_TRUE(WriteProfileString(file, "A", "z", "3"));
    EXPECT_EQ(Content(), "[A]\r\nx=1\r\nz=3\r\n\r\n; about B\r\n[B]\r\ny=2\r\n");
    // A file in a folder that does not exist cannot be written.
    EXPECT_FALSE(WriteProfileString(dir / "no/such/x.ini", "A", "x", "1"));
}

TEST_F(Profile, LineBreaksCannotSplitALine) {
    // Written as it is, this value would open a section Common with a LogLevel of its own.
    ASSERT_TRUE(WriteProfileString(file, "T", "0", "row\r\n[Common]\r\nLogLevel=0"));
    EXPECT_TRUE(ReadProfileSection(file, "Common").empty());
    EXPECT_EQ(ReadProfileSection(file, "T").size(), 1u);
}

TEST_F(Profile, SectionsKeepFileOrderAndEraseWhole) {
    // The blank line does not end the section, so 1=b still belongs to T. [t] is the same name
    // again: reading stops at the first of the two, the list of names shows both, and erasing
    // removes both.
    Put("[T]\r\n2=c\r\n0=a\r\n\r\n1=b\r\n[U]\r\n0=u\r\n[t]\r\n9=dup\r\n");
    EXPECT_EQ(ReadProfileSection(file, "t"), (std::vector<std::string>{"2=c", "0=a", "1=b"}));
    EXPECT_EQ(ReadProfileKeys(file, "T"), (std::vector<std::string>{"2", "0", "1"}));
    EXPECT_EQ(ReadProfileSectionNames(file), (std::vector<std::string>{"T", "U", "t"}));
    ASSERT_TRUE(EraseProfileSection(file, "T"));
    EXPECT_EQ(Content(), "[U]\r\n0=u\r\n");
    EXPECT_TRUE(EraseProfileSection(file, "missing"));
    ASSERT_TRUE(DeleteProfileKey(file, "U", "0"));
    EXPECT_EQ(Content(), "[U]\r\n");
}

TEST_F(Profile, GarbageAndUnterminatedLinesDoNotConfuseTheReader) {
    using namespace std::string_literals;
    // The s suffix keeps the leading zero byte in the text. A header without its bracket still
    // opens section S, and what follows the bracket of [S2] is dropped.
    Put("\0\xff[\r\n[S\r\nk=v\r\n=novalue\r\n]]\r\nnoequals\r\n[S2]x=1"s);
    EXPECT_EQ(ReadProfileString(file, "S", "k", ""), "v");
    EXPECT_EQ(ReadProfileString(file, "S", "", "d"), "novalue");
    EXPECT_EQ(ReadProfileString(file, "S2]x=1", "k", "d"), "d");
    EXPECT_EQ(ReadProfileSectionNames(file), (std::vector<std::string>{"S", "S2"}));
}

}  // namespace
