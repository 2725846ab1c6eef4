/* The system call entry that the engine hands to every scenario session, its command codes,
   command records and error codes.
   Codes have the form 0x2GGGCCCC: GGG the command group, CCCC the command. A code whose upper
   four bits are not 2 does nothing and returns 0. Every command record begins with its own total
   length in bytes; a record shorter than the command's minimum fails with VARN_ERR_RECORD.
   Unless a command says otherwise the result is 0 for success and 1 for failure. */
#ifndef VARN_SYSCALLS_H
#define VARN_SYSCALLS_H

#include "varn_abi.h"

VARN_EXTERN_C_BEGIN

/* SysCall(ScenarioID, SessionID, Code, Data, Arg5, Arg6, ErrorOut): callable from any thread of the
   library, also from inside autoProcessMessage. Data is the command record (in and out); Arg5 and
   Arg6 are passed on unchanged where a command forwards them; ErrorOut may be NULL. */
typedef int32_t(VARN_CALL* VarnSysCall)(int32_t ScenarioID, int32_t SessionID, uint32_t Code, void* Data,
                                        intptr_t Arg5, intptr_t Arg6, int32_t* ErrorOut);

VARN_EXTERN_C_END

#define VARN_SYS_CODE_KIND(code)  (((uint32_t)(code)) >> 28)           /* 2 for system calls */
#define VARN_SYS_GROUP(code)      ((((uint32_t)(code)) >> 16) & 0xFFFu)
#define VARN_SYS_COMMAND(code)    (((uint32_t)(code)) & 0xFFFFu)

/* ---- Groups ---- */
#define VARN_SYS_GROUP_NOOP        0x000u
#define VARN_SYS_GROUP_SESSION     0x001u
#define VARN_SYS_GROUP_TIMER       0x002u
#define VARN_SYS_GROUP_CHANNEL     0x003u
#define VARN_SYS_GROUP_TARIFF      0x004u /* passed to the tariff bridge */
#define VARN_SYS_GROUP_QUEUE       0x005u
#define VARN_SYS_GROUP_RECORDING   0x006u

/* ---- Group 001: session commands ---- */
#define VARN_SYS_SESSION_DESTROY            0x20010001u /* no record */
#define VARN_SYS_LOG_TEXT                   0x20010003u /* VarnCmdLogText */
#define VARN_SYS_GET_SYSTEM_PARAM           0x20010004u /* VarnCmdSystemParam */
#define VARN_SYS_REDIRECT_TARGETS_REQUEST   0x20010005u
#define VARN_SYS_REDIRECT                   0x20010006u
#define VARN_SYS_REDIRECT_HANDOVER          0x20010007u
#define VARN_SYS_SEND_REDIRECT_DATA         0x20010008u
#define VARN_SYS_WAIT_REDIRECT_DATA         0x20010009u
#define VARN_SYS_PLUGIN_MESSAGE             0x2001000Au
#define VARN_SYS_CONFIG_TEXT                0x2001000Bu /* length, then the text from offset 4 */
#define VARN_SYS_SESSION_MESSAGE            0x2001000Cu /* message to another session */
#define VARN_SYS_SESSION_MESSAGE_2          0x2001000Du /* message to another session, second kind */
#define VARN_SYS_SERVER_COMMAND             0x2001000Eu /* server subscriptions and commands */
#define VARN_SYS_SESSION_NO_EFFECT          0x2001000Fu
#define VARN_SYS_MESSAGE_SERVICE_SEND       0x20010010u
#define VARN_SYS_OPERATOR_DESCRIPTION       0x20010011u /* record offset 4 = operator identifier */

/* ---- Group 002: timers (VarnCmdTimer) ---- */
#define VARN_SYS_SET_TIMER                  0x20020001u
#define VARN_SYS_KILL_TIMER                 0x20020002u

