/*
 * Finds and loads the tariff library, sends it status notifications and scenario requests, and
 * passes its answers on to the sessions. TariffInit must succeed first; status notifications then
 * move each driver's state, and TariffRequest lets a request through only while its driver is
 * dsWorking. Answers arrive at the static Callback, which finds the bridge in a process-wide
 * pointer and hands them to OnMessage. lock_ protects the loaded module and its entries, while the
 * delivery has its own lock, so an answer can be taken in while a call into the library is under
 * way. Library codes leave the bridge mapped by TariffError.
 */
#include "bridges/tariff_bridge.h"

#include <cstring>
#include <mutex>

#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/machine_settings.h"
#include "platform/profile.h"
#include "platform/program_path.h"
#include "platform/wire.h"

namespace varn {

namespace {

// The library calls back without a context: the one bridge that loaded it.
std::atomic<TTariffBridge*> g_loadedBridge{nullptr};

constexpr uint32_t kHeaderSize = sizeof(VarnTarHeader);
constexpr uint32_t kShortStatisticSize = sizeof(VarnTarStatisticShort);
constexpr uint32_t kLongStatisticSize = sizeof(VarnTarStatisticLong);
// Sent as the timeout for a request whose own Timeout is 0, and for the closing notification of a
// finish that is not final.
constexpr int32_t kNoLimit = 0x7FFFFFFF;

template <typename T>
T Get(const void* record, size_t offset) {
    return WireReader::load<T>(static_cast<const uint8_t*>(record) + offset);
}
// Copies bytes instead of writing through a cast pointer, so the scenario's record needs no
// particular alignment.
template <typename T>
void Put(void* record, size_t offset, T value) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
}

// The first four bytes of a record are the size its sender claims. A null record counts as size 0,
// so one comparison with the minimum size also turns null away.
uint32_t Size(const void* record) { return record ? Get<uint32_t>(record, 0) : 0; }

void SetErr(uint32_t* err, uint32_t value) {
    if (err) *err = value;
}

}  // namespace

TTariffBridge::TTariffBridge() : TTariffBridge(Options{}) {}

TTariffBridge::TTariffBridge(Options options) : options_(std::move(options)) {
    if (options_.ProgramFolder.empty()) options_.ProgramFolder = platform::ProgramFolder();
    if (options_.FallbackFile.empty()) options_.FallbackFile = platform::MachineSettingsFile(kTariffSettingsFileName);
}

// The exclusive lock waits until calls still inside the library have returned before its code is
// unloaded.
TTariffBridge::~TTariffBridge() {
    std::unique_lock g(lock_);
    Unload();
}

// Keeps writing after a failure, because each call stands before "&& ok"; the result is true only
// if all of the writes succeeded.
bool TTariffBridge::WriteDefaultTariffConfig(const std::string& password) {
    const std::string file = options_.ProgramFolder + kTariffSettingsFileName;
    const std::string library = options_.ProgramFolder + "VtarDLL" + platform::kLibrarySuffix;
    bool ok = platform::WriteProfileString(file, "Common", "PATH", library);
    // Our library serves its drivers itself: a driver's PATH names it again.
    ok = platform::WriteProfileString(file, "Driver0", "PATH", library) && ok;
    const std::string database = options_.ProgramFolder + "Data" + platform::kPathSeparator + "billing.db";
    ok = platform::WriteProfileString(file, "Driver0", "DBNAME", database) && ok;
    ok = platform::WriteProfileString(file, "Driver0", "USER", "SYSDBA") && ok;
    ok = platform::WriteProfileString(file, "Driver0", "Password", password) && ok;
    ok = platform::WriteProfileString(file, "Driver0", "protocol", "1") && ok;
    return ok;
}

