/* TPKT server transport library srv_VARN_TPKT_Transport: one listening socket per server, each
   message one TPKT frame. The prototypes here are what the server wrapper loads by name.
   A message longer than one frame holds (65531 bytes) is not split: SendToClient and SendToAll
   refuse it with SRV_TPKT_ERR_MESSAGE_TOO_LARGE and send nothing, and the server wrapper logs the
   size and the client. A received frame is always one whole message. */
#ifndef SRV_VARN_TPKT_TRANSPORT_H
#define SRV_VARN_TPKT_TRANSPORT_H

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

#define SRV_TPKT_OK 0
#define SRV_TPKT_ERR_INVALID_ARGUMENT 0x20000201
#define SRV_TPKT_ERR_UNKNOWN_SERVER 0x20000202
#define SRV_TPKT_ERR_UNKNOWN_CLIENT 0x20000203
#define SRV_TPKT_ERR_MESSAGE_TOO_LARGE 0x20000204
#define SRV_TPKT_ERR_SEND_QUEUE_FULL 0x20000205

/* StartTPKTServer failures (a handle is above 0). */
#define SRV_TPKT_START_INVALID_ARGUMENT (-1)
#define SRV_TPKT_START_CANNOT_LISTEN (-2)

/* Live clients per server. ClientIDs are 0..255, so no two live clients share a value modulo 256;
   a freed ID is handed out again as late as possible. */
#define SRV_TPKT_MAX_CLIENTS 256
/* Bytes that may wait for one client before that client is disconnected. */
#define SRV_TPKT_SEND_QUEUE_LIMIT (16u * 1024u * 1024u)

/* Every callback runs on the server's own thread. */
typedef int32_t(VARN_STDCALL* SrvTpktDataCallback)(int32_t ServerHandle, int32_t ClientID, const void* Data,
                                                   int32_t Length);
typedef int32_t(VARN_STDCALL* SrvTpktLinkCallback)(int32_t ServerHandle, int32_t ClientID, const char* Address,
                                                   int32_t Port);
/* Accepted for the interface's sake; this library has nothing to report through it. */
typedef int32_t(VARN_STDCALL* SrvTpktSpareCallback)(int32_t ServerHandle, int32_t ClientID, const void* A,
                                                    int32_t B);

typedef int32_t(VARN_STDCALL* StartTPKTServerProc)(const char* Host, int32_t Port, SrvTpktSpareCallback Spare,
                                                   SrvTpktDataCallback Data, SrvTpktLinkCallback Connect,
                                                   SrvTpktLinkCallback Disconnect);
typedef int32_t(VARN_STDCALL* StopTPKTServerProc)(int32_t ServerHandle);
typedef int32_t(VARN_STDCALL* SendToClientProc)(int32_t ServerHandle, int32_t ClientID, const void* Data,
                                                int32_t Length);
typedef int32_t(VARN_STDCALL* SendToAllProc)(int32_t ServerHandle, const void* Data, int32_t Length);
typedef int32_t(VARN_STDCALL* DisconnectClientProc)(int32_t ServerHandle, int32_t ClientID);
/* Same as SendToClient. */
typedef SendToClientProc SendToProc;

#ifdef __cplusplus
}
#endif

#endif
