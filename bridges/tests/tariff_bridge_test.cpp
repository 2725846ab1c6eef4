// The tariff bridge over a stand-in library whose answers each test sets.
#include "bridges/tariff_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/date_time.h"
#include "platform/program_path.h"
#include "platform/profile.h"
#include "platform/tests/own_machine_setting.h"
#include "platform/tests/test_folder.h"

namespace varn {
namespace {

// Nothing is put between the folder macro and the file name, so the macro has to end with its own
// separator.
const std::string kFull = std::string(VARN_BRIDGES_TESTLIBS_DIR) + "tariff_full" + platform::kLibrarySuffix;
const std::string kMissing = std::string(VARN_BRIDGES_TESTLIBS_DIR) + "tariff_missing" + platform::kLibrarySuffix;

// The stand-in's controls, reached through a handle of our own on the same module.
struct StandIn {
    // This handle keeps the module loaded after the bridge has let go of its own, so a test can
    // still ask for counts once TariffFinish has unloaded the library. It is opened when the
    // fixture is built; SetUp checks that it is not null.
    std::unique_ptr<platform::DynamicLibrary> lib = platform::DynamicLibrary::Open(kFull);
    template <typename F>
    F fn(const char* name) const {
        return lib->Entry<F>(name);
    }
    // The first pair is the answer to initialisation, the second the answer to requests. The
    // values hold until the next call, which is why tests put zeros back before they go on.
    void set(int32_t initResult, int32_t initError, int32_t result, int32_t error) const {
        fn<void (*)(int32_t, int32_t, int32_t, int32_t)>("stand_set")(initResult, initError, result, error);
    }
    // One answer for each driver to a status notification. What it does to the driver's state
    // depends on the notification too: 2 keeps a working driver working in an ordinary one but
    // stops it in the last one.
    void status(int32_t driver, int32_t result) const {
        fn<void (*)(int32_t, int32_t)>("stand_set_status")(driver, result);
    }
    void statusAll(int32_t result) const {
        for (int i = 0; i < VARN_TAR_DRIVERS; ++i) status(i, result);
    }
    // Counts calls per driver, so a single notification to all drivers adds VARN_TAR_DRIVERS.
    int statusCalls() const { return fn<int (*)()>("stand_status_calls")(); }
    int finalized() const { return fn<int (*)()>("stand_finalized")(); }
    std::vector<uint8_t> last(int32_t& kind, int32_t& timeout, uint64_t& tranID) const {
        const uint8_t* p = fn<const uint8_t* (*)(int32_t*, int32_t*, uint64_t*)>("stand_last")(&kind, &timeout, &tranID);
        uint32_t size;
        std::memcpy(&size, p, 4);
        // The record's first four bytes are its length: a status record says 80 and yields 80
        // bytes, while a length of 300 would be cut to 256.
        return std::vector<uint8_t>(p, p + std::min<uint32_t>(size, 256));
    }
    uint8_t callback(int32_t kind, void* record) const {
        return fn<uint8_t (*)(int32_t, void*)>("stand_callback")(kind, record);
    }
};

// Copies the bytes out instead of casting the pointer, since a field may lie at an address not
// aligned for T. No length is checked: the record must have at least offset + sizeof(T) bytes, and
// T must be trivially copyable.
template <typename T>
T At(const void* p, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}

class TariffBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT leaves SetUp, and the test body is then not run, so no call goes through
        // a null handle.
        ASSERT_TRUE(stand.lib) << kFull;
        stand.set(0, 0, 0, 0);
        stand.statusAll(0);
    }
    TTariffBridge::Options Where() { return {dir.path(), dir / "machine.ini"}; }
    void Configure(const std::string& library) {
        platform::WriteProfileString(dir / kTariffSettingsFileName, "Common", "PATH", library);
    }
    // Loaded and notified: every driver working.
    void Start(TTariffBridge& bridge) {
        Configure(kFull);
        uint32_t err = 0;
        // An ASSERT in a helper leaves only the helper, so after a failure here the test itself
        // goes on with a bridge that is not started.
        ASSERT_EQ(bridge.TariffInit(2, err), 0);
        EXPECT_EQ(err, VARN_ERR_TAR_OK);
        // The drivers get their states from this notification: the zeros from SetUp make every one
        // dsWorking. The numbers 77, 0, 2, 5 and -1 are read back from the record in the status
        // test.
        ASSERT_EQ(bridge.TariffRunningNotify(77, 0, 2, 5, -1, 0, err, -1), 0);
        for (int i = 0; i < VARN_TAR_DRIVERS; ++i) ASSERT_EQ(bridge.DriverState(i), dsWorking);
    }
    // A zeroed record with the two fields these tests rely on: Size, because a record that is too
    // short is refused, and TranID, whose driver part chooses the driver the request goes to.
    static VarnTarCall Call(uint32_t driver) {
        VarnTarCall c{};
        c.Header.Size = sizeof c;
        c.Header.TranID = VARN_TAR_TRANID(0, driver);
        return c;
    }

