/* The log-server library interface: the three entry points the service looks up by name. */
#pragma once

#include <stdint.h>

/* The calling convention of the library interface (the standard Windows one there; the platform's
   C convention here). */
#define LOGCLIENT_CALL

#ifdef __cplusplus
extern "C" {
#endif

/* Params: the library's own parameter text from the settings file; Reserved: always 500.
   Non-zero: ready. */
typedef uint8_t(LOGCLIENT_CALL* DLL_Initialize_t)(const char* Params, int32_t Reserved);
typedef void(LOGCLIENT_CALL* DLL_Finalize_t)(void);
/* Time: OLE Automation date (0 for raw lines); Prefix empty for the current file's lines;
   Text without time prefix or line end. Non-zero: accepted. */
typedef uint8_t(LOGCLIENT_CALL* DLL_MessageToLogServer_t)(double Time, const char* ProgramName,
                                                          const char* ModuleName, const char* Prefix,
                                                          const char* Text);

#ifdef __cplusplus
}
#endif
