// Helper process for the server client's tests: one request from a process of its own (run as
// another user with setpriv). Arguments: location ("." for this computer) and the request text.
// Prints "RESULT ERRNO".
#include "framework/server/srvlink.h"

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: srv_client LOCATION REQUEST\n");
    return 2;
  }
  char reply[256];
  uint32_t len = sizeof reply;
  int rc = srv_CallText(argv[1], argv[2], reply, &len);
  printf("%d %d\n", rc, rc < 0 ? errno : 0);
  return 0;
}
