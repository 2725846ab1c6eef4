/* Transfers and redirects: the records that scenarios hand to the redirect system calls
   (VARN_SYS_REDIRECT .. VARN_SYS_WAIT_REDIRECT_DATA, VARN_SYS_SESSION_MESSAGE*) and receive with
   the redirect messages (VARN_MSG_REDIRECT_HANDOVER .. VARN_MSG_REDIRECT_DATA, VARN_MSG_FROM_SESSION*),
   and the external redirect record of the call manager's tables. Packed, little-endian. */
#ifndef VARN_TRANSFER_H
#define VARN_TRANSFER_H

#include "varn_abi.h"

/* Target service of a redirect. */
#define VARN_REDIRECT_INTERNAL          (-1) /* another scenario of this service */
#define VARN_REDIRECT_ANY_OPERATOR      (-2) /* every free operator workstation */
#define VARN_REDIRECT_ANY_AUTOMATION    (-4) /* every free automation service */

/* Type names of the services in the operator workstation list. */
#define VARN_SERVICE_TYPE_WORKSTATION   "WSService"
#define VARN_SERVICE_TYPE_AUTOMATION    "RORUDUZUVUdivozu"

#define VARN_ERR_REDIRECT_NO_ROOT       3          /* internal redirect not configured */
#define VARN_ERR_OFFER_NOBODY           0x2000016  /* external offer reached no service */
#define VARN_ERR_NOT_REDIRECT_SOURCE    0x2000018  /* hand-over: the session named is not the source of a
                                                      redirect waiting for the caller */
#define VARN_ERR_NO_SESSION             0x1000012  /* session message: no such session */

/* Kinds of the session messages (VarnSessionMessageRec.Kind). */
#define VARN_SESSION_MESSAGE_NODE       0  /* Target is a node; its channel's session gets it */
#define VARN_SESSION_MESSAGE_CONFERENCE 1  /* hand-over only: Target is a conference member session */
#define VARN_SESSION_MESSAGE_SESSION    2  /* send only: Target is a session identifier */

#pragma pack(push, 1)

/* Redirect record (VARN_SYS_REDIRECT, VARN_MSG_REDIRECTED_CALL_OPENED): this 50-byte fixed part,
   then TextLength bytes of variable text (Name=Value lines) at TextOffset. */
typedef struct VarnRedirectRec {
    uint32_t Length;
    uint32_t TextOffset;        /* from the start of the record; 50 */
    uint32_t TextLength;
    int32_t Node;               /* node of the call */
    int64_t TarSessionID;       /* tariff session identifier */
    int32_t Reserved1;          /* -1 in records built by the engine */
    uint8_t Reserved2;          /* 0 in records built by the engine */
    VarnBool8 Answered;         /* the call was answered */
    int32_t Transaction;        /* -1 internal; external: the receiving transaction */
    int32_t SourceScenario;     /* internal: the source session's scenario (set by the engine) */
    int32_t TargetService;      /* VARN_REDIRECT_INTERNAL, a service identifier, -2 or -4 */
    int32_t TargetScenario;
    int32_t SourceSession;      /* set by the engine; -1 in external transfers */
} VarnRedirectRec;
#define VARN_REDIRECT_TEXT_OFFSET 50

/* Redirect data (VARN_SYS_SEND_REDIRECT_DATA, VARN_SYS_WAIT_REDIRECT_DATA and the messages
   VARN_MSG_REDIRECT_DATA, VARN_MSG_WAIT_REDIRECT_DATA): this header, then the scenarios' own data. */
typedef struct VarnRedirectDataRec {
    uint32_t Length;
    uint32_t Reserved;
    int32_t SessionID;          /* in: the destination; delivered: the sender */
    int32_t MessageCount;
} VarnRedirectDataRec;

/* Redirect data hand-over (VARN_SYS_REDIRECT_HANDOVER, VARN_MSG_REDIRECT_HANDOVER), 9 bytes. */
typedef struct VarnRedirectHandoverRec {
    uint32_t Length;
    VarnBool8 Accept;           /* the receiving session takes the call */
    int32_t SessionID;          /* the session that hands over; -1 when the engine sends it */
} VarnRedirectHandoverRec;

/* Message to another session (VARN_SYS_SESSION_MESSAGE: send, at least 21 bytes;
   VARN_SYS_SESSION_MESSAGE_2: hand over, at least 17 bytes); delivered whole as
   VARN_MSG_FROM_SESSION / VARN_MSG_FROM_SESSION_2. */
typedef struct VarnSessionMessageRec {
    uint32_t Length;
    int32_t CallerSession;      /* written by the engine */
    uint8_t Kind;               /* VARN_SESSION_MESSAGE_* */
    int32_t Target;
    int32_t Receiver;           /* hand over: the receiving session */
} VarnSessionMessageRec;
#define VARN_SESSION_SEND_MIN     21
#define VARN_SESSION_HANDOVER_MIN 17

