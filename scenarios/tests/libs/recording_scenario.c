/* Recording scenario library: a test fixture that records every call the service makes into it,
   with its arguments and the bytes of the records it is handed, one line per call, so that tests
   can assert what the engine called and passed.

   Where the lines go: the file named by the environment variable VARN_RECORDING_FILE; when that
   is not set, the file named by the parameter RecordFile=<path> of the last session opened with
   one. Lines are appended; nothing is written while neither names a file.

   Line format: fields separated by one tab, the line ended by LF.
     <call>\tlib=<library tag>[\t<name>=<value>]...
   <call> is the entry point (autoOpenSession, ...) or "loaded" / "unloaded" (the library's own
   constructor and destructor, so tests can see when its code ran and when it left the process).
   Integers are decimal, message and error codes "0x" and 8 hexadecimal digits. Strings are
   escaped: \\ \t \r \n, and \xNN for any other byte below 0x20 or from 0x7F (CP1251 letters).
   A record is given as the hexadecimal of its bytes (its size from its first field, at most
   65536 bytes), or empty for a null pointer.

   Behaviour, steered by the scenario parameters (Key=Value lines of Params), per session:
     OpenResult=<n>    result of autoOpenSession / autoOpenSessionEx (default 0); with a result
                       other than 0 and 2 the session is not kept
     OpenError=<n>     error code written on a failed open (default 0)
     EndOnRequest=1    on the end-of-session request (0x10010001) the session ends itself at once
                       through SysCall(ScenarioID, SessionID, session destroy, NULL, 0, 0, &err)
     EndOnDeleting=1   on the scenario deletion notice (0x1001000C, SessionID -1) every session
                       opened with this parameter ends itself through session destroy, from
                       inside the notice
     ScenarioID=<n>    the ScenarioID it passes to SysCall (default 0)
     ProcessResult=<n> result of autoProcessMessage for the session (default 0)
   Without EndOnRequest the library never ends its sessions.

   Variants of this one source (compile definitions):
     TESTLIB_TAG             the "lib=" tag
     TESTLIB_TWO_SCENARIOS   the library offers two scenarios, "First" and "Second"
     TESTLIB_RUN_AUTOMATIC   exports autoRunAutomatic: answers true for the first
                             VARN_RUN_AUTOMATIC_COUNT calls (environment, default 1) after each
                             autoInitialize, false afterwards
     TESTLIB_NO_PROCESS_MESSAGE  lacks the required autoProcessMessage (must be refused)
     TESTLIB_FINALIZE_FORGETS    autoFinalize forgets every session, as a library that frees its
                                 state on finalise does
     TESTLIB_ENUM_OVERCOUNT      the count query of autoEnumScenarios answers one more name than
                                 the filling call then fills (and counts)
     TESTLIB_UNRESOLVED          calls a function that no library defines, so that it cannot be
                                 loaded although it exports every entry point
     TESTLIB_SDK_MAJOR_AHEAD, TESTLIB_SDK_MINOR_AHEAD
                                 exports autoSdkVersion, answering the SDK version with its major or
                                 minor part raised by this much (0 for the headers' own version) */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varn_sdk.h"

#ifndef TESTLIB_TAG
#define TESTLIB_TAG "recording_scenario"
#endif

#define MAX_RECORD_DUMP 65536u
#define MAX_SESSIONS 4096

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_paramFile[1024];

typedef struct Session {
    int32_t SessionID;
    int32_t ScenarioID;
    int32_t ProcessResult;
    int EndOnRequest;
    int EndOnDeleting;
    VarnSysCall SysCall;
} Session;
static Session g_sessions[MAX_SESSIONS];
static int g_sessionCount;

/* ---- Line building ---- */

typedef struct Line {
    char* text;
    size_t length;
    size_t capacity;
} Line;

static void Put(Line* l, const char* s, size_t n) {
    if (l->length + n + 1 > l->capacity) {
        size_t cap = l->capacity ? l->capacity : 256;
        while (cap < l->length + n + 1) cap *= 2;
        char* p = (char*)realloc(l->text, cap);
        if (!p) return;
        l->text = p;
        l->capacity = cap;
    }
    memcpy(l->text + l->length, s, n);
    l->length += n;
    l->text[l->length] = 0;
}
static void PutText(Line* l, const char* s) { Put(l, s, strlen(s)); }

static void Begin(Line* l, const char* call) {
    memset(l, 0, sizeof(*l));
    PutText(l, call);
    PutText(l, "\tlib=" TESTLIB_TAG);
}

static void Field(Line* l, const char* name) {
    PutText(l, "\t");
    PutText(l, name);
    PutText(l, "=");
}

