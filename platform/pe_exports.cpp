/*
 * Walks a PE image held in memory from its DOS header through the file, optional and section
 * headers to the export directory, and collects the exported names. Headers are read at plain file
 * offsets, while the export tables are given as relative virtual addresses, so the section table
 * has to be read first for AddressMap to translate them. On Windows, the library checks built on
 * top take a path or a loaded image and also demand a DLL that fits this process's machine and
 * pointer width.
 */
#include "platform/pe_exports.h"

#include <algorithm>

#include "platform/wire.h"

namespace varn::platform {

namespace {

constexpr uint16_t kPe32 = 0x10b, kPe32Plus = 0x20b;
constexpr uint16_t kFileDll = 0x2000;
constexpr size_t kSectionHeaderSize = 40;
// Longer than any real entry point name; a runaway string is a broken file.
constexpr size_t kMaxNameLength = 4096;

// Returns false so that a caller can report and leave in one statement; error may be null when no
// reason is wanted.
bool Fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

struct Section {
    uint32_t address, size, offset;
};

// Maps a relative virtual address to its file offset through the section holding it; only the
// bytes the file really carries for the section count.
class AddressMap {
public:
    // Keeps a view of the image, not a copy: the bytes must outlive the map and the views At hands
    // out.
    AddressMap(std::string_view image, std::vector<Section> sections)
        : image_(image), sections_(std::move(sections)) {}

