/* Exports only one of the two entry points; its constructor leaves a marker. */
#include <stdio.h>

__attribute__((constructor)) static void Constructed(void) {
    FILE* f = fopen(MARKER_FILE, "w");
    if (f) fclose(f);
}

int autoInitialize(void) { return 1; }
static int autoFinalize(void) { return 2; }
int (*keepFinalize)(void) = autoFinalize;
