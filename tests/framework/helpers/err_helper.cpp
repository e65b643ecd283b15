// Helper process for the error reporting tests: an error source of its own, or a writer to the
// event log in a process whose platform id comes from its environment.
//   reg TYPE NAME | report TEXT | clear | evlog SERVER TYPE TEXT   (any number, in order)
// A report passes its text through "%s". Exit status 0, 1 for a bad command line.
#include "framework/sys/evlog.h"
#include "framework/syserr/errors.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* op = argv[i];
    if (strcmp(op, "reg") == 0 && i + 2 < argc) {
      err_Register(static_cast<uint8_t>(atoi(argv[i + 1])), argv[i + 2]);
      i += 2;
    } else if (strcmp(op, "report") == 0 && i + 1 < argc) {
      err_Report("%s", argv[++i]);
    } else if (strcmp(op, "clear") == 0) {
      err_Clear();
    } else if (strcmp(op, "evlog") == 0 && i + 3 < argc) {
      evlog_ReportError(argv[i + 1], atoi(argv[i + 2]), argv[i + 3]);
      i += 3;
    } else {
      fprintf(stderr, "err_helper: bad command at '%s'\n", op);
      return 1;
    }
  }
  return 0;
}
