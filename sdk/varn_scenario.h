/* The interface of a scenario library: the auto* exports that the service looks up by name.
   A library must export the seven required entry points; the others are optional.
   Every integer is 32 bits, every address pointer-sized; strings are zero-terminated CP1251.
   The service does not serialise calls into one library: every entry point except
   autoInitialize / autoFinalize may be called on any thread, also while one of the library's
   own threads is inside SysCall. */
#ifndef VARN_SCENARIO_H
#define VARN_SCENARIO_H

#include "varn_abi.h"
#include "varn_messages.h"
#include "varn_syscalls.h"

#define VARN_SCENARIO_NAME_REC_SIZE 262
#define VARN_SCENARIO_DEFAULTS_SIZE 6144

#pragma pack(push, 1)
/* One element of the array that autoEnumScenarios fills: Size = 262, the name from byte 4. */
typedef struct VarnScenarioNameRec {
    uint32_t Size;
    char Name[VARN_SCENARIO_NAME_REC_SIZE - 4];
} VarnScenarioNameRec;
#pragma pack(pop)
VARN_CHECK_SIZE(VarnScenarioNameRec, VARN_SCENARIO_NAME_REC_SIZE);
VARN_CHECK_OFFSET(VarnScenarioNameRec, Name, 4);

/* Notice sent to a library when one of its scenarios is deleted while sessions still use it:
   autoProcessMessage(-1, VARN_MSG_SCENARIO_DELETING, 0, 0, 0, NULL). */
#define VARN_NO_SESSION (-1)

VARN_EXTERN_C_BEGIN

/* ---- Required ---- */

/* Records NULL: *Count := the number of scenarios. Otherwise fill *Count records; 0 = done.
   Extra is not used. */
VARN_EXPORT int32_t VARN_CALL autoEnumScenarios(VarnScenarioNameRec* Records, int32_t* Count, int32_t* Extra);

/* Must exist; the service never calls it. Info is a size-prefixed record of the library's own. */
VARN_EXPORT int32_t VARN_CALL autoGetPerformanceInfo(void* Info, int32_t* ErrorCode);

/* Buffer holds VARN_SCENARIO_DEFAULTS_SIZE characters; *Size in: that size, out: the text length.
   The result is ignored. Extra is not used. */
VARN_EXPORT int32_t VARN_CALL autoGetScenarioDefaults(const char* ScenarioName, char* Buffer, int32_t* Size,
                                                      int32_t* Extra);

/* Once for every scenario name that uses the loaded library (so possibly more than once in one
   process), each autoFinalize matching one autoInitialize: count them and free shared state at
   the last autoFinalize. Results ignored. */
VARN_EXPORT int32_t VARN_CALL autoInitialize(void);
VARN_EXPORT int32_t VARN_CALL autoFinalize(void);

/* A new incoming-call session. 0 = open; any other value = failure with *ErrorCode set.
   Handle is ignored by the service. SysCall stays valid for the life of the session. */
VARN_EXPORT int32_t VARN_CALL autoOpenSession(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                              const char* Params, VarnSysCall SysCall, int32_t* ErrorCode);

/* A message for a session (SessionID -1: for no particular session). Record is as a rule a
   pointer to the message record; Arg4 and Arg5 depend on Code. ErrorCode may be NULL. */
VARN_EXPORT int32_t VARN_CALL autoProcessMessage(int32_t SessionID, uint32_t Code, intptr_t Record, intptr_t Arg4,
                                                 intptr_t Arg5, int32_t* ErrorCode);

/* ---- Optional ---- */

/* The service never calls it. */
VARN_EXPORT int32_t VARN_CALL autoGetSessionInfo(int32_t SessionID, void* Info, int32_t* ErrorCode);

/* A session started by a redirect, a plugin, a timer or an event. RedirectData is the redirect
   record; ErrorCode may be NULL. 0 = open (a transferred session also takes 2 as success). */
VARN_EXPORT int32_t VARN_CALL autoOpenSessionEx(int32_t* Handle, int32_t SessionID, const char* ScenarioName,
                                                const char* Params, VarnSysCall SysCall, void* RedirectData,
                                                int32_t* ErrorCode);

/* Polled by the main thread: non-zero = start an automatic session of this scenario now. */
VARN_EXPORT VarnBool8 VARN_CALL autoRunAutomatic(void);

/* The SDK version the library was built against: return VARN_SDK_VERSION (varn_sdk.h). Called once,
   right after loading and before autoInitialize; a library without it is taken as it is. */
VARN_EXPORT uint32_t VARN_CALL autoSdkVersion(void);

/* ---- Entry point types, as the engine looks them up ---- */
typedef int32_t(VARN_CALL* VarnAutoEnumScenarios)(VarnScenarioNameRec*, int32_t*, int32_t*);
typedef int32_t(VARN_CALL* VarnAutoGetPerformanceInfo)(void*, int32_t*);
typedef int32_t(VARN_CALL* VarnAutoGetScenarioDefaults)(const char*, char*, int32_t*, int32_t*);
typedef int32_t(VARN_CALL* VarnAutoGetSessionInfo)(int32_t, void*, int32_t*);
typedef int32_t(VARN_CALL* VarnAutoOpenSession)(int32_t*, int32_t, const char*, const char*, VarnSysCall,
                                                int32_t*);
typedef int32_t(VARN_CALL* VarnAutoProcessMessage)(int32_t, uint32_t, intptr_t, intptr_t, intptr_t, int32_t*);
typedef int32_t(VARN_CALL* VarnAutoInitialize)(void);
typedef int32_t(VARN_CALL* VarnAutoFinalize)(void);
typedef int32_t(VARN_CALL* VarnAutoOpenSessionEx)(int32_t*, int32_t, const char*, const char*, VarnSysCall,
                                                  void*, int32_t*);
typedef VarnBool8(VARN_CALL* VarnAutoRunAutomatic)(void);
typedef uint32_t(VARN_CALL* VarnAutoSdkVersion)(void);

VARN_EXTERN_C_END

/* Export names, in the order the registry keeps the entry points. */
#define VARN_AUTO_ENUM_SCENARIOS        "autoEnumScenarios"
#define VARN_AUTO_GET_PERFORMANCE_INFO  "autoGetPerformanceInfo"
#define VARN_AUTO_GET_SCENARIO_DEFAULTS "autoGetScenarioDefaults"
#define VARN_AUTO_GET_SESSION_INFO      "autoGetSessionInfo"
#define VARN_AUTO_OPEN_SESSION          "autoOpenSession"
#define VARN_AUTO_PROCESS_MESSAGE       "autoProcessMessage"
#define VARN_AUTO_INITIALIZE            "autoInitialize"
#define VARN_AUTO_FINALIZE              "autoFinalize"
#define VARN_AUTO_OPEN_SESSION_EX       "autoOpenSessionEx"
#define VARN_AUTO_RUN_AUTOMATIC         "autoRunAutomatic"
#define VARN_AUTO_SDK_VERSION           "autoSdkVersion"

#endif /* VARN_SCENARIO_H */
