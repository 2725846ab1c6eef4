/*
 * Checks how full variable names map to a section and an entry key, and how the container's text
 * form is written and read back. The tests set variables or load text, then compare values read
 * back or the exact Name=Value lists, which also exposes order and spelling. Hand-written hex pins
 * the format itself, which a round trip alone would not.
 */
#include "variables/variable_container.h"

#include <gtest/gtest.h>

#include "platform/cp1251.h"

namespace varn {
namespace {

using Items = std::vector<std::string>;

TEST(VariableNames, ResolveToSectionAndKey) {
    struct Case {
        std::string set, get;
        bool same;
    };
    // The two spellings have opposite case in each letter, so a match needs CP1251 case folding;
    // ASCII folding would leave them different.
    const std::string name = std::string("InCall.") + std::string("ИмяАбонента"_cp1251);
    const std::string other = std::string("InCall.") + std::string("иМЯаБОНЕНТА"_cp1251);
    const Case cases[] = {
        {"A", "a", true},                          // entry names ignore letter case
        {name, other, true},                       // Cyrillic letters too
        {"Sum", "User.Sum", true},                 // no section part: "User"
        {"User.InCall.X", "InCall.X", false},      // entry InCall.X of "User" vs entry X of "InCall"
        {"incall.AON", "InCall.AON", false},       // section names keep their case
        {"Foo.Bar", "User.Foo.Bar", true},         // unknown section: whole name in "User"
        {"Foo.Bar", "foo.bar", true},
        {"InCall.Redirector.About", "InCall.redirector.about", true},
    };
    for (const Case& c : cases) {
        // A fresh container per row keeps a variable set by an earlier row from satisfying a later
        // lookup.
        tVariableContainer v;
        v.SetVariable(c.set, "1");
        EXPECT_EQ(v.GetVariable(c.set), "1") << c.set;
        // An unset variable reads as an empty string, so "" here means the two names reach
        // different entries.
        EXPECT_EQ(v.GetVariable(c.get), c.same ? "1" : "") << c.set << " / " << c.get;
    }
}

TEST(VariableNames, EntriesLandWhereTheNameSays) {
    tVariableContainer v;
    v.SetVariable("InCall.Redirector.About", "x");
    v.SetVariable("Foo.Bar", "y");
    v.SetVariable("incall.AON", "z");
    v.SetVariable("User.Sum", "5");
    EXPECT_EQ(v.InCall().Values(), Items{"Redirector.About=x"});
    EXPECT_EQ(v.User().Values(), (Items{"Foo.Bar=y", "incall.AON=z", "Sum=5"}));
    EXPECT_EQ(v.FindSection("Tar", true), &v.Tar());
    EXPECT_EQ(v.FindSection("tar", true), nullptr);
    EXPECT_EQ(v.FindSection("tar", false), &v.User());
}

TEST(VariableContainer, ReplaceKeepsOrderAndEmptyDeletes) {
    tVariableContainer v;
    v.SetVariable("User.a", "1");
    v.SetVariable("User.b", "2");
    // Differs from User.a only in case, so it overwrites that entry, which keeps its place and
    // spelling: a=3, not A=3.
    v.SetVariable("User.A", "3");
    EXPECT_EQ(v.User().Values(), (Items{"a=3", "b=2"}));
    v.SetVariable("User.a", "");
    EXPECT_EQ(v.User().Values(), Items{"b=2"});
    EXPECT_EQ(v.GetText().find("613D"), std::string::npos);  // "a=" is gone from the text
}

TEST(VariableContainer, EmptyContainerText) {
    // Empty sections are still written, so loading this text clears all five.
    EXPECT_EQ(tVariableContainer().GetText(), "System=,InCall=,OutCall=,User=,Tar=");
}

TEST(VariableContainer, HexTextIsTheQuotedListInUpperCaseHex) {
    tVariableContainer v;
    v.SetVariable("User.a", "1");
    v.SetVariable("System.x", "p q");
    // "x=p q" is quoted: 22 78 3D 70 20 71 22
    EXPECT_EQ(v.GetText(), "System=22783D70207122,InCall=,OutCall=,User=613D31,Tar=");
    // Я is DF in CP1251, above 7F, so this also covers bytes that are negative in a signed char.
    std::string cyr(std::string("Я"_cp1251) + "=1");
    tContainer c("User");
    c.SetListText(cyr);
    EXPECT_EQ(c.GetHexText(), "DF3D31");
}

TEST(VariableContainer, TextRoundTripKeepsAwkwardValues) {
    tVariableContainer v;
    // AON goes into InCall before this variable, making this the section's last entry; substr(7)
    // below strips the seven characters of "InCall.".
    const std::string cyrName = std::string("InCall.") + std::string("Город"_cp1251);
    const std::string cyrValue = std::string("Москва, \"Центр\""_cp1251);
    const std::pair<std::string, std::string> vars[] = {
        {"InCall.AON", "84951234567"},
        {cyrName, cyrValue},
        {"OutCall.Expr", "a=b=c"},
        {"User.List", "1,2,,3,"},
        {"User.Quoted", "\"\"x\"\""},
        {"User.Spaces", "  lead and trail  "},
        {"Tar.Tab", "a\tb"},
        {"Foo.Bar", "unknown section"},
        {"System.Maratory", "0"},
    };
    for (auto& [n, val] : vars) v.SetVariable(n, val);

    const std::string text = v.GetText();
    for (char c : text) ASSERT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '=' || c == ',') << text;

