// The sample IVR's sessions fed garbage parameter texts and message records: no crash and no
// read past a record's size field (the records sit in zero-padded buffers of their own, never
// shorter than their size fields say).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ivr_session.h"

namespace {

int32_t VARN_CALL SysCallStub(int32_t, int32_t, uint32_t code, void* data, intptr_t, intptr_t, int32_t* error) {
    if (error) *error = 0;
    if (code == VARN_SYS_SET_TIMER && data) {
        uint32_t id = 100;
        std::memcpy(static_cast<char*>(data) + 9, &id, sizeof(id));
    }
    if (code == VARN_SYS_CONFERENCE && data) {
        int32_t conference = 5;
        std::memcpy(static_cast<char*>(data) + 4, &conference, sizeof(conference));
        return 2;
    }
    return code == VARN_SYS_NODE_REQUEST || code == VARN_SYS_SERVER_COMMAND ? 2 : 0;
}

constexpr uint32_t kCodes[] = {
    VARN_MSG_ONCALL, VARN_MSG_ONDTMF, VARN_MSG_ONHOLD, VARN_MSG_ONVOICESTATE, VARN_MSG_ONOFFLINE,
    VARN_MSG_BUSY, VARN_MSG_ONFREE, VARN_MSG_ONANSWER, VARN_MSG_ONERROR, VARN_MSG_NODE_REQUEST_ANSWER,
    VARN_MSG_ONTAKEN, VARN_MSG_TIMER, VARN_MSG_REDIRECTED_CALL_OPENED, VARN_MSG_END_SESSION_REQUEST,
    VARN_MSG_SESSION_REPORT_REQUEST, VARN_MSG_ONDIALING, VARN_MSG_CONFERENCE_INFO, VARN_MSG_SERVER_NOTIFICATION,
    VARN_MSG_REDIRECT_HANDOVER, ivr::ConferenceSession::kRoomEmptied,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int kind = data[0] % 4;
    size_t paramLength = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % (size - 2);
    std::string params(reinterpret_cast<const char*>(data + 3), paramLength);
    size_t at = 3 + paramLength;
    ivr::ParamText text(params);
    std::unique_ptr<ivr::Session> session;
    if (kind == 1)
        session = std::make_unique<ivr::OutboundSession>(7, 1, &SysCallStub, text);
    else if (kind == 2)
        session = std::make_unique<ivr::ConferenceSession>(7, 2, &SysCallStub, text);
    else if (kind == 3) {
        // A call handed over from another service: the greeting starts without an ONCALL.
        auto greeting = std::make_unique<ivr::GreetingSession>(7, 0, &SysCallStub, ivr::ReadGreetingSettings(text), text);
        greeting->TakeOver(1, -1);
        session = std::move(greeting);
    } else {
        session = std::make_unique<ivr::GreetingSession>(7, 0, &SysCallStub, ivr::ReadGreetingSettings(text), text);
    }

    std::vector<unsigned char> record(512);
    while (at + 2 <= size) {
        uint32_t code = kCodes[data[at] % std::size(kCodes)];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        std::fill(record.begin(), record.end(), 0);
        std::memcpy(record.data(), data + at, length);
        at += length;
        // The engine's records never claim more bytes than they have: a size field past the
        // buffer is cut to it, so that records with data after their header stay inside it.
        uint32_t claimed = 0;
        std::memcpy(&claimed, record.data(), sizeof(claimed));
        if (claimed > record.size()) {
            claimed = static_cast<uint32_t>(record.size());
            std::memcpy(record.data(), &claimed, sizeof(claimed));
        }
        bool ended = false;
        int32_t answer = 0;
        // A record of fewer than 4 bytes stands for an absent one.
        intptr_t address = length < 4 ? 0 : reinterpret_cast<intptr_t>(record.data());
        session->OnMessage(code, address, &answer, ended);
        if (ended) break;
    }
    // The library-wide rooms outlive the session: leave no trace of it for the next input.
    while (ivr::Rooms().Leave(7).found) {
    }
    ivr::Rooms().Drop(7);
    ivr::Rooms().TakeNotices();
    return 0;
}
