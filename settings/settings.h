// The settings file beside the program: the common and server settings with their defaults, and
// the storage of the administrator tables. Other parts keep their own sections in the same file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

inline constexpr size_t kServerNameSize = 100;  // zero-terminated: at most 99 characters kept

struct SettingsRecord {
    uint8_t LogLevel = 255;  // 0: streamed log lines are not written to the log file
    char ServerName[kServerNameSize] = "*";
    char ReserveServerName[kServerNameSize] = "";
    bool UseReserveServer = false;
    uint16_t ConfigIPPort = 24001;
    bool HideMainFormOnEsc = true;  // kept and written back; nothing else uses it
    // The configuration protocol has no login, so its server listens on the loopback unless the
    // administrator widens it (for example to 0.0.0.0).
    std::string ConfigListenAddress = "127.0.0.1";
};

// Stores text into a server name field, cut to what fits (never past the field).
void SetServerName(char (&field)[kServerNameSize], std::string_view text);

// The second command-line argument read as an integer; 0 when absent or not a number.
int32_t InstanceIndex();
// The program's full path with ".ini" in place of its extension.
std::string SettingsFileName();
// Path with its file's extension (from the last point of the file name) replaced by ext.
std::string ChangeFileExt(const std::string& path, std::string_view ext);

// An empty file name means SettingsFileName().
void ReadSettings(const std::string& fileName = {});
// With onlyIfMissing, does nothing when the file exists. Write failures are not reported.
void WriteSettings(const std::string& fileName = {}, bool onlyIfMissing = false);
// Refreshes PrimaryServer and ReserveServer from the record.
void ApplyServerSettings();

// The process-wide record; readers get a copy. UpdateSettings replaces it (an administrator's edit)
// and does not refresh the derived server names: call ApplyServerSettings for that.
SettingsRecord CurrentSettings();
void UpdateSettings(const SettingsRecord& record);
uint8_t CurrentLogLevel();
std::string PrimaryServer();
// Empty unless the reserve server is in use.
std::string ReserveServer();

// The administrator tables: ordered rows, each table in a section of its own.
void LoadIntRedirects(std::vector<std::string>& rows, const std::string& fileName = {});
void SaveIntRedirects(const std::vector<std::string>& rows, const std::string& fileName = {});
void LoadExtRedirectsIn(std::vector<std::string>& rows, const std::string& fileName = {});
void SaveExtRedirectsIn(const std::vector<std::string>& rows, const std::string& fileName = {});
void LoadExtRedirectsOut(std::vector<std::string>& rows, const std::string& fileName = {});
void SaveExtRedirectsOut(const std::vector<std::string>& rows, const std::string& fileName = {});
void LoadTimerEvents(std::vector<std::string>& rows, const std::string& fileName = {});
void SaveTimerEvents(const std::vector<std::string>& rows, const std::string& fileName = {});
void LoadExternalEvents(std::vector<std::string>& rows, const std::string& fileName = {});
void SaveExternalEvents(const std::vector<std::string>& rows, const std::string& fileName = {});

}  // namespace varn