    tVariableContainer back;
    back.SetText(text);
    for (auto& [n, val] : vars) EXPECT_EQ(back.GetVariable(n), val) << n;
    EXPECT_EQ(back.GetText(), text);
    // Names keep the spelling they were set with.
    EXPECT_EQ(back.InCall().Values().back(), cyrName.substr(7) + "=" + cyrValue);
}

TEST(VariableContainer, SetTextReplacesOnlyTheNamedSections) {
    tVariableContainer v;
    v.SetVariable("User.a", "1");
    v.SetVariable("InCall.b", "2");
    v.SetVariable("Tar.c", "3");
    // An empty hex text still names its section, so User is emptied while InCall stays.
    v.SetText("User=");
    EXPECT_EQ(v.GetVariable("User.a"), "");
    EXPECT_EQ(v.GetVariable("InCall.b"), "2");
    // The hex texts decode to d=4, e=5 and f=6; each load replaces the section's whole list, so
    // d=4 does not survive.
    v.SetText("Tar=643D34,Tar=653D35,Nope=663D36");  // second Tar wins; unknown name loads into "User"
    EXPECT_EQ(v.Tar().Values(), Items{"e=5"});
    EXPECT_EQ(v.User().Values(), Items{"f=6"});
    EXPECT_EQ(v.GetVariable("InCall.b"), "2");
}

TEST(ContainerHex, DecodingSkipsZeroInvalidAndUnpairedCharacters) {
    struct Case {
        std::string hex;
        Items entries;
    };
    const Case cases[] = {
        {"613D31", {"a=1"}},
        {"613d31", {"a=1"}},            // digits of either case
        {"61003D31", {"a=1"}},          // a zero byte cannot be carried
        {"61ZZ3D31", {"a=1"}},          // an invalid pair is skipped
        {"613D313", {"a=1"}},           // the unpaired last character is ignored
        {"", {}},
        {"6", {}},
    };
    for (const Case& c : cases) {
        tContainer s("User");
        // This entry must vanish even when nothing decodes, which shows that loading replaces
        // rather than merges.
        s.SetValue("old", "gone");
        s.SetHexText(c.hex);
        EXPECT_EQ(s.Values(), c.entries) << c.hex;
    }
}

TEST(VariableContainer, SetVariablesTakesACommaList) {
    tVariableContainer v;
    // Quotes around a whole item keep its comma from ending it; the space before the opening quote
    // does not join the name.
    v.SetVariables("InCall.AON=123, \"User.Msg=a, b\",Foo.X=1=2,User.Gone=");
    EXPECT_EQ(v.GetVariable("InCall.AON"), "123");
    EXPECT_EQ(v.GetVariable("User.Msg"), "a, b");
    EXPECT_EQ(v.GetVariable("Foo.X"), "1=2");
    // The two entries are Msg and Foo.X; the empty value for Gone creates none.
    EXPECT_EQ(v.User().Values().size(), 2u);
}

}  // namespace
}  // namespace varn
