/* Everything a scenario or plugin library author needs: the auto* and *_Plugin exports, SysCall,
   message and command codes, their records and the error codes. */
#ifndef VARN_SDK_H
#define VARN_SDK_H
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
