// Codes of the messages the central server sends this service over the link (the first byte of
// a payload), so that the link's dispatcher reads by name.
#pragma once

#include <cstdint>

namespace varn {

enum ServerMessageCode : uint8_t {
    smManagerNotice = 9,          // call and connection manager data, by the second byte
    smConferenceNotice = 12,      // conference manager data and replies, by the second byte
    smIdentityQuery = 13,         // answered with message 113
    smChannelDescription = 14,    // one channel record
    smSessionMessage = 17,        // a session message from another service
    smServiceData = 19,           // the service's identity and defaults (second byte 11)
    smAliveQuery = 29,            // answered with message 41
    smRegistrationReply = 101,
    smAliveQueryOld = 103,        // answered with message 41, as 29
    smNodeOwnerReport = 107,
    smHardwareEvent = 109,
    smIncomingCall = 110,
    smChannelList = 111,
    smHardwareState = 112,
    smRegistered = 116,
    smNodeRequestAnswer = 118,    // the answer to a session or list request (message 18)
    smServiceList = 141,          // the services known to the server (operator workstations)
    smSystemParams = 150,
    smExtVoiceOrMessageService = 212,  // second byte 0x65: a message-service report
};

}  // namespace varn
