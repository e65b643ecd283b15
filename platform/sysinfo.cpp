#include "platform/sysinfo.h"

#include "platform/clock.h"
#include "platform/objname.h"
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

// Alarms, output requests and every statistics write carry both names, many times a scan: the
// computer name is taken anew at most once a second, the user name once per effective user.
namespace {
constexpr uint64_t kComputerNameRefreshMs = 1000;

constexpr size_t kHostMax = 256;

std::mutex g_names_mutex;
bool g_have_computer = false;
uint64_t g_computer_at = 0;
char g_host[kHostMax];  // the host's own name, whole
char g_computer[OS_COMPUTER_NAME_MAX + 1];
bool g_have_user = false;
uid_t g_user_uid = 0;
char g_user[OS_USER_NAME_MAX + 1];

int host_name_now(char out[kHostMax]) {
  if (gethostname(out, kHostMax) != 0) return os_FailErrno(errno);
  out[kHostMax - 1] = '\0';
  // The computer name is the host's own name, not its domain: "plant1.example.com" is "plant1".
  if (char* dot = strchr(out, '.')) *dot = '\0';
  return 0;
}

// Takes both names anew when they are older than the refresh time; under g_names_mutex.
int refresh_names_locked() {
  uint64_t now = os_TickCount64();
  if (g_have_computer && now - g_computer_at < kComputerNameRefreshMs) return 0;
  char host[kHostMax];
  if (host_name_now(host) != 0) return -1;  // a failure is not kept: asked again next time
  memcpy(g_host, host, sizeof host);
  copy_cut(host, g_computer, OS_COMPUTER_NAME_MAX);
  g_computer_at = now;
  g_have_computer = true;
  return 0;
}

int user_name_of(uid_t uid, char out[OS_USER_NAME_MAX + 1]) {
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
}  // namespace

int os_ComputerName(char out[OS_COMPUTER_NAME_MAX + 1]) {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  if (refresh_names_locked() != 0) return -1;
  memcpy(out, g_computer, sizeof g_computer);
  return 0;
}

bool os_IsComputerName(const char* name, size_t n) {
  if (!name || n == 0) return false;
  OsErrorKeeper keep;
  std::lock_guard<std::mutex> lock(g_names_mutex);
  if (refresh_names_locked() != 0) return false;
  return (n == strlen(g_host) && os_NameEqualN(name, g_host, n)) ||
         (n == strlen(g_computer) && os_NameEqualN(name, g_computer, n));
}

int os_UserName(char out[OS_USER_NAME_MAX + 1]) {
  uid_t uid = geteuid();
  std::lock_guard<std::mutex> lock(g_names_mutex);
  if (!g_have_user || g_user_uid != uid) {
    char name[OS_USER_NAME_MAX + 1];
    if (user_name_of(uid, name) != 0) return -1;
    memcpy(g_user, name, sizeof name);
    g_user_uid = uid;
    g_have_user = true;
  }
  memcpy(out, g_user, sizeof g_user);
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
