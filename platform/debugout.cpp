/*
 * Sends debug text to a Unix syslog socket, one datagram per call. The first call opens the socket
 * and keeps it with its address in g_sink for the rest of the process. If that fails, the
 * descriptor stays -1 and later calls return without sending.
 */
#include "platform/debugout.h"

#include "platform/clock.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct SyslogSink {
  int fd = -1;
  struct sockaddr_un addr = {};
  socklen_t addr_len = 0;
};

std::once_flag g_once;
SyslogSink g_sink;

void sink_open() {
  const char* path = getenv("KESTRAVA_SYSLOG_SOCKET");
  if (!path || !*path) path = "/dev/log";
  size_t n = strlen(path);
  // The terminator must fit as well. A path that is too long leaves the descriptor at -1, which
  // turns the output off.
  if (n >= sizeof g_sink.addr.sun_path) return;
  g_sink.addr.sun_family = AF_UNIX;
  memcpy(g_sink.addr.sun_path, path, n + 1);
  g_sink.addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n + 1);
  g_sink.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

}  // namespace

void os_OutputDebugString(const char* text) {
  if (!text) return;
  OsErrorKeeper keep;
  std::call_once(g_once, sink_open);
  if (g_sink.fd < 0) return;
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t secs = 0;
  int ms = 0;
  os_SystemTime(&secs, &ms);
  struct tm tm = {};
  os_LocalTime(secs, &tm);
  char msg[160 + OS_DEBUG_LINE_MAX];
  // The 15 is the user facility, 1 * 8, plus the debug severity, 7.
  int head = snprintf(msg, 160, "<15>%s %2d %02d:%02d:%02d %.32s[%d]: ",
                      kMonths[tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0], tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, program_invocation_short_name,
                      static_cast<int>(getpid()));
  if (head < 0 || head >= 160) return;
  size_t n = strnlen(text, OS_DEBUG_LINE_MAX);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  // This fits, as head is below 160 and n at most OS_DEBUG_LINE_MAX. No terminator is needed
  // because the length is passed on.
  memcpy(msg + head, text, n);
  sendto(g_sink.fd, msg, static_cast<size_t>(head) + n, MSG_DONTWAIT | MSG_NOSIGNAL,
         reinterpret_cast<const struct sockaddr*>(&g_sink.addr), g_sink.addr_len);
}
