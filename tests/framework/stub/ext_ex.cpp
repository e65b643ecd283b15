// A test extension library with the XML entry point. Each load appends a line to the file named
// by EXT_LOAD_LOG, so tests can count loads across unloads.
#include <cstdio>
#include <cstdlib>

namespace {
__attribute__((constructor)) void ext_OnLoad() {
  const char* log = getenv("EXT_LOAD_LOG");
  if (!log || !*log) return;
  if (FILE* f = fopen(log, "a")) {
    fputs("load\n", f);
    fclose(f);
  }
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int Ex_DoXml() { return 0; }
