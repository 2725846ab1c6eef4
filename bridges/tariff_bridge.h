// TTariffBridge: the tariff library (VtarDLL.so) as the service uses it. The main thread loads and
// notifies it, scenarios send it requests and read its driver statistics through their tariff
// system calls, and its answers go to the scenario sessions through the delivery the channel
// sessions table registers while it exists.
//
// Where the library is found: "!Ruviveredor.so.ini" ("!Ruviveredor.dll.ini" on Windows) beside the
// program, section "Common", key "PATH"; when that file is missing, the machine-wide setting "Path":
// on Windows the registry key HKEY_LOCAL_MACHINE\Software\VARN\!Ruviveredor.dll, here the file
// /etc/varn/!Ruviveredor.so.ini, section "Common". A key that cannot be opened (a missing file) is
// error 17, an empty value or a path naming no file error 18.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "platform/dynamic_library.h"
#include "sdk/varn_tariff.h"

namespace varn {

inline const std::string kTariffSettingsFileName = std::string("!Ruviveredor") + platform::kLibrarySuffix + ".ini";

// Error codes the bridge itself sets (before they are mapped into the tariff range).
inline constexpr uint32_t kTarErrNotLoaded = 5;
inline constexpr uint32_t kTarErrRaised = 3;
inline constexpr uint32_t kTarErrNoKey = 17;
inline constexpr uint32_t kTarErrBadPath = 18;
inline constexpr uint32_t kTarErrAlreadyLoaded = 0x2000010;
inline constexpr uint32_t kTarErrCannotLoad = 0x2000015;
inline constexpr uint32_t kTarErrMissingEntry = 0x2000016;

// A library code in the tariff range: 0xF0000000 + the code's low 28 bits.
constexpr uint32_t TariffError(uint32_t code) { return 0xF0000000u + (code & 0x0FFFFFFFu); }

enum TDriverState : uint8_t { dsNotAvailable = 0, dsStarting = 1, dsStopped = 2, dsWorking = 3 };

class TTariffBridge {
public:
    struct Options {
        std::string ProgramFolder;  // with its separator; default: the program's folder
        std::string FallbackFile;   // default: the machine-wide setting (platform::MachineSettingsFile)
    };
    // Scenario message Code with the record to the session; false when there is no sessions table.
    using SessionDelivery = std::function<bool(int32_t SessionID, uint32_t Code, void* Record)>;

    TTariffBridge();
    explicit TTariffBridge(Options options);
    ~TTariffBridge();  // unloads a library still loaded, without notifying it
    TTariffBridge(const TTariffBridge&) = delete;
    TTariffBridge& operator=(const TTariffBridge&) = delete;

    // -T: the default configuration beside the program, for our library and its SQLite database in
    // Data/. Password is the installation's setting; it goes into the file and nowhere else.
    bool WriteDefaultTariffConfig(const std::string& Password);
    // The library's path, or 17 / 18.
    uint32_t FindLibraryPath(std::string& Path) const;

    int32_t TariffInit(int32_t ClientKind, uint32_t& Err);
    int32_t TariffRunningNotify(int32_t N1, int32_t N2, int32_t N3, int32_t N4, int32_t N5, int32_t Flag,
                                uint32_t& Err, int32_t Timeout);
    int32_t TariffFinish(uint32_t* Err, bool Final);
    int32_t TariffRequest(int32_t SessionID, uint32_t Code, void* Record, uint32_t* Err);
    int32_t TariffDriverStatistic(void* Record, uint32_t* Err);
    // A system call of the tariff group: the statistics query or a request.
    int32_t TariffCommand(int32_t SessionID, uint32_t Code, void* Record, int32_t* ErrorOut);

    void SetSessionDelivery(SessionDelivery Delivery);

    bool Loaded() const;
    uint8_t DriverState(int Driver) const { return DriverStates_[Driver].load(); }
    bool DriverNotified(int Driver) const { return DriverNotified_[Driver].load() != 0; }

private:
    struct Entries {
        VarnTarInitializeFn Initialize = nullptr;
        VarnTarProcessMessageFn ProcessMessage = nullptr;
        VarnTarWaitMessageByTranIDFn WaitMessageByTranID = nullptr;
        VarnTarFinalizeFn Finalize = nullptr;
        VarnTarGetDriverStatisticFn GetDriverStatistic = nullptr;
        VarnTarGetErrorStrFn GetErrorStr = nullptr;
    };
    static VarnBool8 VARN_CALL Callback(int32_t Arg1, int32_t Arg2, int32_t Kind, void* Record, int32_t Arg5,
                                        int32_t Arg6, int32_t Arg7);
    bool OnMessage(int32_t Kind, void* Record);
    // Caller holds lock_ (shared or exclusive) with the library loaded.
    int32_t StatusNotification(int32_t State, int32_t Value, int32_t Flag, int32_t Timeout, uint32_t& Err);
    int32_t ProcessMessage(uint64_t TranID, int32_t Kind, void* Record, int32_t Timeout, int32_t& Err);
    void Unload();

    Options options_;
    // Exclusive while the library is loaded or unloaded; shared around every call into it.
    mutable std::shared_mutex lock_;
    std::unique_ptr<platform::DynamicLibrary> TariffModule_;
    Entries entries_;
    std::array<std::atomic<uint8_t>, VARN_TAR_DRIVERS> DriverStates_{};
    std::array<std::atomic<uint8_t>, VARN_TAR_DRIVERS> DriverNotified_{};
    // N1 to N5 of the last running notification.
    std::atomic<int32_t> N1_{0}, N2_{0}, N3_{0}, N4_{-1}, N5_{0};

    std::shared_mutex deliveryLock_;
    SessionDelivery delivery_;
};

}  // namespace varn
