/* Message codes and records that the engine delivers to scenario sessions through
   autoProcessMessage(SessionID, Code, Record, Arg4, Arg5, ErrorCode).
   Every record begins with its own total length in bytes; fields are packed little-endian;
   texts are CP1251, zero-terminated inside their fixed arrays; bytes not named are zero.
   Records of fixed size are valid only during the call: copy what you need. */
#ifndef VARN_MESSAGES_H
#define VARN_MESSAGES_H

#include "varn_abi.h"

/* ---- Message codes: 0x1001xxxx between sessions, plugins, registry and server link ---- */
#define VARN_MSG_END_SESSION_REQUEST      0x10010001u /* end-of-session request */
#define VARN_MSG_REDIRECT_TARGETS         0x10010002u
#define VARN_MSG_REDIRECT_HANDOVER        0x10010003u /* redirect data hand-over */
#define VARN_MSG_REDIRECTED_CALL_OPENED   0x10010004u
#define VARN_MSG_WAIT_REDIRECT_DATA       0x10010005u
#define VARN_MSG_REDIRECT_DATA            0x10010006u
#define VARN_MSG_PLUGIN_MESSAGE           0x10010007u
#define VARN_MSG_SESSION_REPORT_REQUEST   0x10010008u
#define VARN_MSG_FROM_SESSION             0x10010009u /* message from another session */
#define VARN_MSG_FROM_SESSION_2           0x1001000Au /* message from another session, second kind */
#define VARN_MSG_SERVER_NOTIFICATION      0x1001000Bu
#define VARN_MSG_SCENARIO_DELETING        0x1001000Cu /* sent with SessionID -1 and no record */
#define VARN_MSG_MESSAGE_SERVICE_EVENT    0x1001000Eu
#define VARN_MSG_OPERATOR_DESCRIPTION     0x1001000Fu

/* ---- 0x1002xxxx timer events ---- */
#define VARN_MSG_TIMER                    0x10020001u /* VarnTimerRec */

/* ---- 0x1003xxxx channel events ---- */
#define VARN_MSG_ONCALL                   0x10030001u /* VarnIncomingCallRec */
#define VARN_MSG_ONDTMF                   0x10030002u /* VarnDigitRec, Kind 1 */
#define VARN_MSG_ONDIGIT                  0x10030002u /* VarnDigitRec, Kind 0 */
#define VARN_MSG_ONHOLD                   0x10030003u /* VarnNodeRec */
#define VARN_MSG_ONVOICESTATE             0x10030004u /* VarnNodeRec */
#define VARN_MSG_ONOFFLINE                0x10030005u /* VarnNodeRec; ErrorCode points to the release answer */
#define VARN_MSG_ONAON                    0x10030006u /* VarnAonRec */
#define VARN_MSG_ONDIALING                0x10030007u /* VarnNodeRec */
#define VARN_MSG_BUSY                     0x10030008u /* VarnNodeRec */
#define VARN_MSG_ONFREE                   0x10030009u /* VarnNodeRec */
#define VARN_MSG_ONANSWER                 0x1003000Au /* VarnNodeRec */
#define VARN_MSG_ONCONNECTED              0x1003000Bu /* VarnNodeRec, Value = the connected node */
#define VARN_MSG_ONERROR                  0x1003000Cu /* VarnValueRec */
#define VARN_MSG_NODE_REQUEST_ANSWER      0x1003000Du /* VarnCmdNodeRequest layout */
#define VARN_MSG_ONNOTRAN                 0x1003000Eu /* VarnDigitRec, all zero */
#define VARN_MSG_ONVOICE                  0x1003000Fu /* VarnVoiceRec */
#define VARN_MSG_ONTAKEN                  0x10030010u /* VarnNodeRec */
#define VARN_MSG_ONNUMBER                 0x10030011u /* VarnNumberRec */
#define VARN_MSG_CONFERENCE_INFO          0x10030012u /* VarnConferenceRec */
#define VARN_MSG_NODE_LIST_ANSWER         0x10030013u /* VarnNodeListAnswerRec and the nodes */
#define VARN_MSG_ONBRIDGED                0x10030014u /* VarnValueRec */
#define VARN_MSG_ONMODEMOP                0x10030020u /* VarnExtDataRec, Type 7 */
#define VARN_MSG_ONEXTVOICE               0x10030020u /* VarnExtDataRec */

/* ---- 0x1006xxxx recording library notifications (VarnRecordingRec) ---- */
#define VARN_MSG_PLAY_MESSAGE_STARTED     0x10060001u
#define VARN_MSG_PLAY_MESSAGE_STOPPED     0x10060002u
#define VARN_MSG_RECORD_FILE_STARTED      0x10060003u
#define VARN_MSG_RECORD_FILE_STOPPED      0x10060004u

/* Release answers a scenario may store through ErrorCode for ONOFFLINE: the channel is released. */
#define VARN_OFFLINE_RELEASE              1
#define VARN_OFFLINE_RELEASE_ALT          0x2000010

#pragma pack(push, 1)

