/* Windows: the DLL that unresolved_scenario.dll imports varn_testlib_absent_function from. It lies
   where the system never looks, so loading the scenario library fails on that import, as a Linux
   library fails on an undefined symbol. */
__declspec(dllexport) int varn_testlib_absent_function(void) { return 0; }
