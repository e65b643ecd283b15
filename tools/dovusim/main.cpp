/*
 * Passes the command line to dovusim_Main and returns its status.
 */
#include "tools/dovusim/dovusim.h"

int main(int argc, char** argv) { return dovusim_Main(argc, argv); }
