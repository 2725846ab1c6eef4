/* Operators, server notifications and conferences: the records of the operator description and
   server notification messages (the redirect targets record is in varn_transfer.h), and of the
   server command and conference operation system calls. Packed little-endian like every record; bytes not named are zero. */
#ifndef VARN_OPERATORS_H
#define VARN_OPERATORS_H

#include "varn_abi.h"

/* ---- Server command (VARN_SYS_SERVER_COMMAND): operations ---- */
#define VARN_SERVER_CMD_CALL_SUBSCRIBE         0 /* call-manager notifications */
#define VARN_SERVER_CMD_CALL_UNSUBSCRIBE       1
#define VARN_SERVER_CMD_CONN_SUBSCRIBE         2 /* connection-manager notifications */
#define VARN_SERVER_CMD_CONN_UNSUBSCRIBE       3
#define VARN_SERVER_CMD_CONF_SUBSCRIBE         4 /* conference-manager notifications */
#define VARN_SERVER_CMD_CONF_UNSUBSCRIBE       5
#define VARN_SERVER_CMD_COPM_TASK_ADD          6 /* TaskID, CallNode, Type, Node */
#define VARN_SERVER_CMD_COPM_TASK              7 /* TaskID */
#define VARN_SERVER_CMD_COPM                   8
#define VARN_SYS_MIN_SERVER_COMMAND           31

/* ---- Conference operation (VARN_SYS_CONFERENCE, VarnCmdConference): operations ---- */
#define VARN_CONF_CREATE        0 /* with the first member node (0 when none); writes Conference */
#define VARN_CONF_ADD           1 /* the member nodes talk */
#define VARN_CONF_ADD_LISTENING 2 /* the member nodes only listen */
#define VARN_CONF_ADD_2         3 /* as VARN_CONF_ADD */
#define VARN_CONF_REMOVE        4
#define VARN_CONF_DESTROY       5
/* A conference belongs to the session that created it: only that session may change or destroy
   it (others get VARN_ERR_CONF_NOT_OWNER), and its reports (VARN_MSG_CONFERENCE_INFO) go to it. */

/* ---- Server notification (VARN_MSG_SERVER_NOTIFICATION): types ---- */
#define VARN_NOTIFY_CALL_COLLECTED   9  /* collected data, delivered whole with its last piece */
#define VARN_NOTIFY_CALL_SINGLE      10
#define VARN_NOTIFY_CONN_COLLECTED   11
#define VARN_NOTIFY_CONN_SINGLE      12
#define VARN_NOTIFY_CONF_COLLECTED   13
#define VARN_NOTIFY_CONF_SINGLE      14
#define VARN_NOTIFY_CONF_REPLY       15 /* Value set; the data is the reply's text */

#pragma pack(push, 1)

/* Server command, 31 bytes. */
typedef struct VarnCmdServerCommand {
    uint32_t Length;
    uint8_t Operation;
    uint8_t Unused;
    int32_t TaskID;
    int32_t CallNode;
    char Type;
    int32_t Node;
    uint8_t Reserved[12];
} VarnCmdServerCommand;

/* Server notification: this 31-byte header, then DataLength bytes at DataOffset (31). */
typedef struct VarnServerNotificationRec {
    uint32_t Length;
    uint8_t Type;
    uint8_t Flag;
    uint8_t Zero[13];
    int32_t Value;          /* VARN_NOTIFY_CONF_REPLY only */
    uint32_t DataOffset;
    uint32_t DataLength;
} VarnServerNotificationRec;
#define VARN_NOTIFICATION_DATA_OFFSET 31

/* Operator description (VARN_MSG_OPERATOR_DESCRIPTION): this 57-byte header, then Count entries
   of 77 bytes, one per workstation of the operator. */
typedef struct VarnOperatorDescriptionRec {
    uint32_t Length;        /* 57 + 77 * Count */
    int32_t OperatorID;
    char Name[25];          /* of the last workstation listed; zero when none */
    uint8_t Zero1;
    char Text[20];
    uint8_t Zero2;
    uint16_t Count;
} VarnOperatorDescriptionRec;
typedef struct VarnOperatorWorkstation {
    int32_t Workstation;
    char TypeName[25];
    uint8_t Zero1;
    char Text[25];
    uint8_t Zero2;
    int32_t Value1;
    int32_t Value2;
    uint8_t Value3;
    int32_t Value4;
    int32_t Value5;
    uint8_t Busy;
    uint8_t NotSet[3];
} VarnOperatorWorkstation;

#pragma pack(pop)

VARN_CHECK_SIZE(VarnCmdServerCommand, VARN_SYS_MIN_SERVER_COMMAND);
VARN_CHECK_OFFSET(VarnCmdServerCommand, Operation, 4);
VARN_CHECK_OFFSET(VarnCmdServerCommand, TaskID, 6);
VARN_CHECK_OFFSET(VarnCmdServerCommand, CallNode, 10);
VARN_CHECK_OFFSET(VarnCmdServerCommand, Type, 14);
VARN_CHECK_OFFSET(VarnCmdServerCommand, Node, 15);

VARN_CHECK_SIZE(VarnServerNotificationRec, VARN_NOTIFICATION_DATA_OFFSET);
VARN_CHECK_OFFSET(VarnServerNotificationRec, Type, 4);
VARN_CHECK_OFFSET(VarnServerNotificationRec, Flag, 5);
VARN_CHECK_OFFSET(VarnServerNotificationRec, Value, 19);
VARN_CHECK_OFFSET(VarnServerNotificationRec, DataOffset, 23);
VARN_CHECK_OFFSET(VarnServerNotificationRec, DataLength, 27);

VARN_CHECK_SIZE(VarnOperatorDescriptionRec, 57);
VARN_CHECK_OFFSET(VarnOperatorDescriptionRec, Name, 8);
VARN_CHECK_OFFSET(VarnOperatorDescriptionRec, Zero1, 33);
VARN_CHECK_OFFSET(VarnOperatorDescriptionRec, Text, 34);
VARN_CHECK_OFFSET(VarnOperatorDescriptionRec, Zero2, 54);
VARN_CHECK_OFFSET(VarnOperatorDescriptionRec, Count, 55);
VARN_CHECK_SIZE(VarnOperatorWorkstation, 77);
VARN_CHECK_OFFSET(VarnOperatorWorkstation, TypeName, 4);
VARN_CHECK_OFFSET(VarnOperatorWorkstation, Zero1, 29);
VARN_CHECK_OFFSET(VarnOperatorWorkstation, Text, 30);
VARN_CHECK_OFFSET(VarnOperatorWorkstation, Zero2, 55);
VARN_CHECK_OFFSET(VarnOperatorWorkstation, Value1, 56);
VARN_CHECK_OFFSET(VarnOperatorWorkstation, Value2, 60);
VARN_CHECK_OFFSET(VarnOperatorWorkstation, Value3, 64);
VARN_CHECK_OFFSET(VarnOperatorWorkstation, Value4, 65);
VARN_CHECK_OFFSET(VarnOperatorWorkstation, Value5, 69);
VARN_CHECK_OFFSET(VarnOperatorWorkstation, Busy, 73);

#endif /* VARN_OPERATORS_H */
