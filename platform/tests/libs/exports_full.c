/* Exports both entry points; its constructor leaves a marker so a test can tell it ran. */
#include <stdio.h>

__attribute__((constructor)) static void Constructed(void) {
    FILE* f = fopen(MARKER_FILE, "w");
    if (f) fclose(f);
}

int autoInitialize(void) { return 1; }
int autoFinalize(void) { return 2; }
int exportedCounter = 0;
