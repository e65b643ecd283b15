// Test helper for the command channel.
//   send PID CODE...          posts the codes; exit status 0, or the low byte of the error
//   burst PID FIRST COUNT     posts FIRST, FIRST+1, ... COUNT codes in a row
//   serve                     installs a channel, says "ready", handles codes until 31, then
//                             prints every code it handled on one line
//   hold                      installs a channel, says "ready" and waits to be killed
#include "framework/cmd/cmd.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {
std::vector<CommandCode> g_codes;
bool g_stop = false;

void cmd_HelperHandler(CommandCode code) {
  g_codes.push_back(code);
  if (code == CMD_STOP) g_stop = true;
}

int cmd_HelperSend(uint32_t pid, CommandCode code) {
  if (cmd_Send(pid, code) == 0) return 0;
  int e = errno;
  fprintf(stderr, "cmd_helper: send %u to %u: error %d\n", code, pid, e);
  return os_ExitStatus(static_cast<uint32_t>(e));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "send") == 0) {
    uint32_t pid = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
    for (int i = 3; i < argc; ++i) {
      int rc = cmd_HelperSend(pid, static_cast<CommandCode>(strtoul(argv[i], nullptr, 0)));
      if (rc) return rc;
    }
    return 0;
  }
  if (argc == 5 && strcmp(argv[1], "burst") == 0) {
    uint32_t pid = static_cast<uint32_t>(strtoul(argv[2], nullptr, 0));
    uint32_t first = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
    uint32_t count = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
    for (uint32_t i = 0; i < count; ++i) {
      int rc = cmd_HelperSend(pid, first + i);
      if (rc) return rc;
    }
    return 0;
  }
  if (argc == 2 && (strcmp(argv[1], "serve") == 0 || strcmp(argv[1], "hold") == 0)) {
    cmd_InstallHandler(cmd_HelperHandler);
    if (errno != 0) {
      printf("error %d\n", errno);
      return 1;
    }
    printf("ready\n");
    fflush(stdout);
    if (strcmp(argv[1], "hold") == 0)
      for (;;) pause();
    for (;;) {
      cmd_Block(1);  // the flag is read with handlers held back, as a driver's main loop does
      if (g_stop) break;
      cmd_Sleep(0);
    }
    for (size_t i = 0; i < g_codes.size(); ++i) printf(i ? " %u" : "%u", g_codes[i]);
    printf("\n");
    fflush(stdout);
    cmd_RemoveHandler();
    return 0;
  }
  fprintf(stderr, "usage: cmd_helper send|burst|serve|hold ...\n");
  return 2;
}
