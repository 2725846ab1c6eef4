/* A Windows library for the export reader: __stdcall entry points as MinGW exports them (name@N, or
   plain with --kill-at) or, through pe_exports_msvc.def, as MSVC does (_name@N); a cdecl function; a
   static function that must not show up. With PROGRAM it is a program that exports them. */
#ifdef MSVC_NAMES
#define EXPORT
#else
#define EXPORT __declspec(dllexport)
#endif

static int Hidden(int value) { return value * 3; }

EXPORT int __stdcall autoInitialize(void) { return Hidden(1); }
EXPORT int __stdcall autoFinalize(int a, int b) { return a + b; }
EXPORT int plainHelper(int value) { return Hidden(value); }

#ifdef PROGRAM
int main(void) { return autoInitialize() - 3; }
#endif
