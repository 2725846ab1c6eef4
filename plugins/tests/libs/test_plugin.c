/* Test plugin library: one source, several variants (compile definitions), each a library of its
   own with its own state.
     TESTPLUGIN_TAG            its mark: the constructor sets the environment variable
                               VARN_TESTPLUGIN_LOADED_<TAG>=1, so a test sees whether its code ran
     TESTPLUGIN_NAME           the name it reports from Init_Plugin and GetName_Plugin
     TESTPLUGIN_COMMAND_RESULT what Command_Plugin answers (default 0)
     TESTPLUGIN_NO_SYSCALL     lacks SetSysCall_Plugin
     TESTPLUGIN_NO_GETNAME     lacks GetName_Plugin
     TESTPLUGIN_NOT_A_PLUGIN   lacks Command_Plugin (not a plugin)
   TestPlugin_* exports let a test drive the two callbacks and read what happened. */
#include <stdlib.h>
#include <string.h>

#include "platform/tests/environment.h"
#include "varn_plugin.h"

#ifndef TESTPLUGIN_COMMAND_RESULT
#define TESTPLUGIN_COMMAND_RESULT 0
#endif

static VarnPluginMessageCallback g_message;
static VarnPluginSysCallCallback g_sysCall;
static void* g_context;
static int g_inits, g_finalizes, g_commands;
static int32_t g_lastCommand, g_lastA;
static char g_lastData[256];

__attribute__((constructor)) static void Loaded(void) { setenv("VARN_TESTPLUGIN_LOADED_" TESTPLUGIN_TAG, "1", 1); }

VARN_EXPORT int32_t VARN_CALL Init_Plugin(const char** Name, VarnPluginMessageCallback MessageCallback,
                                          void* Context) {
    ++g_inits;
    *Name = TESTPLUGIN_NAME;
    g_message = MessageCallback;
    g_context = Context;
    return 0;
}

/* Appends its tag to VARN_TESTPLUGIN_FINALIZED, so a test sees the order of finalisation. */
VARN_EXPORT int32_t VARN_CALL Finalize_Plugin(void) {
    ++g_finalizes;
    const char* before = getenv("VARN_TESTPLUGIN_FINALIZED");
    char order[512];
    strncpy(order, before ? before : "", sizeof order - 1);
    order[sizeof order - 1] = 0;
    strncat(order, TESTPLUGIN_TAG ",", sizeof order - strlen(order) - 1);
    setenv("VARN_TESTPLUGIN_FINALIZED", order, 1);
    return 0;
}

#ifndef TESTPLUGIN_NOT_A_PLUGIN
VARN_EXPORT int32_t VARN_CALL Command_Plugin(int32_t Command, int32_t A, intptr_t B) {
    ++g_commands;
    g_lastCommand = Command;
    g_lastA = A;
    memset(g_lastData, 0, sizeof g_lastData);
    if (B && A > 0) memcpy(g_lastData, (const void*)B, (size_t)A < sizeof g_lastData - 1 ? (size_t)A : sizeof g_lastData - 1);
    return TESTPLUGIN_COMMAND_RESULT;
}
#endif

#ifndef TESTPLUGIN_NO_SYSCALL
VARN_EXPORT int32_t VARN_CALL SetSysCall_Plugin(VarnPluginSysCallCallback SysCallCallback) {
    g_sysCall = SysCallCallback;
    return 0;
}
#endif

#ifndef TESTPLUGIN_NO_GETNAME
VARN_EXPORT int32_t VARN_CALL GetName_Plugin(const char** Name) {
    *Name = TESTPLUGIN_NAME;
    return 0;
}
#endif

VARN_EXPORT int TestPlugin_Inits(void) { return g_inits; }
VARN_EXPORT int TestPlugin_Finalizes(void) { return g_finalizes; }
VARN_EXPORT int TestPlugin_Commands(void) { return g_commands; }
VARN_EXPORT int32_t TestPlugin_LastCommand(void) { return g_lastCommand; }
VARN_EXPORT int32_t TestPlugin_LastA(void) { return g_lastA; }
VARN_EXPORT const char* TestPlugin_LastData(void) { return g_lastData; }
VARN_EXPORT int TestPlugin_HasSysCall(void) { return g_sysCall != 0; }

/* A message for a session through the service's callback; nullContext passes a null Context. */
VARN_EXPORT int TestPlugin_Message(int32_t SessionID, const char* Name, const char* Data, int32_t Length,
                                   int nullContext) {
    if (!g_message) return 0;
    g_message(SessionID, Name, Length, Data, nullContext ? NULL : g_context);
    return 1;
}

/* A system call through the service's callback; -100 when the plugin has none. */
VARN_EXPORT int32_t TestPlugin_SysCall(int32_t EventID, const char* EventName, const char* Params, int nullContext) {
    if (!g_sysCall) return -100;
    return g_sysCall(TESTPLUGIN_NAME, EventID, EventName, Params, nullContext ? NULL : g_context);
}
