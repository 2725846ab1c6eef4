// tPluginManager: the plugin libraries of the Plugins/ folder beside the program. It loads the
// plugins named in its own settings file at start-up, keeps one tPluginAdapter per loaded plugin,
// hands scenario commands to plugins, and passes the plugins' calls (messages for sessions, system
// calls) to the engine's two handlers. The configuration server lists, loads and unloads plugins
// at run time through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dynamic_library.h"
#include "sdk/varn_plugin.h"

namespace varn {

// One loaded plugin; owned by the manager.
struct tPluginAdapter {
    std::unique_ptr<platform::DynamicLibrary> Module;
    std::string Name;      // as the plugin gave it in Init_Plugin
    std::string FileName;  // as passed to LoadPlugin, relative to the plugin folder
    VarnInitPlugin Init_Plugin = nullptr;
    VarnGetNamePlugin GetName_Plugin = nullptr;  // only while a name is asked for
    VarnFinalizePlugin Finalize_Plugin = nullptr;
    VarnCommandPlugin Command_Plugin = nullptr;
    VarnSetSysCallPlugin SetSysCall_Plugin = nullptr;
};

class tPluginManager {
public:
    // The engine's handlers; they run on the plugin's thread and must only queue work.
    using tOnPluginMessage =
        std::function<void(int32_t SessionID, std::string_view PluginName, int32_t DataLength, const void* Data)>;
    using tOnPluginSysCall = std::function<int32_t(std::string_view PluginName, int32_t EventID,
                                                   std::string_view EventName, std::string_view Params)>;

    // PluginFolder with its trailing separator. Loads the plugins of "ActivePlugins", then writes
    // the settings file when there is none.
    tPluginManager(std::string PluginFolder, std::string PluginsIniFileName, tOnPluginSysCall OnPluginSysCall,
                   tOnPluginMessage OnPluginMessage);
    // Refuses the plugins' calls from now on, then finalises and unloads every plugin in list
    // order. The active list is not saved.
    ~tPluginManager();
    tPluginManager(const tPluginManager&) = delete;
    tPluginManager& operator=(const tPluginManager&) = delete;

    // The library exports Init_Plugin, Finalize_Plugin and Command_Plugin; read from the file,
    // none of its code runs.
    static bool CheckPlugin(const std::string& Path, std::string* Reason = nullptr);
    // Loads the library (its code runs), asks GetName_Plugin and unloads it. NameOnly: the name;
    // otherwise "file|name". Empty when the check fails or the library cannot be loaded.
    static std::string GetPluginName(const std::string& Path, bool NameOnly);

    // FileName must be a plain file name of the plugin folder. A plugin that cannot be loaded is
    // logged with the reason, which Reason, when given, receives too.
    bool LoadPlugin(const std::string& FileName, std::string* Reason = nullptr);
    bool UnloadPlugin(const std::string& FileName);
    void LoadActivePlugins();
    void SaveActivePlugins(bool OnlyIfMissing);
    // LoadedOnly: "file|name" per loaded plugin, in list order; otherwise per plugin library of the
    // folder. One list text.
    std::string ListPlugins(bool LoadedOnly);
    // 2 when the plugin is loaded and its Command_Plugin accepted the command; 1 otherwise.
    int32_t SendCommand(int32_t Command, std::string_view PluginName, int32_t A, intptr_t B);
    bool IsLoaded(std::string_view Name);

    // Refuses the plugins' calls from now on (the first step of shutting down).
    void Disable() { Enabled_.store(false); }
    bool Enabled() const { return Enabled_.load(); }
    const std::string& PluginFolder() const { return PluginFolder_; }
    const std::string& PluginsIniFileName() const { return PluginsIniFileName_; }

private:
    static void VARN_CALL MessageCallback(int32_t SessionID, const char* PluginName, int32_t DataLength,
                                          const void* Data, void* Context);
    static int32_t VARN_CALL SysCallCallback(const char* PluginName, int32_t EventID, const char* EventName,
                                             const char* Params, void* Context);
    bool LoadPluginOrSayWhy(const std::string& FileName, std::string& Why);
    // Under Lock_.
    tPluginAdapter* GetPluginByName(std::string_view Name);
    static void Release(std::unique_ptr<tPluginAdapter> adapter);

    std::string PluginFolder_;
    std::string PluginsIniFileName_;
    std::atomic<bool> Enabled_{true};
    std::recursive_mutex Lock_;
    std::vector<std::pair<std::string, std::unique_ptr<tPluginAdapter>>> Plugins_;
    tOnPluginMessage OnPluginMessage_;
    tOnPluginSysCall OnPluginSysCall_;
};

// "RoruduzuvUdivozu.Plugins.ini" beside the settings file "RoruduzuvUdivozu.ini".
std::string PluginsIniFileNameFor(const std::string& SettingsFileName);
// The plugin folder beside the settings file: its folder and "Plugins/".
std::string PluginFolderFor(const std::string& SettingsFileName);

}  // namespace varn