// A settings file beside the program decides alone: if it exists but its PATH is empty, the answer
// is 18 and the machine-wide setting is not tried. path is checked even if the machine setting was
// not read, so callers pass it in empty.
uint32_t TTariffBridge::FindLibraryPath(std::string& path) const {
    const std::string own = options_.ProgramFolder + kTariffSettingsFileName;
    if (platform::FileExists(own)) {
        path = platform::ReadProfileString(own, "Common", "PATH", "");
    } else if (platform::ReadMachineSetting(options_.FallbackFile, "Path", path) ==
               platform::MachineSettingResult::NoKey) {
        return kTarErrNoKey;
    }
    if (path.empty() || !platform::FileExists(path)) return kTarErrBadPath;
    return 0;
}

bool TTariffBridge::Loaded() const {
    std::shared_lock g(lock_);
    return TariffModule_ != nullptr;
}

// Caller holds lock_ exclusively. The bridge pointer and the entries go before the module, since
// the entries point into its code. Finalize is not called here.
void TTariffBridge::Unload() {
    TTariffBridge* self = this;
    g_loadedBridge.compare_exchange_strong(self, nullptr);
    entries_ = Entries{};
    TariffModule_.reset();
}

// Loads and initialises under the exclusive lock, so no request sees a half-filled entry table.
// Any failure after opening goes through Unload, which leaves the bridge ready for another try.
// err is mapped even on success: code 0 becomes 0xF0000000, so the result is what tells success. A
// second call without TariffFinish gives 0x2000010, mapped to 0xF2000010.
int32_t TTariffBridge::TariffInit(int32_t clientKind, uint32_t& err) {
    std::unique_lock g(lock_);
    if (TariffModule_) {
        err = TariffError(kTarErrAlreadyLoaded);
        return 1;
    }
    std::string path;
    if (uint32_t e = FindLibraryPath(path)) {
        err = TariffError(e);
        return 1;
    }
    TariffModule_ = platform::DynamicLibrary::Open(path);
    if (!TariffModule_) {
        err = TariffError(kTarErrCannotLoad);
        return 1;
    }
    const platform::DynamicLibrary& m = *TariffModule_;
    entries_.Initialize = m.Entry<VarnTarInitializeFn>("tarInitialize");
    entries_.ProcessMessage = m.Entry<VarnTarProcessMessageFn>("tarProcessMessage");
    entries_.WaitMessageByTranID = m.Entry<VarnTarWaitMessageByTranIDFn>("tarWaitMessageByTranID");
    entries_.Finalize = m.Entry<VarnTarFinalizeFn>("tarFinalize");
    entries_.GetDriverStatistic = m.Entry<VarnTarGetDriverStatisticFn>("tarGetDriverStatistic");
    entries_.GetErrorStr = m.Entry<VarnTarGetErrorStrFn>("tarGetErrorStr");
    if (!entries_.Initialize || !entries_.ProcessMessage || !entries_.WaitMessageByTranID || !entries_.Finalize ||
        !entries_.GetDriverStatistic || !entries_.GetErrorStr) {
        Unload();
        err = TariffError(kTarErrMissingEntry);
        return 1;
    }
    N3_ = clientKind;
    // Published before Initialize because the library may call back during it; Callback would
    // otherwise find no bridge and answer 0.
    g_loadedBridge.store(this);
    int32_t e = 0;
    int32_t result;
    try {
        result = entries_.Initialize(0, clientKind, &TTariffBridge::Callback, &e);
    } catch (...) {
        result = 1;
        e = static_cast<int32_t>(kTarErrRaised);
    }
    if (result != 0) Unload();
    err = TariffError(static_cast<uint32_t>(e));
    return result;
}

// Caller holds lock_ with the library loaded. The 64-bit ID travels as two halves:
// 0x0000000200000007 goes out as low 7 and high 2. A raised failure becomes result 3 with error 3,
// which no longer depends on what the library left in err.
int32_t TTariffBridge::ProcessMessage(uint64_t tranID, int32_t kind, void* record, int32_t timeout, int32_t& err) {
    try {
        return entries_.ProcessMessage(static_cast<uint32_t>(tranID), static_cast<uint32_t>(tranID >> 32), kind,
                                       record, timeout, &err);
    } catch (...) {
        err = static_cast<int32_t>(kTarErrRaised);
        return 3;
    }
}