/* ---- Group 003: channel commands ---- */
#define VARN_SYS_RELEASE_CHANNEL            0x20030001u /* VarnCmdChannel */
#define VARN_SYS_CHANNEL_ON                 0x20030002u /* VarnCmdChannel: answer / switch on */
#define VARN_SYS_HOLD                       0x20030003u /* VarnCmdChannel */
#define VARN_SYS_PLAY_PHRASE                0x20030004u /* VarnCmdChannel: Voice, PlayOnes */
#define VARN_SYS_CHANNEL_OFF                0x20030005u /* VarnCmdChannel: Reason */
#define VARN_SYS_NODE_REQUEST               0x20030006u /* VarnCmdNodeRequest */
#define VARN_SYS_CONNECT                    0x20030007u /* VarnCmdChannel: Node2 */
#define VARN_SYS_ALERTING                   0x20030008u /* VarnCmdChannel: Value */
#define VARN_SYS_DIAL                       0x2003000Au /* VarnCmdDial */
#define VARN_SYS_LISTEN                     0x2003000Bu /* VarnCmdChannel: Node2 */
#define VARN_SYS_CONFERENCE                 0x2003000Cu /* VarnCmdConference; result 2 on success */
#define VARN_SYS_BRIDGE                     0x2003000Du /* VarnCmdBridge */
#define VARN_SYS_DIAL_DTMF                  0x2003000Eu /* VarnCmdDial: Number holds the digits */
#define VARN_SYS_NODE_LIST_REQUEST          0x20030013u /* VarnCmdNodeListRequest; result 1 not sent, 2 sent */
#define VARN_SYS_GET_DIGIT                  0x20030014u /* VarnCmdGetDigit */
#define VARN_SYS_MEDIA                      0x20030020u /* VarnCmdMedia; result 2 on success */

/* ---- Group 004: tariff ---- */
#define VARN_SYS_TARIFF_QUERY               0x2004FFFFu /* driver statistics: VarnTarStatisticShort or Long (varn_tariff.h) */

/* ---- Group 005: queues (VarnCmdQueue) ---- */
#define VARN_SYS_QUEUE_ADD                  0x20050001u
#define VARN_SYS_QUEUE_FIND                 0x20050002u
#define VARN_SYS_QUEUE_REMOVE               0x20050003u

/* ---- Group 006: recording (VarnCmdRecording) ---- */
#define VARN_SYS_START_PLAY_MESSAGE         0x20060001u
#define VARN_SYS_STOP_PLAY_MESSAGE          0x20060002u
#define VARN_SYS_START_RECORD_FILE          0x20060003u
#define VARN_SYS_STOP_RECORD_FILE           0x20060004u

/* ---- Minimum record lengths ---- */
#define VARN_SYS_MIN_CHANNEL        77
#define VARN_SYS_MIN_DIAL           85
#define VARN_SYS_MIN_BRIDGE         81
#define VARN_SYS_MIN_CONFERENCE     17
#define VARN_SYS_MIN_GET_DIGIT      17
#define VARN_SYS_MIN_MEDIA          28
#define VARN_SYS_MIN_QUEUE          12
#define VARN_SYS_MIN_RECORDING_DATA 272 /* start play / start record */
#define VARN_SYS_MIN_RECORDING_STOP 12
#define VARN_SYS_NODE_REQUEST_G_STEP_LENGTH 176 /* G_STEP is sent only from this length on */

/* ---- Get system parameter: indices ---- */
#define VARN_PARAM_CALL_ATTRIBUTE   6  /* buffer size 4: the caller's node; size 8: the node in the buffer */
#define VARN_PARAM_CALL_PARAM1      7
#define VARN_PARAM_SECOND_ID        10
#define VARN_PARAM_MARATORY         23
#define VARN_PARAM_MAX_PIN_ERRORS   24
#define VARN_PARAM_OWN_ID           29