/* ONCALL, 155 bytes. */
typedef struct VarnIncomingCallRec {
    uint32_t Length;            /* 155 */
    int32_t Node;
    char CalledNumber[65];      /* at most 64 characters */
    uint8_t Zero1[4];
    char SecondNumber[33];      /* the node's second number, at most 32 characters */
    uint8_t Zero2[4];
    int32_t CallAttribute;
    char Root[33];              /* route name, at most 32 characters */
    uint8_t Zero3[4];
} VarnIncomingCallRec;

/* ONAON, 45 bytes. */
typedef struct VarnAonRec {
    uint32_t Length;            /* 45 */
    int32_t Node;
    char AON[32];               /* calling number, at most 31 characters */
    uint8_t Zero[5];
} VarnAonRec;

/* ONDTMF, ONDIGIT, ONNOTRAN, 17 bytes. */
typedef struct VarnDigitRec {
    uint32_t Length;            /* 17 */
    int32_t Node;
    int32_t Value;              /* DTMF: the digit's character code; ONDIGIT: the value; ONNOTRAN: 0 */
    int32_t Kind;               /* 1 for ONDTMF, 0 otherwise */
    uint8_t Zero;
} VarnDigitRec;

/* Node events, 13 bytes. */
typedef struct VarnNodeRec {
    uint32_t Length;            /* 13 */
    int32_t Node;
    int32_t Value;
    VarnBool8 CommandsPending;  /* a channel command is in flight or queued */
} VarnNodeRec;

/* ONERROR, ONBRIDGED, 12 bytes. */
typedef struct VarnValueRec {
    uint32_t Length;            /* 12 */
    int32_t Node;
    int32_t Value;
} VarnValueRec;

#define VARN_VOICE_VALUES 32
#define VARN_VOICE_END 65535u   /* ends a list of voice identifiers */

/* ONVOICE, 77 bytes (also the layout of the play-phrase command). */
typedef struct VarnVoiceRec {
    uint32_t Length;            /* 77 */
    int32_t Node;
    int32_t Value;
    uint16_t Values[VARN_VOICE_VALUES];
    uint8_t Flag;
} VarnVoiceRec;

/* ONNUMBER, 269 bytes. */
typedef struct VarnNumberRec {
    uint32_t Length;            /* 269 */
    int32_t Node;
    char Number[257];           /* at most 256 bytes */
    uint32_t NumberLength;      /* at most 256 */
} VarnNumberRec;

/* ONMODEMOP / ONEXTVOICE: this 28-byte header, then DataLength bytes at DataOffset (28).
   Also the layout of the media operation command. */
typedef struct VarnExtDataRec {
    uint32_t Length;            /* 28 + DataLength */
    int32_t Node;
    int32_t Type;               /* ONMODEMOP: 7 */
    int32_t Value;
    uint32_t DataOffset;        /* 28 */
    uint32_t DataLength;
    int32_t SecondValue;
} VarnExtDataRec;
#define VARN_EXT_DATA_OFFSET 28

/* Conference information: this 17-byte header, then MemberCount 32-bit nodes at MembersOffset (17). */
typedef struct VarnConferenceRec {
    uint32_t Length;            /* 17 + 4 * MemberCount */
    int32_t Conference;
    VarnBool8 Closed;
    uint32_t MemberCount;
    uint32_t MembersOffset;     /* 17 */
} VarnConferenceRec;
#define VARN_CONFERENCE_MEMBERS_OFFSET 17

/* Timer event, 12 bytes. */
typedef struct VarnTimerRec {
    uint32_t Length;            /* 12 */
    uint32_t TimerID;           /* as returned by the set-timer command */
    uint32_t FireCount;         /* this firing included */
} VarnTimerRec;

/* Node list answer (VARN_MSG_NODE_LIST_ANSWER): this 163-byte header, then NodeCount 32-bit node
   numbers at NodesOffset (163). The first fields repeat the list request, with the number the
   server will call (OutNumber) in the place of NUMBER. */
typedef struct VarnNodeListAnswerRec {
    uint32_t Length;            /* 163 + 4 * NodeCount */
    int32_t AONIndex;
    int32_t Category;
    char OutNumber[65];
    uint8_t Reserved1[4];
    VarnBool8 NoAcoustics;
    char NAMEDGROUP[65];
    uint8_t Reserved2[4];
    int32_t SYNCEVENT;          /* the request's SYNCEVENT */
    uint32_t NodesOffset;       /* 163 */
    uint32_t NodeCount;         /* at most VARN_NODE_LIST_MAX_NODES */
} VarnNodeListAnswerRec;
#define VARN_NODE_LIST_NODES_OFFSET 163
#define VARN_NODE_LIST_MAX_NODES 100

/* Recording notification, 20 bytes. */
typedef struct VarnRecordingRec {
    uint32_t Length;            /* 20 */
    int32_t Node;
    int32_t Zero;
    int32_t First;
    int32_t Second;
} VarnRecordingRec;

#pragma pack(pop)