// Tells each driver in turn the service's state and sets the driver's own state from its answer.
// The returned result and err are those of the last driver; how the others answered shows only in
// DriverStates_.
int32_t TTariffBridge::StatusNotification(int32_t state, int32_t value, int32_t flag, int32_t timeout,
                                          uint32_t& err) {
    VarnTarStatusNotify rec{};
    rec.Header.Size = sizeof rec;
    rec.State = state;
    rec.Value = value;
    rec.Flag = flag;
    rec.Reserved = N2_;
    rec.Time = platform::OleDateNow();
    rec.ClientKind = N3_;
    rec.ServiceID = N1_;
    int32_t result = 1;
    int32_t e = 0;
    for (int i = 0; i < VARN_TAR_DRIVERS; ++i) {
        // The library may write into the record: each driver gets the same one afresh.
        VarnTarStatusNotify copy = rec;
        e = 0;
        result = ProcessMessage(VARN_TAR_TRANID(0, i), VARN_TAR_KIND_STATUS, &copy, timeout, e);
        DriverNotified_[i] = 1;
        // Read after the call, so a status answer that OnMessage handled meanwhile counts:
        // dsWorking set there survives a result of 2.
        const uint8_t s = DriverStates_[i];
        uint8_t next;
        // With state 0 or above, answer 0 makes the driver dsWorking, and answer 2 leaves a
        // working driver alone but sets any other to dsStarting. Any answer besides 0 and 2, such
        // as the 3 of a raised failure, makes it dsNotAvailable.
        if (result == 0) next = state >= 0 ? dsWorking : dsStarting;
        else if (result == 2) next = state >= 0 ? (s == dsWorking ? s : uint8_t(dsStarting)) : uint8_t(dsStopped);
        else next = dsNotAvailable;
        DriverStates_[i] = next;
    }
    err = TariffError(static_cast<uint32_t>(e));
    return result;
}

int32_t TTariffBridge::TariffRunningNotify(int32_t n1, int32_t n2, int32_t n3, int32_t n4, int32_t n5, int32_t flag,
                                           uint32_t& err, int32_t timeout) {
    // A shared lock is enough to store N1 to N5, as they are atomic. They are kept even when no
    // library is loaded; TariffRequest later repeats the notification from N4_ and N5_.
    std::shared_lock g(lock_);
    N1_ = n1;
    N2_ = n2;
    N3_ = n3;
    N4_ = n4;
    N5_ = n5;
    if (!TariffModule_) {
        err = TariffError(kTarErrNotLoaded);
        return 1;
    }
    return StatusNotification(n4, n5, flag, timeout, err);
}

// Finishing when nothing is loaded succeeds with a plain 0 in err, whereas a finish that ran
// reports the mapped code, 0xF0000000 for no error. Failures of the closing notification or of
// finalize do not change the result 0.
int32_t TTariffBridge::TariffFinish(uint32_t* err, bool final) {
    std::unique_ptr<platform::DynamicLibrary> module;
    VarnTarFinalizeFn finalize = nullptr;
    {
        std::unique_lock g(lock_);
        if (!TariffModule_) {
            SetErr(err, 0);
            return 0;
        }
        uint32_t e = 0;
        StatusNotification(-1, N4_, 0, final ? -1 : kNoLimit, e);
        finalize = entries_.Finalize;
        entries_ = Entries{};
        // Moving the module out makes Loaded() false and turns new requests away at once, while
        // the local pointer keeps the code in memory for finalize.
        module = std::move(TariffModule_);
    }
    // Without the lock: while the library drains, its answers may reach scenarios that call again
    // (they are told the library is not loaded).
    int32_t e = 0;
    try {
        finalize(&e);
    } catch (...) {
        e = static_cast<int32_t>(kTarErrRaised);
    }
    // Withdrawn only after finalize, so answers given while the library drains still reach
    // OnMessage. The module is released after that, as finalize runs code inside it.
    TTariffBridge* self = this;
    g_loadedBridge.compare_exchange_strong(self, nullptr);
    module.reset();
    N4_ = -1;
    N2_ = 0;
    N3_ = 0;
    SetErr(err, TariffError(static_cast<uint32_t>(e)));
    return 0;
}

