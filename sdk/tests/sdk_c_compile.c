/* The SDK headers are valid C: this file only has to compile. */
#include "varn_sdk.h"
#include "varn_media.h"

/* The signature must match VarnSysCall exactly, since the probe assigns this function to that type
   without a cast. */
static int32_t VARN_CALL FakeSysCall(int32_t ScenarioID, int32_t SessionID, uint32_t Code, void* Data,
                                     intptr_t Arg5, intptr_t Arg6, int32_t* ErrorOut) {
    (void)ScenarioID; (void)SessionID; (void)Data; (void)Arg5; (void)Arg6;
    if (ErrorOut) *ErrorOut = VARN_ERR_OK;
    return VARN_SYS_GROUP(Code) == VARN_SYS_GROUP_TIMER ? 0 : 1;
}

int varn_sdk_c_probe(void) {
    VarnCmdTimer timer = {0};
    VarnSysCall call = FakeSysCall;
    int32_t error = 0;
    timer.Length = sizeof timer;
    timer.Interval = 1000;
    /* Taking sizeof needs the complete type, so the build also proves that VarnCmdNodeRequest is
       fully defined in C. */
    return call(1, 1, VARN_SYS_SET_TIMER, &timer, 0, 0, &error) + (int)sizeof(VarnCmdNodeRequest);
}
