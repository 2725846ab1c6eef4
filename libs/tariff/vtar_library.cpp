// VtarDLL.so: our tariff library. Up to four drivers, each a database named by DBNAME of its
// section "Driver0" to "Driver3" in "!Ruviveredor.so.ini" (beside the program, else the
// machine-wide one): a file path is a SQLite database, a postgresql:// or postgres:// address a
// PostgreSQL one, logged in as the section's USER with its Password unless the address names a
// user (a libpq password file works too; SQLite has no logins). It keeps call detail records,
// accounts and the service's running notifications; the message kinds and records are those of
// sdk/varn_tariff.h. A PostgreSQL driver keeps its spool in Data/ of the program's folder
// ("SPOOL" of its section names another place). Every message but the service's
// status is answered through the service's callback from the driver's writer thread, once it is
// committed; tarProcessMessage only checks and queues.
//
// A driver whose database fails keeps its messages and tries again; meanwhile the service's status
// notification is answered 2 (not ready) and its statistics fail with VARN_TAR_ERR_DRIVER_FAILED.
// The library tells the service through its callback when a driver stops and starts working, and
// writes why into its log file: "LOG" of section "Common", else Logs/VtarDLL.log in the program's
// folder. Optional keys of a driver's section: "BusyTimeout" (ms a write waits for another
// connection's lock, 5000) and "QueueLimit" (messages queued at most, 100000).
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "libs/tariff/tariff_driver.h"
#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/machine_settings.h"
#include "platform/profile.h"
#include "platform/program_path.h"

