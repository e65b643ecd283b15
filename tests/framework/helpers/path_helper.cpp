// Resolves a path key in a process of its own (run under another account by the tests) and
// writes the result to a file: path_helper KEY OUTPUT.
#include "framework/sys/path.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* v = path_Get(argv[1]);
  FILE* f = fopen(argv[2], "w");
  if (!f) return 3;
  fputs(v ? v : "<null>", f);
  fclose(f);
  return 0;
}