VARN_CHECK_SIZE(VarnIncomingCallRec, 155);
VARN_CHECK_OFFSET(VarnIncomingCallRec, Node, 4);
VARN_CHECK_OFFSET(VarnIncomingCallRec, CalledNumber, 8);
VARN_CHECK_OFFSET(VarnIncomingCallRec, Zero1, 73);
VARN_CHECK_OFFSET(VarnIncomingCallRec, SecondNumber, 77);
VARN_CHECK_OFFSET(VarnIncomingCallRec, Zero2, 110);
VARN_CHECK_OFFSET(VarnIncomingCallRec, CallAttribute, 114);
VARN_CHECK_OFFSET(VarnIncomingCallRec, Root, 118);
VARN_CHECK_OFFSET(VarnIncomingCallRec, Zero3, 151);

VARN_CHECK_SIZE(VarnAonRec, 45);
VARN_CHECK_OFFSET(VarnAonRec, Node, 4);
VARN_CHECK_OFFSET(VarnAonRec, AON, 8);

VARN_CHECK_SIZE(VarnDigitRec, 17);
VARN_CHECK_OFFSET(VarnDigitRec, Node, 4);
VARN_CHECK_OFFSET(VarnDigitRec, Value, 8);
VARN_CHECK_OFFSET(VarnDigitRec, Kind, 12);
VARN_CHECK_OFFSET(VarnDigitRec, Zero, 16);

VARN_CHECK_SIZE(VarnNodeRec, 13);
VARN_CHECK_OFFSET(VarnNodeRec, Node, 4);
VARN_CHECK_OFFSET(VarnNodeRec, Value, 8);
VARN_CHECK_OFFSET(VarnNodeRec, CommandsPending, 12);

VARN_CHECK_SIZE(VarnValueRec, 12);
VARN_CHECK_OFFSET(VarnValueRec, Node, 4);
VARN_CHECK_OFFSET(VarnValueRec, Value, 8);

VARN_CHECK_SIZE(VarnVoiceRec, 77);
VARN_CHECK_OFFSET(VarnVoiceRec, Node, 4);
VARN_CHECK_OFFSET(VarnVoiceRec, Value, 8);
VARN_CHECK_OFFSET(VarnVoiceRec, Values, 12);
VARN_CHECK_OFFSET(VarnVoiceRec, Flag, 76);

VARN_CHECK_SIZE(VarnNumberRec, 269);
VARN_CHECK_OFFSET(VarnNumberRec, Node, 4);
VARN_CHECK_OFFSET(VarnNumberRec, Number, 8);
VARN_CHECK_OFFSET(VarnNumberRec, NumberLength, 265);

VARN_CHECK_SIZE(VarnExtDataRec, 28);
VARN_CHECK_OFFSET(VarnExtDataRec, Node, 4);
VARN_CHECK_OFFSET(VarnExtDataRec, Type, 8);
VARN_CHECK_OFFSET(VarnExtDataRec, Value, 12);
VARN_CHECK_OFFSET(VarnExtDataRec, DataOffset, 16);
VARN_CHECK_OFFSET(VarnExtDataRec, DataLength, 20);
VARN_CHECK_OFFSET(VarnExtDataRec, SecondValue, 24);

VARN_CHECK_SIZE(VarnConferenceRec, 17);
VARN_CHECK_OFFSET(VarnConferenceRec, Conference, 4);
VARN_CHECK_OFFSET(VarnConferenceRec, Closed, 8);
VARN_CHECK_OFFSET(VarnConferenceRec, MemberCount, 9);
VARN_CHECK_OFFSET(VarnConferenceRec, MembersOffset, 13);

VARN_CHECK_SIZE(VarnTimerRec, 12);
VARN_CHECK_OFFSET(VarnTimerRec, TimerID, 4);
VARN_CHECK_OFFSET(VarnTimerRec, FireCount, 8);

VARN_CHECK_SIZE(VarnNodeListAnswerRec, VARN_NODE_LIST_NODES_OFFSET);
VARN_CHECK_OFFSET(VarnNodeListAnswerRec, AONIndex, 4);
VARN_CHECK_OFFSET(VarnNodeListAnswerRec, Category, 8);
VARN_CHECK_OFFSET(VarnNodeListAnswerRec, OutNumber, 12);
VARN_CHECK_OFFSET(VarnNodeListAnswerRec, NoAcoustics, 81);
VARN_CHECK_OFFSET(VarnNodeListAnswerRec, NAMEDGROUP, 82);
VARN_CHECK_OFFSET(VarnNodeListAnswerRec, SYNCEVENT, 151);
VARN_CHECK_OFFSET(VarnNodeListAnswerRec, NodesOffset, 155);
VARN_CHECK_OFFSET(VarnNodeListAnswerRec, NodeCount, 159);

VARN_CHECK_SIZE(VarnRecordingRec, 20);
VARN_CHECK_OFFSET(VarnRecordingRec, Node, 4);
VARN_CHECK_OFFSET(VarnRecordingRec, Zero, 8);
VARN_CHECK_OFFSET(VarnRecordingRec, First, 12);
VARN_CHECK_OFFSET(VarnRecordingRec, Second, 16);

#endif /* VARN_MESSAGES_H */
