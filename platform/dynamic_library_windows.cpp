#include "platform/dynamic_library.h"

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/export_names.h"
#include "platform/fatal_fault.h"
#include "platform/files.h"
#include "platform/program_path.h"
#include "platform/windows_error.h"

namespace varn::platform {

namespace {

HMODULE Module(void* handle) { return static_cast<HMODULE>(handle); }

bool HasFolder(const std::string& path) { return path.find_first_of("\\/") != std::string::npos; }

// Loads without the system's error boxes; a path with a folder finds its own dependencies beside it.
HMODULE Load(const std::string& path, std::string* error) {
    DWORD previous = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous);
    HMODULE h = LoadLibraryExA(path.c_str(), nullptr, HasFolder(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    const DWORD code = GetLastError();
    SetThreadErrorMode(previous, nullptr);
    if (!h && error) *error = WindowsErrorText(code);
    return h;
}

// The names the loaded module exports, read from its export directory as the loader mapped it.
std::vector<std::string> LoadedExportNames(const void* module) {
    std::vector<std::string> names;
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return names;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return names;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0 || dir.Size == 0) return names;
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
    return names;
}

}  // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path, std::string* error) {
    HMODULE h = Load(path, error);
    if (!h) return nullptr;
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(h, path));
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::OpenPrivateCopy(const std::string& path, std::string* error) {
    // Beside the original, so that the copy finds what the library finds beside itself; the
    // system keeps a module per file, so a copy under another name is a module of its own.
    static std::atomic<unsigned> counter{0};
    const std::string copy = FolderOf(path) + "~" + std::to_string(GetCurrentProcessId()) + "_" +
                             std::to_string(counter++) + "." + FileNameOf(path);
    if (!CopyFileA(path.c_str(), copy.c_str(), FALSE)) {
        if (error) *error = LastSystemErrorText();
        return nullptr;
    }
    HMODULE h = Load(copy, error);
    // A mapped image cannot be deleted: the file goes when the module is unloaded.
    if (!h) {
        DeleteFileA(copy.c_str());
        return nullptr;
    }
    auto library = std::unique_ptr<DynamicLibrary>(new DynamicLibrary(h, path));
    library->privateCopy_ = copy;
    return library;
}

std::string LibraryPathOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const char*>(address), &module))
        return {};
    char buf[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(module, buf, sizeof buf);
    return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

bool DynamicLibrary::IsLoaded(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }

std::unique_ptr<DynamicLibrary> DynamicLibrary::OpenOrBesideProgram(const std::string& path) {
    auto library = Open(path);
    if (!library && !HasFolder(path)) library = Open(ProgramFolder() + path);
    return library;
}

DynamicLibrary::DynamicLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {
    // Read now: the fault handler only compares addresses with the table.
    MODULEINFO info{};
    if (GetModuleInformation(GetCurrentProcess(), Module(handle_), &info, sizeof info) && info.SizeOfImage) {
        const auto start = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
        codeSlot_ = NoteLoadedCode(start, start + info.SizeOfImage, FileNameOf(path_));
    }
}

DynamicLibrary::~DynamicLibrary() {
    ForgetLoadedCode(codeSlot_);
    if (handle_) FreeLibrary(Module(handle_));
    if (!privateCopy_.empty()) DeleteFileA(privateCopy_.c_str());
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (!handle_) return nullptr;
    if (FARPROC p = GetProcAddress(Module(handle_), name)) return reinterpret_cast<void*>(p);
    const std::string decorated = FindExport(LoadedExportNames(handle_), name);
    if (decorated.empty()) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(Module(handle_), decorated.c_str()));
}

}  // namespace varn::platform
