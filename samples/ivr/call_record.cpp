#include "call_record.h"

#include <cstring>


namespace ivr {

void CallRecord::Configure(int32_t driver, std::string_view calling) {
    std::lock_guard<std::mutex> guard(lock_);
    driver_ = driver >= 0 && driver < VARN_TAR_DRIVERS ? driver : -1;
    calling_ = std::string(calling.substr(0, sizeof(VarnTarCall::Calling) - 1));
}

void CallRecord::Send(int32_t kind, int32_t node, std::string_view called) {
    std::lock_guard<std::mutex> guard(lock_);
    if (driver_ < 0) return;
    bool& done = kind == VARN_TAR_KIND_CALL_STARTED ? started_ : kind == VARN_TAR_KIND_CALL_ANSWERED ? answered_ : ended_;
    if (done || (kind != VARN_TAR_KIND_CALL_STARTED && !started_)) return;
    done = true;
    VarnTarCall rec;
    std::memset(&rec, 0, sizeof rec);
    rec.Header.Size = sizeof rec;
    rec.Header.TranID = kind == VARN_TAR_KIND_CALL_STARTED ? VARN_TAR_TRANID(0, driver_) : tranID_;
    rec.Node = node;  // Time 0: the library stamps it as it takes the message
    if (kind == VARN_TAR_KIND_CALL_STARTED) {
        std::memcpy(rec.Calling, calling_.data(), calling_.size());
        called = called.substr(0, sizeof(rec.Called) - 1);
        std::memcpy(rec.Called, called.data(), called.size());
    }
    int32_t error = 0;
    const int32_t result =
        sysCall_(scenarioIndex_, sessionId_, VARN_SYS_TARIFF_BASE + static_cast<uint32_t>(kind), &rec, 0, 0, &error);
    if (kind == VARN_TAR_KIND_CALL_STARTED) {
        if (result == 0) tranID_ = rec.Header.TranID;
        else started_ = false;  // nothing to answer or end
    }
}

}  // namespace ivr
