/* The engine's test scenario library: the recording scenario library (scenarios/tests/libs)
   with two more per-session parameters that a channel session test needs:
     OfflineResult=<n>  stored through ErrorCode when ONOFFLINE (0x10030005) arrives with one
                        (1 asks the engine to release the channel)
     SysCallOnCall=<c>  on ONCALL the session calls SysCall with command code c (hex or decimal)
     NodeRequestThread=1  on ONCALL the library starts a thread of its own that asks for any node
                        with a waiting node request (number 555, take only) and logs the outcome
                        through the log-text system call: "NodeRequestThread: Ret=%d Result=%d
                        Error=0x%X Node=%d" (once per session)
     MediaFile=<path>   on ONCALL the session records its node into the file; MediaRecordMs=<n>
                        (a timer) later it stops, and once the recording has stopped it plays the
                        file back
     RefuseRedirect=1   on REDIRECTED_CALL_OPENED (0x10010004) from another session the session
                        refuses the call at once, from inside the message: the hand-over system
                        call with Accept 0 naming the record's SourceSession
     ProbeFile=<path>   on ONCALL the library starts a thread of its own that waits in a node
                        request as NodeRequestThread does, then asks for system parameter 1 every
                        millisecond until the engine turns the call away (error 0x2000013), and
                        appends to the file "request Ret=%d Result=%d Error=0x%X" and then
                        "turned away Ret=%d Error=0x%X"; autoFinalize waits for these threads
     CrashOnCall=1      on ONCALL the library writes through a null pointer
   The recording library's own autoOpenSession, autoOpenSessionEx, autoProcessMessage and
   autoFinalize are compiled under other names (see CMakeLists.txt) and called first, so
   everything is still recorded. */
#undef autoOpenSession
#undef autoOpenSessionEx
#undef autoProcessMessage
#undef autoFinalize

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "varn_sdk.h"

int32_t VARN_CALL RecordingOpenSession(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                       const char* Params, VarnSysCall SysCall, int32_t* ErrorCode);
int32_t VARN_CALL RecordingOpenSessionEx(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                         const char* Params, VarnSysCall SysCall, void* RedirectData,
                                         int32_t* ErrorCode);
int32_t VARN_CALL RecordingProcessMessage(int32_t SessionID, uint32_t Code, intptr_t Record, intptr_t Arg4,
                                          intptr_t Arg5, int32_t* ErrorCode);
int32_t VARN_CALL RecordingFinalize(void);

#define MAX_EXTRA 4096

typedef struct Extra {
    int32_t SessionID;
    int32_t OfflineResult;
    uint32_t SysCallOnCall;
    int NodeRequestThread;
    VarnSysCall SysCall;
    char MediaFile[256];
    uint32_t MediaRecordMs;
    int32_t MediaNode;
    int RefuseRedirect;
    char ProbeFile[256];
    int CrashOnCall;
} Extra;

typedef struct RequestJob {
    int32_t SessionID;
    VarnSysCall SysCall;
    char ProbeFile[256];
} RequestJob;

/* A waiting node request for any node (number 555, take only); its result. */
static int32_t WaitingNodeRequest(const RequestJob* job, VarnCmdNodeRequest* rec, int32_t* err) {
    memset(rec, 0, sizeof *rec);
    rec->Length = sizeof *rec;
    rec->ObjectACT = 31337;
    rec->Async = 0;
    rec->Node = -1;
    rec->AONIndex = -1;
    rec->Category = -1;
    strcpy(rec->NUMBER, "555");
    rec->TakeOnly = 1;
    *err = 0;
    return job->SysCall(0, job->SessionID, VARN_SYS_NODE_REQUEST, rec, 0, 0, err);
}

#define MAX_PROBES 64
static pthread_mutex_t g_probeLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_t g_probes[MAX_PROBES];
static int g_probeCount;