// Checks the record, the library and the driver in that order, then fills in the header fields the
// bridge owns and sends the record. The scenario gets the outcome twice, in the record's header
// and in err; a record too short for a header is left untouched and only err is set.
int32_t TTariffBridge::TariffRequest(int32_t sessionID, uint32_t code, void* record, uint32_t* err) {
    if (Size(record) < kHeaderSize) {
        SetErr(err, VARN_ERR_RECORD);
        return 1;
    }
    constexpr size_t kError = offsetof(VarnTarHeader, Error);
    constexpr size_t kResult = offsetof(VarnTarHeader, Result);
    auto fail = [&](uint32_t error) {
        Put<uint32_t>(record, kError, error);
        SetErr(err, error);
        return 1;
    };
    std::shared_lock g(lock_);
    if (!TariffModule_) return fail(TariffError(kTarErrNotLoaded));
    const uint64_t tranID = Get<uint64_t>(record, offsetof(VarnTarHeader, TranID));
    const uint32_t i = VARN_TAR_TRANID_DRIVER(tranID);
    if (i >= VARN_TAR_DRIVERS) return fail(VARN_ERR_TAR_NO_DRIVER);
    if (const uint8_t state = DriverStates_[i]; state != dsWorking) {
        if (state == dsNotAvailable) return fail(VARN_ERR_TAR_DRIVER_ABSENT);
        // The flag is 0 once a status answer has come in since the last notification. All drivers
        // are then told the state again, but this request still fails; only a later one can profit
        // from a driver that has come up.
        if (!DriverNotified_[i]) {
            uint32_t e = 0;
            StatusNotification(N4_, N5_, 0, -1, e);
        }
        return fail(VARN_ERR_TAR_DRIVER_DOWN);
    }
    const int32_t kind = static_cast<int32_t>(code - VARN_SYS_TARIFF_BASE);
    Put<int32_t>(record, offsetof(VarnTarHeader, SessionID), sessionID);
    Put<int32_t>(record, offsetof(VarnTarHeader, Kind), kind);
    constexpr size_t kTimeout = offsetof(VarnTarHeader, Timeout);
    // The scenario's Timeout works only as a switch: any nonzero value, say 5000, is sent as -1,
    // and 0 as 0x7FFFFFFF. The record is changed to match.
    const int32_t timeout = Get<int32_t>(record, kTimeout) != 0 ? -1 : kNoLimit;
    Put<int32_t>(record, kTimeout, timeout);
    int32_t e = 0;
    const int32_t result = ProcessMessage(tranID, kind, record, timeout, e);
    Put<int32_t>(record, kResult, result);
    Put<uint32_t>(record, kError, TariffError(static_cast<uint32_t>(e)));
    SetErr(err, TariffError(static_cast<uint32_t>(e)));
    return result;
}

