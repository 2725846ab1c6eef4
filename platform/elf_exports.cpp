/*
 * Lists the names a shared library defines for others by walking its ELF sections with libelf,
 * either from a file or from an image in memory. Both readers set up libelf, obtain an Elf handle
 * and pass it to Collect, which turns away anything but a shared object of the class and machine
 * this program was built for. Names are appended to the caller's vector, which is not cleared
 * first.
 */
#include "platform/elf_exports.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>

#include "platform/files.h"

namespace varn::platform {

namespace {

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#else
// -1 switches off the machine check in Collect; on other processors only the 32- or 64-bit class
// is compared.
constexpr int kMachine = -1;
#endif
constexpr int kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

bool Collect(Elf* elf, std::vector<std::string>& names, std::string* error) {
    if (elf_kind(elf) != ELF_K_ELF) return Fail(error, "not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf, &eh)) return Fail(error, elf_errmsg(-1));
    if (eh.e_type != ET_DYN) return Fail(error, "not a shared library");
    if (gelf_getclass(elf) != kClass || (kMachine >= 0 && eh.e_machine != kMachine))
        return Fail(error, "a library for another machine");
    bool found = false;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_DYNSYM) continue;
        // Set before the entries are looked at, so a table without usable symbols is a success
        // with no names, while a library without the table fails.
        found = true;
        if (sh.sh_entsize == 0) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data) continue;
        // The smaller of two counts: a header that claims 100 entries over data for 40 is read up
        // to 40.
        size_t count = std::min<size_t>(sh.sh_size / sh.sh_entsize, data->d_size / sh.sh_entsize);
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
            int bind = GELF_ST_BIND(sym.st_info), type = GELF_ST_TYPE(sym.st_info);
            // An undefined symbol is an import, and a local one cannot be found by a lookup from
            // outside.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE))
                continue;
            if (type == STT_SECTION || type == STT_FILE) continue;
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (name && *name) names.emplace_back(name);
        }
    }
    if (!found) return Fail(error, "no dynamic symbol table");
    return true;
}

void InitLibElf() {
    // libelf wants elf_version before its other calls; the static runs it once, even when several
    // threads arrive together.
    static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
    (void)ready;
}

}  // namespace

bool ReadLibraryExports(const std::string& path, std::vector<std::string>& names, std::string* error) {
    InitLibElf();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(error, LastSystemErrorText());
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    bool ok = elf ? Collect(elf, names, error) : Fail(error, elf_errmsg(-1));
    if (elf) elf_end(elf);
    close(fd);
    return ok;
}

bool ReadLibraryExportsFromImage(std::string_view image, std::vector<std::string>& names, std::string* error) {
    InitLibElf();
    // elf_memory wants a writable buffer.
    std::string copy(image);
    Elf* elf = elf_memory(copy.data(), copy.size());
    bool ok = elf ? Collect(elf, names, error) : Fail(error, elf_errmsg(-1));
    // The handle refers to the bytes of copy, so it has to end before copy is destroyed.
    if (elf) elf_end(elf);
    return ok;
}

}  // namespace varn::platform
