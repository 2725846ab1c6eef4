#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include "platform/program_path.h"

namespace varn::platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path, std::string* error) {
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

bool DynamicLibrary::IsLoaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::OpenOrBesideProgram(const std::string& path) {
    auto library = Open(path);
    if (!library && path.find(kPathSeparator) == std::string::npos) library = Open(ProgramFolder() + path);
    return library;
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_) dlclose(handle_);
}

void* DynamicLibrary::Symbol(const char* name) const {
    return handle_ ? dlsym(handle_, name) : nullptr;
}

}  // namespace varn::platform
