/*
 * Prints a failed assertion to stderr with the file's base name, then aborts the process.
 */
#include "typedata/util/dovu_assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void dovu_AssertFailed(const char *expr, const char *file, int line) {
  const char *base = strrchr(file, '/');
  fprintf(stderr, "%s:%d: assertion \"%s\" failed\n", base ? base + 1 : file, line, expr);
  fflush(stderr);
  abort();
}
