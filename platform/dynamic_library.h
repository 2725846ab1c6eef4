// Run-time loading of shared libraries (LoadLibrary / GetProcAddress / FreeLibrary on Windows).
#pragma once

#include <memory>
#include <string>

namespace varn::platform {

// File name suffix of a loadable library on this platform (".dll" on Windows).
#ifdef _WIN32
inline constexpr const char* kLibrarySuffix = ".dll";
#else
inline constexpr const char* kLibrarySuffix = ".so";
#endif

// The full path of the loaded library (or program) whose code holds the address; empty when none.
std::string LibraryPathOf(const void* address);

class DynamicLibrary {
public:
    // Loads the library. A name without a folder is looked up by the system's library search.
    // Returns nullptr and sets error to the system's text when it cannot be loaded.
    static std::unique_ptr<DynamicLibrary> Open(const std::string& path, std::string* error = nullptr);
    // Open, and when that fails for a name without a folder, the same name in the program's folder.
    static std::unique_ptr<DynamicLibrary> OpenOrBesideProgram(const std::string& path);
    // Loads a private copy of the library file: a module of its own with its own state, even while
    // the same file is loaded and in use. The copy's file is gone again once it is loaded (on
    // Windows, once it is unloaded).
    static std::unique_ptr<DynamicLibrary> OpenPrivateCopy(const std::string& path, std::string* error = nullptr);
    // Whether the library is loaded in this process now (it is not loaded by asking).
    static bool IsLoaded(const std::string& path);
    ~DynamicLibrary();  // unloads it
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The address of an exported entry point, or nullptr when the library lacks it. On Windows a
    // name the library lacks is also looked up as "_name@N" and then "name@N".
    void* Symbol(const char* name) const;
    template <typename F>
    F Entry(const char* name) const {
        return reinterpret_cast<F>(Symbol(name));
    }
    const std::string& Path() const { return path_; }
    // Both stand for the same loaded instance (the system hands it back for the same file).
    bool SameModule(const DynamicLibrary& other) const { return handle_ == other.handle_; }

private:
    DynamicLibrary(void* handle, std::string path);
    void* handle_;
    std::string path_;
    int codeSlot_ = -1;  // its code as noted for the fatal fault line
    std::string privateCopy_;  // Windows: the copy's file, deleted once the module is unloaded
};

}  // namespace varn::platform
