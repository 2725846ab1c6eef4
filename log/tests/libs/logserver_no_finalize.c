/* A log-server library without DLL_Finalize; each call of its entry points leaves a marker. */
#include <stdint.h>
#include <stdio.h>

static void Mark(const char* what) {
    FILE* f = fopen(MARKER_FILE, "a");
    if (f) {
        fputs(what, f);
        fclose(f);
    }
}

uint8_t DLL_Initialize(const char* params, int32_t reserved) {
    (void)params;
    (void)reserved;
    Mark("DLL_Initialize\n");
    return 1;
}

uint8_t DLL_MessageToLogServer(double t, const char* p, const char* m, const char* prefix, const char* text) {
    (void)t, (void)p, (void)m, (void)prefix, (void)text;
    Mark("DLL_MessageToLogServer\n");
    return 1;
}
