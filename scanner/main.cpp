// tarix_sc: the DOVU scanner, started by the suite's server with the device number.
#include "scanner/scanner.h"

int main(int argc, char** argv) { return scan_Main(argc, argv); }