/* Offer record of an external redirect (between services), then the comma text at TextOffset. */
typedef struct VarnOfferRec {
    uint32_t Length;            /* 36 */
    int32_t SourceSession;
    int32_t TargetScenario;
    int32_t Node;
    int32_t CallAttribute;      /* -1 when Node is negative */
    int32_t Seconds;            /* since InCall.CallTime */
    int32_t Reserved;           /* -1 */
    uint32_t TextLength;
    uint32_t TextOffset;        /* 36 */
} VarnOfferRec;

/* External redirect record of the call manager's tables, 74 bytes. */
typedef struct VarnExtRedirectRec {
    uint8_t Direction;          /* 1 incoming ("ExtRedirectsIn"), 0 outgoing ("ExtRedirectsOut") */
    int32_t ServiceID;          /* a service; -2 any operator workstation; -4 any automation service */
    int32_t ScenarioID;
    int32_t Third;              /* -1 in incoming records */
    char RootName[61];          /* at most 60 characters */
} VarnExtRedirectRec;
#define VARN_EXT_REDIRECT_SHORT 13  /* Direction .. Third */

/* Redirect targets (VARN_MSG_REDIRECT_TARGETS): this header, then Count entries. */
typedef struct VarnRedirectTargetsRec {
    uint32_t Length;            /* 8 + 12 * Count */
    uint32_t Count;
} VarnRedirectTargetsRec;
typedef struct VarnRedirectTarget {
    uint32_t Length;            /* 12 */
    int32_t Service;            /* -1 inside this service */
    int32_t Scenario;
} VarnRedirectTarget;

#pragma pack(pop)

VARN_CHECK_SIZE(VarnRedirectRec, VARN_REDIRECT_TEXT_OFFSET);
VARN_CHECK_OFFSET(VarnRedirectRec, TextOffset, 4);
VARN_CHECK_OFFSET(VarnRedirectRec, TextLength, 8);
VARN_CHECK_OFFSET(VarnRedirectRec, Node, 12);
VARN_CHECK_OFFSET(VarnRedirectRec, TarSessionID, 16);
VARN_CHECK_OFFSET(VarnRedirectRec, Reserved1, 24);
VARN_CHECK_OFFSET(VarnRedirectRec, Reserved2, 28);
VARN_CHECK_OFFSET(VarnRedirectRec, Answered, 29);
VARN_CHECK_OFFSET(VarnRedirectRec, Transaction, 30);
VARN_CHECK_OFFSET(VarnRedirectRec, SourceScenario, 34);
VARN_CHECK_OFFSET(VarnRedirectRec, TargetService, 38);
VARN_CHECK_OFFSET(VarnRedirectRec, TargetScenario, 42);
VARN_CHECK_OFFSET(VarnRedirectRec, SourceSession, 46);

VARN_CHECK_SIZE(VarnRedirectDataRec, 16);
VARN_CHECK_OFFSET(VarnRedirectDataRec, SessionID, 8);
VARN_CHECK_OFFSET(VarnRedirectDataRec, MessageCount, 12);

VARN_CHECK_SIZE(VarnRedirectHandoverRec, 9);
VARN_CHECK_OFFSET(VarnRedirectHandoverRec, Accept, 4);
VARN_CHECK_OFFSET(VarnRedirectHandoverRec, SessionID, 5);

VARN_CHECK_SIZE(VarnSessionMessageRec, VARN_SESSION_HANDOVER_MIN);
VARN_CHECK_OFFSET(VarnSessionMessageRec, CallerSession, 4);
VARN_CHECK_OFFSET(VarnSessionMessageRec, Kind, 8);
VARN_CHECK_OFFSET(VarnSessionMessageRec, Target, 9);
VARN_CHECK_OFFSET(VarnSessionMessageRec, Receiver, 13);

VARN_CHECK_SIZE(VarnOfferRec, 36);
VARN_CHECK_OFFSET(VarnOfferRec, SourceSession, 4);
VARN_CHECK_OFFSET(VarnOfferRec, TargetScenario, 8);
VARN_CHECK_OFFSET(VarnOfferRec, Node, 12);
VARN_CHECK_OFFSET(VarnOfferRec, CallAttribute, 16);
VARN_CHECK_OFFSET(VarnOfferRec, Seconds, 20);
VARN_CHECK_OFFSET(VarnOfferRec, Reserved, 24);
VARN_CHECK_OFFSET(VarnOfferRec, TextLength, 28);
VARN_CHECK_OFFSET(VarnOfferRec, TextOffset, 32);

VARN_CHECK_SIZE(VarnExtRedirectRec, 74);
VARN_CHECK_OFFSET(VarnExtRedirectRec, ServiceID, 1);
VARN_CHECK_OFFSET(VarnExtRedirectRec, ScenarioID, 5);
VARN_CHECK_OFFSET(VarnExtRedirectRec, Third, 9);
VARN_CHECK_OFFSET(VarnExtRedirectRec, RootName, 13);

VARN_CHECK_SIZE(VarnRedirectTargetsRec, 8);
VARN_CHECK_SIZE(VarnRedirectTarget, 12);
VARN_CHECK_OFFSET(VarnRedirectTarget, Service, 4);
VARN_CHECK_OFFSET(VarnRedirectTarget, Scenario, 8);

#endif /* VARN_TRANSFER_H */