    varn::testing::TempFolder dir;
    StandIn stand;
};

// The file beside the program decides as soon as it exists: an empty or wrong PATH in it is an
// error even where the machine setting names a good library. The machine setting counts only when
// there is no own file.
TEST_F(TariffBridge, LibraryPathFromTheOwnFileOrTheMachineFile) {
    struct Case {
        const char* what;
        const char* own;      // PATH of the file beside the program; nullptr: no such file
        const char* machine;  // Path of the machine-wide file; nullptr: no such file
        uint32_t error;
    } cases[] = {
        {"no file anywhere", nullptr, nullptr, TariffError(kTarErrNoKey)},
        {"own file, no value", "", "LIB", TariffError(kTarErrBadPath)},
        {"own file naming no file", "/nonexistent/VtarDLL.so", "LIB", TariffError(kTarErrBadPath)},
        {"machine file, no value", nullptr, "", TariffError(kTarErrBadPath)},
        {"machine file naming no file", nullptr, "/nonexistent/VtarDLL.so", TariffError(kTarErrBadPath)},
        {"own file", "LIB", nullptr, VARN_ERR_TAR_OK},
        {"machine file", nullptr, "LIB", VARN_ERR_TAR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        varn::testing::TempFolder where;
        auto value = [](const char* v) { return std::string(v) == "LIB" ? kFull : std::string(v); };
        if (c.own) platform::WriteProfileString(where / kTariffSettingsFileName, "Common", "PATH", value(c.own));
        // Another section makes sure that the file exists although PATH is empty; otherwise this
        // case could turn into the one without any file.
        if (c.own && !*c.own) platform::WriteProfileString(where / kTariffSettingsFileName, "Other", "X", "1");
        varn::testing::OwnMachineSetting machine(where.path());
        if (c.machine) {
            ASSERT_TRUE(machine.PutPath(value(c.machine)));
        }
        TTariffBridge bridge({where.path(), machine.Location()});
        uint32_t err = 0;
        EXPECT_EQ(bridge.TariffInit(2, err), c.error == VARN_ERR_TAR_OK ? 0 : 1);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(bridge.Loaded(), c.error == VARN_ERR_TAR_OK);
    }
}

TEST_F(TariffBridge, ALibraryLackingAnEntryPointIsUnloaded) {
    Configure(kMissing);
    TTariffBridge bridge(Where());
    uint32_t err = 0;
    EXPECT_EQ(bridge.TariffInit(2, err), 1);
    EXPECT_EQ(err, TariffError(kTarErrMissingEntry));
    EXPECT_FALSE(bridge.Loaded());
    // Loaded() speaks for the bridge only, so the system is asked as well. The fixture holds a
    // handle on kFull, not on this module, so it does not keep this one loaded.
    EXPECT_FALSE(platform::DynamicLibrary::IsLoaded(kMissing));
}

TEST_F(TariffBridge, InitialisationThatFailsUnloadsAndASecondOneIsRefused) {
    Configure(kFull);
    TTariffBridge bridge(Where());
    uint32_t err = 0;
    // The library's result 4 comes back unchanged, while its error 0x23 gets 0xF0000000 added and
    // comes back as 0xF0000023.
    stand.set(4, 0x23, 0, 0);
    EXPECT_EQ(bridge.TariffInit(2, err), 4);
    EXPECT_EQ(err, 0xF0000023u);
    EXPECT_FALSE(bridge.Loaded());

    // The same bridge can be started again after a failure. A start while a library is loaded is
    // refused, and that refusal leaves the loaded one in place.
    stand.set(0, 0, 0, 0);
    EXPECT_EQ(bridge.TariffInit(2, err), 0);
    EXPECT_EQ(bridge.TariffInit(2, err), 1);
    EXPECT_EQ(err, TariffError(kTarErrAlreadyLoaded));
    EXPECT_TRUE(bridge.Loaded());
}

TEST_F(TariffBridge, StatusNotificationRecordAndDriverStates) {
    TTariffBridge bridge(Where());
    Start(bridge);
    int32_t kind = 0, timeout = 0;
    uint64_t tranID = 0;
    std::vector<uint8_t> rec = stand.last(kind, timeout, tranID);
    ASSERT_EQ(rec.size(), 80u);
    EXPECT_EQ(kind, VARN_TAR_KIND_STATUS);
    EXPECT_EQ(timeout, -1);
    EXPECT_EQ(tranID, VARN_TAR_TRANID(0, 3));  // the last of the four
    EXPECT_EQ(At<int32_t>(rec.data(), 48), 5);   // N4
    EXPECT_EQ(At<int32_t>(rec.data(), 52), -1);  // N5
    EXPECT_EQ(At<int32_t>(rec.data(), 56), 0);   // flag
    EXPECT_EQ(At<int32_t>(rec.data(), 60), 0);   // N2
    // The time is an OLE date counted in days, so 60.0 / 86400, about 0.0007, allows one minute
    // between the notification and this check.
    EXPECT_LT(std::fabs(At<double>(rec.data(), 64) - platform::OleDateNow()), 60.0 / 86400);
    EXPECT_EQ(At<int32_t>(rec.data(), 72), 2);   // N3
    EXPECT_EQ(At<int32_t>(rec.data(), 76), 77);  // N1
    // From byte 4, after the length, up to the first number at 48 the record must be zero: a
    // status notification fills no other header field.
    for (size_t i = 4; i < 48; ++i) EXPECT_EQ(rec[i], 0) << i;

    // Answered with 2: a working driver stays working, the others start.
    uint32_t err = 0;
    stand.status(0, 0);
    stand.status(1, 7);
    stand.status(2, 0);
    stand.status(3, 0);
    bridge.TariffRunningNotify(77, 0, 2, 5, 5, 0, err, -1);
    EXPECT_EQ(bridge.DriverState(1), dsNotAvailable);
    stand.statusAll(2);
    bridge.TariffRunningNotify(77, 0, 2, 5, 5, 0, err, -1);
    EXPECT_EQ(bridge.DriverState(0), dsWorking);
    EXPECT_EQ(bridge.DriverState(1), dsStarting);

    // The last notification: -1 at 48 and N4 at 52, no time limit unless final; answered with 2
    // it stops the drivers, and tarFinalize follows.
    const int finalizedBefore = stand.finalized();
    EXPECT_EQ(bridge.TariffFinish(&err, false), 0);
    rec = stand.last(kind, timeout, tranID);
    EXPECT_EQ(At<int32_t>(rec.data(), 48), -1);
    EXPECT_EQ(At<int32_t>(rec.data(), 52), 5);
    EXPECT_EQ(timeout, 0x7FFFFFFF);
    for (int i = 0; i < VARN_TAR_DRIVERS; ++i) EXPECT_EQ(bridge.DriverState(i), dsStopped) << i;
    EXPECT_EQ(stand.finalized(), finalizedBefore + 1);
    EXPECT_FALSE(bridge.Loaded());

    // Without a library: nothing to finish, and a notification is refused with 5.
    EXPECT_EQ(bridge.TariffFinish(&err, true), 0);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(bridge.TariffRunningNotify(77, 0, 2, 5, 5, 0, err, -1), 1);
    EXPECT_EQ(err, VARN_ERR_TAR_NOT_LOADED);
}

TEST_F(TariffBridge, ScenarioRequests) {
    TTariffBridge bridge(Where());
    VarnTarCall before = Call(0);
    uint32_t err = 0;
    EXPECT_EQ(bridge.TariffRequest(9, VARN_SYS_TAR_CALL_STARTED, &before, &err), 1);
    EXPECT_EQ(err, VARN_ERR_TAR_NOT_LOADED);
    Start(bridge);

    // Driver 15 (none) and a short record.
    VarnTarCall none = Call(VARN_TAR_NO_DRIVER);
    EXPECT_EQ(bridge.TariffRequest(9, VARN_SYS_TAR_CALL_STARTED, &none, &err), 1);
    EXPECT_EQ(err, VARN_ERR_TAR_NO_DRIVER);
    EXPECT_EQ(none.Header.Error, VARN_ERR_TAR_NO_DRIVER);
    VarnTarHeader shortRec{};
    // One byte less than the 48 that come before a record's own fields.
    shortRec.Size = 47;
    EXPECT_EQ(bridge.TariffRequest(9, VARN_SYS_TAR_CALL_STARTED, &shortRec, &err), 1);
    EXPECT_EQ(err, static_cast<uint32_t>(VARN_ERR_RECORD));
    EXPECT_EQ(bridge.TariffRequest(9, VARN_SYS_TAR_CALL_STARTED, nullptr, &err), 1);

    // Success: the library's 0 becomes 0xF0000000 with result 0; session, kind and timeout set.
    for (int32_t given : {0, 5}) {
        VarnTarCall c = Call(2);
        c.Header.Timeout = given;
        EXPECT_EQ(bridge.TariffRequest(9, VARN_SYS_TAR_CALL_ANSWERED, &c, &err), 0);
        EXPECT_EQ(err, VARN_ERR_TAR_OK);
        EXPECT_EQ(c.Header.Error, VARN_ERR_TAR_OK);
        EXPECT_EQ(c.Header.Result, 0);
        EXPECT_EQ(c.Header.SessionID, 9);
        EXPECT_EQ(c.Header.Kind, VARN_TAR_KIND_CALL_ANSWERED);
        int32_t kind = 0, timeout = 0;
        uint64_t tranID = 0;
        stand.last(kind, timeout, tranID);
        EXPECT_EQ(kind, VARN_TAR_KIND_CALL_ANSWERED);
        // The number itself is not passed on: a Timeout of 0 reaches the library as 0x7FFFFFFF and
        // a 5 as -1.
        EXPECT_EQ(timeout, given ? -1 : 0x7FFFFFFF);
        EXPECT_EQ(tranID, VARN_TAR_TRANID(0, 2));
    }

    // The library's failure, and a failure raised inside it.
    stand.set(0, 0, 6, 0x25);
    VarnTarCall c = Call(1);
    EXPECT_EQ(bridge.TariffRequest(9, VARN_SYS_TAR_AUTHORIZE, &c, &err), 6);
    EXPECT_EQ(err, 0xF0000025u);
    EXPECT_EQ(c.Header.Result, 6);
#ifndef _WIN32
    // Caught only where the library and the service share one C++ runtime: a Windows DLL has its
    // own (a site's library that of its compiler), and a failure leaving it is a fatal fault.
    stand.fn<void (*)()>("stand_throw_next")();
    EXPECT_EQ(bridge.TariffRequest(9, VARN_SYS_TAR_AUTHORIZE, &c, &err), 3);
    EXPECT_EQ(err, TariffError(kTarErrRaised));
#endif
    stand.set(0, 0, 0, 0);

    // A driver that is not working: starting or stopped gives 0xF0000003 and, while the library
    // has not reported on it since, one status notification at once; not available gives 0xF0000018.
    stand.status(1, 2);
    stand.status(2, 9);
    // The -1 as fourth number makes this a closing notification: driver 1's answer 2 now gives
    // dsStopped, where an ordinary one would have kept it at dsWorking.
    bridge.TariffRunningNotify(77, 0, 2, -1, 5, 0, err, -1);
    ASSERT_EQ(bridge.DriverState(1), dsStopped);
    ASSERT_EQ(bridge.DriverState(2), dsNotAvailable);
    VarnTarHeader status{};
    status.Size = sizeof status;
    status.TranID = VARN_TAR_TRANID(0, 1);
    status.Result = 1;  // the library: driver 1 is starting
    EXPECT_EQ(stand.callback(VARN_TAR_KIND_STATUS, &status), 0);  // no sessions table yet: refused
    bridge.SetSessionDelivery([](int32_t, uint32_t, void*) { return true; });
    EXPECT_EQ(stand.callback(VARN_TAR_KIND_STATUS, &status), 1);
    EXPECT_EQ(bridge.DriverState(1), dsStarting);
    // The library's own report clears the notified mark, and that is what lets the next refused
    // request send a notification.
    EXPECT_FALSE(bridge.DriverNotified(1));
    int calls = stand.statusCalls();
    c = Call(1);
    EXPECT_EQ(bridge.TariffRequest(9, VARN_SYS_TAR_CALL_STARTED, &c, &err), 1);
    EXPECT_EQ(err, VARN_ERR_TAR_DRIVER_DOWN);
    EXPECT_EQ(stand.statusCalls(), calls + VARN_TAR_DRIVERS);
    EXPECT_EQ(bridge.TariffRequest(9, VARN_SYS_TAR_CALL_STARTED, &c, &err), 1);
    EXPECT_EQ(stand.statusCalls(), calls + VARN_TAR_DRIVERS);  // notified already
    c = Call(2);
    EXPECT_EQ(bridge.TariffRequest(9, VARN_SYS_TAR_CALL_STARTED, &c, &err), 1);
    EXPECT_EQ(err, VARN_ERR_TAR_DRIVER_ABSENT);
}

TEST_F(TariffBridge, AnswersReachTheSessionWhileTheTableExists) {
    TTariffBridge bridge(Where());
    Start(bridge);
    struct Seen {
        int32_t session;
        uint32_t code;
        uint32_t error;
    };
    std::vector<Seen> seen;
    bridge.SetSessionDelivery([&](int32_t session, uint32_t code, void* record) {
        // Error is read at offset 24 of the header, because the delivery gets an untyped pointer
        // whatever the record's kind.
        seen.push_back({session, code, At<uint32_t>(record, 24)});
        return session == 9;
    });
    VarnTarAccount a{};
    a.Header.Size = sizeof a;
    a.Header.SessionID = 9;
    a.Header.Error = 0x25;
    EXPECT_EQ(stand.callback(VARN_TAR_KIND_AUTHORIZE, &a), 1);
    a.Header.SessionID = 12345;  // ended: dropped by the table, the library still told yes
    a.Header.Error = 0;
    EXPECT_EQ(stand.callback(VARN_TAR_KIND_TOP_UP, &a), 1);
    VarnTarHeader truncated{};
    // With 20 bytes the record ends before the error field at 24. The library is told 1, but
    // nothing is delivered, so seen holds two entries after three callbacks.
    truncated.Size = 20;
    EXPECT_EQ(stand.callback(VARN_TAR_KIND_TOP_UP, &truncated), 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].session, 9);
    EXPECT_EQ(seen[0].code, VARN_MSG_TARIFF_BASE + VARN_TAR_KIND_AUTHORIZE);
    EXPECT_EQ(seen[0].error, 0xF0000025u);
    EXPECT_EQ(seen[1].code, VARN_MSG_TARIFF_BASE + VARN_TAR_KIND_TOP_UP);
    EXPECT_EQ(seen[1].error, VARN_ERR_TAR_OK);

    // A scenario's failure stays in the scenario.
    bridge.SetSessionDelivery([](int32_t, uint32_t, void*) -> bool { throw std::runtime_error("scenario"); });
    // The exception is not let through to the library, which gets 1 as after a normal delivery.
    EXPECT_EQ(stand.callback(VARN_TAR_KIND_AUTHORIZE, &a), 1);
    bridge.SetSessionDelivery(nullptr);
    EXPECT_EQ(stand.callback(VARN_TAR_KIND_AUTHORIZE, &a), 0);
}

