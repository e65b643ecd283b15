// The event log: syslog datagrams on the NT family, the product's log file on Windows 9x.
#include "framework/sys/evlog.h"

#include "framework/sys/path.h"
#include "framework/sys/product.h"
#include "platform/clock.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int SEND_WAIT_MS = 1000;  // a stuck log daemon must not stop a driver for long

// The text with control characters as \xNN, at most EVLOG_TEXT_MAX bytes (an escape is never cut).
std::string escaped(const char* text) {
  std::string out;
  if (!text) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    char piece[5] = {static_cast<char>(*p), '\0'};
    if (*p < 0x20 || *p == 0x7F) snprintf(piece, sizeof piece, "\\x%02x", *p);
    size_t n = strlen(piece);
    if (out.size() + n > EVLOG_TEXT_MAX) break;
    out.append(piece, n);
  }
  return out;
}

// Severity of an event type, with the user facility (1).
int priority(int type) {
  int severity;
  switch (type) {
    case EVLOG_WARNING:
    case EVLOG_AUDIT_FAILURE:
      severity = 4;
      break;
    case EVLOG_INFORMATION:
    case 0:  // success
      severity = 6;
      break;
    case EVLOG_AUDIT_SUCCESS:
      severity = 5;
      break;
    default:
      severity = 3;
      break;
  }
  return 1 * 8 + severity;
}

// The product name as a syslog tag.
std::string tag() {
  std::string t = sys_ProductName();
  for (char& c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  if (t.empty()) t = "_";
  return t;
}

bool local_time(struct tm* tm) {
  int64_t secs = 0;
  int ms = 0;
  os_SystemTime(&secs, &ms);
  return os_LocalTime(secs, tm);
}

// The process's account, looked up by its user name as the entry's user: the uid to carry in
// the datagram's credentials, or false when the look-up fails.
bool account_uid(uid_t* uid) {
  char user[OS_USER_NAME_MAX + 1];
  if (os_UserName(user) != 0) return false;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw, *res = nullptr;
  int rc;
  while ((rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &res)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || !res) return false;
  // Only an identity of this process can be shown to the receiver.
  if (res->pw_uid != geteuid() && res->pw_uid != getuid()) return false;
  *uid = res->pw_uid;
  return true;
}

// One message to the socket, with the credentials when given; false when it was not taken.
bool send_once(int fd, const struct sockaddr_un* addr, socklen_t alen, const std::string& msg,
               const uid_t* uid) {
  struct iovec iov = {const_cast<char*>(msg.data()), msg.size()};
  struct msghdr mh = {};
  if (addr) {
    mh.msg_name = const_cast<struct sockaddr_un*>(addr);
    mh.msg_namelen = alen;
  }
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  if (uid) {
    memset(control, 0, sizeof control);
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
    struct ucred cred = {getpid(), *uid, getegid()};
    memcpy(CMSG_DATA(c), &cred, sizeof cred);
  }
  for (;;) {
    ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(msg.size())) return true;
    if (n >= 0) return false;  // a stream that took part of it: nothing sensible to add
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    int r;
    while ((r = poll(&p, 1, SEND_WAIT_MS)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return false;
    ssize_t again = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    return again == static_cast<ssize_t>(msg.size());
  }
}

// Sends with credentials when the account is known, and without them when the receiver's
// kernel refuses those.
bool send_entry(int fd, const struct sockaddr_un* addr, socklen_t alen, const std::string& msg,
                bool have_uid, uid_t uid) {
  if (have_uid && send_once(fd, addr, alen, msg, &uid)) return true;
  if (have_uid && errno != EPERM && errno != EINVAL) return false;
  return send_once(fd, addr, alen, msg, nullptr);
}

void report_syslog(int type, const char* text) {
  const char* path = getenv("KESTRAVA_SYSLOG_SOCKET");
  if (!path || !*path) path = "/dev/log";
  struct sockaddr_un addr = {};
  size_t plen = strlen(path);
  if (plen >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, plen + 1);
  socklen_t alen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + plen + 1);

  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm = {};
  local_time(&tm);
  char head[128];
  snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d %s[%d]: [%d] ", priority(type),
           kMonths[tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0], tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec, tag().c_str(), static_cast<int>(getpid()), EVLOG_EVENT_ID);
  std::string msg = std::string(head) + escaped(text);
  uid_t uid = 0;
  bool have_uid = account_uid(&uid);

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (!send_entry(fd, &addr, alen, msg, have_uid, uid) && errno == EPROTOTYPE) {
    // A stream socket: one connection per entry, the entry ended by a NUL as syslog(3) does.
    close(fd);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), alen) == 0) {
      msg.push_back('\0');
      send_entry(fd, nullptr, 0, msg, have_uid, uid);
    }
  }
  close(fd);
}

// Opens the log file for appending, created with the shared rights when missing. Never waits in
// the open and never follows a link in the last step: anything but a regular file gets nothing.
int open_log(const char* path) {
  int fd = os_OpenOrCreateShared(path,
                                 O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

void report_file(const char* server, const char* text) {
  const char* folder = path_GetForLocation(server, "KSV_");
  if (!folder) return;
  std::string name = std::string(folder) + sys_ProductName() + ".log";
  if (name.size() >= PATH_BUFFER) return;  // never a cut name, which would be another file
  char fs[PATH_BUFFER];
  if (path_MapUnc(name.c_str(), fs, sizeof fs) != 0) return;
  int fd = open_log(fs);
  if (fd < 0) return;
  // Opened without sharing: a file another writer holds drops the entry.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  struct tm tm = {};
  local_time(&tm);
  char prefix[64];
  snprintf(prefix, sizeof prefix, "%02d:%02d:%02d %02d/%02d/%02d ", tm.tm_hour, tm.tm_min,
           tm.tm_sec, tm.tm_mon + 1, tm.tm_mday, (tm.tm_year % 100 + 100) % 100);
  // Entries are appended, one a line: one write, so that a reader never sees half an entry.
  std::string line = std::string(prefix) + escaped(text) + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

// "\\NAME" as Windows passes server names is NAME.
bool local_server(const char* server) {
  if (!server) return true;
  while (*server == '\\') ++server;
  return net_IsLocalHost(server) != 0;
}

}  // namespace

void evlog_ReportError(const char* server, int type, const char* text) {
  OsErrorKeeper keep;
  if (os_PlatformId() == OS_PLATFORM_WIN9X) {
    report_file(server, text);
    return;
  }
  // The event log of another computer is not reachable from here.
  if (!local_server(server)) return;
  report_syslog(type, text);
}
