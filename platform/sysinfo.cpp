#include "platform/sysinfo.h"

#include "platform/winerr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
// Below the kernel's threaded interrupt handlers (50), so the serial line's interrupts are
// still served while a real-time scanner runs.
constexpr int kRealtimePriority = 40;

std::once_flag g_platform_once;
uint32_t g_platform = OS_PLATFORM_NT;

void copy_cut(const char* src, char* out, size_t max) {
  size_t n = strnlen(src, max);
  memcpy(out, src, n);
  out[n] = '\0';
}
}  // namespace

int os_ComputerName(char out[OS_COMPUTER_NAME_MAX + 1]) {
  char host[256];
  if (gethostname(host, sizeof host) != 0) return os_FailErrno(errno);
  host[sizeof host - 1] = '\0';
  // The computer name is the host's own name, not its domain: "plant1.example.com" is "plant1".
  if (char* dot = strchr(host, '.')) *dot = '\0';
  copy_cut(host, out, OS_COMPUTER_NAME_MAX);
  return 0;
}

int os_UserName(char out[OS_USER_NAME_MAX + 1]) {
  uid_t uid = geteuid();
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw, *res = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc == 0 && res && res->pw_name && *res->pw_name) {
    copy_cut(res->pw_name, out, OS_USER_NAME_MAX);
    return 0;
  }
  if (rc != 0 && rc != ENOENT && rc != ESRCH) return os_FailErrno(rc);
  // An account without a name (a container's bare uid) is still someone: show its number.
  char num[16];
  snprintf(num, sizeof num, "%u", static_cast<unsigned>(uid));
  copy_cut(num, out, OS_USER_NAME_MAX);
  return 0;
}

uint32_t os_PlatformId() {
  std::call_once(g_platform_once, [] {
    const char* v = getenv("KESTRAVA_TEST_PLATFORM_ID");
    if (v && strcmp(v, "1") == 0) g_platform = OS_PLATFORM_WIN9X;
  });
  return g_platform;
}

uint32_t os_MajorVersion() {
  struct utsname u;
  if (uname(&u) != 0) return 0;
  return static_cast<uint32_t>(strtoul(u.release, nullptr, 10));
}

uint32_t os_ProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t os_ThreadId() { return static_cast<uint32_t>(gettid()); }

OsPriority os_RaisePriority() {
  OsErrorKeeper keep;  // failures here are expected and never reported
  int prio = kRealtimePriority;
  int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
  if (prio > hi) prio = hi;
  struct sched_param sp = {};
  sp.sched_priority = prio;
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) == 0) return OS_PRIORITY_REALTIME;
  // Without the privilege an unprivileged process may still have a real-time limit of its own.
  struct rlimit rl;
  if (getrlimit(RLIMIT_RTPRIO, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 0 &&
      static_cast<int>(rl.rlim_cur) >= lo) {
    sp.sched_priority = static_cast<int>(rl.rlim_cur) < prio ? static_cast<int>(rl.rlim_cur) : prio;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) == 0) return OS_PRIORITY_REALTIME;
  }
  // Else the lowest nice value the limit allows (RLIMIT_NICE holds 20 - nice).
  errno = 0;
  int now = getpriority(PRIO_PROCESS, 0);
  if (now == -1 && errno != 0) return OS_PRIORITY_NORMAL;
  int best = now;
  if (getrlimit(RLIMIT_NICE, &rl) == 0) {
    int floor = rl.rlim_cur == RLIM_INFINITY ? -20 : 20 - static_cast<int>(rl.rlim_cur);
    if (floor < -20) floor = -20;
    if (floor < best) best = floor;
  }
  if (best < now && setpriority(PRIO_PROCESS, 0, best) == 0) return OS_PRIORITY_HIGH;
  return OS_PRIORITY_NORMAL;
}