static void FieldInt(Line* l, const char* name, long long v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", v);
    Field(l, name);
    PutText(l, buf);
}

__attribute__((unused)) static void FieldHex(Line* l, const char* name, uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", (unsigned)v);
    Field(l, name);
    PutText(l, buf);
}

static void FieldString(Line* l, const char* name, const char* s) {
    Field(l, name);
    if (!s) return;
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        char buf[8];
        switch (*p) {
            case '\\': PutText(l, "\\\\"); break;
            case '\t': PutText(l, "\\t"); break;
            case '\r': PutText(l, "\\r"); break;
            case '\n': PutText(l, "\\n"); break;
            default:
                if (*p < 0x20 || *p >= 0x7F) {
                    snprintf(buf, sizeof buf, "\\x%02X", *p);
                    PutText(l, buf);
                } else {
                    Put(l, (const char*)p, 1);
                }
        }
    }
}

static void FieldRecord(Line* l, const char* name, const void* record) {
    Field(l, name);
    if (!record) return;
    const unsigned char* b = (const unsigned char*)record;
    uint32_t size = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
    if (size < 4) size = 4;
    if (size > MAX_RECORD_DUMP) size = MAX_RECORD_DUMP;
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < size; ++i) {
        char two[2] = {digits[b[i] >> 4], digits[b[i] & 15]};
        Put(l, two, 2);
    }
}

/* Appends the line to the recording file and frees it. */
static void End(Line* l) {
    PutText(l, "\n");
    pthread_mutex_lock(&g_lock);
    const char* file = getenv("VARN_RECORDING_FILE");
    if (!file || !*file) file = g_paramFile[0] ? g_paramFile : NULL;
    if (file && l->text) {
        FILE* f = fopen(file, "ab");
        if (f) {
            fwrite(l->text, 1, l->length, f);
            fclose(f);
        }
    }
    pthread_mutex_unlock(&g_lock);
    free(l->text);
}

/* ---- Parameters ---- */

/* The value of Key in the Key=Value lines of Params, copied into out; 0 when absent. */
static int Param(const char* params, const char* key, char* out, size_t outSize) {
    size_t keyLen = strlen(key);
    const char* p = params;
    while (p && *p) {
        const char* end = strpbrk(p, "\r\n");
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len > keyLen && strncmp(p, key, keyLen) == 0 && p[keyLen] == '=') {
            size_t n = len - keyLen - 1;
            if (n >= outSize) n = outSize - 1;
            memcpy(out, p + keyLen + 1, n);
            out[n] = 0;
            return 1;
        }
        p = end ? end + strspn(end, "\r\n") : NULL;
    }
    return 0;
}

static int32_t ParamInt(const char* params, const char* key, int32_t def) {
    char buf[32];
    return Param(params, key, buf, sizeof buf) ? (int32_t)strtol(buf, NULL, 0) : def;
}

/* ---- Sessions ---- */

static Session* FindSession(int32_t id) {
    for (int i = 0; i < g_sessionCount; ++i)
        if (g_sessions[i].SessionID == id) return &g_sessions[i];
    return NULL;
}

static void KeepSession(int32_t id, const char* params, VarnSysCall sysCall) {
    pthread_mutex_lock(&g_lock);
    Session* s = FindSession(id);
    if (!s && g_sessionCount < MAX_SESSIONS) s = &g_sessions[g_sessionCount++];
    if (s) {
        s->SessionID = id;
        s->ScenarioID = ParamInt(params, "ScenarioID", 0);
        s->ProcessResult = ParamInt(params, "ProcessResult", 0);
        s->EndOnRequest = ParamInt(params, "EndOnRequest", 0) != 0;
        s->EndOnDeleting = ParamInt(params, "EndOnDeleting", 0) != 0;
        s->SysCall = sysCall;
    }
    pthread_mutex_unlock(&g_lock);
}

__attribute__((unused)) static void DropSession(int32_t id) {
    pthread_mutex_lock(&g_lock);
    Session* s = FindSession(id);
    if (s) *s = g_sessions[--g_sessionCount];
    pthread_mutex_unlock(&g_lock);
}