TEST_F(TariffBridge, DriverStatisticsInBothForms) {
    TTariffBridge bridge(Where());
    VarnTarStatisticLong before{};
    before.Size = sizeof before;
    uint32_t err = 0;
    EXPECT_EQ(bridge.TariffCommand(9, VARN_SYS_TARIFF_QUERY, &before, reinterpret_cast<int32_t*>(&err)), 1);
    EXPECT_EQ(before.Error, VARN_ERR_TAR_NOT_LOADED);
    Start(bridge);

    VarnTarStatisticLong l{};
    l.Size = sizeof l;
    l.Driver = 2;
    EXPECT_EQ(bridge.TariffDriverStatistic(&l, &err), 0);
    EXPECT_EQ(l.Written, 102);
    EXPECT_EQ(l.Pending, 7);
    EXPECT_EQ(l.Result, 0);
    EXPECT_EQ(l.Error, VARN_ERR_TAR_OK);

    VarnTarStatisticShort s{};
    s.Size = sizeof s;
    s.Driver = 1;
    int32_t errorOut = 0;
    EXPECT_EQ(bridge.TariffCommand(9, VARN_SYS_TARIFF_QUERY, &s, &errorOut), 0);
    EXPECT_EQ(s.Pending, 7);
    EXPECT_EQ(s.Result, 0);
    // The error comes back as int32_t, where 0xF0000000 is negative; the cast restores the
    // unsigned value before comparing.
    EXPECT_EQ(static_cast<uint32_t>(errorOut), VARN_ERR_TAR_OK);

    s.Driver = 9;  // the library refuses: nothing copied
    s.Pending = -5;
    EXPECT_EQ(bridge.TariffDriverStatistic(&s, &err), 1);
    EXPECT_EQ(s.Pending, -5);
    EXPECT_EQ(s.Error, 0xF0000023u);

    s.Size = 19;
    EXPECT_EQ(bridge.TariffDriverStatistic(&s, &err), 1);
    EXPECT_EQ(err, static_cast<uint32_t>(VARN_ERR_RECORD));
}

