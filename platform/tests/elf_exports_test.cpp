/*
 * Checks that export names are read from a library's file without loading it. The sample libraries
 * write a marker file from their constructor, so a missing marker shows that their code did not
 * run. The second test gives the reader a missing file, plain text and images cut short, and then
 * the whole image to show that the same input is good when complete.
 */
#include "platform/elf_exports.h"

#include <gtest/gtest.h>

#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "test_folder.h"

using namespace varn::platform;

namespace {

const std::string kLibs = std::string(VARN_TEST_BINARY_DIR) + "/testlibs/";
// Must give the path that the library was built to write as MARKER_FILE, or the checks for its
// absence prove nothing.
std::string Marker(const char* lib) { return std::string(VARN_TEST_BINARY_DIR) + "/" + lib + ".constructed"; }

TEST(ElfExports, ChecksNamesWithoutRunningTheLibrary) {
    struct Case {
        const char* lib;
        bool complete;
        std::vector<std::string> missing;
    } cases[] = {
        {"exports_full", true, {}},
        {"exports_partial", false, {"autoFinalize"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lib);
        std::string path = kLibs + c.lib + ".so";
        // A marker left by an earlier run would look like a constructor that ran.
        RemoveFile(Marker(c.lib));
        std::vector<std::string> missing;
        std::string error;
        EXPECT_EQ(LibraryHasExports(path, {"autoInitialize", "autoFinalize"}, &missing, &error), c.complete)
            << error;
        // Only the names not found are listed: exports_partial keeps autoFinalize static, so that
        // one is reported and autoInitialize is not.
        EXPECT_EQ(missing, c.missing);
        std::vector<std::string> names;
        ASSERT_TRUE(ReadLibraryExports(path, names, &error)) << error;
        EXPECT_NE(std::find(names.begin(), names.end(), "autoInitialize"), names.end());
        EXPECT_EQ(std::find(names.begin(), names.end(), "Constructed"), names.end());  // static
        // Undefined imports such as fopen are not exports.
        EXPECT_EQ(std::find(names.begin(), names.end(), "fopen"), names.end());
        // The constructor did not run: no marker file.
        EXPECT_FALSE(FileExists(Marker(c.lib)));
    }
    // The marker does appear when the library is really loaded, so its absence above means something.
    RemoveFile(Marker("exports_full"));
    {
        auto lib = DynamicLibrary::Open(kLibs + "exports_full.so");
        ASSERT_TRUE(lib);
        EXPECT_TRUE(lib->Symbol("autoFinalize"));
    }
    EXPECT_TRUE(FileExists(Marker("exports_full")));
}

TEST(ElfExports, RefusesWhatIsNotALibrary) {
    varn::testing::TempFolder dir;
    std::string error;
    std::vector<std::string> names;
    EXPECT_FALSE(ReadLibraryExports(dir / "missing.so", names, &error));
    EXPECT_EQ(error, "No such file or directory");

    ASSERT_TRUE(ReplaceFile(dir / "text.so", "not an ELF file at all"));
    EXPECT_FALSE(ReadLibraryExports(dir / "text.so", names, &error));
    EXPECT_FALSE(error.empty());

    // A truncated copy of a real library fails or yields only real names, and never crashes.
    auto image = ReadWholeFile(kLibs + "exports_full.so");
    ASSERT_TRUE(image);
    // The cuts run from an empty image to one short of its last byte. Whether a cut succeeds is
    // left open, since the lost bytes may not matter for the names.
    for (size_t cut : {size_t{0}, size_t{16}, size_t{64}, image->size() / 2, image->size() - 1}) {
        // The vector is shared by the rounds, so names from an earlier cut must not be checked
        // again.
        names.clear();
        bool ok = ReadLibraryExportsFromImage(std::string_view(*image).substr(0, cut), names, &error);
        if (ok) {
            for (const auto& n : names) EXPECT_FALSE(n.empty());
        }
    }
    names.clear();
    EXPECT_TRUE(ReadLibraryExportsFromImage(*image, names, &error)) << error;
    // Both output pointers may be left out when only the answer matters.
    EXPECT_FALSE(LibraryHasExports(dir / "text.so", {"autoInitialize"}));
}

}  // namespace