// The record's size picks the form: from the short size up to just below the long one it is
// answered in the short layout, which has no Written. Result and Error are filled in on failure
// too, the counts only when the result is 0. With no library loaded the answer is result 1 and
// error 0xF0000005.
int32_t TTariffBridge::TariffDriverStatistic(void* record, uint32_t* err) {
    const uint32_t size = Size(record);
    if (size < kShortStatisticSize) {
        SetErr(err, VARN_ERR_RECORD);
        return 1;
    }
    const bool longForm = size >= kLongStatisticSize;
    VarnTarDriverStatistic stats{};
    stats.Size = sizeof stats;
    int32_t e = static_cast<int32_t>(kTarErrNotLoaded);
    int32_t result = 1;
    {
        std::shared_lock g(lock_);
        if (TariffModule_) {
            e = 0;
            try {
                // The driver number stands right after the size, at offset 4. The library fills a
                // local structure, so its layout stays independent of the scenario's two forms.
                result = entries_.GetDriverStatistic(Get<int32_t>(record, 4), &stats, &e);
            } catch (...) {
                result = 3;
                e = static_cast<int32_t>(kTarErrRaised);
            }
        }
    }
    const uint32_t mapped = TariffError(static_cast<uint32_t>(e));
    if (longForm) {
        Put<int32_t>(record, offsetof(VarnTarStatisticLong, Result), result);
        Put<uint32_t>(record, offsetof(VarnTarStatisticLong, Error), mapped);
        if (result == 0) {
            Put<int32_t>(record, offsetof(VarnTarStatisticLong, Pending), stats.Pending);
            Put<int32_t>(record, offsetof(VarnTarStatisticLong, Written), stats.Written);
        }
    } else {
        Put<int32_t>(record, offsetof(VarnTarStatisticShort, Result), result);
        Put<uint32_t>(record, offsetof(VarnTarStatisticShort, Error), mapped);
        if (result == 0) Put<int32_t>(record, offsetof(VarnTarStatisticShort, Pending), stats.Pending);
    }
    SetErr(err, mapped);
    return result;
}

int32_t TTariffBridge::TariffCommand(int32_t sessionID, uint32_t code, void* record, int32_t* errorOut) {
    uint32_t err = 0;
    const int32_t result =
        code == VARN_SYS_TARIFF_QUERY ? TariffDriverStatistic(record, &err) : TariffRequest(sessionID, code, record, &err);
    if (errorOut) *errorOut = static_cast<int32_t>(err);
    return result;
}

// The exclusive lock waits for deliveries under way, so once an empty delivery is set, the old one
// is no longer running or called. A delivery must not call this itself, as it runs under the
// shared lock.
void TTariffBridge::SetSessionDelivery(SessionDelivery delivery) {
    std::unique_lock g(deliveryLock_);
    delivery_ = std::move(delivery);
}

VarnBool8 VARN_CALL TTariffBridge::Callback(int32_t, int32_t, int32_t kind, void* record, int32_t, int32_t, int32_t) {
    TTariffBridge* bridge = g_loadedBridge.load();
    if (!bridge) return 0;
    try {
        return bridge->OnMessage(kind, record) ? 1 : 0;
    } catch (...) {
        return 1;  // a scenario's failure stays with the scenario
    }
}

// True means the message was taken, not that a session got it: the delivery's own answer is
// ignored, and a record too short for a header is dropped as taken. Only a bridge without a
// delivery answers false.
bool TTariffBridge::OnMessage(int32_t kind, void* record) {
    std::shared_lock g(deliveryLock_);
    if (!delivery_) return false;
    if (Size(record) < kHeaderSize) return true;
    if (kind == VARN_TAR_KIND_STATUS) {
        const uint32_t i = VARN_TAR_TRANID_DRIVER(Get<uint64_t>(record, offsetof(VarnTarHeader, TranID)));
        if (i < VARN_TAR_DRIVERS) {
            // Clearing the flag lets the next request for a driver that is not working send a
            // fresh notification. The first byte of Result decides: 0 means working, anything else
            // still starting.
            DriverNotified_[i] = 0;
            DriverStates_[i] = Get<uint8_t>(record, offsetof(VarnTarHeader, Result)) != 0 ? dsStarting : dsWorking;
        }
        return true;
    }
    constexpr size_t kError = offsetof(VarnTarHeader, Error);
    // The error is mapped in the record itself before the session sees it: 0x23 becomes
    // 0xF0000023.
    Put<uint32_t>(record, kError, TariffError(Get<uint32_t>(record, kError)));
    delivery_(Get<int32_t>(record, offsetof(VarnTarHeader, SessionID)), VARN_MSG_TARIFF_BASE + static_cast<uint32_t>(kind),
              record);
    return true;
}

}  // namespace varn