static int32_t Open(const char* call, int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                    const char* Params, VarnSysCall SysCall, const void* RedirectData, int withRedirect,
                    int32_t* ErrorCode) {
    char file[sizeof g_paramFile];
    if (Params && Param(Params, "RecordFile", file, sizeof file)) {
        pthread_mutex_lock(&g_lock);
        memcpy(g_paramFile, file, sizeof file);
        pthread_mutex_unlock(&g_lock);
    }
    int32_t result = Params ? ParamInt(Params, "OpenResult", 0) : 0;
    Line l;
    Begin(&l, call);
    FieldInt(&l, "SessionID", SessionID);
    FieldString(&l, "ScenarioName", ScenarioName);
    FieldString(&l, "Params", Params);
    FieldInt(&l, "SysCall", SysCall != NULL);
    if (withRedirect) FieldRecord(&l, "RedirectData", RedirectData);
    FieldInt(&l, "ErrorCode", ErrorCode != NULL);
    FieldInt(&l, "Result", result);
    End(&l);
    if (Handle) *Handle = SessionID;
    if (result == 0 || (withRedirect && result == 2)) {
        KeepSession(SessionID, Params ? Params : "", SysCall);
    } else if (ErrorCode) {
        *ErrorCode = Params ? ParamInt(Params, "OpenError", 0) : 0;
    }
    return result;
}

/* ---- Library's own code ---- */

__attribute__((constructor)) static void Loaded(void) {
    Line l;
    Begin(&l, "loaded");
    End(&l);
}

__attribute__((destructor)) static void Unloaded(void) {
    Line l;
    Begin(&l, "unloaded");
    End(&l);
}

/* ---- Exports ---- */

#ifdef TESTLIB_TWO_SCENARIOS
static const char* const kNames[] = {"First", "Second"};
#else
static const char* const kNames[] = {"Main"};
#endif
#define NAME_COUNT ((int32_t)(sizeof kNames / sizeof kNames[0]))

