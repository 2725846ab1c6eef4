/*
 * Loads shared libraries with dlopen, directly or from a private copy, and wraps each handle in an
 * object that closes it. Construction also registers the address range of the library's executable
 * code under its file name, and destruction withdraws it. The range comes from the loader's own
 * program headers.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "platform/fatal_fault.h"
#include "platform/files.h"
#include "platform/program_path.h"

namespace varn::platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path, std::string* error) {
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the library's symbols from resolving those of libraries loaded later.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        if (error) {
            const char* e = dlerror();
            *error = e ? e : "cannot load library";
        }
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(h, path));
}

namespace {

// The span of the executable segments of the loaded object whose load address is base.
struct CodeSpan {
    uintptr_t Base;
    // The maximum start and zero end form an empty span, which the first segment replaces through
    // min and max.
    uintptr_t Start = UINTPTR_MAX;
    uintptr_t End = 0;
};

int AddCodeSpan(dl_phdr_info* info, size_t, void* data) {
    auto* span = static_cast<CodeSpan*>(data);
    // Returning 0 continues dl_iterate_phdr with the next object; a non-zero result stops it.
    if (info->dlpi_addr != span->Base) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& h = info->dlpi_phdr[i];
        if (h.p_type != PT_LOAD || !(h.p_flags & PF_X)) continue;
        // Segment addresses are relative to the load base: base 0x7000 with p_vaddr 0x1000 and
        // p_memsz 0x500 covers 0x8000 to 0x8500.
        span->Start = std::min<uintptr_t>(span->Start, info->dlpi_addr + h.p_vaddr);
        span->End = std::max<uintptr_t>(span->End, info->dlpi_addr + h.p_vaddr + h.p_memsz);
    }
    return span->End ? 1 : 0;
}

// Copies the file to a new private file made from the template (ending in XXXXXX); the copy's path,
// or empty with error set.
std::string CopyToPrivateFile(const std::string& path, std::string tmpl, std::string* error) {
    // mkstemp replaces the X characters in place, so from here tmpl holds the real file name; it
    // was taken by value for that.
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        if (error) *error = LastSystemErrorText();
        return {};
    }
    close(fd);
    const std::error_code ec = CopyFileOver(path, tmpl);
    if (ec) {
        if (error) *error = ec.message();
        unlink(tmpl.c_str());
        return {};
    }
    return tmpl;
}

}  // namespace

// The loader returns the module it already has when the same file is opened twice, so a copy,
// being a different file, gets its own instance with its own static data.
std::unique_ptr<DynamicLibrary> DynamicLibrary::OpenPrivateCopy(const std::string& path, std::string* error) {
    // Beside the original first, so that the copy finds what the library finds beside itself.
    const std::filesystem::path original(path);
    const std::string name = "." + original.filename().string() + ".private-XXXXXX";
    std::string copy = CopyToPrivateFile(path, (original.parent_path() / name).string(), error);
    // The first folder may not be writable; the temporary folder is the second choice, and a
    // failure there overwrites the first error text.
    if (copy.empty()) {
        std::error_code ec;
        const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
        if (!ec) copy = CopyToPrivateFile(path, (temp / name).string(), error);
    }
    if (copy.empty()) return nullptr;
    void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h && error) {
        const char* e = dlerror();
        *error = e ? e : "cannot load library";
    }
    // Done after a failed load too, so that no copy stays behind.
    unlink(copy.c_str());  // the loaded module keeps its mapping
    if (!h) return nullptr;
    // The object is given the original path, not that of the deleted copy.
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(h, path));
}

std::string LibraryPathOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return {};
    return info.dli_fname;
}

bool DynamicLibrary::IsLoaded(const std::string& path) {
    // RTLD_NOLOAD never loads anything, but a hit adds a reference, which the dlclose below gives
    // back.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::OpenOrBesideProgram(const std::string& path) {
    auto library = Open(path);
    // Only a bare file name is retried in the program's folder; a path with a separator gets the
    // one attempt.
    if (!library && path.find(kPathSeparator) == std::string::npos) library = Open(ProgramFolder() + path);
    return library;
}

DynamicLibrary::DynamicLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {
    // Read now, outside any signal handler: the handler only compares addresses with the table.
    link_map* map = nullptr;
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map) return;
    CodeSpan span{static_cast<uintptr_t>(map->l_addr)};
    dl_iterate_phdr(AddCodeSpan, &span);
    if (span.End > span.Start) codeSlot_ = NoteLoadedCode(span.Start, span.End, FileNameOf(path_));
}

DynamicLibrary::~DynamicLibrary() {
    // The range is withdrawn before dlclose, because the addresses may be reused by other code
    // once the library is unmapped.
    ForgetLoadedCode(codeSlot_);
    if (handle_) dlclose(handle_);
}

void* DynamicLibrary::Symbol(const char* name) const {
    return handle_ ? dlsym(handle_, name) : nullptr;
}

}  // namespace varn::platform
