/* A complete scenario library in C, built outside the service's tree against the installed SDK
   headers: it answers a call, plays the phrase of its Phrase parameter (default 1), hangs up when
   the phrase has ended, then releases the node and ends the session. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "varn_sdk.h"

#define MAX_SESSIONS 256

typedef struct Session {
    int32_t Id;
    int32_t Node;
    uint16_t Phrase;
    int Playing;
    VarnSysCall SysCall;
} Session;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static Session g_sessions[MAX_SESSIONS];
static int g_count;
/* autoInitialize and autoFinalize come in pairs, but a library that two scenario names use is
   initialised once for each in the same process: the table is dropped at the last finalise. */
static int g_users;

VARN_EXPORT int32_t VARN_CALL autoInitialize(void) {
    pthread_mutex_lock(&g_lock);
    ++g_users;
    pthread_mutex_unlock(&g_lock);
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoFinalize(void) {
    pthread_mutex_lock(&g_lock);
    if (g_users > 0 && --g_users == 0) g_count = 0;
    pthread_mutex_unlock(&g_lock);
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoEnumScenarios(VarnScenarioNameRec* Records, int32_t* Count, int32_t* Extra) {
    (void)Extra;
    if (!Count) return 1;
    if (Records && *Count > 0) {
        memset(&Records[0], 0, sizeof Records[0]);
        Records[0].Size = VARN_SCENARIO_NAME_REC_SIZE;
        strcpy(Records[0].Name, "Hello");
    }
    *Count = 1;
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoGetScenarioDefaults(const char* Name, char* Buffer, int32_t* Size, int32_t* Extra) {
    static const char text[] = "Phrase=1\r\n";
    (void)Name;
    (void)Extra;
    if (!Buffer || !Size || *Size < (int32_t)sizeof text) return 1;
    memcpy(Buffer, text, sizeof text);
    *Size = (int32_t)sizeof text - 1;
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoGetPerformanceInfo(void* Info, int32_t* ErrorCode) {
    (void)Info;
    if (ErrorCode) *ErrorCode = 0;
    return 0;
}

static Session* Find(int32_t id) {
    for (int i = 0; i < g_count; ++i)
        if (g_sessions[i].Id == id) return &g_sessions[i];
    return NULL;
}

VARN_EXPORT int32_t VARN_CALL autoOpenSession(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                              const char* Params, VarnSysCall SysCall, int32_t* ErrorCode) {
    const char* phrase = Params ? strstr(Params, "Phrase=") : NULL;
    (void)ScenarioName;
    if (Handle) *Handle = SessionID;
    pthread_mutex_lock(&g_lock);
    Session* s = SysCall && !Find(SessionID) && g_count < MAX_SESSIONS ? &g_sessions[g_count++] : NULL;
    if (s) {
        memset(s, 0, sizeof *s);
        s->Id = SessionID;
        s->Node = -1;
        s->Phrase = (uint16_t)(phrase ? atoi(phrase + 7) : 1);
        s->SysCall = SysCall;
    }
    pthread_mutex_unlock(&g_lock);
    if (!s && ErrorCode) *ErrorCode = 1;
    return s ? 0 : 1;
}

/* One channel command on the session's node. */
static void Command(const Session* s, uint32_t code, uint16_t phrase) {
    VarnCmdChannel c;
    int32_t error = 0;
    memset(&c, 0, sizeof c);
    c.Length = sizeof c;
    c.Node = s->Node;
    c.Voice[0] = phrase;
    c.Voice[1] = VARN_VOICE_END;
    c.PlayOnes = 1;
    s->SysCall(0, s->Id, code, &c, 0, 0, &error);
}

VARN_EXPORT int32_t VARN_CALL autoProcessMessage(int32_t SessionID, uint32_t Code, intptr_t Record, intptr_t Arg4,
                                                 intptr_t Arg5, int32_t* ErrorCode) {
    uint32_t calls[2] = {0, 0};
    int ended = 0;
    Session copy;
    VarnNodeRec node; /* Length, Node and Value begin every channel event record */
    (void)Arg4;
    (void)Arg5;
    (void)ErrorCode;
    memset(&node, 0, sizeof node);
    if (Record) memcpy(&node.Length, (const void*)Record, sizeof node.Length);
    if (Record && node.Length >= 12) memcpy(&node, (const void*)Record, 12);
    pthread_mutex_lock(&g_lock);
    Session* s = Find(SessionID);
    if (!s) {
        pthread_mutex_unlock(&g_lock);
        return Code == VARN_MSG_ONTAKEN ? 1 : 0;  /* a node for nobody: let the service free it */
    }
    /* Decide under the lock, call after it. */
    if (Code == VARN_MSG_ONCALL && s->Node < 0 && node.Length >= 8) {
        s->Node = node.Node;
        calls[0] = VARN_SYS_CHANNEL_ON;
    } else if (Code == VARN_MSG_ONHOLD && !s->Playing) {
        s->Playing = 1;
        calls[0] = VARN_SYS_PLAY_PHRASE;
    } else if (Code == VARN_MSG_ONVOICE && node.Length >= 12 && node.Value == 1 && s->Playing == 1) {
        s->Playing = 2;  /* the phrase has ended */
        calls[0] = VARN_SYS_CHANNEL_OFF;
    } else if (Code == VARN_MSG_ONOFFLINE) {
        calls[0] = VARN_SYS_RELEASE_CHANNEL;
        calls[1] = VARN_SYS_SESSION_DESTROY;
        ended = 1;
    }
    copy = *s;
    if (ended) *s = g_sessions[--g_count];
    pthread_mutex_unlock(&g_lock);
    for (int i = 0; i < 2 && calls[i]; ++i) {
        if (calls[i] == VARN_SYS_SESSION_DESTROY) {
            int32_t error = 0;
            copy.SysCall(0, copy.Id, calls[i], NULL, 0, 0, &error);
        } else {
            Command(&copy, calls[i], copy.Phrase);
        }
    }
    return 0;
}