/* The library's own thread that goes on calling while the service stops. */
static void* ShutdownProbeJob(void* arg) {
    RequestJob job = *(RequestJob*)arg;
    free(arg);
    VarnCmdNodeRequest rec;
    int32_t err = 0;
    int32_t ret = WaitingNodeRequest(&job, &rec, &err);
    FILE* f = fopen(job.ProbeFile, "ab");
    if (f) {
        fprintf(f, "request Ret=%d Result=%d Error=0x%X\n", (int)ret, (int)rec.Result, (unsigned)err);
        fclose(f);
    }
    for (;;) {
        int32_t value = 0;
        VarnCmdSystemParam p;
        memset(&p, 0, sizeof p);
        p.Length = sizeof p;
        p.Index = 1;
        p.Buffer.Address = (uint64_t)(uintptr_t)&value;
        p.Size = sizeof value;
        err = 0;
        ret = job.SysCall(0, job.SessionID, VARN_SYS_GET_SYSTEM_PARAM, &p, 0, 0, &err);
        if (err == VARN_ERR_RECORD) break;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    f = fopen(job.ProbeFile, "ab");
    if (f) {
        fprintf(f, "turned away Ret=%d Error=0x%X\n", (int)ret, (unsigned)err);
        fclose(f);
    }
    return NULL;
}

VARN_EXPORT int32_t VARN_CALL autoFinalize(void) {
    pthread_mutex_lock(&g_probeLock);
    int count = g_probeCount;
    pthread_t probes[MAX_PROBES];
    memcpy(probes, g_probes, sizeof probes);
    g_probeCount = 0;
    pthread_mutex_unlock(&g_probeLock);
    for (int i = 0; i < count; ++i) pthread_join(probes[i], NULL);
    return RecordingFinalize();
}

/* The library's own thread: waits in the node request, then reports what came back. */
static void* NodeRequestJob(void* arg) {
    RequestJob job = *(RequestJob*)arg;
    free(arg);
    VarnCmdNodeRequest rec;
    int32_t err = 0;
    int32_t ret = WaitingNodeRequest(&job, &rec, &err);
    char line[160];
    memset(line, 0, sizeof line);
    int n = snprintf(line + VARN_LOG_TEXT_OFFSET, sizeof line - VARN_LOG_TEXT_OFFSET,
                     "NodeRequestThread: Ret=%d Result=%d Error=0x%X Node=%d", (int)ret, (int)rec.Result,
                     (unsigned)err, (int)rec.Node);
    uint32_t length = (uint32_t)(VARN_LOG_TEXT_OFFSET + n + 1);
    memcpy(line, &length, sizeof length);
    job.SysCall(0, job.SessionID, VARN_SYS_LOG_TEXT, line, 0, 0, &err);
    return NULL;
}

/* The fault itself, not a sanitizer's report of it (that would end the process another way). The
   pointer is read at run time, so that the compiler cannot drop the write as unreachable. */
static int32_t* volatile g_nowhere = NULL;
__attribute__((noinline, no_sanitize("address", "undefined"))) static void WriteThroughNull(void) {
    *g_nowhere = 1;
}

static pthread_mutex_t g_extraLock = PTHREAD_MUTEX_INITIALIZER;
static Extra g_extra[MAX_EXTRA];
static int g_extraCount;

/* The value of a Key=Value line of Params, 0 when absent. */
static long ParamValue(const char* params, const char* key) {
    size_t n = strlen(key);
    for (const char* p = params; p && *p;) {
        if (strncmp(p, key, n) == 0 && p[n] == '=') return strtol(p + n + 1, NULL, 0);
        const char* nl = strchr(p, '\n');
        p = nl ? nl + 1 : NULL;
    }
    return 0;
}

/* The text of a Key=Value line of Params into out (empty when absent). */
static void ParamText(const char* params, const char* key, char* out, size_t size) {
    size_t n = strlen(key);
    out[0] = 0;
    for (const char* p = params; p && *p;) {
        if (strncmp(p, key, n) == 0 && p[n] == '=') {
            size_t len = strcspn(p + n + 1, "\r\n");
            if (len >= size) len = size - 1;
            memcpy(out, p + n + 1, len);
            out[len] = 0;
            return;
        }
        const char* nl = strchr(p, '\n');
        p = nl ? nl + 1 : NULL;
    }
}

/* A recording command (start with the file, or stop) on the node. */
static void Media(const Extra* e, int32_t SessionID, uint32_t code) {
    VarnCmdRecording rec;
    memset(&rec, 0, sizeof rec);
    rec.Length = code == VARN_SYS_START_RECORD_FILE || code == VARN_SYS_START_PLAY_MESSAGE ? sizeof rec : 12;
    rec.Node = e->MediaNode;
    strncpy((char*)rec.Data, e->MediaFile, sizeof rec.Data - 1);
    int32_t err = 0;
    e->SysCall(0, SessionID, code, &rec, 0, 0, &err);
}

static Extra* Find(int32_t id) {
    for (int i = 0; i < g_extraCount; ++i)
        if (g_extra[i].SessionID == id) return &g_extra[i];
    return NULL;
}

/* The session's own parameters, kept for its messages. */
static void Remember(int32_t SessionID, const char* Params, VarnSysCall SysCall) {
    pthread_mutex_lock(&g_extraLock);
    Extra* e = Find(SessionID);
    if (!e && g_extraCount < MAX_EXTRA) e = &g_extra[g_extraCount++];
    if (e) {
        e->SessionID = SessionID;
        e->OfflineResult = (int32_t)ParamValue(Params, "OfflineResult");
        e->SysCallOnCall = (uint32_t)ParamValue(Params, "SysCallOnCall");
        e->NodeRequestThread = (int)ParamValue(Params, "NodeRequestThread");
        e->SysCall = SysCall;
        ParamText(Params, "MediaFile", e->MediaFile, sizeof e->MediaFile);
        e->MediaRecordMs = (uint32_t)ParamValue(Params, "MediaRecordMs");
        e->MediaNode = -1;
        e->RefuseRedirect = (int)ParamValue(Params, "RefuseRedirect");
        ParamText(Params, "ProbeFile", e->ProbeFile, sizeof e->ProbeFile);
        e->CrashOnCall = (int)ParamValue(Params, "CrashOnCall");
    }
    pthread_mutex_unlock(&g_extraLock);
}

VARN_EXPORT int32_t VARN_CALL autoOpenSession(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                              const char* Params, VarnSysCall SysCall, int32_t* ErrorCode) {
    int32_t r = RecordingOpenSession(Handle, SessionID, ScenarioName, Params, SysCall, ErrorCode);
    if (r == 0) Remember(SessionID, Params, SysCall);
    return r;
}

VARN_EXPORT int32_t VARN_CALL autoOpenSessionEx(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                                const char* Params, VarnSysCall SysCall, void* RedirectData,
                                                int32_t* ErrorCode) {
    int32_t r = RecordingOpenSessionEx(Handle, SessionID, ScenarioName, Params, SysCall, RedirectData, ErrorCode);
    if (r == 0 || r == 2) Remember(SessionID, Params, SysCall);
    return r;
}

VARN_EXPORT int32_t VARN_CALL autoProcessMessage(int32_t SessionID, uint32_t Code, intptr_t Record, intptr_t Arg4,
                                                 intptr_t Arg5, int32_t* ErrorCode) {
    int32_t r = RecordingProcessMessage(SessionID, Code, Record, Arg4, Arg5, ErrorCode);
    Extra copy;
    memset(&copy, 0, sizeof copy);
    pthread_mutex_lock(&g_extraLock);
    Extra* e = Find(SessionID);
    if (e) copy = *e;
    pthread_mutex_unlock(&g_extraLock);
    if (Code == VARN_MSG_ONOFFLINE && ErrorCode) *ErrorCode = copy.OfflineResult;
    if (copy.MediaFile[0] && copy.SysCall) {
        if (Code == VARN_MSG_ONCALL && Record) {
            int32_t node;
            memcpy(&node, (const char*)Record + 4, sizeof node);
            pthread_mutex_lock(&g_extraLock);
            e = Find(SessionID);
            if (e) e->MediaNode = node;
            pthread_mutex_unlock(&g_extraLock);
            copy.MediaNode = node;
            Media(&copy, SessionID, VARN_SYS_START_RECORD_FILE);
        } else if (Code == VARN_MSG_RECORD_FILE_STARTED) {
            VarnCmdTimer timer;
            memset(&timer, 0, sizeof timer);
            timer.Length = sizeof timer;
            timer.Interval = copy.MediaRecordMs;
            int32_t err = 0;
            copy.SysCall(0, SessionID, VARN_SYS_SET_TIMER, &timer, 0, 0, &err);
        } else if (Code == VARN_MSG_TIMER) {
            Media(&copy, SessionID, VARN_SYS_STOP_RECORD_FILE);
        } else if (Code == VARN_MSG_RECORD_FILE_STOPPED) {
            Media(&copy, SessionID, VARN_SYS_START_PLAY_MESSAGE);
        }
    }
    if (Code == VARN_MSG_REDIRECTED_CALL_OPENED && copy.RefuseRedirect && copy.SysCall && Record) {
        VarnRedirectRec redirect;
        memcpy(&redirect, (const void*)Record, sizeof redirect);
        if (redirect.SourceSession > 0) {
            VarnRedirectHandoverRec refusal;
            memset(&refusal, 0, sizeof refusal);
            refusal.Length = sizeof refusal;
            refusal.Accept = 0;
            refusal.SessionID = redirect.SourceSession;
            int32_t err = 0;
            copy.SysCall(0, SessionID, VARN_SYS_REDIRECT_HANDOVER, &refusal, 0, 0, &err);
        }
    }
    if (Code == VARN_MSG_ONCALL && copy.SysCallOnCall && copy.SysCall) {
        int32_t err = 0;
        copy.SysCall(0, SessionID, copy.SysCallOnCall, NULL, 0, 0, &err);
    }
    if (Code == VARN_MSG_ONCALL && copy.CrashOnCall) WriteThroughNull();
    if (Code == VARN_MSG_ONCALL && copy.ProbeFile[0] && copy.SysCall) {
        RequestJob* job = (RequestJob*)malloc(sizeof *job);
        if (job) {
            job->SessionID = SessionID;
            job->SysCall = copy.SysCall;
            memcpy(job->ProbeFile, copy.ProbeFile, sizeof job->ProbeFile);
            pthread_mutex_lock(&g_probeLock);
            if (g_probeCount < MAX_PROBES && pthread_create(&g_probes[g_probeCount], NULL, ShutdownProbeJob, job) == 0)
                ++g_probeCount;
            else
                free(job);
            pthread_mutex_unlock(&g_probeLock);
        }
    }
    if (Code == VARN_MSG_ONCALL && copy.NodeRequestThread == 1 && copy.SysCall) {
        pthread_mutex_lock(&g_extraLock);
        e = Find(SessionID);
        if (e) e->NodeRequestThread = 2; /* one thread per session */
        pthread_mutex_unlock(&g_extraLock);
        RequestJob* job = (RequestJob*)malloc(sizeof *job);
        pthread_t thread;
        if (job) {
            job->SessionID = SessionID;
            job->SysCall = copy.SysCall;
            if (pthread_create(&thread, NULL, NodeRequestJob, job) == 0) pthread_detach(thread);
            else free(job);
        }
    }
    return r;
}