/* ---- Error codes written to ErrorOut ---- */
#define VARN_ERR_OK                     0
#define VARN_ERR_MEDIA_TYPE             3          /* unsupported media type */
#define VARN_ERR_RECORD                 0x2000013  /* record absent or too short; output field too small */
#define VARN_ERR_NOT_OWNER              0x2000014  /* node not the caller's (recording); bad digit source */
#define VARN_ERR_NO_VALUE               0x2000015  /* no such parameter; digit buffer empty */
#define VARN_ERR_PLUGIN_REFUSED         0x2000017  /* plugin message not accepted */
#define VARN_ERR_NO_TIMER               0x3000010  /* kill timer: no timer has that identifier */
#define VARN_ERR_CONF_REFUSED           0x4000000  /* the hardware refused a conference operation */
#define VARN_ERR_NODE                   0x4000010  /* node not held or not the caller's; media refused */
#define VARN_ERR_CONF_NOT_OWNER         0x4000030
#define VARN_ERR_FIRST_NODE             0x4000031  /* first node of a two-node command not the caller's */
#define VARN_ERR_SECOND_NODE            0x4000032  /* second node of a two-node command not the caller's */
#define VARN_ERR_NODE_REQUEST_TIMEOUT   0x4000040  /* no answer in time; also the Error of a request not waited for */
/* Local answers of the node request for a node the caller's session already holds: the result is
   0, nothing goes to the server and no VARN_MSG_NODE_REQUEST_ANSWER follows. */
#define VARN_ERR_NODE_HELD              0x4000042  /* answered locally: the node is already the caller's */
#define VARN_ERR_NODE_HELD_DIALLED      0x4000043  /* as above, and the number was dialled at once */
#define VARN_ERR_NODE_HELD_DIALLING     0x4000044  /* as above, the node is dialling */
#define VARN_ERR_NODE_HELD_ANSWERED     0x4000045  /* as above, the node is answered or connected */
/* The Error of a node request answer with Result 1 (no node is coming). */
#define VARN_ERR_ANSWER_NO_CHANNEL      0x4000012  /* the granted node is not one of this service's channels; no node */
#define VARN_ERR_ANSWER_NO_NODE         0x4000013  /* the server has no node for the request */
#define VARN_ERR_ANSWER_NODE_UNAVAILABLE 0x4000033 /* the node asked for, or the local set with that number, is not free */
#define VARN_ERR_NO_QUEUE               0x7000008  /* no queue has the given identifier */

#pragma pack(push, 1)

/* The size field that begins every record. */
typedef struct VarnRecHeader {
    uint32_t Length;
} VarnRecHeader;

/* Log text: the zero-terminated text follows at offset 12. */
typedef struct VarnCmdLogText {
    uint32_t Length;
    uint8_t Reserved[8];
} VarnCmdLogText;
#define VARN_LOG_TEXT_OFFSET 12

/* Get system parameter: the value is written as 4 bytes into the buffer, Size := 4. The buffer's
   address takes the width of an address: 16 bytes in all in 32-bit builds, 20 in 64-bit ones. */
#if UINTPTR_MAX > 0xFFFFFFFFu
#define VARN_SYSTEM_PARAM_ADDRESS_SIZE 8
#else
#define VARN_SYSTEM_PARAM_ADDRESS_SIZE 4
#endif
typedef struct VarnCmdSystemParam {
    uint32_t Length;
    int32_t Index;
    union {
        void* Ptr;
#if VARN_SYSTEM_PARAM_ADDRESS_SIZE == 8
        uint64_t Address;
#else
        uint32_t Address;
#endif
    } Buffer;
    uint32_t Size;          /* in: the buffer's size; out: 4 */
} VarnCmdSystemParam;

/* Set and kill timer, 13 bytes. */
typedef struct VarnCmdTimer {
    uint32_t Length;
    VarnBool8 Periodic;
    uint32_t Interval;      /* milliseconds */
    uint32_t TimerID;       /* out for set, in for kill */
} VarnCmdTimer;

/* Channel commands on one node, 77 bytes. */
typedef struct VarnCmdChannel {
    uint32_t Length;
    int32_t Node;
    union {
        int32_t Reason;     /* switch off: > 0 gives a reason */
        int32_t Node2;      /* connect, listen */
        int32_t Value;      /* alerting */
    } Arg;
    uint16_t Voice[32];     /* play phrase: identifiers, ended by 65535 */
    VarnBool8 PlayOnes;     /* play phrase */
} VarnCmdChannel;

/* Dial number and dial DTMF, 85 bytes. */
typedef struct VarnCmdDial {
    uint32_t Length;
    int32_t Node;
    int32_t AONIndex;
    int32_t Category;
    char Number[65];        /* at most 64 characters */
    uint8_t Reserved[4];
} VarnCmdDial;

/* Bridge, 81 bytes. */
typedef struct VarnCmdBridge {
    uint32_t Length;
    int32_t Node;
    int32_t Node2;
    char Number[69];
} VarnCmdBridge;