    // A view from the address to the end of its section's data in the file; false when unmapped.
    bool At(uint32_t rva, std::string_view& out) const {
        for (const auto& s : sections_) {
            // Comparing first keeps the unsigned subtraction from wrapping, and no address + size
            // is formed that could overflow. For address 0x1000 and size 0x200, 0x11FF is inside
            // and 0x1200 is not.
            if (rva < s.address || rva - s.address >= s.size) continue;
            const uint64_t begin = uint64_t{s.offset} + (rva - s.address);
            // A section may claim more bytes than the file has, so its end is cut to the image;
            // data starting past the end counts as unmapped.
            const uint64_t end = std::min<uint64_t>(uint64_t{s.offset} + s.size, image_.size());
            if (begin >= end) return false;
            out = image_.substr(begin, end - begin);
            return true;
        }
        return false;
    }

private:
    std::string_view image_;
    std::vector<Section> sections_;
};

}  // namespace

bool ReadPeExports(std::string_view image, PeExports& out, std::string* error) {
    // Clears earlier results. A failure in the export tables leaves the header fields set but
    // names empty.
    out = PeExports{};
    WireReader dos(image);
    if (dos.u16() != 0x5a4d) return Fail(error, "not a PE file (no MZ header)");
    dos.seek(0x3c);
    const uint32_t peOffset = dos.u32();
    if (!dos.ok()) return Fail(error, "not a PE file (no MZ header)");

    WireReader pe(image);
    char signature[4] = {};
    // The length is given because the signature holds zero bytes, at which a plain literal would
    // end.
    if (!pe.seek(peOffset) || !pe.bytes(signature, 4) || std::string_view(signature, 4) != std::string_view("PE\0\0", 4))
        return Fail(error, "not a PE file (no PE signature)");
    const uint16_t machine = pe.u16();
    const uint16_t sectionCount = pe.u16();
    pe.skip(12);  // time stamp, symbol table
    const uint16_t optionalSize = pe.u16();
    const uint16_t characteristics = pe.u16();
    if (!pe.ok()) return Fail(error, "truncated file header");
    const size_t optionalStart = pe.pos();

    const uint16_t magic = pe.u16();
    if (!pe.ok()) return Fail(error, "truncated optional header");
    if (magic != kPe32 && magic != kPe32Plus) return Fail(error, "unknown optional header");
    const bool plus = magic == kPe32Plus;
    // The count of data directories and the directories follow the fields of fixed size.
    const size_t countAt = plus ? 108 : 92;
    // Room for the four-byte count itself: at least 112 bytes for PE32+, 96 for PE32.
    if (optionalSize < countAt + 4) return Fail(error, "truncated optional header");
    pe.seek(optionalStart + countAt);
    const uint32_t directoryCount = pe.u32();
    uint32_t exportRva = 0, exportSize = 0;
    // Exports are the first directory, an address and a size of four bytes each. Without it both
    // stay zero, which is later taken as exporting nothing.
    if (directoryCount > 0 && optionalSize >= countAt + 12) {
        exportRva = pe.u32();
        exportSize = pe.u32();
    }
    if (!pe.ok()) return Fail(error, "truncated optional header");

    std::vector<Section> sections;
    // The table starts where the declared optional header size ends, not where reading stopped.
    if (!pe.seek(optionalStart + optionalSize)) return Fail(error, "truncated optional header");
    for (uint16_t i = 0; i < sectionCount; ++i) {
        pe.skip(8);  // name
        const uint32_t virtualSize = pe.u32();
        const uint32_t address = pe.u32();
        const uint32_t rawSize = pe.u32();
        const uint32_t rawOffset = pe.u32();
        // The name and four fields took 24 of the 40 bytes; the remaining 16 are passed over to
        // reach the next header.
        pe.skip(kSectionHeaderSize - 24);
        if (!pe.ok()) return Fail(error, "truncated section table");
        // Bytes past the raw data are zero-filled at load time and are not in the file.
        sections.push_back({address, virtualSize ? std::min(virtualSize, rawSize) : rawSize, rawOffset});
    }

    out.machine = machine;
    out.dll = (characteristics & kFileDll) != 0;
    out.pe32plus = plus;
    if (exportRva == 0 && exportSize == 0) return true;  // exports nothing

    const AddressMap map(image, std::move(sections));
    std::string_view directoryBytes;
    if (!map.At(exportRva, directoryBytes)) return Fail(error, "export directory outside the file");
    WireReader directory(directoryBytes);
    directory.skip(24);  // flags, time stamp, version, name, ordinal base, function count
    const uint32_t nameCount = directory.u32();
    directory.skip(4);  // address table
    const uint32_t namesRva = directory.u32();
    if (!directory.ok()) return Fail(error, "truncated export directory");
    // A library may export by ordinal alone; that is a success with no names.
    if (nameCount == 0) return true;

    std::string_view pointerBytes;
    // Dividing the size avoids overflow in nameCount * 4, and it bounds the reserve below by the
    // bytes really present.
    if (!map.At(namesRva, pointerBytes) || pointerBytes.size() / 4 < nameCount)
        return Fail(error, "export name table outside the file");
    WireReader pointers(pointerBytes);
    std::vector<std::string> names;
    names.reserve(nameCount);
    for (uint32_t i = 0; i < nameCount; ++i) {
        std::string_view text;
        if (!map.At(pointers.u32(), text)) return Fail(error, "export name outside the file");
        // One byte more than the limit, so a name of exactly 4096 characters still shows its
        // terminator.
        text = text.substr(0, kMaxNameLength + 1);
        const size_t end = text.find('\0');
        if (end == std::string_view::npos) return Fail(error, "export name without its end");
        if (end == 0) return Fail(error, "empty export name");
        names.emplace_back(text.substr(0, end));
    }
    out.names = std::move(names);
    return true;
}

}  // namespace varn::platform

#ifdef _WIN32
// The export check of this platform's libraries.
#include "platform/elf_exports.h"
#include "platform/files.h"

namespace varn::platform {

namespace {

constexpr uint16_t kMachine = sizeof(void*) == 8 ? 0x8664 : 0x14c;

bool CollectLibraryExports(std::string_view image, std::vector<std::string>& names, std::string* error) {
    PeExports exports;
    if (!ReadPeExports(image, exports, error)) return false;
    if (!exports.dll) return Fail(error, "not a shared library");
    // Both the machine number and the header format must match this build.
    if (exports.machine != kMachine || exports.pe32plus != (sizeof(void*) == 8))
        return Fail(error, "a library for another machine");
    // Appends, so names already in the list stay; a failed check adds nothing.
    names.insert(names.end(), exports.names.begin(), exports.names.end());
    return true;
}

}  // namespace

bool ReadLibraryExports(const std::string& path, std::vector<std::string>& names, std::string* error) {
    const auto image = ReadWholeFile(path);
    if (!image) {
        if (error) *error = LastSystemErrorText();
        return false;
    }
    return CollectLibraryExports(*image, names, error);
}

bool ReadLibraryExportsFromImage(std::string_view image, std::vector<std::string>& names, std::string* error) {
    return CollectLibraryExports(image, names, error);
}

}  // namespace varn::platform
#endif
