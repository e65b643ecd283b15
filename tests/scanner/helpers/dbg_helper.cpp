// Opens the process's debug trace for a device folder and prints each further argument through
// it, so that tests can see what reaches the console (standard error) of a process of its own.
//
//   dbg_helper NAME TEXT...
#include "scanner/debug.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  dbg_Open(argv[1]);
  for (int i = 2; i < argc; ++i) dbg_Print(argv[i]);
  dbg_Close();
  return 0;
}
