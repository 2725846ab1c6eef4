/* The tariff library interface (VtarDLL.so) and the records of its messages, as scenarios send
   them through the tariff system calls (0x2004xxxx) and receive the answers (0x1004xxxx).
   Usable from C (C11) and C++. */
#ifndef VARN_TARIFF_H
#define VARN_TARIFF_H

#include "varn_abi.h"
#include "varn_syscalls.h"

/* ---- Transaction identifiers: the library's number in the low 32 bits, the driver in bits 32-35 ---- */
#define VARN_TAR_DRIVERS 4
#define VARN_TAR_NO_DRIVER 15u
#define VARN_TAR_TRANID(number, driver) \
    ((uint64_t)(uint32_t)(number) | ((uint64_t)((uint32_t)(driver) & 0xFu) << 32))
#define VARN_TAR_TRANID_DRIVER(tranid) ((uint32_t)(((uint64_t)(tranid) >> 32) & 0xFu))
#define VARN_TAR_TRANID_NUMBER(tranid) ((uint32_t)(uint64_t)(tranid))

/* ---- Message kinds ---- */
#define VARN_TAR_KIND_STATUS        1    /* the service's status notification; the library's driver status */
#define VARN_TAR_KIND_CALL_STARTED  0x10 /* VarnTarCall: a new call detail record */
#define VARN_TAR_KIND_CALL_ANSWERED 0x11 /* VarnTarCall: the record's answer time */
#define VARN_TAR_KIND_CALL_ENDED    0x12 /* VarnTarCall: end time, duration and cause */
#define VARN_TAR_KIND_AUTHORIZE     0x20 /* VarnTarAccount: balance and allowed seconds of an account */
#define VARN_TAR_KIND_TOP_UP        0x21 /* VarnTarAccount: Amount added, the new balance back */

/* A scenario sends kind K with the system call 0x20040000 + K and receives the answer as the
   message 0x10040000 + K. */
#define VARN_SYS_TARIFF_BASE        0x20040000u
#define VARN_MSG_TARIFF_BASE        0x10040000u
#define VARN_SYS_TAR_CALL_STARTED   (VARN_SYS_TARIFF_BASE + VARN_TAR_KIND_CALL_STARTED)
#define VARN_SYS_TAR_CALL_ANSWERED  (VARN_SYS_TARIFF_BASE + VARN_TAR_KIND_CALL_ANSWERED)
#define VARN_SYS_TAR_CALL_ENDED     (VARN_SYS_TARIFF_BASE + VARN_TAR_KIND_CALL_ENDED)
#define VARN_SYS_TAR_AUTHORIZE      (VARN_SYS_TARIFF_BASE + VARN_TAR_KIND_AUTHORIZE)
#define VARN_SYS_TAR_TOP_UP         (VARN_SYS_TARIFF_BASE + VARN_TAR_KIND_TOP_UP)

/* ---- Error codes ---- */
/* Reported by the service: the library's own code c arrives as 0xF0000000 + c, so success is
   VARN_ERR_TAR_OK. */
#define VARN_ERR_TAR_OK               0xF0000000u
#define VARN_ERR_TAR_DRIVER_DOWN      0xF0000003u /* the driver is not working (starting or stopped) */
#define VARN_ERR_TAR_NOT_LOADED       0xF0000005u /* no tariff library */
#define VARN_ERR_TAR_NO_DRIVER        0xF0000010u /* driver index outside 0-3 */
#define VARN_ERR_TAR_NO_SETTINGS      0xF0000011u
#define VARN_ERR_TAR_DRIVER_ABSENT    0xF0000018u /* the driver is not available */
/* The library's own codes (before the service maps them). */
#define VARN_TAR_ERR_RECORD           0x21 /* record too short for its kind */
#define VARN_TAR_ERR_KIND             0x22 /* unknown message kind */
#define VARN_TAR_ERR_DRIVER           0x23 /* the driver is not configured or its database failed */
#define VARN_TAR_ERR_DATABASE         0x24 /* the database refused the write */
#define VARN_TAR_ERR_ACCOUNT          0x25 /* no such account */
#define VARN_TAR_ERR_CALL             0x26 /* no call detail record has that transaction */
#define VARN_TAR_ERR_NOT_INITIALIZED  0x27
#define VARN_TAR_ERR_QUEUE_FULL       0x28 /* the driver's writer is too far behind */
#define VARN_TAR_ERR_DRIVER_FAILED    0x29 /* the driver's database cannot be opened or written now; it keeps trying */

