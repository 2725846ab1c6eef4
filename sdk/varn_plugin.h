/* Plugin libraries: the *_Plugin exports the service looks up, the two functions of the service that
   a plugin calls back, and the plugin message record that travels between scenario sessions and
   plugins in both directions. Usable from C (C11) and C++. */
#ifndef VARN_PLUGIN_H
#define VARN_PLUGIN_H

#include "varn_abi.h"

VARN_EXTERN_C_BEGIN

/* The service's message function: a message for scenario session SessionID, from the plugin
   PluginName, with DataLength bytes at Data (none when DataLength is 0). The service copies the
   data before it returns; the message reaches the session later, on the service's main thread.
   Context is the value the plugin was given in Init_Plugin. Callable from any thread. */
typedef void(VARN_CALL* VarnPluginMessageCallback)(int32_t SessionID, const char* PluginName, int32_t DataLength,
                                                   const void* Data, void* Context);

/* The service's system-call function. EventID 0 starts the scenario bound to the external event
   EventName, with Params (name=value pairs separated by commas) as its parameters. Result: 0
   started; -1 Context is null; -2 the service is shutting down; -3 the service takes no system
   calls; -4 EventID is not 0; -5 no external event of that name; -6 the service is stopping.
   Callable from any thread. */
typedef int32_t(VARN_CALL* VarnPluginSysCallCallback)(const char* PluginName, int32_t EventID, const char* EventName,
                                                      const char* Params, void* Context);

/* Required exports. */
/* Name: set it to the plugin's name, unique among loaded plugins (copied at once). Keep Context
   and pass it back in every callback. The result is ignored. */
VARN_EXPORT int32_t VARN_CALL Init_Plugin(const char** Name, VarnPluginMessageCallback MessageCallback,
                                          void* Context);
/* Called once before the library is unloaded: stop your threads; make no callback afterwards. */
VARN_EXPORT int32_t VARN_CALL Finalize_Plugin(void);
/* A command for the plugin: 0 accepted, anything else refused. From a scenario's plugin message
   (VARN_SYS_PLUGIN_MESSAGE) Command is the calling session, A the data length and B the address
   of the data (valid during the call only). */
VARN_EXPORT int32_t VARN_CALL Command_Plugin(int32_t Command, int32_t A, intptr_t B);

/* Optional exports. */
/* Hands the plugin the system-call function; without this export the plugin makes no system calls. */
VARN_EXPORT int32_t VARN_CALL SetSysCall_Plugin(VarnPluginSysCallCallback SysCallCallback);
/* Name: set it to the plugin's name; asked without Init_Plugin (for listings). */
VARN_EXPORT int32_t VARN_CALL GetName_Plugin(const char** Name);

typedef int32_t(VARN_CALL* VarnInitPlugin)(const char**, VarnPluginMessageCallback, void*);
typedef int32_t(VARN_CALL* VarnFinalizePlugin)(void);
typedef int32_t(VARN_CALL* VarnCommandPlugin)(int32_t, int32_t, intptr_t);
typedef int32_t(VARN_CALL* VarnSetSysCallPlugin)(VarnPluginSysCallCallback);
typedef int32_t(VARN_CALL* VarnGetNamePlugin)(const char**);

VARN_EXTERN_C_END

#define VARN_INIT_PLUGIN "Init_Plugin"
#define VARN_FINALIZE_PLUGIN "Finalize_Plugin"
#define VARN_COMMAND_PLUGIN "Command_Plugin"
#define VARN_SET_SYSCALL_PLUGIN "SetSysCall_Plugin"
#define VARN_GET_NAME_PLUGIN "GetName_Plugin"

/* Results of the system-call function. */
#define VARN_PLUGIN_SYSCALL_OK 0
#define VARN_PLUGIN_SYSCALL_NO_CONTEXT (-1)
#define VARN_PLUGIN_SYSCALL_DISABLED (-2)
#define VARN_PLUGIN_SYSCALL_NO_HANDLER (-3)
#define VARN_PLUGIN_SYSCALL_BAD_EVENT_ID (-4)
#define VARN_PLUGIN_SYSCALL_BAD_EVENT_NAME (-5)
#define VARN_PLUGIN_SYSCALL_TERMINATING (-6)
#define VARN_PLUGIN_EVENT_NEW_SCENARIO 0

#pragma pack(push, 1)

/* Plugin message record: the record of VARN_SYS_PLUGIN_MESSAGE (scenario to plugin) and of the
   message VARN_MSG_PLUGIN_MESSAGE (plugin to scenario). Size = 77 + DataLength; the data follows
   at DataOffset (77). */
#define VARN_PLUGIN_NAME_SIZE 61
#define VARN_PLUGIN_MESSAGE_HEADER 77
typedef struct VarnPluginMessageRec {
    uint32_t Size;
    char PluginName[VARN_PLUGIN_NAME_SIZE]; /* at most 61 characters, zero-filled */
    int32_t Reserved;                       /* 0 */
    int32_t DataLength;
    int32_t DataOffset; /* 77 */
} VarnPluginMessageRec;
VARN_CHECK_OFFSET(VarnPluginMessageRec, PluginName, 4);
VARN_CHECK_OFFSET(VarnPluginMessageRec, Reserved, 65);
VARN_CHECK_OFFSET(VarnPluginMessageRec, DataLength, 69);
VARN_CHECK_OFFSET(VarnPluginMessageRec, DataOffset, 73);
VARN_CHECK_SIZE(VarnPluginMessageRec, VARN_PLUGIN_MESSAGE_HEADER);

#pragma pack(pop)

#endif /* VARN_PLUGIN_H */