namespace {

constexpr const char* kSettingsFileName = "!Ruviveredor.so.ini";

struct Library {
    std::shared_mutex lock;  // exclusive to start and stop, shared for messages
    bool initialized = false;
    std::atomic<VarnTarCallback> callback{nullptr};
    std::unique_ptr<vtar::TariffDriver> drivers[VARN_TAR_DRIVERS];
};

Library& Lib() {
    static Library lib;
    return lib;
}

std::string SettingsFile() {
    const std::string own = varn::platform::ProgramFolder() + kSettingsFileName;
    return varn::platform::FileExists(own) ? own : varn::platform::MachineSettingsFile(kSettingsFileName);
}

uint32_t Size(const void* record) {
    uint32_t size = 0;
    if (record) std::memcpy(&size, record, 4);
    return size;
}

uint32_t MinimumSize(int32_t kind) {
    switch (kind) {
    case VARN_TAR_KIND_STATUS: return sizeof(VarnTarHeader);
    case VARN_TAR_KIND_CALL_STARTED:
    case VARN_TAR_KIND_CALL_ANSWERED:
    case VARN_TAR_KIND_CALL_ENDED: return sizeof(VarnTarCall);
    case VARN_TAR_KIND_AUTHORIZE:
    case VARN_TAR_KIND_TOP_UP: return sizeof(VarnTarAccount);
    default: return 0;
    }
}

// One line with the local time into the library's log file.
void LogLine(const std::string& file, const std::string& text) {
    const std::string folder = varn::platform::FolderOf(file);
    if (!folder.empty()) varn::platform::CreateFolders(folder);
    varn::platform::AppendToFile(
        file, varn::platform::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz ", varn::platform::LocalNow()) + text + "\n");
}

int32_t Fail(int32_t* err, int32_t code) {
    if (err) *err = code;
    return 1;
}

}  // namespace

#define VTAR_EXPORT extern "C" __attribute__((visibility("default")))

VTAR_EXPORT int32_t VARN_CALL tarInitialize(int32_t, int32_t, VarnTarCallback callback, int32_t* err) {
    Library& lib = Lib();
    std::unique_lock g(lib.lock);
    lib.callback = callback;
    if (lib.initialized) {
        if (err) *err = 0;
        return 0;
    }
    const std::string file = SettingsFile();
    std::string logFile = varn::platform::ReadProfileString(file, "Common", "LOG", "");
    if (logFile.empty()) logFile = varn::platform::ProgramFolder() + "Logs/VtarDLL.log";
    for (int i = 0; i < VARN_TAR_DRIVERS; ++i) {
        const std::string section = "Driver" + std::to_string(i);
        const std::string name = varn::platform::ReadProfileString(file, section, "DBNAME", "");
        if (name.empty()) continue;
        auto answer = [i](int32_t kind, uint32_t number, std::vector<uint8_t>& record) {
            // Read without the library's lock: tarFinalize holds it while the writers drain.
            if (VarnTarCallback cb = Lib().callback) cb(i, static_cast<int32_t>(number), kind, record.data(), 0, 0, 0);
        };
        auto state = [i](bool working) {
            VarnTarHeader status{};
            status.Size = sizeof status;
            status.TranID = VARN_TAR_TRANID(0, i);
            status.Result = working ? 0 : 1;  // the flag: non-zero is not ready
            if (VarnTarCallback cb = Lib().callback) cb(i, 0, VARN_TAR_KIND_STATUS, &status, 0, 0, 0);
        };
        auto log = [logFile, section](const std::string& line) {
            LogLine(logFile, section + ": " + line);
        };
        vtar::DriverOptions options;
        options.BusyTimeoutMs = varn::platform::ReadProfileInt(file, section, "BusyTimeout", options.BusyTimeoutMs);
        const int32_t limit = varn::platform::ReadProfileInt(file, section, "QueueLimit", 0);
        if (limit > 0) options.QueueLimit = static_cast<size_t>(limit);
        options.User = varn::platform::ReadProfileString(file, section, "USER", "");
        options.Password = varn::platform::ReadProfileString(file, section, "Password", "");
        options.SpoolBase = varn::platform::ReadProfileString(file, section, "SPOOL", "");
        if (options.SpoolBase.empty()) options.SpoolBase = varn::platform::ProgramFolder() + "Data/" + section + "-queue.";
        auto driver = std::make_unique<vtar::TariffDriver>(name, options, answer, state, log);
        driver->Open();  // a driver that does not open keeps trying
        lib.drivers[i] = std::move(driver);
    }
    lib.initialized = true;
    if (err) *err = 0;
    return 0;
}

VTAR_EXPORT int32_t VARN_CALL tarProcessMessage(uint32_t tranLow, uint32_t tranHigh, int32_t kind, void* record,
                                                int32_t, int32_t* err) {
    Library& lib = Lib();
    std::shared_lock g(lib.lock);
    if (!lib.initialized) return Fail(err, VARN_TAR_ERR_NOT_INITIALIZED);
    const uint32_t minimum = MinimumSize(kind);
    if (minimum == 0) return Fail(err, VARN_TAR_ERR_KIND);
    const uint32_t size = Size(record);
    if (size < minimum) return Fail(err, VARN_TAR_ERR_RECORD);
    const uint32_t index = tranHigh & 0xF;
    vtar::TariffDriver* driver = index < VARN_TAR_DRIVERS ? lib.drivers[index].get() : nullptr;
    if (!driver) return Fail(err, VARN_TAR_ERR_DRIVER);
    if (!driver->Working()) {
        // Not ready: the service holds its requests back until the driver says it works again;
        // what the driver had taken stays queued.
        if (err) *err = VARN_TAR_ERR_DRIVER_FAILED;
        return kind == VARN_TAR_KIND_STATUS ? 2 : 1;
    }
    if (kind == VARN_TAR_KIND_STATUS) {
        // Kept when it is the service's whole notification; the driver is working either way.
        int32_t e = 0;
        if (size >= sizeof(VarnTarStatusNotify)) driver->Queue(kind, 0, record, sizeof(VarnTarStatusNotify), e);
        if (err) *err = 0;
        return 0;
    }
    uint32_t number = tranLow;
    if (kind == VARN_TAR_KIND_CALL_STARTED) {
        // The call's number goes back before the record is written, so that its later messages
        // can follow at once.
        number = driver->NewCallNumber();
        if (number == 0) return Fail(err, VARN_TAR_ERR_DRIVER_FAILED);
        const uint64_t tranID = VARN_TAR_TRANID(number, index);
        std::memcpy(static_cast<uint8_t*>(record) + offsetof(VarnTarHeader, TranID), &tranID, sizeof tranID);
    }
    int32_t e = 0;
    bool queued;
    if (kind <= VARN_TAR_KIND_CALL_ENDED) {
        // The event's time is when it happened, not when it is written.
        VarnTarCall c;
        std::memcpy(&c, record, sizeof c);
        if (c.Time == 0) c.Time = varn::platform::OleDateNow();
        queued = driver->Queue(kind, number, &c, sizeof c, e);
    } else {
        queued = driver->Queue(kind, number, record, minimum, e);
    }
    if (err) *err = e;
    return queued ? 0 : 1;
}

VTAR_EXPORT int32_t VARN_CALL tarWaitMessageByTranID(uint32_t, uint32_t, void*, int32_t, int32_t* err) {
    // Answers come through the callback only.
    return Fail(err, VARN_TAR_ERR_KIND);
}

VTAR_EXPORT int32_t VARN_CALL tarFinalize(int32_t* err) {
    Library& lib = Lib();
    std::unique_lock g(lib.lock);
    for (auto& driver : lib.drivers) driver.reset();  // each writes what is queued first
    lib.initialized = false;
    lib.callback = nullptr;
    if (err) *err = 0;
    return 0;
}

VTAR_EXPORT int32_t VARN_CALL tarGetDriverStatistic(int32_t driverIndex, void* record, int32_t* err) {
    if (Size(record) < sizeof(VarnTarDriverStatistic)) return Fail(err, VARN_TAR_ERR_RECORD);
    Library& lib = Lib();
    std::shared_lock g(lib.lock);
    if (!lib.initialized) return Fail(err, VARN_TAR_ERR_NOT_INITIALIZED);
    if (driverIndex < -1 || driverIndex >= VARN_TAR_DRIVERS || (driverIndex >= 0 && !lib.drivers[driverIndex]))
        return Fail(err, VARN_TAR_ERR_DRIVER);
    VarnTarDriverStatistic s{};
    s.Size = sizeof s;
    for (int i = 0; i < VARN_TAR_DRIVERS; ++i) {
        if (!lib.drivers[i] || (driverIndex >= 0 && i != driverIndex)) continue;
        s.Written += lib.drivers[i]->Written();
        s.Pending += lib.drivers[i]->Pending();
        s.Failed += lib.drivers[i]->Failed();
    }
    std::memcpy(record, &s, sizeof s);
    // A driver that cannot write now is not shown as an idle working one.
    if (driverIndex >= 0 && !lib.drivers[driverIndex]->Working()) return Fail(err, VARN_TAR_ERR_DRIVER_FAILED);
    if (err) *err = 0;
    return 0;
}

VTAR_EXPORT int32_t VARN_CALL tarGetErrorStr(int32_t code, char* buffer, int32_t size) {
    const char* text;
    switch (code) {
    case 0: text = "done"; break;
    case VARN_TAR_ERR_RECORD: text = "record too short for its kind"; break;
    case VARN_TAR_ERR_KIND: text = "unknown message kind"; break;
    case VARN_TAR_ERR_DRIVER: text = "driver not available"; break;
    case VARN_TAR_ERR_DATABASE: text = "the database refused the write"; break;
    case VARN_TAR_ERR_ACCOUNT: text = "no such account"; break;
    case VARN_TAR_ERR_CALL: text = "no call has that transaction"; break;
    case VARN_TAR_ERR_NOT_INITIALIZED: text = "library not initialised"; break;
    case VARN_TAR_ERR_QUEUE_FULL: text = "driver queue full"; break;
    case VARN_TAR_ERR_DRIVER_FAILED: text = "the driver's database cannot be opened or written now"; break;
    default: text = "unknown error"; break;
    }
    if (!buffer || size <= 0) return 1;
    std::strncpy(buffer, text, static_cast<size_t>(size) - 1);
    buffer[size - 1] = 0;
    return 0;
}
