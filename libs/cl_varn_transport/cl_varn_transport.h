/* Client transport library cl_varn_transport: one TCP connection per termination, each packet one
   TPKT frame. The prototypes here are what the client transport component loads by name. */
#ifndef CL_VARN_TRANSPORT_H
#define CL_VARN_TRANSPORT_H

#include <stdint.h>

#include "../../sdk/varn_abi.h"

#ifndef VARN_STDCALL
/* The platform's standard calling convention, that of every library the service loads: __stdcall
   on 32-bit Windows, where a site's own build of this library is called so. */
#define VARN_STDCALL VARN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results. 0 is success; 4 is fixed by the component (GetConnectionInfo: buffer too small). */
#define CL_VARN_OK 0
#define CL_VARN_ERR_BUFFER_TOO_SMALL 4
#define CL_VARN_ERR_INVALID_ARGUMENT 0x20000101
#define CL_VARN_ERR_UNKNOWN_TERMINATION 0x20000102
#define CL_VARN_ERR_NOT_CONNECTED 0x20000103
#define CL_VARN_ERR_PACKET_TOO_LARGE 0x20000104
#define CL_VARN_ERR_SEND_QUEUE_FULL 0x20000105

/* Disconnect reasons: an OS error number, or one of these. */
#define CL_VARN_REASON_NONE 0
#define CL_VARN_REASON_PEER_CLOSED 0x20000001
#define CL_VARN_REASON_PROTOCOL_ERROR 0x20000002
#define CL_VARN_REASON_SEND_QUEUE_FULL 0x20000003
#define CL_VARN_REASON_LOCAL_DISCONNECT 0x20000004
#define CL_VARN_REASON_HOST_NOT_FOUND 0x20000005

/* Bytes that may wait in one termination's send queue before the link is dropped. */
#define CL_VARN_SEND_QUEUE_LIMIT (4u * 1024u * 1024u)

typedef int32_t(VARN_STDCALL* ClVarnDataCallback)(int32_t Termination, const void* Data, uint32_t Size,
                                                  void* UserData);
typedef int32_t(VARN_STDCALL* ClVarnLinkCallback)(int32_t Termination, void* UserData);
typedef int32_t(VARN_STDCALL* ClVarnLoadInfoCallback)(int32_t Termination, int32_t Value, uint8_t Flag,
                                                      void* UserData);

/* Params: comma-separated "host[:port]" list (default port 24000, "*" = 127.0.0.1:24000), tried in
   order. Every callback runs on the termination's own thread. */
typedef int32_t(VARN_STDCALL* CreateTerminationProc)(const char* Params, ClVarnDataCallback DataCallback,
                                                     ClVarnDataCallback DataSentCallback,
                                                     ClVarnLinkCallback DisconnectCallback,
                                                     ClVarnLinkCallback ConnectCallback, int32_t* Termination,
                                                     void* UserData);
typedef int32_t(VARN_STDCALL* ConnectToServerProc)(int32_t Termination);
typedef int32_t(VARN_STDCALL* DisconnectFromServerProc)(int32_t Termination);
typedef int32_t(VARN_STDCALL* DestroyTerminationProc)(int32_t Termination);
typedef int32_t(VARN_STDCALL* SendToServerProc)(int32_t Termination, const void* Data, uint32_t Size);
/* Size in: buffer size; out: text length plus its terminating zero. */
typedef int32_t(VARN_STDCALL* GetConnectionInfoProc)(int32_t Termination, char* Buffer, uint32_t* Size);
/* Param: queued bytes at which the callback reports Flag 1 (0 = half the queue limit). */
typedef int32_t(VARN_STDCALL* SetSendLoadInfoEventProc)(int32_t Termination, int32_t Param,
                                                        ClVarnLoadInfoCallback LoadInfoCallback);
/* Returns the reason as well, so that the caller's last error names it. */
typedef int32_t(VARN_STDCALL* GetDesconnectReasonProc)(int32_t Termination, uint32_t* Reason);
/* Size in: buffer size; out: text length. */
typedef uint8_t(VARN_STDCALL* GetDNSFistServerNameProc)(const char* HostName, char* Buffer, uint32_t* Size);

#ifdef __cplusplus
}
#endif

#endif
