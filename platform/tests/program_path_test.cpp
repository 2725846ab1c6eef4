/*
 * Checks which paths IsFullPath takes as full on the system the test is built for.
 */
#include "platform/program_path.h"

#include <gtest/gtest.h>

namespace varn {
namespace {

TEST(ProgramPath, FullPathsBeginAtARootOfThisSystem) {
    // The same text can differ by system: C:\VARN\HttpEvents.log is full on Windows and relative
    // elsewhere. A single leading backslash counts as a root on Windows even without a drive.
    const struct {
        const char* path;
        bool full;
    } cases[] = {
        {"/var/log/varn/HttpEvents.log", true},
        {"HttpEvents.log", false},
        {"Logs/HttpEvents.log", false},
        {"", false},
#ifdef _WIN32
        {"C:\\VARN\\HttpEvents.log", true},
        {"d:/VARN/HttpEvents.log", true},
        {"\\\\server\\share\\HttpEvents.log", true},
        {"\\HttpEvents.log", true},
        {"C:HttpEvents.log", false},  // the drive's current folder
        {"Logs\\HttpEvents.log", false},
#else
        {"C:\\VARN\\HttpEvents.log", false},
        {"\\HttpEvents.log", false},
#endif
    };
    for (const auto& c : cases) EXPECT_EQ(platform::IsFullPath(c.path), c.full) << c.path;
}

}  // namespace
}  // namespace varn
