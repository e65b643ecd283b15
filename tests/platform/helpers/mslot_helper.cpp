// Test helper for mailslots: "hold PATH" creates the mailslot, says "ready" and waits to be
// killed, leaving a stale socket file behind.
#include "platform/mailslot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "hold") == 0) {
    OsMailslot* s = os_MailslotCreate(argv[2], 0);
    if (!s) {
      printf("error %d\n", errno);
      return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
  }
  fprintf(stderr, "usage: mslot_helper hold PATH\n");
  return 2;
}
