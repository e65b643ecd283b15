#include "platform/pipe.h"

#include "platform/clock.h"
#include "platform/objname.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "platform/unixsock.h"
#include "platform/winerr.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// dev and ino identify the socket file this listener bound, so that closing can tell it from
// another file that has since taken the same path.
struct OsPipeListener {
  int fd = -1;
  std::string file;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

bool host_is_local(const char* host, size_t n) {
  if (n == 1 && host[0] == '.') return true;
  if (n == 9 && os_NameEqualN(host, "localhost", 9)) return true;
  if (n == 9 && memcmp(host, "127.0.0.1", 9) == 0) return true;
  return os_IsComputerName(host, n);  // the full host name or its cut
}


// Milliseconds left of a wait that began at start, for poll: -1 without limit, 0 when over.
int remaining(uint64_t start, uint32_t timeout_ms) {
  if (timeout_ms == OS_PIPE_WAIT_FOREVER) return -1;
  uint64_t spent = os_TickCount64() - start;
  // This test must precede the unsigned subtraction, which would wrap once the time is over. With
  // a limit of 500, 120 ms spent leaves 380.
  if (spent >= timeout_ms) return 0;
  return static_cast<int>(timeout_ms - spent);
}

// Waits for events on fd until the deadline: 1 when they came, 0 on time-out, -1 with errno.
int wait_for(int fd, short events, uint64_t start, uint32_t timeout_ms, short* revents) {
  for (;;) {
    // Computed afresh on each round, so a signal that interrupts poll does not restart the full
    // wait.
    int wait = remaining(start, timeout_ms);
    struct pollfd p = {fd, events, 0};
    int rc = poll(&p, 1, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc > 0) {
      // poll also reports POLLHUP and POLLERR unasked, so a result of 1 means there is something
      // to look at, not that the next call will succeed.
      if (revents) *revents = p.revents;
      return 1;
    }
    // Only a poll that was given no time ends the wait. An expired deadline therefore still gets
    // one look at fd, and a timeout of 0 is a plain check.
    if (wait == 0) return 0;
  }
}

// A socket file is live while someone listens on it; a stale one refuses connections.

}  // namespace

int os_PipeFile(const char* path, bool make_parents, std::string* out) {
  if (!path || path[0] != '\\' || path[1] != '\\') return os_Fail(winerr::INVALID_NAME);
  const char* host = path + 2;
  const char* end = strchr(host, '\\');
  if (!end || end == host) return os_Fail(winerr::INVALID_NAME);
  // For "\\.\pipe\a\b" the host is ".", end points at "\pipe\a\b" and the object name is "a\b". An
  // empty name after the prefix is refused.
  if (!os_NameEqualN(end, "\\pipe\\", 6) || end[6] == '\0') return os_Fail(winerr::INVALID_NAME);
  // A local socket cannot reach another computer's pipe.
  if (!host_is_local(host, static_cast<size_t>(end - host))) return os_Fail(winerr::BAD_NETPATH);
  std::string file;
  if (os_ObjectPath(end + 6, "pipe", make_parents, &file) != 0) return -1;
  // The path must leave room for its NUL: with Linux's 108-byte sun_path, 107 characters is the
  // longest accepted.
  if (file.size() >= sizeof(((struct sockaddr_un*)nullptr)->sun_path))
    return os_Fail(winerr::FILENAME_EXCED_RANGE);
  *out = file;
  return 0;
}

