/*
 * Passes the command line to RunProgram and returns its exit code.
 */
#include "host/program_entry.h"

int main(int argc, char** argv) { return varn::RunProgram(argc, argv); }
