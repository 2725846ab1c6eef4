/* setenv and unsetenv for the tests and their libraries (C and C++). MinGW's C library has neither:
   _putenv_s sets a variable of the one C library that the program and its libraries share, and an
   empty value removes it. */
#ifndef VARN_TESTS_ENVIRONMENT_H
#define VARN_TESTS_ENVIRONMENT_H

#include <stdlib.h>

#ifdef _WIN32
static inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}
static inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif

#endif