#pragma pack(push, 1)

/* The 48 bytes every tariff message begins with. The service sets Kind, Timeout and SessionID of a
   scenario's request; the library writes Error and Result, and the transaction number of a new call
   into TranID. */
typedef struct VarnTarHeader {
    uint32_t Size;
    int32_t Kind;
    int32_t Reserved1;
    int32_t Timeout;        /* milliseconds; 0x7FFFFFFF no limit */
    uint64_t TranID;
    uint32_t Error;         /* in the answer: mapped into 0xF0000000 + code */
    int32_t Result;         /* 0 done; in the library's driver status (kind 1) its first byte is the flag: non-zero = starting */
    uint8_t Reserved2[12];
    int32_t SessionID;
} VarnTarHeader;

/* The service's status notification (kind 1), 80 bytes. */
typedef struct VarnTarStatusNotify {
    VarnTarHeader Header;   /* all zero but Size */
    int32_t State;          /* the service's number; -1 in the last notification */
    int32_t Value;
    int32_t Flag;
    int32_t Reserved;
    double Time;            /* local date and time, OLE Automation date */
    int32_t ClientKind;
    int32_t ServiceID;
} VarnTarStatusNotify;

/* Call detail record messages (kinds 0x10, 0x11, 0x12), 128 bytes. CALL_STARTED picks the driver
   through TranID (driver bits, number 0) and gets the call's transaction number back in TranID
   before the system call returns; ANSWERED and ENDED pass that TranID. */
typedef struct VarnTarCall {
    VarnTarHeader Header;
    int32_t Node;
    double Time;            /* OLE Automation date of the event; 0 = when the library takes it */
    char Calling[32];       /* CALL_STARTED: the caller's number (AON) */
    char Called[32];        /* CALL_STARTED: the number called */
    int32_t Cause;          /* CALL_ENDED: release cause */
} VarnTarCall;

/* Account messages (kinds 0x20, 0x21), 96 bytes. */
typedef struct VarnTarAccount {
    VarnTarHeader Header;
    char Account[32];       /* a PIN or a number */
    int64_t Amount;         /* TOP_UP in: hundredths to add; out (both kinds): the balance */
    int32_t AllowedSeconds; /* out: how long the balance lasts at the account's rate */
    int32_t Rate;           /* out: hundredths per minute */
} VarnTarAccount;

/* The library's driver statistics (tarGetDriverStatistic), 16 bytes; driver -1 adds all drivers. */
typedef struct VarnTarDriverStatistic {
    uint32_t Size;
    int32_t Written;        /* call detail records written since start */
    int32_t Pending;        /* messages queued, not yet written */
    int32_t Failed;         /* writes the database refused */
} VarnTarDriverStatistic;

/* The statistics query of a scenario (VARN_SYS_TARIFF_QUERY), short form, 20 bytes. */
typedef struct VarnTarStatisticShort {
    uint32_t Size;
    int32_t Driver;
    int32_t Pending;        /* out */
    int32_t Result;         /* out */
    uint32_t Error;         /* out, mapped */
} VarnTarStatisticShort;

/* The long form, 28 bytes (the form the configuration clients' statistics carry per driver). */
typedef struct VarnTarStatisticLong {
    uint32_t Size;
    int32_t Driver;
    int32_t Pending;        /* out */
    int32_t Written;        /* out */
    int32_t Reserved;
    int32_t Result;         /* out */
    uint32_t Error;         /* out, mapped */
} VarnTarStatisticLong;

#pragma pack(pop)

VARN_CHECK_SIZE(VarnTarHeader, 48);
VARN_CHECK_OFFSET(VarnTarHeader, Kind, 4);
VARN_CHECK_OFFSET(VarnTarHeader, Timeout, 12);
VARN_CHECK_OFFSET(VarnTarHeader, TranID, 16);
VARN_CHECK_OFFSET(VarnTarHeader, Error, 24);
VARN_CHECK_OFFSET(VarnTarHeader, Result, 28);
VARN_CHECK_OFFSET(VarnTarHeader, SessionID, 44);

