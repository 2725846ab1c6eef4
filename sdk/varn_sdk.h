/* Everything a scenario or plugin library author needs: the auto* and *_Plugin exports, SysCall,
   message and command codes, their records and the error codes. */
#ifndef VARN_SDK_H
#define VARN_SDK_H

/* The version of these headers. A library states the one it was built against through the optional
   export autoSdkVersion (return VARN_SDK_VERSION). A new minor version only adds (codes, records,
   optional exports); a new major version changes what existing ones mean, so the service refuses a
   library built against a major version newer than its own. */
#define VARN_SDK_VERSION_MAJOR 1
#define VARN_SDK_VERSION_MINOR 0
/* The major version in the high 16 bits, the minor version in the low 16 bits. */
#define VARN_SDK_VERSION ((uint32_t)VARN_SDK_VERSION_MAJOR << 16 | (uint32_t)VARN_SDK_VERSION_MINOR)
#define VARN_SDK_VERSION_MAJOR_OF(version) ((uint32_t)(version) >> 16)
#define VARN_SDK_VERSION_MINOR_OF(version) ((uint32_t)(version)&0xFFFFu)

#include "varn_abi.h"
#include "varn_messages.h"
#include "varn_syscalls.h"
#include "varn_operators.h"
#include "varn_scenario.h"
#include "varn_tariff.h"
#include "varn_plugin.h"
#include "varn_message_service.h"
#include "varn_transfer.h"
#endif /* VARN_SDK_H */