int os_PipeCheckPeer(int fd) {
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return os_Fail(winerr::INVALID_HANDLE);
  // Root and our own user pass at once. Any other peer needs the shared group, either as its
  // primary group or among its supplementary ones.
  if (cred.uid == 0 || cred.uid == geteuid()) return 0;
  const OsSecurity* sec = os_SharedSecurity();
  if (!sec) return os_Fail(winerr::ACCESS_DENIED);
  if (cred.gid == sec->gid) return 0;
  std::vector<gid_t> groups(64);
  for (;;) {
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) break;
    if (errno != ERANGE || groups.size() >= 65536) return os_Fail(winerr::ACCESS_DENIED);
    // On ERANGE the kernel puts the size it needs into len. A peer with 100 groups fails with room
    // for 64, then fits after growing to 100; doubling guarantees progress if len is no larger.
    groups.resize(len / sizeof(gid_t) > groups.size() ? len / sizeof(gid_t) : groups.size() * 2);
  }
  // Bounded by len, the part the kernel filled, not by the vector's size: the unused tail holds
  // zeros, which would match group 0.
  for (size_t i = 0; i < len / sizeof(gid_t); ++i)
    if (groups[i] == sec->gid) return 0;
  return os_Fail(winerr::ACCESS_DENIED);
}

// --- Client -----------------------------------------------------------------------------------

int os_PipeOpen(const char* path) {
  std::string file;
  if (os_PipeFile(path, false, &file) != 0) return -1;
  struct sockaddr_un sa;
  socklen_t len = 0;
  if (unix_Address(file, &sa, &len) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_FailErrno(errno);
  // Without blocking: a full backlog means every instance is busy, and there is no waiting
  // for a free one.
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(fd);
    switch (e) {
      // A missing file and a socket file that nobody listens on look the same to the caller: there
      // is no such pipe.
      case ENOENT:
      case ECONNREFUSED: return os_Fail(winerr::FILE_NOT_FOUND);
      case EAGAIN: return os_Fail(winerr::PIPE_BUSY);
      // The path holds a socket of another type, such as a datagram one.
      case EPROTOTYPE: return os_Fail(winerr::BAD_PIPE);
      default: return os_FailErrno(e);
    }
  }
  // Checked before the descriptor is handed out, so no request goes to a server whose user and
  // groups do not qualify.
  if (os_PipeCheckPeer(fd) != 0) {
    OsErrorKeeper keep;
    close(fd);
    return -1;
  }
  return fd;
}

int os_PipeCheckMessageMode(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
    return os_Fail(winerr::BAD_PIPE);
  return 0;
}

int os_PipeTransact(int fd, const void* request, uint32_t n, void* reply, uint32_t size,
                    uint32_t* got, uint32_t timeout_ms) {
  if (got) *got = 0;
  if (fd < 0) return os_Fail(winerr::INVALID_HANDLE);
  // A message still waiting would be taken for this request's reply: the exchange is one
  // message each way, so a pipe that holds unread data is busy, as a Windows transaction finds it.
  // A hang-up is left to the send, which reports it.
  {
    int saved = errno;  // a pipe with nothing waiting leaves the caller's errno as it was
    char probe;
    ssize_t r;
    do {
      r = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    errno = saved;
    if (r > 0) return os_Fail(winerr::PIPE_BUSY);
    if (r == 0) {
      // Zero bytes: an empty message, or the server's hang-up.
      struct pollfd p = {fd, POLLRDHUP, 0};
      if (!(poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP))))
        return os_Fail(winerr::PIPE_BUSY);
    }
  }
  uint64_t start = os_TickCount64();
  for (;;) {
    ssize_t sent = send(fd, request, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
      return os_Fail(winerr::BROKEN_PIPE);
    if (errno != EAGAIN) return os_FailErrno(errno);
    int rc = wait_for(fd, POLLOUT, start, timeout_ms, nullptr);
    if (rc < 0) return os_FailErrno(errno);
    if (rc == 0) return os_Fail(winerr::TIMEOUT);
  }
  for (;;) {
    short revents = 0;
    int rc = wait_for(fd, POLLIN | POLLRDHUP, start, timeout_ms, &revents);
    if (rc < 0) return os_FailErrno(errno);
    if (rc == 0) return os_Fail(winerr::TIMEOUT);
    struct iovec iov = {reply, size};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t r = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET || errno == ENOTCONN) return os_Fail(winerr::BROKEN_PIPE);
      return os_FailErrno(errno);
    }
    if (msg.msg_flags & MSG_TRUNC) {
      // The kernel has dropped the rest of the message; nothing of it is read later.
      if (got) *got = size;
      return os_Fail(winerr::MORE_DATA);
    }
    if (r == 0) {
      // Zero bytes are either an empty message or the server's hang-up: only after a hang-up
      // does the socket report it.
      struct pollfd p = {fd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)))
        return os_Fail(winerr::BROKEN_PIPE);
    }
    if (got) *got = static_cast<uint32_t>(r);
    return 0;
  }
}

