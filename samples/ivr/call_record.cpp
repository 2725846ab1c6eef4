#include "call_record.h"

#include <cstdio>
#include <cstring>


namespace ivr {

void CallRecord::Configure(int32_t driver, std::string_view calling, std::string logPrefix) {
    std::lock_guard<std::mutex> guard(lock_);
    logPrefix_ = std::move(logPrefix);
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
    if (kind != VARN_TAR_KIND_CALL_STARTED) return;
    if (result == 0) {
        tranID_ = rec.Header.TranID;
        return;
    }
    started_ = false;  // nothing to answer or end
    char line[160] = {};
    const int n = std::snprintf(line + VARN_LOG_TEXT_OFFSET, sizeof line - VARN_LOG_TEXT_OFFSET,
                                "%s: no call detail record, tariff result %d, error 0x%08X", logPrefix_.c_str(),
                                static_cast<int>(result), static_cast<unsigned>(error));
    if (n < 0) return;
    const uint32_t length = static_cast<uint32_t>(VARN_LOG_TEXT_OFFSET + std::strlen(line + VARN_LOG_TEXT_OFFSET) + 1);
    std::memcpy(line, &length, sizeof length);
    sysCall_(scenarioIndex_, sessionId_, VARN_SYS_LOG_TEXT, line, 0, 0, &error);
}

}  // namespace ivr
