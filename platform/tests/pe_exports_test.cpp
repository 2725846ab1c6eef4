/*
 * Builds small PE images in memory, damages them and checks what ReadPeExports makes of each: the
 * export names in table order with the machine, DLL and PE32+ fields, or a refusal with an exact
 * error text. HandMade lays out a good image and keeps the offsets that differ between PE32 and
 * PE32+, so a case can patch a field without working out its place. Further tests cut images
 * short, read libraries built by the cross compiler and, on Windows, pass those libraries to
 * LibraryHasExports. Error texts are compared literally, so a reworded one in the reader must be
 * changed here too.
 */
#include "platform/pe_exports.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/elf_exports.h"
#include "platform/files.h"

using namespace varn::platform;

namespace {

// PE fields are little-endian whatever the host: 0x14c is stored as 4c 01. The string must already
// reach past at + 1, because indexing does not make it longer.
void Put16(std::string& image, size_t at, uint16_t v) {
    image[at] = static_cast<char>(v & 0xff);
    image[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& image, size_t at, uint32_t v) {
    Put16(image, at, static_cast<uint16_t>(v & 0xffff));
    Put16(image, at + 2, static_cast<uint16_t>(v >> 16));
}

// A small PE file laid out by hand: headers, one section at RVA 0x1000 (file offset 0x200) holding
// the export directory, its name pointer table and the names.
struct HandMade {
    // This puts the file header at 0x44 and the optional header at 0x58. The section header then
    // starts at 0x138 (PE32) or 0x148 (PE32+), and its 40 bytes end below the section data at
    // 0x200.
    static constexpr size_t kPe = 0x40, kFileHeader = kPe + 4, kOptional = kFileHeader + 20;
    static constexpr size_t kRaw = 0x200, kDirectory = kRaw, kPointers = kRaw + 40;
    static constexpr uint32_t kRva = 0x1000;
    std::string image;
    size_t sectionHeader = 0, exportEntry = 0, countField = 0;
    std::vector<size_t> nameAt;  // file offsets of the names

    explicit HandMade(std::vector<std::string> names, bool plus = false, uint16_t machine = 0x14c) {
        const uint16_t optionalSize = plus ? 240 : 224;
        sectionHeader = kOptional + optionalSize;
        // The fields before the directory count take more room in PE32+, so the count sits at 0xc4
        // there and at 0xb4 in PE32. The export directory is the first entry, right behind the
        // count.
        countField = kOptional + (plus ? 108 : 92);
        exportEntry = countField + 4;
        // Fields not written below stay zero, and the image ends at exactly kRaw, so the section
        // appended later lands on its file offset.
        image.assign(kRaw, '\0');
        image[0] = 'M', image[1] = 'Z';
        Put32(image, 0x3c, kPe);
        // The length is given because the signature holds two zero bytes, at which a plain literal
        // would end.
        image.replace(kPe, 4, std::string("PE\0\0", 4));
        Put16(image, kFileHeader, machine);
        Put16(image, kFileHeader + 2, 1);
        Put16(image, kFileHeader + 16, optionalSize);
        Put16(image, kFileHeader + 18, 0x2102);  // executable, 32-bit words, DLL
        Put16(image, kOptional, plus ? 0x20b : 0x10b);
        Put32(image, countField, 16);

        std::string section(40 + 4 * names.size(), '\0');
        // Of the directory only the name count and the address of the name pointer table are
        // filled in; the function and ordinal fields stay zero, and the image is still expected to
        // be read.
        Put32(section, 24, static_cast<uint32_t>(names.size()));
        Put32(section, 32, kRva + 40);
        for (size_t i = 0; i < names.size(); ++i) {
            // The size before the append is the offset of the name about to be added. With kNames
            // the names start after 40 + 12 = 52 bytes, so the pointers are 0x1034, 0x1043 and
            // 0x1054, and the section ends up 96 bytes long.
            Put32(section, 40 + 4 * i, static_cast<uint32_t>(kRva + section.size()));
            nameAt.push_back(kRaw + section.size());
            section += names[i];
            section += '\0';
        }
        image += section;
        Put32(image, exportEntry, kRva);
        Put32(image, exportEntry + 4, static_cast<uint32_t>(section.size()));
        image.replace(sectionHeader, 6, ".edata");
        Put32(image, sectionHeader + 8, static_cast<uint32_t>(section.size()));   // virtual size
        Put32(image, sectionHeader + 12, kRva);
        Put32(image, sectionHeader + 16, static_cast<uint32_t>(section.size()));  // raw size
        Put32(image, sectionHeader + 20, kRaw);
    }
};

const std::vector<std::string> kNames = {"autoFinalize@8", "autoInitialize@0", "plainHelper"};

// The image is 0x260 bytes long, 0x60 of them section. A name count of 0x40000000 asks for a table
// of 4 * 0x40000000 bytes, which is 0 in 32 bits, so a size computed in that width would pass for
// a small table. The cut directory starts at RVA 0x1058, 8 bytes before the section's end, where
// 40 are needed.
TEST(PeExports, ReadsHandMadeImagesAndRefusesBrokenOnes) {
    struct Case {
        const char* what;
        bool plus;
        // Runs on the finished image. The empty name case points at RVA 0x105f, the section's last
        // byte and a terminator; a virtual size of 52 ends just where the first name starts.
        std::function<void(HandMade&)> change;
        const char* error;  // nullptr: read, with the names below
        std::vector<std::string> names;
    } cases[] = {
        {"PE32 as made", false, [](HandMade&) {}, nullptr, kNames},
        {"PE32+ as made", true, [](HandMade&) {}, nullptr, kNames},
        {"no MZ", false, [](HandMade& m) { m.image[1] = 'X'; }, "not a PE file (no MZ header)", {}},
        {"header offset past the end", false, [](HandMade& m) { Put32(m.image, 0x3c, 0xfffffff0u); },
         "not a PE file (no PE signature)", {}},
        {"wrong signature", false, [](HandMade& m) { m.image[HandMade::kPe + 1] = 'X'; },
         "not a PE file (no PE signature)", {}},
        {"unknown optional header", false, [](HandMade& m) { Put16(m.image, HandMade::kOptional, 0x107); },
         "unknown optional header", {}},
        {"optional header too short", true, [](HandMade& m) { Put16(m.image, HandMade::kFileHeader + 16, 100); },
         "truncated optional header", {}},
        {"optional header past the end", false,
         [](HandMade& m) { Put16(m.image, HandMade::kFileHeader + 16, 0xfff0); }, "truncated optional header", {}},
        {"no data directories", false, [](HandMade& m) { Put32(m.image, m.countField, 0); }, nullptr, {}},
        {"no export directory", false, [](HandMade& m) { Put32(m.image, m.exportEntry, 0), Put32(m.image, m.exportEntry + 4, 0); },
         nullptr, {}},
        {"section table past the end", false, [](HandMade& m) { Put16(m.image, HandMade::kFileHeader + 2, 0xffff); },
         "truncated section table", {}},
        {"export directory in no section", false, [](HandMade& m) { Put32(m.image, m.exportEntry, 0x9000); },
         "export directory outside the file", {}},
        {"section data past the end", false, [](HandMade& m) { Put32(m.image, m.sectionHeader + 20, 0x100000); },
         "export directory outside the file", {}},
        {"section data offset wraps", false, [](HandMade& m) { Put32(m.image, m.sectionHeader + 20, 0xffffff00u); },
         "export directory outside the file", {}},
        {"directory cut by the section end", false,
         [](HandMade& m) { Put32(m.image, m.exportEntry, HandMade::kRva + static_cast<uint32_t>(m.image.size()) - HandMade::kRaw - 8); },
         "truncated export directory", {}},
        {"no names", false, [](HandMade& m) { Put32(m.image, HandMade::kDirectory + 24, 0); }, nullptr, {}},
        {"more names than the table holds", false,
         [](HandMade& m) { Put32(m.image, HandMade::kDirectory + 24, 0x40000000); }, "export name table outside the file", {}},
        {"name table in no section", false, [](HandMade& m) { Put32(m.image, HandMade::kDirectory + 32, 0x7000); },
         "export name table outside the file", {}},
        {"name in no section", false, [](HandMade& m) { Put32(m.image, HandMade::kPointers + 4, 0x5000); },
         "export name outside the file", {}},
        {"last name without its end", false,
         [](HandMade& m) {
             // Both sizes go from 96 to 95, so the zero byte behind plainHelper is outside the
             // section although still in the file.
             const auto shorter = static_cast<uint32_t>(m.image.size() - HandMade::kRaw - 1);
             Put32(m.image, m.sectionHeader + 8, shorter), Put32(m.image, m.sectionHeader + 16, shorter);
         },
         "export name without its end", {}},
        {"empty name", false,
         [](HandMade& m) { Put32(m.image, HandMade::kPointers, HandMade::kRva + static_cast<uint32_t>(m.image.size()) - HandMade::kRaw - 1); },
         "empty export name", {}},
        {"names past the virtual size are not loaded", false,
         [](HandMade& m) { Put32(m.image, m.sectionHeader + 8, 40 + 12); }, "export name outside the file", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandMade made(kNames, c.plus);
        c.change(made);
        PeExports exports;
        std::string error;
        const bool ok = ReadPeExports(made.image, exports, &error);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            // Names read before the fault was met must not remain, as when the second name pointer
            // is the bad one.
            EXPECT_TRUE(exports.names.empty());
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(exports.names, c.names);
            EXPECT_EQ(exports.machine, 0x14c);
            EXPECT_TRUE(exports.dll);
            EXPECT_EQ(exports.pe32plus, c.plus);
        }
    }
}

// The image ends with the terminator of its last name, so even the longest cut, 607 of 608 bytes,
// loses something the reader needs.
TEST(PeExports, EveryTruncationOfAnImageIsRefused) {
    for (bool plus : {false, true}) {
        const HandMade made(kNames, plus);
        PeExports exports;
        ASSERT_TRUE(ReadPeExports(made.image, exports));
        for (size_t cut = 0; cut < made.image.size(); ++cut) {
            std::string error;
            EXPECT_FALSE(ReadPeExports(std::string_view(made.image).substr(0, cut), exports, &error)) << cut;
            EXPECT_FALSE(error.empty()) << cut;
        }
    }
}

// Libraries and a program made by the cross compiler, read as a Windows loader would find them.
TEST(PeExports, ReadsWhatTheCrossCompilerMakes) {
#ifndef VARN_PE_TEST_LIBS
    GTEST_SKIP() << "i686-w64-mingw32-gcc is not installed: no Windows libraries to read";
#else
    const std::string dir = std::string(VARN_TEST_BINARY_DIR) + "/testlibs/";
    // The same functions under three naming styles; @8 and @0 give the argument bytes of a
    // __stdcall function. The program exports them too, but is no DLL.
    const struct {
        const char* file;
        bool dll;
        std::vector<std::string> names;
    } cases[] = {
        {"pe_mingw.dll", true, {"autoFinalize@8", "autoInitialize@0", "plainHelper"}},
        {"pe_plain.dll", true, {"autoFinalize", "autoInitialize", "plainHelper"}},
        {"pe_msvc.dll", true, {"_autoFinalize@8", "_autoInitialize@0", "plainHelper"}},
        {"pe_program.exe", false, {"autoFinalize@8", "autoInitialize@0", "plainHelper"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto image = ReadWholeFile(dir + c.file);
        ASSERT_TRUE(image);
        PeExports exports;
        std::string error;
        ASSERT_TRUE(ReadPeExports(*image, exports, &error)) << error;
        EXPECT_EQ(exports.names, c.names);
        EXPECT_EQ(exports.dll, c.dll);
        EXPECT_EQ(exports.machine, 0x14c);
        EXPECT_FALSE(exports.pe32plus);
        // A cut file is refused or, when the cut leaves the export tables whole, gives the same names.
        for (size_t cut = 0; cut < image->size(); cut += (cut < 1024 ? 1 : 61)) {
            // Each length below 1024 is tried, then one in 61. A new object per cut keeps an
            // earlier result from passing as this one's.
            PeExports part;
            if (ReadPeExports(std::string_view(*image).substr(0, cut), part)) {
                EXPECT_EQ(part.names, c.names) << cut;
            }
        }
    }
#endif
}

#if defined(_WIN32) && defined(VARN_PE_TEST_LIBS)
// Here the export check itself reads PE files, and finds a __stdcall entry point under any of the
// names a compiler gives it.
TEST(PeExports, TheExportCheckAcceptsDecoratedNames) {
    const std::string dir = std::string(VARN_TEST_BINARY_DIR) + "/testlibs/";
    for (const char* file : {"pe_mingw.dll", "pe_plain.dll", "pe_msvc.dll"}) {
        SCOPED_TRACE(file);
        std::vector<std::string> missing;
        std::string error;
        EXPECT_TRUE(LibraryHasExports(dir + file, {"autoInitialize", "autoFinalize", "plainHelper"}, &missing, &error))
            << error;
        // One absent name is enough to fail the call, and the list then holds that name without
        // the one that was found.
        EXPECT_FALSE(LibraryHasExports(dir + file, {"autoInitialize", "autoOpenSession"}, &missing, &error));
        EXPECT_EQ(missing, std::vector<std::string>{"autoOpenSession"});
    }
    std::string error;
    // The program does export autoInitialize@0, so it is refused for its kind and not for a
    // missing name.
    EXPECT_FALSE(LibraryHasExports(dir + "pe_program.exe", {"autoInitialize"}, nullptr, &error));
    EXPECT_EQ(error, "not a shared library");
}
#endif

}  // namespace
