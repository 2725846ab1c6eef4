/* The voice recording library interface (MMI_VVB2.so). Usable from C (C11) and C++. */
#ifndef VARN_MEDIA_H
#define VARN_MEDIA_H

#include "varn_abi.h"

/* Notification kinds (Kind of VarnMediaNotify); the service turns them into the session messages
   0x10060003, 0x10060004, 0x10060001 and 0x10060002. */
#define VARN_MEDIA_RECORD_STARTED 1
#define VARN_MEDIA_RECORD_STOPPED 2
#define VARN_MEDIA_PLAY_STARTED   3
#define VARN_MEDIA_PLAY_STOPPED   4

/* Error codes of our library. */
#define VARN_MEDIA_ERR_NOT_INITIALIZED 2
#define VARN_MEDIA_ERR_NODE            0x10 /* node outside 0..7679 */
#define VARN_MEDIA_ERR_FILE            0x11 /* the file cannot be read or written */
#define VARN_MEDIA_ERR_FORMAT          0x12 /* not a sound file */
#define VARN_MEDIA_ERR_BUSY            0x13 /* the node already plays or records */
#define VARN_MEDIA_ERR_IDLE            0x14 /* stop with nothing going on */
#define VARN_MEDIA_ERR_WRITE           0x15 /* the recording could not be written (a full disk): it
                                               ends at once, record stopped with Second = -0x15 and
                                               First = the milliseconds the file holds */

VARN_EXTERN_C_BEGIN
/* First and Second: ours give the duration in milliseconds and the file's length in frames. A
   recording grows as it goes and is a whole WAV file at any moment; it is complete once record
   stopped has come. */
typedef void(VARN_CALL* VarnMediaNotify)(int32_t Kind, int32_t Node, int32_t First, int32_t Second);
typedef int32_t(VARN_CALL* VarnMediaInitializeFn)(VarnMediaNotify Notify, int32_t* Err);
typedef int32_t(VARN_CALL* VarnMediaFileFn)(int32_t Node, const char* FileName, int32_t* Err);
typedef int32_t(VARN_CALL* VarnMediaNodeFn)(int32_t Node, int32_t* Err);
typedef int32_t(VARN_CALL* VarnMediaFinalizeFn)(int32_t* Err);
VARN_EXTERN_C_END

#endif /* VARN_MEDIA_H */