void os_PipeClose(int fd) {
  if (fd < 0) return;
  OsErrorKeeper keep;
  close(fd);
}

// --- Server -----------------------------------------------------------------------------------

OsPipeListener* os_PipeListen(const char* path, int instances) {
  std::string file;
  if (os_PipeFile(path, true, &file) != 0) return nullptr;
  // Only a socket is another server's pipe (live) or a gone one's (stale). A folder, a link or any
  // other file at the name is refused and said, as the layer's folders are, so that the operator
  // learns what lies there instead of looking for a server that does not exist.
  struct stat there;
  if (lstat(file.c_str(), &there) == 0 && !S_ISSOCK(there.st_mode)) {
    std::string why = "it is not a socket";
    if (S_ISDIR(there.st_mode)) {
      why = "it is a folder";
    } else if (S_ISLNK(there.st_mode)) {
      std::vector<char> target(PATH_MAX + 1);
      ssize_t n = readlink(file.c_str(), target.data(), PATH_MAX);
      why = "it is a symbolic link";
      if (n > 0) why += " to " + std::string(target.data(), static_cast<size_t>(n));
    }
    fprintf(stderr, "%s: pipe %s refused: %s\n", program_invocation_short_name, file.c_str(), why.c_str());
    os_Fail(winerr::ACCESS_DENIED);
    return nullptr;
  }
  int fd = unix_BindNamed(SOCK_SEQPACKET, file);
  if (fd < 0) return nullptr;
  struct stat st = {};
  int failed = os_ApplySecurityPath(file.c_str(), false);
  if (failed == 0 && (lstat(file.c_str(), &st) != 0 || listen(fd, instances < 0 ? 0 : instances) != 0))
    failed = os_FailErrno(errno);
  if (failed != 0) {
    OsErrorKeeper keep;
    unlink(file.c_str());
    close(fd);
    return nullptr;
  }
  OsPipeListener* l = new OsPipeListener;
  l->fd = fd;
  l->file = file;
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  return l;
}

int os_PipeAccept(OsPipeListener* l, uint32_t timeout_ms) {
  if (!l) return os_Fail(winerr::INVALID_HANDLE);
  uint64_t start = os_TickCount64();
  for (;;) {
    int rc = wait_for(l->fd, POLLIN, start, timeout_ms, nullptr);
    if (rc < 0) return os_FailErrno(errno);
    if (rc == 0) return os_Fail(winerr::TIMEOUT);
    int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The client may have given up, or another thread may have taken the connection, between
      // poll and accept; neither ends the wait.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return os_FailErrno(errno);
    }
    // Blocking again: the server side reads and writes with its own waits.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A refused client ends this call with -1 instead of waiting for the next one, so a serving
    // loop has to call again after such an error.
    if (os_PipeCheckPeer(fd) != 0) {
      OsErrorKeeper keep;
      close(fd);
      return -1;
    }
    return fd;
  }
}

// poll skips negative descriptors, so the -1 for a null listener can stand in a poll set.
int os_PipeListenerFd(const OsPipeListener* l) { return l ? l->fd : -1; }

void os_PipeListenerClose(OsPipeListener* l) {
  if (!l) return;
  OsErrorKeeper keep;
  // Only the own socket file: a later server may have replaced a name given up meanwhile.
  struct stat st = {};
  // Inode numbers are unique only within one device, so both must match. lstat looks at the name
  // itself and does not follow a link put in its place.
  if (lstat(l->file.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino)
    unlink(l->file.c_str());
  close(l->fd);
  delete l;
}
