/* A recording library that keeps what it was asked and notifies when the test says so. Built once
   complete and once without TerminateAllProcesses. */
#include <string.h>

#include "varn_media.h"

/* One set of statics serves the whole process: bridges that load this same file share it, and the
   last Initialize decides who is notified. */
static VarnMediaNotify g_notify;
static int32_t g_lastNode = -1;
static char g_lastFile[256];
static int g_calls;

VARN_EXPORT int32_t VARN_CALL Initialize(VarnMediaNotify notify, int32_t* err) {
    g_notify = notify;
    *err = 0;
    return 0;
}
static int32_t Remember(int32_t node, const char* file, int32_t* err) {
    ++g_calls;
    g_lastNode = node;
    /* Copies at most 255 characters; the last byte of the static buffer is never written and stays
       the terminator. */
    strncpy(g_lastFile, file ? file : "", sizeof g_lastFile - 1);
    *err = 0;
    return 0;
}
VARN_EXPORT int32_t VARN_CALL StartRecordFile(int32_t node, const char* file, int32_t* err) { return Remember(node, file, err); }
/* The empty name wipes the one from the start call, so stand_last_file shows that the stop
   arrived. */
VARN_EXPORT int32_t VARN_CALL StopRecordFile(int32_t node, int32_t* err) { return Remember(node, "", err); }
VARN_EXPORT int32_t VARN_CALL StartPlayMessage(int32_t node, const char* file, int32_t* err) { return Remember(node, file, err); }
VARN_EXPORT int32_t VARN_CALL StopPlayMessage(int32_t node, int32_t* err) { return Remember(node, "", err); }
/* Leaves g_notify set, so a test can still notify after finishing and see that the bridge itself
   holds the handler back. */
VARN_EXPORT int32_t VARN_CALL Finalize(int32_t* err) {
    *err = 0;
    return 0;
}
VARN_EXPORT int32_t VARN_CALL StopAllProcesses(int32_t* err) {
    *err = 0;
    return 0;
}
#ifndef OMIT_TERMINATE
/* With OMIT_TERMINATE defined only seven of the eight entry points are exported, and the bridge
   must refuse the library. */
VARN_EXPORT int32_t VARN_CALL TerminateAllProcesses(int32_t* err) {
    *err = 0;
    return 0;
}
#endif

/* ---- The test's controls ---- */
VARN_EXPORT int stand_calls(void) { return g_calls; }
VARN_EXPORT int32_t stand_last_node(void) { return g_lastNode; }
VARN_EXPORT const char* stand_last_file(void) { return g_lastFile; }
VARN_EXPORT void stand_notify(int32_t kind, int32_t node, int32_t first, int32_t second) {
    if (g_notify) g_notify(kind, node, first, second);
}