VARN_CHECK_SIZE(VarnTarStatusNotify, 80);
VARN_CHECK_OFFSET(VarnTarStatusNotify, State, 48);
VARN_CHECK_OFFSET(VarnTarStatusNotify, Value, 52);
VARN_CHECK_OFFSET(VarnTarStatusNotify, Flag, 56);
VARN_CHECK_OFFSET(VarnTarStatusNotify, Reserved, 60);
VARN_CHECK_OFFSET(VarnTarStatusNotify, Time, 64);
VARN_CHECK_OFFSET(VarnTarStatusNotify, ClientKind, 72);
VARN_CHECK_OFFSET(VarnTarStatusNotify, ServiceID, 76);

VARN_CHECK_SIZE(VarnTarCall, 128);
VARN_CHECK_OFFSET(VarnTarCall, Node, 48);
VARN_CHECK_OFFSET(VarnTarCall, Time, 52);
VARN_CHECK_OFFSET(VarnTarCall, Calling, 60);
VARN_CHECK_OFFSET(VarnTarCall, Called, 92);
VARN_CHECK_OFFSET(VarnTarCall, Cause, 124);

VARN_CHECK_SIZE(VarnTarAccount, 96);
VARN_CHECK_OFFSET(VarnTarAccount, Account, 48);
VARN_CHECK_OFFSET(VarnTarAccount, Amount, 80);
VARN_CHECK_OFFSET(VarnTarAccount, AllowedSeconds, 88);
VARN_CHECK_OFFSET(VarnTarAccount, Rate, 92);

VARN_CHECK_SIZE(VarnTarDriverStatistic, 16);
VARN_CHECK_OFFSET(VarnTarDriverStatistic, Written, 4);
VARN_CHECK_OFFSET(VarnTarDriverStatistic, Pending, 8);

VARN_CHECK_SIZE(VarnTarStatisticShort, 20);
VARN_CHECK_OFFSET(VarnTarStatisticShort, Driver, 4);
VARN_CHECK_OFFSET(VarnTarStatisticShort, Pending, 8);
VARN_CHECK_OFFSET(VarnTarStatisticShort, Result, 12);
VARN_CHECK_OFFSET(VarnTarStatisticShort, Error, 16);

VARN_CHECK_SIZE(VarnTarStatisticLong, 28);
VARN_CHECK_OFFSET(VarnTarStatisticLong, Pending, 8);
VARN_CHECK_OFFSET(VarnTarStatisticLong, Written, 12);
VARN_CHECK_OFFSET(VarnTarStatisticLong, Result, 20);
VARN_CHECK_OFFSET(VarnTarStatisticLong, Error, 24);

/* ---- The library's exports ---- */
/* The service's message function: the library calls it with the message kind and its record
   (for an answer, the request's record with Error and Result filled in). Arg1 and Arg2 are the
   library's (ours: the driver and the transaction number); the others are 0. */
typedef VarnBool8(VARN_CALL* VarnTarCallback)(int32_t Arg1, int32_t Arg2, int32_t Kind, void* Record, int32_t Arg5,
                                              int32_t Arg6, int32_t Arg7);

VARN_EXTERN_C_BEGIN
typedef int32_t(VARN_CALL* VarnTarInitializeFn)(int32_t Reserved, int32_t ClientKind, VarnTarCallback Callback,
                                                int32_t* Err);
typedef int32_t(VARN_CALL* VarnTarProcessMessageFn)(uint32_t TranIDLow, uint32_t TranIDHigh, int32_t Kind,
                                                    void* Record, int32_t Timeout, int32_t* Err);
typedef int32_t(VARN_CALL* VarnTarWaitMessageByTranIDFn)(uint32_t TranIDLow, uint32_t TranIDHigh, void* Record,
                                                         int32_t Timeout, int32_t* Err);
typedef int32_t(VARN_CALL* VarnTarFinalizeFn)(int32_t* Err);
typedef int32_t(VARN_CALL* VarnTarGetDriverStatisticFn)(int32_t Driver, void* Record, int32_t* Err);
typedef int32_t(VARN_CALL* VarnTarGetErrorStrFn)(int32_t Code, char* Buffer, int32_t Size);
VARN_EXTERN_C_END

#endif /* VARN_TARIFF_H */
