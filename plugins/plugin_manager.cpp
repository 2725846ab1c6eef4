/*
 * Loads plugin libraries, keeps them in one ordered list and carries calls both ways between them
 * and the engine. A load goes from the name check through the export check, the opening of the
 * library and Init_Plugin to an entry in Plugins_. Lock_ guards that list and is recursive, so a
 * thread that holds it can enter another method that takes it. The plugins' callbacks do not take
 * it: they find the manager through the context pointer and look at the atomic Enabled_ flag.
 */
#include "plugins/plugin_manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "log/service_log.h"
#include "platform/cp1251.h"
#include "platform/elf_exports.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/program_path.h"
#include "settings/settings.h"
#include "variables/variable_container.h"

namespace varn {

namespace {
constexpr std::string_view kGeneral = "General";
constexpr std::string_view kActivePlugins = "ActivePlugins";
}  // namespace

std::string PluginsIniFileNameFor(const std::string& settingsFileName) {
    return ChangeFileExt(settingsFileName.empty() ? SettingsFileName() : settingsFileName, ".Plugins.ini");
}

// The result ends with the separator because LoadPluginOrSayWhy appends the bare file name to it.
std::string PluginFolderFor(const std::string& settingsFileName) {
    return platform::FolderOf(settingsFileName.empty() ? SettingsFileName() : settingsFileName) + "Plugins" +
           platform::kPathSeparator;
}

tPluginManager::tPluginManager(std::string pluginFolder, std::string pluginsIniFileName,
                               tOnPluginSysCall onPluginSysCall, tOnPluginMessage onPluginMessage)
    : PluginFolder_(std::move(pluginFolder)),
      PluginsIniFileName_(std::move(pluginsIniFileName)),
      OnPluginMessage_(std::move(onPluginMessage)),
      OnPluginSysCall_(std::move(onPluginSysCall)) {
    // The handlers are already in place here, as a plugin may call back from within Init_Plugin.
    // An existing settings file is left as it is, so a plugin that failed to load stays in the
    // list for the next start.
    LoadActivePlugins();
    SaveActivePlugins(true);
}

tPluginManager::~tPluginManager() {
    Enabled_.store(false);
    std::lock_guard g(Lock_);
    while (!Plugins_.empty()) {
        // Each entry leaves the list before its plugin is finalised, so no lookup can find a
        // plugin that is being shut down.
        std::unique_ptr<tPluginAdapter> adapter = std::move(Plugins_.front().second);
        Plugins_.erase(Plugins_.begin());
        Release(std::move(adapter));
    }
}

// Taking the adapter by value keeps the library open through Finalize_Plugin and closes it when
// the parameter is destroyed.
void tPluginManager::Release(std::unique_ptr<tPluginAdapter> adapter) {
    if (adapter && adapter->Finalize_Plugin) adapter->Finalize_Plugin();
    // The adapter goes with its library.
}

// GetName_Plugin and SetSysCall_Plugin are optional and so not asked for.
bool tPluginManager::CheckPlugin(const std::string& path, std::string* reason) {
    return platform::LibraryHasExports(path, {VARN_INIT_PLUGIN, VARN_FINALIZE_PLUGIN, VARN_COMMAND_PLUGIN}, nullptr,
                                       reason);
}

std::string tPluginManager::GetPluginName(const std::string& path, bool nameOnly) {
    if (!CheckPlugin(path)) return {};
    std::unique_ptr<platform::DynamicLibrary> library = platform::DynamicLibrary::Open(path);
    if (!library) return {};
    std::string name;
    // Without GetName_Plugin the name is empty; the missing entry point is never called.
    if (auto getName = library->Entry<VarnGetNamePlugin>(VARN_GET_NAME_PLUGIN)) {
        const char* text = nullptr;
        getName(&text);
        if (text) name = text;
    }
    // Only after `name` has its own copy: the text may lie inside the library's memory.
    library.reset();
    if (nameOnly) return name;
    return platform::FileNameOf(path) + "|" + name;
}

bool tPluginManager::LoadPlugin(const std::string& fileName, std::string* reason) {
    std::string why;
    // `why` is kept apart from `reason`, so the log line has the cause even when the caller passes
    // no pointer.
    const bool loaded = LoadPluginOrSayWhy(fileName, why);
    if (!loaded) ServiceLog("[System] Plugin library \"" + fileName + "\" not loaded: " + why);
    if (reason) *reason = why;
    return loaded;
}

bool tPluginManager::LoadPluginOrSayWhy(const std::string& fileName, std::string& why) {
    // Only a file of the plugin folder: a name from the settings file or a configuration client
    // never reaches outside it.
    if (!platform::IsPlainFileName(fileName)) {
        why = "not a file name of the plugin folder";
        return false;
    }
    const std::string path = PluginFolder_ + fileName;
    if (!CheckPlugin(path, &why)) return false;
    // Until Init_Plugin has run, an early return only drops the adapter and closes this handle;
    // there is nothing to finalise yet.
    auto adapter = std::make_unique<tPluginAdapter>();
    adapter->Module = platform::DynamicLibrary::Open(path, &why);
    if (!adapter->Module) return false;
    {
        // The system hands back the instance already loaded for the same file: a second Init and
        // its Finalize would finalise the loaded plugin, so that file counts as loaded once.
        std::lock_guard g(Lock_);
        for (const auto& [name, loaded] : Plugins_)
            if (loaded->Module->SameModule(*adapter->Module)) {
                why = "already loaded as \"" + loaded->FileName + "\"";
                return false;
            }
    }
    const platform::DynamicLibrary& m = *adapter->Module;
    adapter->Init_Plugin = m.Entry<VarnInitPlugin>(VARN_INIT_PLUGIN);
    adapter->Finalize_Plugin = m.Entry<VarnFinalizePlugin>(VARN_FINALIZE_PLUGIN);
    adapter->Command_Plugin = m.Entry<VarnCommandPlugin>(VARN_COMMAND_PLUGIN);
    adapter->SetSysCall_Plugin = m.Entry<VarnSetSysCallPlugin>(VARN_SET_SYSCALL_PLUGIN);
    // A file replaced after its check.
    if (!adapter->Init_Plugin || !adapter->Finalize_Plugin || !adapter->Command_Plugin) {
        why = "entry points missing";
        return false;
    }

    // The plugin's name is known only after Init_Plugin, so a duplicate name shows up too late to
    // skip initialisation and needs Release below. `this` comes back as Context in the callbacks,
    // and the call is made without taking Lock_ here.
    const char* name = nullptr;
    adapter->Init_Plugin(&name, &tPluginManager::MessageCallback, this);
    if (adapter->SetSysCall_Plugin) adapter->SetSysCall_Plugin(&tPluginManager::SysCallCallback);
    adapter->Name = name ? name : "";
    adapter->FileName = fileName;

    // One hold covers the name check and the insertion, so two threads cannot both add the same
    // name.
    std::lock_guard g(Lock_);
    if (GetPluginByName(adapter->Name)) {
        why = "a plugin named \"" + adapter->Name + "\" is loaded already";
        Release(std::move(adapter));
        return false;
    }
    std::string key = adapter->Name;
    // Appending makes list order the load order, which saving, listing and destruction follow.
    Plugins_.emplace_back(std::move(key), std::move(adapter));
    return true;
}

bool tPluginManager::UnloadPlugin(const std::string& fileName) {
    std::lock_guard g(Lock_);
    for (auto it = Plugins_.rbegin(); it != Plugins_.rend(); ++it) {
        if (!cp1251::EqualsNoCase(it->second->FileName, fileName)) continue;
        std::unique_ptr<tPluginAdapter> adapter = std::move(it->second);
        // A reverse iterator's base() lies one element further on, so next(it).base() is the
        // matched entry: for the last of three, index 2.
        Plugins_.erase(std::next(it).base());
        Release(std::move(adapter));
        return true;
    }
    return false;
}

void tPluginManager::LoadActivePlugins() {
    if (!platform::FolderExists(PluginFolder_)) {
        platform::CreateFolders(PluginFolder_);
        return;
    }
    const std::string list = platform::ReadProfileString(PluginsIniFileName_, kGeneral, kActivePlugins, "");
    for (const std::string& fileName : ReadListText(list)) LoadPlugin(fileName);
}

void tPluginManager::SaveActivePlugins(bool onlyIfMissing) {
    if (onlyIfMissing && platform::FileExists(PluginsIniFileName_)) return;
    // The names are copied under the lock and written after it is released, so the file access
    // does not hold up other callers.
    std::vector<std::string> files;
    {
        std::lock_guard g(Lock_);
        for (const auto& [name, adapter] : Plugins_) files.push_back(adapter->FileName);
    }
    platform::WriteProfileString(PluginsIniFileName_, kGeneral, kActivePlugins, WriteListText(files));
}

std::string tPluginManager::ListPlugins(bool loadedOnly) {
    std::vector<std::string> items;
    if (loadedOnly) {
        std::lock_guard g(Lock_);
        for (const auto& [name, adapter] : Plugins_)
            items.push_back(platform::FileNameOf(adapter->FileName) + "|" + adapter->Name);
        return WriteListText(items);
    }
    // Sorted, so that a listing does not depend on the file system's order.
    std::vector<std::string> paths;
    std::error_code ec;
    const std::string suffix = platform::kLibrarySuffix;
    for (std::filesystem::directory_iterator it(PluginFolder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code fe;
        if (name.size() <= suffix.size() || !platform::FileNameEndsWith(name, suffix) || !it->is_regular_file(fe)) continue;
        paths.push_back(it->path().string());
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths)
        if (CheckPlugin(path)) items.push_back(GetPluginName(path, false));
    return WriteListText(items);
}

// The pointer stays good only while Lock_ is held, since UnloadPlugin destroys the adapter.
tPluginAdapter* tPluginManager::GetPluginByName(std::string_view name) {
    for (auto& [key, adapter] : Plugins_)
        if (cp1251::EqualsNoCase(key, name)) return adapter.get();
    return nullptr;
}

bool tPluginManager::IsLoaded(std::string_view name) {
    std::lock_guard g(Lock_);
    return GetPluginByName(name) != nullptr;
}

int32_t tPluginManager::SendCommand(int32_t command, std::string_view pluginName, int32_t a, intptr_t b) {
    // Held through Command_Plugin, so another thread cannot unload the library during the call.
    std::lock_guard g(Lock_);
    tPluginAdapter* adapter = GetPluginByName(pluginName);
    // An unknown name ends at the null check and gives 1; an answer of 0 from the plugin gives 2,
    // any other answer 1.
    return adapter && adapter->Command_Plugin(command, a, b) == 0 ? 2 : 1;
}

void VARN_CALL tPluginManager::MessageCallback(int32_t sessionID, const char* pluginName, int32_t dataLength,
                                               const void* data, void* context) {
    auto* self = static_cast<tPluginManager*>(context);
    if (!self || !self->Enabled() || !self->OnPluginMessage_) return;
    // A negative length, or a length of 5 with null data, becomes 0, so the handler is not told of
    // bytes that are not there.
    if (dataLength < 0 || (dataLength > 0 && !data)) dataLength = 0;
    self->OnPluginMessage_(sessionID, pluginName ? pluginName : "", dataLength, data);
}

int32_t VARN_CALL tPluginManager::SysCallCallback(const char* pluginName, int32_t eventID, const char* eventName,
                                                  const char* params, void* context) {
    auto* self = static_cast<tPluginManager*>(context);
    // The checks run in this order, so a disabled manager without a handler reports DISABLED, not
    // NO_HANDLER.
    if (!self) return VARN_PLUGIN_SYSCALL_NO_CONTEXT;
    if (!self->Enabled()) return VARN_PLUGIN_SYSCALL_DISABLED;
    if (!self->OnPluginSysCall_) return VARN_PLUGIN_SYSCALL_NO_HANDLER;
    return self->OnPluginSysCall_(pluginName ? pluginName : "", eventID, eventName ? eventName : "",
                                  params ? params : "");
}

}  // namespace varn
