/*
 * Checks how an exported symbol is matched to a plain name, which one wins when several match, and
 * how file name suffixes compare.
 */
#include "platform/export_names.h"

#include <gtest/gtest.h>

#include "platform/files.h"

using namespace varn::platform;

TEST(ExportNames, DecoratedFormsOfAStdcallExport) {
    struct Case {
        const char* exported;
        std::optional<ExportForm> form;
    } cases[] = {
        {"autoFinalize", ExportForm::Plain},
        {"_autoFinalize@0", ExportForm::Msvc},
        {"autoFinalize@0", ExportForm::MinGw},
        {"autoProcessMessage@24", std::nullopt},  // another name
        {"_autoFinalize", std::nullopt},          // no argument bytes
        {"autoFinalize@", std::nullopt},
        {"autoFinalize@1x", std::nullopt},
        {"autoFinalizeX@4", std::nullopt},
        {"__autoFinalize@4", std::nullopt},
        {"", std::nullopt},
    };
    // The wanted name must match whole, and the part after @ must be digits: autoFinalize@0 is
    // accepted, autoFinalize@1x is not.
    for (const Case& c : cases) EXPECT_EQ(ExportFormOf(c.exported, "autoFinalize"), c.form) << c.exported;
    EXPECT_EQ(ExportFormOf("x", ""), std::nullopt);
}

TEST(ExportNames, ThePlainNameComesFirstThenMsvcThenMinGw) {
    // The plain name wins although it stands last, so the order of the list does not decide.
    EXPECT_EQ(FindExport({"f@4", "_f@4", "f"}, "f"), "f");
    EXPECT_EQ(FindExport({"f@4", "_f@4"}, "f"), "_f@4");
    EXPECT_EQ(FindExport({"g", "f@8"}, "f"), "f@8");
    // No match gives an empty string; _g@4 decorates another name.
    EXPECT_EQ(FindExport({"g", "_g@4"}, "f"), "");
}

TEST(FileNames, SuffixesAsTheSystemComparesNames) {
#ifdef _WIN32
    const bool ignoresCase = true;
#else
    const bool ignoresCase = false;
#endif
    EXPECT_TRUE(FileNameEndsWith("IVR.dll", ".dll"));
    // Upper and lower case are the same only on Windows, so IVR.DLL ends with .dll there and not
    // elsewhere.
    EXPECT_EQ(FileNameEndsWith("IVR.DLL", ".dll"), ignoresCase);
    EXPECT_EQ(FileNameEndsWith("Greeting.VCS", ".vcs"), ignoresCase);
    EXPECT_FALSE(FileNameEndsWith("IVR.dll.bak", ".dll"));
    // The name is shorter than the suffix, so a comparison must not start before its first
    // character.
    EXPECT_FALSE(FileNameEndsWith("ll", ".dll"));
}