/* Conference operation: this 17-byte header, then MemberCount 32-bit nodes at MembersOffset. */
typedef struct VarnCmdConference {
    uint32_t Length;
    int32_t Conference;     /* written by the create operation */
    uint8_t Operation;
    uint32_t MemberCount;
    uint32_t MembersOffset;
} VarnCmdConference;

/* Node request, 176 bytes; the answer (VARN_MSG_NODE_REQUEST_ANSWER) is copied over it. */
typedef struct VarnCmdNodeRequest {
    uint32_t Length;
    uint32_t ObjectACT;     /* the scenario's own value, returned in the answer */
    int32_t Async;          /* 0: the system call waits for the answer */
    int32_t Result;         /* out */
    int32_t Error;          /* out */
    int32_t Node;           /* -1 for any node */
    int32_t AONIndex;
    int32_t Category;
    char NUMBER[65];
    uint8_t Reserved1[4];
    VarnBool8 NoAcoustics;
    VarnBool8 TakeOnly;     /* only take the node, do not dial */
    char NAMEDGROUP[65];
    uint8_t Reserved2[4];
    int32_t G_STEP;
} VarnCmdNodeRequest;

/* Node list request, 155 bytes; the answer (VARN_MSG_NODE_LIST_ANSWER) repeats the layout. */
typedef struct VarnCmdNodeListRequest {
    uint32_t Length;
    int32_t AONIndex;
    int32_t Category;
    char NUMBER[65];
    uint8_t Reserved1[4];
    VarnBool8 NoAcoustics;
    char NAMEDGROUP[65];
    uint8_t Reserved2[4];
    int32_t SYNCEVENT;
} VarnCmdNodeListRequest;

/* Get digit, 17 bytes. */
typedef struct VarnCmdGetDigit {
    uint32_t Length;
    int32_t Node;
    int32_t Digit;          /* out: the character code */
    int32_t Source;         /* 0 the called number, 1 the DTMF buffer */
    VarnBool8 Remove;
} VarnCmdGetDigit;
#define VARN_DIGIT_SOURCE_NUMBER 0
#define VARN_DIGIT_SOURCE_DTMF   1

/* Media operation: this 28-byte header (the VarnExtDataRec layout), then the data. */
typedef struct VarnCmdMedia {
    uint32_t Length;
    int32_t Node;
    int32_t MediaType;      /* 0 or 1 voice, 7 modem */
    int32_t Mode;
    uint32_t DataOffset;    /* 28 */
    uint32_t DataLength;
    int32_t SecondValue;
} VarnCmdMedia;

/* Queue commands, 12 bytes. */
typedef struct VarnCmdQueue {
    uint32_t Length;
    int32_t QueueID;
    int32_t Position;       /* out */
} VarnCmdQueue;

/* Recording commands: start commands need 272 bytes, stop commands 12. */
typedef struct VarnCmdRecording {
    uint32_t Length;
    int32_t Node;
    uint8_t Data[264];      /* passed to the recording library */
} VarnCmdRecording;

#pragma pack(pop)

VARN_CHECK_SIZE(VarnRecHeader, 4);
VARN_CHECK_SIZE(VarnCmdLogText, VARN_LOG_TEXT_OFFSET);

VARN_CHECK_SIZE(VarnCmdSystemParam, 12 + VARN_SYSTEM_PARAM_ADDRESS_SIZE);
VARN_CHECK_OFFSET(VarnCmdSystemParam, Index, 4);
VARN_CHECK_OFFSET(VarnCmdSystemParam, Buffer, 8);
VARN_CHECK_OFFSET(VarnCmdSystemParam, Size, 8 + VARN_SYSTEM_PARAM_ADDRESS_SIZE);

VARN_CHECK_SIZE(VarnCmdTimer, 13);
VARN_CHECK_OFFSET(VarnCmdTimer, Periodic, 4);
VARN_CHECK_OFFSET(VarnCmdTimer, Interval, 5);
VARN_CHECK_OFFSET(VarnCmdTimer, TimerID, 9);

