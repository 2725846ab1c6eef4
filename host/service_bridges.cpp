/*
 * Joins one tariff bridge and one recording bridge to the interfaces through which the main
 * thread, the engine and the configuration protocol call them. A single process-wide object
 * implements all four interfaces and forwards nearly every call unchanged. RegisterServiceBridges
 * publishes that object, and AttachTariffAnswers opens the way back, from the tariff bridge to the
 * sessions table.
 */
#include "host/service_bridges.h"

#include <cstdio>

#include "cfgserver/config_protocol_parts.h"
#include "engine/chans_sessions.h"
#include "engine/engine_seams.h"
#include "log/service_log.h"
#include "mainthread/main_thread_seams.h"
#include "platform/profile.h"
#include "settings/settings.h"

namespace varn {

namespace {

class TServiceBridges : public TariffParts,
                        public TariffBridgePart,
                        public RecordingBridgePart,
                        public ConfigTariffPart {
public:
    // Public, so that the functions below can reach bridge calls that are not part of the four
    // interfaces.
    TTariffBridge Tariff;
    TRecordingBridge Recording;

    int32_t TariffInit(int32_t clientKind, uint32_t& err) override { return Tariff.TariffInit(clientKind, err); }
    int32_t TariffRunningNotify(int32_t n1, int32_t n2, int32_t n3, int32_t n4, int32_t n5, int32_t flag,
                                uint32_t& err, int32_t timeout) override {
        return Tariff.TariffRunningNotify(n1, n2, n3, n4, n5, flag, err, timeout);
    }
    int32_t TariffFinish(uint32_t* err, bool final) override { return Tariff.TariffFinish(err, final); }
    int32_t TariffCommand(int32_t sessionID, uint32_t code, void* data, int32_t* errorOut) override {
        return Tariff.TariffCommand(sessionID, code, data, errorOut);
    }
    // The error code is dropped here; the caller sees only the return value and the filled record.
    int32_t TariffDriverStatistic(TariffStatisticRec& record) override {
        uint32_t err = 0;
        return Tariff.TariffDriverStatistic(record.data(), &err);
    }

    void Initialize(Notification onNotification) override {
        int32_t err = 0;
        // A non-zero result is only logged: the service goes on running without recording.
        if (Recording.RecordingInit(std::move(onNotification), &err) != 0)
            ServiceLog("SYSTEM: Recording library is not available, error " + std::to_string(err));
    }
    void Finalize() override {
        int32_t err = 0;
        Recording.RecordingFinish(&err);
    }
    int32_t RecordingStartPlay(int32_t node, const char* fileName, int32_t* err) override {
        return Recording.RecordingStartPlay(node, fileName, err);
    }
    int32_t RecordingStopPlay(int32_t node, int32_t* err) override { return Recording.RecordingStopPlay(node, err); }
    int32_t RecordingStartRecord(int32_t node, const char* fileName, int32_t* err) override {
        return Recording.RecordingStartRecord(node, fileName, err);
    }
    int32_t RecordingStopRecord(int32_t node, int32_t* err) override { return Recording.RecordingStopRecord(node, err); }
};

// Built on first use, so no start-up order has to be kept, and it lives until the process exits.
// Pointers to it may therefore be stored.
TServiceBridges& Bridges() {
    static TServiceBridges bridges;
    return bridges;
}

}  // namespace

TTariffBridge& ServiceTariffBridge() { return Bridges().Tariff; }

ConfigTariffPart* ServiceTariffStatistics() { return &Bridges(); }

void RegisterServiceBridges() {
    TServiceBridges& b = Bridges();
    // Reads the registered parts, changes one pointer and writes the whole set back. Parts
    // registered by others between the read and the write would be lost, so registrations must not
    // run at the same time.
    MainThreadParts parts = RegisteredMainThreadParts();
    parts.Tariff = &b;
    RegisterMainThreadParts(parts);
    EngineServiceParts services = RegisteredEngineServiceParts();
    services.Tariff = &b;
    services.Recording = &b;
    RegisterEngineServiceParts(services);
}

// The delivery function keeps the bare table pointer, so call this with null before the table is
// destroyed. It returns true whatever DeliverStraight reports.
void AttachTariffAnswers(tChansSessions* table) {
    if (!table) return Bridges().Tariff.SetSessionDelivery(nullptr);
    Bridges().Tariff.SetSessionDelivery([table](int32_t sessionID, uint32_t code, void* record) {
        int32_t error = 0;
        table->DeliverStraight(sessionID, code, record, &error);  // an ended session: nothing to deliver to
        return true;
    });
}

// Needs no earlier RegisterServiceBridges call, because Bridges creates the object on demand. The
// built-in password applies only when the settings file has no value.
void WriteDefaultTariffConfigCommand(const CommandMode&) {
    const std::string password =
        platform::ReadProfileString(SettingsFileName(), "Tariff", "DefaultPassword", kDefaultTariffPassword);
    Bridges().Tariff.WriteDefaultTariffConfig(password);
}

}  // namespace varn
