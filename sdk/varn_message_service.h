/* The message service of the central server (mail, fax, SMS and similar text messages): the record
   a scenario sends a message with (VARN_SYS_MESSAGE_SERVICE_SEND) and the record of the event that
   tells a session about a message or about the fate of one it sent (VARN_MSG_MESSAGE_SERVICE_EVENT).
   Usable from C (C11) and C++. */
#ifndef VARN_MESSAGE_SERVICE_H
#define VARN_MESSAGE_SERVICE_H

#include "varn_abi.h"

#pragma pack(push, 1)

/* Send a message (VARN_SYS_MESSAGE_SERVICE_SEND), 14 bytes and the text: Name=Value lines (CR LF).
   The service adds a UserData line of its own; later reports about the message carry it and reach
   the sending session as message-service events. Result 2. */
#define VARN_MESSAGE_SERVICE_HEADER 14
typedef struct VarnCmdMessageServiceSend {
    uint32_t Length;    /* 14 + TextLength */
    uint8_t FirstByte;  /* sent to the server after the code 212 */
    uint8_t SecondByte;
    uint32_t TextLength;
    uint32_t TextOffset; /* 14 */
} VarnCmdMessageServiceSend;

/* Message-service event (VARN_MSG_MESSAGE_SERVICE_EVENT), 14 bytes and the text: the report's
   properties as User.Msg.Name=Value items and a last User.Msg.Type=MAIL|FAX|SMS|ICQ|HTTP item,
   joined as a comma list text. Kind 4: a new message; 0, 1, 2, 5, 6: reports about a message the
   session sent. */
typedef struct VarnMessageServiceEventRec {
    uint32_t Length;    /* 14 + TextLength */
    uint8_t MessageType; /* 128 + 0 mail, 1 fax, 2 SMS, 3 ICQ; others HTTP */
    uint8_t Kind;
    uint32_t TextLength;
    uint32_t TextOffset; /* 14 */
} VarnMessageServiceEventRec;

#pragma pack(pop)

VARN_CHECK_SIZE(VarnCmdMessageServiceSend, VARN_MESSAGE_SERVICE_HEADER);
VARN_CHECK_OFFSET(VarnCmdMessageServiceSend, FirstByte, 4);
VARN_CHECK_OFFSET(VarnCmdMessageServiceSend, SecondByte, 5);
VARN_CHECK_OFFSET(VarnCmdMessageServiceSend, TextLength, 6);
VARN_CHECK_OFFSET(VarnCmdMessageServiceSend, TextOffset, 10);

VARN_CHECK_SIZE(VarnMessageServiceEventRec, VARN_MESSAGE_SERVICE_HEADER);
VARN_CHECK_OFFSET(VarnMessageServiceEventRec, MessageType, 4);
VARN_CHECK_OFFSET(VarnMessageServiceEventRec, Kind, 5);
VARN_CHECK_OFFSET(VarnMessageServiceEventRec, TextLength, 6);
VARN_CHECK_OFFSET(VarnMessageServiceEventRec, TextOffset, 10);

#endif /* VARN_MESSAGE_SERVICE_H */