VARN_CHECK_SIZE(VarnCmdChannel, VARN_SYS_MIN_CHANNEL);
VARN_CHECK_OFFSET(VarnCmdChannel, Node, 4);
VARN_CHECK_OFFSET(VarnCmdChannel, Arg, 8);
VARN_CHECK_OFFSET(VarnCmdChannel, Voice, 12);
VARN_CHECK_OFFSET(VarnCmdChannel, PlayOnes, 76);

VARN_CHECK_SIZE(VarnCmdDial, VARN_SYS_MIN_DIAL);
VARN_CHECK_OFFSET(VarnCmdDial, Node, 4);
VARN_CHECK_OFFSET(VarnCmdDial, AONIndex, 8);
VARN_CHECK_OFFSET(VarnCmdDial, Category, 12);
VARN_CHECK_OFFSET(VarnCmdDial, Number, 16);

VARN_CHECK_SIZE(VarnCmdBridge, VARN_SYS_MIN_BRIDGE);
VARN_CHECK_OFFSET(VarnCmdBridge, Node2, 8);
VARN_CHECK_OFFSET(VarnCmdBridge, Number, 12);

VARN_CHECK_SIZE(VarnCmdConference, VARN_SYS_MIN_CONFERENCE);
VARN_CHECK_OFFSET(VarnCmdConference, Conference, 4);
VARN_CHECK_OFFSET(VarnCmdConference, Operation, 8);
VARN_CHECK_OFFSET(VarnCmdConference, MemberCount, 9);
VARN_CHECK_OFFSET(VarnCmdConference, MembersOffset, 13);

VARN_CHECK_SIZE(VarnCmdNodeRequest, VARN_SYS_NODE_REQUEST_G_STEP_LENGTH);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, ObjectACT, 4);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, Async, 8);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, Result, 12);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, Error, 16);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, Node, 20);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, AONIndex, 24);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, Category, 28);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, NUMBER, 32);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, Reserved1, 97);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, NoAcoustics, 101);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, TakeOnly, 102);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, NAMEDGROUP, 103);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, Reserved2, 168);
VARN_CHECK_OFFSET(VarnCmdNodeRequest, G_STEP, 172);

VARN_CHECK_SIZE(VarnCmdNodeListRequest, 155);
VARN_CHECK_OFFSET(VarnCmdNodeListRequest, AONIndex, 4);
VARN_CHECK_OFFSET(VarnCmdNodeListRequest, Category, 8);
VARN_CHECK_OFFSET(VarnCmdNodeListRequest, NUMBER, 12);
VARN_CHECK_OFFSET(VarnCmdNodeListRequest, NoAcoustics, 81);
VARN_CHECK_OFFSET(VarnCmdNodeListRequest, NAMEDGROUP, 82);
VARN_CHECK_OFFSET(VarnCmdNodeListRequest, SYNCEVENT, 151);

VARN_CHECK_SIZE(VarnCmdGetDigit, VARN_SYS_MIN_GET_DIGIT);
VARN_CHECK_OFFSET(VarnCmdGetDigit, Digit, 8);
VARN_CHECK_OFFSET(VarnCmdGetDigit, Source, 12);
VARN_CHECK_OFFSET(VarnCmdGetDigit, Remove, 16);

VARN_CHECK_SIZE(VarnCmdMedia, VARN_SYS_MIN_MEDIA);
VARN_CHECK_OFFSET(VarnCmdMedia, MediaType, 8);
VARN_CHECK_OFFSET(VarnCmdMedia, Mode, 12);
VARN_CHECK_OFFSET(VarnCmdMedia, DataOffset, 16);
VARN_CHECK_OFFSET(VarnCmdMedia, DataLength, 20);

VARN_CHECK_SIZE(VarnCmdQueue, VARN_SYS_MIN_QUEUE);
VARN_CHECK_OFFSET(VarnCmdQueue, QueueID, 4);
VARN_CHECK_OFFSET(VarnCmdQueue, Position, 8);

VARN_CHECK_SIZE(VarnCmdRecording, VARN_SYS_MIN_RECORDING_DATA);
VARN_CHECK_OFFSET(VarnCmdRecording, Node, 4);
VARN_CHECK_OFFSET(VarnCmdRecording, Data, 8);

#endif /* VARN_SYSCALLS_H */