TEST_F(TariffBridge, DefaultConfigurationNamesOurLibraryAndDatabase) {
    TTariffBridge bridge(Where());
    ASSERT_TRUE(bridge.WriteDefaultTariffConfig("secret123"));
    const std::string file = dir / kTariffSettingsFileName;
    const std::string library = dir / (std::string("VtarDLL") + platform::kLibrarySuffix);
    // Common is the section the bridge takes its library from, the one Configure writes too;
    // Driver0 repeats the same path beside the database settings.
    EXPECT_EQ(platform::ReadProfileString(file, "Common", "PATH", ""), library);
    EXPECT_EQ(platform::ReadProfileString(file, "Driver0", "PATH", ""), library);
    EXPECT_EQ(platform::ReadProfileString(file, "Driver0", "DBNAME", ""),
              dir / (std::string("Data") + platform::kPathSeparator + "billing.db"));
    EXPECT_EQ(platform::ReadProfileString(file, "Driver0", "USER", ""), "SYSDBA");
    EXPECT_EQ(platform::ReadProfileString(file, "Driver0", "Password", ""), "secret123");
    EXPECT_EQ(platform::ReadProfileString(file, "Driver0", "protocol", ""), "1");
    // Existing values are overwritten.
    platform::WriteProfileString(file, "Driver0", "USER", "other");
    ASSERT_TRUE(bridge.WriteDefaultTariffConfig("secret123"));
    EXPECT_EQ(platform::ReadProfileString(file, "Driver0", "USER", ""), "SYSDBA");
}

}  // namespace
}  // namespace varn
