/*
 * Keeps one process-wide settings record behind a lock and moves it to and from the settings file
 * through the profile functions. ReadSettings edits a copy of the record, stores it with
 * UpdateSettings and then calls ApplyServerSettings, which derives the names that PrimaryServer
 * and ReserveServer return. The administrator tables bypass the record: their rows go straight
 * between the caller's vector and a section of the file.
 */
#include "settings/settings.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/program_path.h"

namespace varn {

namespace {

constexpr std::string_view kCommon = "Common";
constexpr std::string_view kServer = "Server";

// The lock guards the record and the names derived from it. It is not recursive, so no function
// here calls another accessor while holding it.
struct Store {
    std::mutex lock;
    SettingsRecord record;
    std::string primary = "*";
    std::string reserve;
};

Store& TheStore() {
    static Store s;
    return s;
}

std::string FileOrDefault(const std::string& fileName) { return fileName.empty() ? SettingsFileName() : fileName; }

// Keys are dropped and rows keep the order of the file, not of their numbers. Only the first "="
// splits, so "0=a=1" gives "a=1".
void LoadTable(std::string_view section, std::vector<std::string>& rows, const std::string& fileName) {
    rows = platform::ReadProfileSection(FileOrDefault(fileName), section);
    for (auto& row : rows) {
        size_t eq = row.find('=');
        if (eq != std::string::npos) row.erase(0, eq + 1);
    }
}

// Erasing first matters when a table shrinks: two rows saved over five would otherwise leave keys
// 2 to 4 for the next load.
void SaveTable(std::string_view section, const std::vector<std::string>& rows, const std::string& fileName) {
    std::string file = FileOrDefault(fileName);
    platform::EraseProfileSection(file, section);
    for (size_t i = 0; i < rows.size(); ++i) platform::WriteProfileString(file, section, std::to_string(i), rows[i]);
}

}  // namespace

// Keeps at most 99 bytes, fewer if the text holds a zero byte sooner. Clearing the rest terminates
// the name and removes the tail of a longer earlier one.
void SetServerName(char (&field)[kServerNameSize], std::string_view text) {
    size_t n = std::min(text.size(), kServerNameSize - 1);
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos && nul < n) n = nul;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, kServerNameSize - n);
}

int32_t InstanceIndex() {
    // Decimal only: "0x4" or "$10" is not a number here, whatever the profile parser accepts.
    const std::string text = platform::CommandLineArgument(2);
    int32_t index = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    // from_chars stops at the first character it cannot use; comparing end with the end of the
    // text refuses such a tail, so "7z" gives 0, not 7.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return index;
}

std::string ChangeFileExt(const std::string& path, std::string_view ext) {
    size_t sep = path.find_last_of(platform::kPathSeparators);
    size_t dot = path.rfind('.');
    // A point before the last separator belongs to a folder: in "/opt/v1.2/Prog" it is at 7 and
    // the separator at 9, so ext is appended.
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return path + std::string(ext);
    return path.substr(0, dot) + std::string(ext);
}

std::string SettingsFileName() {
    static const std::string name = ChangeFileExt(platform::ProgramPath(), ".ini");
    return name;
}

void ReadSettings(const std::string& fileName) {
    using namespace platform;
    std::string file = FileOrDefault(fileName);
    // Starting from the current record lets HideMainFormOnEsc fall back to its present value; the
    // other settings fall back to the defaults given below.
    SettingsRecord r = CurrentSettings();
    r.HideMainFormOnEsc = ReadProfileBool(file, kCommon, "HideMainFormOnEsc", r.HideMainFormOnEsc);
    r.LogLevel = static_cast<uint8_t>(ReadProfileInt(file, kCommon, "LogLevel", 255));
    // The default differs by instance, 24004 for index 3. The cast keeps the low 16 bits, and the
    // zero test that follows sees the narrowed value.
    r.ConfigIPPort = static_cast<uint16_t>(ReadProfileInt(file, kCommon, "ConfigIPPort", 24001 + InstanceIndex()));
    if (r.ConfigIPPort == 0) r.ConfigIPPort = 24001;
    SetServerName(r.ServerName, ReadProfileString(file, kServer, "Name", "*"));
    SetServerName(r.ReserveServerName, ReadProfileString(file, kServer, "ReservServerWS", ""));
    r.UseReserveServer = ReadProfileInt(file, kServer, "UseReserveServer", 0) > 0;
    r.ConfigListenAddress = ReadProfileString(file, kCommon, "ConfigListenAddress", "127.0.0.1");
    if (r.ConfigListenAddress.empty()) r.ConfigListenAddress = "127.0.0.1";
    UpdateSettings(r);
    // Must follow UpdateSettings, because the names are derived from the stored record.
    ApplyServerSettings();
}

void WriteSettings(const std::string& fileName, bool onlyIfMissing) {
    using namespace platform;
    std::string file = FileOrDefault(fileName);
    if (onlyIfMissing && FileExists(file)) return;
    SettingsRecord r = CurrentSettings();
    WriteProfileInt(file, kCommon, "LogLevel", r.LogLevel);
    WriteProfileInt(file, kCommon, "ConfigIPPort", r.ConfigIPPort);
    WriteProfileString(file, kServer, "Name", r.ServerName);
    WriteProfileInt(file, kCommon, "HideMainFormOnEsc", r.HideMainFormOnEsc ? 1 : 0);
    WriteProfileString(file, kServer, "ReservServerWS", r.ReserveServerName);
    WriteProfileInt(file, kServer, "UseReserveServer", r.UseReserveServer ? 1 : 0);
    WriteProfileString(file, kCommon, "ConfigListenAddress", r.ConfigListenAddress);
}

void ApplyServerSettings() {
    Store& s = TheStore();
    std::lock_guard lock(s.lock);
    s.primary = s.record.ServerName;
    s.reserve = s.record.UseReserveServer ? std::string(s.record.ReserveServerName) : std::string();
}

SettingsRecord CurrentSettings() {
    Store& s = TheStore();
    std::lock_guard lock(s.lock);
    return s.record;
}

void UpdateSettings(const SettingsRecord& record) {
    Store& s = TheStore();
    std::lock_guard lock(s.lock);
    s.record = record;
    // The names are always terminated, whatever the caller filled in.
    s.record.ServerName[kServerNameSize - 1] = 0;
    s.record.ReserveServerName[kServerNameSize - 1] = 0;
}

uint8_t CurrentLogLevel() { return CurrentSettings().LogLevel; }

std::string PrimaryServer() {
    Store& s = TheStore();
    std::lock_guard lock(s.lock);
    return s.primary;
}

std::string ReserveServer() {
    Store& s = TheStore();
    std::lock_guard lock(s.lock);
    return s.reserve;
}

// The table name forms both function names and is also the section name, so renaming an entry
// would make it look for its rows in another section.
#define VARN_TABLE(Name)                                                                                   \
    void Load##Name(std::vector<std::string>& rows, const std::string& fileName) { LoadTable(#Name, rows, fileName); } \
    void Save##Name(const std::vector<std::string>& rows, const std::string& fileName) { SaveTable(#Name, rows, fileName); }
VARN_TABLE(IntRedirects)
VARN_TABLE(ExtRedirectsIn)
VARN_TABLE(ExtRedirectsOut)
VARN_TABLE(TimerEvents)
VARN_TABLE(ExternalEvents)
#undef VARN_TABLE

}  // namespace varn
