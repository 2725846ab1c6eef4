/*
 * Reports the start, answer and end of one call to the tariff library through sysCall_, each
 * accepted at most once and the start first. The start brings back a record number, kept in
 * tranID_, which the later messages carry so that they reach the same record. Answered then turns
 * the library's reply into a text for the caller. A recursive lock covers Configure, Send and
 * Answered, so a call back into the object on the same thread doesn't block.
 */
#include "call_record.h"

#include <cstdio>
#include <cstring>


namespace ivr {

namespace {

const char* KindName(int32_t kind) {
    switch (kind) {
    case VARN_TAR_KIND_CALL_STARTED: return "start";
    case VARN_TAR_KIND_CALL_ANSWERED: return "answer time";
    default: return "end";
    }
}

}  // namespace

void CallRecord::Configure(int32_t driver, std::string_view calling, std::string logPrefix) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    logPrefix_ = std::move(logPrefix);
    // A driver out of range becomes -1, which makes Send return false without sending anything.
    driver_ = driver >= 0 && driver < VARN_TAR_DRIVERS ? driver : -1;
    // Cut to leave room for a closing zero; the copy into rec.Calling relies on this length.
    calling_ = std::string(calling.substr(0, sizeof(VarnTarCall::Calling) - 1));
}

// Takes no lock itself: Send and Answered call it while holding theirs.
std::string CallRecord::Which() const {
    char text[160];
    std::snprintf(text, sizeof text, "call detail record %u (node %d, from \"%s\" to \"%s\")",
                  static_cast<unsigned>(VARN_TAR_TRANID_NUMBER(tranID_)), static_cast<int>(node_), calling_.c_str(),
                  called_.c_str());
    return text;
}

void CallRecord::LogLine(const std::string& text) {
    char line[400] = {};
    const int n = std::snprintf(line + VARN_LOG_TEXT_OFFSET, sizeof line - VARN_LOG_TEXT_OFFSET, "%s: %s",
                                logPrefix_.c_str(), text.c_str());
    if (n < 0) return;
    // Measured from the buffer, not taken from n, because n is the full length even when the text
    // was cut. It counts the bytes before the text and the closing zero, and goes to the front of
    // the line.
    const uint32_t length = static_cast<uint32_t>(VARN_LOG_TEXT_OFFSET + std::strlen(line + VARN_LOG_TEXT_OFFSET) + 1);
    std::memcpy(line, &length, sizeof length);
    int32_t error = 0;
    sysCall_(scenarioIndex_, sessionId_, VARN_SYS_LOG_TEXT, line, 0, 0, &error);
}

bool CallRecord::Send(int32_t kind, int32_t node, std::string_view called, int32_t cause) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (driver_ < 0) return false;
    bool& done = kind == VARN_TAR_KIND_CALL_STARTED ? started_ : kind == VARN_TAR_KIND_CALL_ANSWERED ? answered_ : ended_;
    if (done || (kind != VARN_TAR_KIND_CALL_STARTED && !started_)) return false;
    // Set before the system call, so a nested Send of the same kind is refused. It stays set when
    // an answer or end fails, so those aren't sent again; a failed start clears it and may be
    // retried.
    done = true;
    VarnTarCall rec;
    std::memset(&rec, 0, sizeof rec);
    rec.Header.Size = sizeof rec;
    rec.Header.TranID = kind == VARN_TAR_KIND_CALL_STARTED ? VARN_TAR_TRANID(0, driver_) : tranID_;
    rec.Node = node;  // Time 0: the library stamps it as it takes the message
    if (kind == VARN_TAR_KIND_CALL_STARTED) {
        node_ = node;
        called = called.substr(0, sizeof(rec.Called) - 1);
        called_ = std::string(called);
        std::memcpy(rec.Calling, calling_.data(), calling_.size());
        std::memcpy(rec.Called, called.data(), called.size());
    }
    if (kind == VARN_TAR_KIND_CALL_ENDED) rec.Cause = cause;
    int32_t error = 0;
    const int32_t result =
        sysCall_(scenarioIndex_, sessionId_, VARN_SYS_TARIFF_BASE + static_cast<uint32_t>(kind), &rec, 0, 0, &error);
    if (result == 0) {
        // The library has written the new number into rec.
        if (kind == VARN_TAR_KIND_CALL_STARTED) tranID_ = rec.Header.TranID;
        return true;
    }
    char text[160];
    if (kind == VARN_TAR_KIND_CALL_STARTED) {
        started_ = false;  // nothing to answer or end
        std::snprintf(text, sizeof text, "no call detail record, tariff result %d, error 0x%08X",
                      static_cast<int>(result), static_cast<unsigned>(error));
        LogLine(text);
    } else {
        std::snprintf(text, sizeof text, ": the %s was not taken, tariff result %d, error 0x%08X", KindName(kind),
                      static_cast<int>(result), static_cast<unsigned>(error));
        LogLine(Which() + text);
    }
    return false;
}

std::string CallRecord::Answered(int32_t kind, const VarnTarCall& answer) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A success is worth a text just for the end, so the start and answer return an empty string.
    if (answer.Header.Error == VARN_ERR_TAR_OK && answer.Header.Result == 0)
        return kind == VARN_TAR_KIND_CALL_ENDED ? Which() + ": written" : std::string();
    char text[120];
    std::snprintf(text, sizeof text, ": the %s was not written, error 0x%08X", KindName(kind),
                  static_cast<unsigned>(answer.Header.Error));
    return Which() + text;
}

}  // namespace ivr