VARN_EXPORT int32_t VARN_CALL autoEnumScenarios(VarnScenarioNameRec* Records, int32_t* Count, int32_t* Extra) {
    (void)Extra;
    Line l;
    Begin(&l, "autoEnumScenarios");
    FieldInt(&l, "Records", Records != NULL);
    FieldInt(&l, "Count", Count ? *Count : -1);
    End(&l);
    if (!Count) return 1;
    if (!Records) {
        *Count = NAME_COUNT;
#ifdef TESTLIB_ENUM_OVERCOUNT
        ++*Count;
#endif
        return 0;
    }
    int32_t n = *Count < NAME_COUNT ? *Count : NAME_COUNT;
    for (int32_t i = 0; i < n; ++i) {
        memset(&Records[i], 0, sizeof Records[i]);
        Records[i].Size = VARN_SCENARIO_NAME_REC_SIZE;
        strncpy(Records[i].Name, kNames[i], sizeof Records[i].Name - 1);
    }
    *Count = n;
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoGetPerformanceInfo(void* Info, int32_t* ErrorCode) {
    (void)Info;
    Line l;
    Begin(&l, "autoGetPerformanceInfo");
    End(&l);
    if (ErrorCode) *ErrorCode = 0;
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoGetScenarioDefaults(const char* ScenarioName, char* Buffer, int32_t* Size,
                                                      int32_t* Extra) {
    (void)Extra;
    char text[256];
    snprintf(text, sizeof text, "Greeting=%s\r\nTimeout=30\r\n", ScenarioName ? ScenarioName : "");
    Line l;
    Begin(&l, "autoGetScenarioDefaults");
    FieldString(&l, "ScenarioName", ScenarioName);
    FieldInt(&l, "Size", Size ? *Size : -1);
    End(&l);
    if (!Buffer || !Size || *Size <= 0) return 1;
    int32_t len = (int32_t)strlen(text);
    if (len > *Size) len = *Size;
    memcpy(Buffer, text, (size_t)len);
    if (len < *Size) Buffer[len] = 0;
    *Size = len;
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoGetSessionInfo(int32_t SessionID, void* Info, int32_t* ErrorCode) {
    (void)Info;
    Line l;
    Begin(&l, "autoGetSessionInfo");
    FieldInt(&l, "SessionID", SessionID);
    End(&l);
    if (ErrorCode) *ErrorCode = 0;
    return 0;
}

#ifdef TESTLIB_RUN_AUTOMATIC
static int g_automaticLeft;
#endif

#ifdef TESTLIB_UNRESOLVED
/* Defined nowhere: loading the library fails on it, although its export table is complete. */
extern int32_t varn_testlib_absent_function(void);
#endif

VARN_EXPORT int32_t VARN_CALL autoInitialize(void) {
#ifdef TESTLIB_UNRESOLVED
    if (varn_testlib_absent_function()) return 1;
#endif
#ifdef TESTLIB_RUN_AUTOMATIC
    const char* count = getenv("VARN_RUN_AUTOMATIC_COUNT");
    pthread_mutex_lock(&g_lock);
    g_automaticLeft = count ? atoi(count) : 1;
    pthread_mutex_unlock(&g_lock);
#endif
    Line l;
    Begin(&l, "autoInitialize");
    End(&l);
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoFinalize(void) {
#ifdef TESTLIB_FINALIZE_FORGETS
    pthread_mutex_lock(&g_lock);
    g_sessionCount = 0;
    pthread_mutex_unlock(&g_lock);
#endif
    Line l;
    Begin(&l, "autoFinalize");
    End(&l);
    return 0;
}

VARN_EXPORT int32_t VARN_CALL autoOpenSession(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                              const char* Params, VarnSysCall SysCall, int32_t* ErrorCode) {
    return Open("autoOpenSession", Handle, SessionID, ScenarioName, Params, SysCall, NULL, 0, ErrorCode);
}

VARN_EXPORT int32_t VARN_CALL autoOpenSessionEx(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                                const char* Params, VarnSysCall SysCall, void* RedirectData,
                                                int32_t* ErrorCode) {
    return Open("autoOpenSessionEx", Handle, SessionID, ScenarioName, Params, SysCall, RedirectData, 1,
                ErrorCode);
}

#ifndef TESTLIB_NO_PROCESS_MESSAGE
/* The session ends itself through session destroy (outside the library's lock). */
static void EndItself(const Session* s) {
    int32_t err = 0;
    int32_t r = s->SysCall(s->ScenarioID, s->SessionID, VARN_SYS_SESSION_DESTROY, NULL, 0, 0, &err);
    Line l;
    Begin(&l, "SysCall");
    FieldInt(&l, "SessionID", s->SessionID);
    FieldHex(&l, "Code", VARN_SYS_SESSION_DESTROY);
    FieldInt(&l, "Result", r);
    FieldHex(&l, "Error", (uint32_t)err);
    End(&l);
}

VARN_EXPORT int32_t VARN_CALL autoProcessMessage(int32_t SessionID, uint32_t Code, intptr_t Record, intptr_t Arg4,
                                                 intptr_t Arg5, int32_t* ErrorCode) {
    Session copy = {0, 0, 0, 0, 0, NULL};
    pthread_mutex_lock(&g_lock);
    Session* s = FindSession(SessionID);
    if (s) copy = *s;
    pthread_mutex_unlock(&g_lock);

    Line l;
    Begin(&l, "autoProcessMessage");
    FieldInt(&l, "SessionID", SessionID);
    FieldHex(&l, "Code", Code);
    FieldRecord(&l, "Record", (const void*)Record);
    FieldInt(&l, "Arg4", (long long)Arg4);
    FieldInt(&l, "Arg5", (long long)Arg5);
    FieldInt(&l, "ErrorCode", ErrorCode != NULL);
    End(&l);

    if (Code == VARN_MSG_END_SESSION_REQUEST && copy.SysCall && copy.EndOnRequest) {
        DropSession(SessionID);
        EndItself(&copy);
    }
    if (Code == VARN_MSG_SCENARIO_DELETING && SessionID == VARN_NO_SESSION) {
        for (;;) {
            int found = 0;
            pthread_mutex_lock(&g_lock);
            for (int i = 0; i < g_sessionCount; ++i) {
                if (g_sessions[i].EndOnDeleting && g_sessions[i].SysCall) {
                    copy = g_sessions[i];
                    g_sessions[i] = g_sessions[--g_sessionCount];
                    found = 1;
                    break;
                }
            }
            pthread_mutex_unlock(&g_lock);
            if (!found) break;
            EndItself(&copy);
        }
        return 0;
    }
    return copy.ProcessResult;
}
#endif

#ifdef TESTLIB_RUN_AUTOMATIC
VARN_EXPORT VarnBool8 VARN_CALL autoRunAutomatic(void) {
    pthread_mutex_lock(&g_lock);
    int answer = g_automaticLeft > 0;
    if (answer) --g_automaticLeft;
    pthread_mutex_unlock(&g_lock);
    Line l;
    Begin(&l, "autoRunAutomatic");
    FieldInt(&l, "Result", answer);
    End(&l);
    return (VarnBool8)answer;
}
#endif

#if defined(TESTLIB_SDK_MAJOR_AHEAD) || defined(TESTLIB_SDK_MINOR_AHEAD)
#ifndef TESTLIB_SDK_MAJOR_AHEAD
#define TESTLIB_SDK_MAJOR_AHEAD 0
#endif
#ifndef TESTLIB_SDK_MINOR_AHEAD
#define TESTLIB_SDK_MINOR_AHEAD 0
#endif
VARN_EXPORT uint32_t VARN_CALL autoSdkVersion(void) {
    Line l;
    Begin(&l, "autoSdkVersion");
    End(&l);
    return VARN_SDK_VERSION + ((uint32_t)TESTLIB_SDK_MAJOR_AHEAD << 16) + (uint32_t)TESTLIB_SDK_MINOR_AHEAD;
}
#endif
