// Helper process for the platform tests: takes mutexes and sections in a process of its own,
// reports on stdout, and reports machine information as this process sees it.
#include "platform/mailslot.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/section.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sched.h>
#include <unistd.h>

namespace {
int usage() {
  fprintf(stderr,
          "usage: plat_helper hold NAME DEPTH | create NAME | open NAME | section NAME | "
          "sysinfo | priority | mailslot NAME | regkey PATH [volatile] | run PATH\n");
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* cmd = argv[1];
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (strcmp(cmd, "hold") == 0 && argc == 4) {
    // Takes the mutex DEPTH times, says so, and waits to be killed.
    OsMutex* m = os_MutexCreate(argv[2], os_SharedSecurity(), nullptr);
    if (!m) return os_ExitStatus(errno);
    for (int i = 0; i < atoi(argv[3]); ++i)
      if (os_MutexLock(m, OS_INFINITE) != OS_WAIT_OBJECT_0) return 3;
    printf("held\n");
    for (;;) pause();
  }
  if (strcmp(cmd, "create") == 0 && argc == 3) {
    bool existed = false;
    OsMutex* m = os_MutexCreate(argv[2], os_SharedSecurity(), &existed);
    if (!m) {
      printf("error %d\n", errno);
      return 0;
    }
    printf("%s %d\n", existed ? "existed" : "new", errno);
    os_MutexClose(m);
    return 0;
  }
  if (strcmp(cmd, "open") == 0 && argc == 3) {
    OsMutex* m = os_MutexOpen(argv[2]);
    if (!m) {
      printf("error %d\n", errno);
      return 0;
    }
    uint32_t r = os_MutexLock(m, 5000);
    printf("lock %u\n", r);
    if (r == OS_WAIT_OBJECT_0 || r == OS_WAIT_ABANDONED) os_MutexUnlock(m);
    os_MutexClose(m);
    return 0;
  }
  if (strcmp(cmd, "section") == 0 && argc == 3) {
    OsSection s;
    if (os_SectionOpen(argv[2], &s) != 0) {
      printf("error %d\n", errno);
      return 0;
    }
    printf("size %llu\n", static_cast<unsigned long long>(s.size));
    os_SectionClose(&s);
    return 0;
  }
  if (strcmp(cmd, "sysinfo") == 0) {
    char host[OS_COMPUTER_NAME_MAX + 1], user[OS_USER_NAME_MAX + 1];
    if (os_ComputerName(host) != 0 || os_UserName(user) != 0) return 2;
    printf("platform %u\nmajor %u\npid %u\ncomputer %s\nuser %s\n", os_PlatformId(),
           os_MajorVersion(), os_ProcessId(), host, user);
    return 0;
  }
  if (strcmp(cmd, "priority") == 0) {
    int level = os_RaisePriority();
    printf("level %d\npolicy %d\n", level, sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
    return 0;
  }
  if (strcmp(cmd, "mailslot") == 0 && argc == 3) {
    OsMailslot* h = os_MailslotCreate(argv[2], 0);
    if (!h) {
      printf("error %d\n", errno);
      return 0;
    }
    printf("made 0\n");
    os_MailslotClose(h);
    return 0;
  }
  if (strcmp(cmd, "regkey") == 0 && (argc == 3 || argc == 4)) {
    HKEY k = nullptr;
    uint32_t options = argc == 4 ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
    uint32_t rc = os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, argv[2], 0, nullptr, options,
                                    KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr);
    if (rc != 0) {
      printf("error %u\n", rc);
      return 0;
    }
    printf("made 0\n");
    os_RegCloseKey(k);
    return 0;
  }
  if (strcmp(cmd, "run") == 0 && argc == 3) {
    // Runs a program the way the framework runs the write-filter manager; its exit status.
    const char* args[] = {argv[2], nullptr};
    uint32_t code = 0;
    if (os_ProcessRun(argv[2], args, &code) != 0) return 100;
    return static_cast<int>(code & 0xFF);
  }
  return usage();
}
