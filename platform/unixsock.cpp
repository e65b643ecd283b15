/*
 * Binds AF_UNIX sockets to file names and clears away files left by dead owners. The bind is tried
 * first; only when the name is taken does a probing connect decide between refusing and replacing
 * it.
 */
#include "platform/unixsock.h"

#include "platform/winerr.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <unistd.h>

namespace {
// A socket file whose owner is gone refuses connections; a live one accepts (or is busy).
bool unix_IsLive(int type, const struct sockaddr_un& sa, socklen_t len) {
  int probe = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return true;  // cannot tell: do not remove it
  int rc = connect(probe, reinterpret_cast<const struct sockaddr*>(&sa), len);
  int e = errno;
  close(probe);
  // Only a refusal or a vanished file counts as dead. Other errors, such as EAGAIN from a full
  // queue, leave the file alone.
  return rc == 0 || (e != ECONNREFUSED && e != ENOENT);
}
}  // namespace

int unix_Address(const std::string& file, struct sockaddr_un* sa, socklen_t* len) {
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 bytes is the longest
  // path.
  if (file.size() >= sizeof sa->sun_path) return os_Fail(winerr::FILENAME_EXCED_RANGE);
  memcpy(sa->sun_path, file.c_str(), file.size() + 1);
  *len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + file.size() + 1);
  return 0;
}

int unix_BindNamed(int type, const std::string& file) {
  struct sockaddr_un sa;
  socklen_t len = 0;
  if (unix_Address(file, &sa, &len) != 0) return -1;
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_FailErrno(errno);
  int rc = bind(fd, reinterpret_cast<struct sockaddr*>(&sa), len);
  if (rc != 0 && errno == EADDRINUSE) {
    if (unix_IsLive(type, sa, len)) {
      close(fd);
      return os_Fail(winerr::ALREADY_EXISTS);
    }
    unlink(file.c_str());
    rc = bind(fd, reinterpret_cast<struct sockaddr*>(&sa), len);
    if (rc != 0 && errno == EADDRINUSE) {  // another process won the race for the name
      close(fd);
      return os_Fail(winerr::ALREADY_EXISTS);
    }
  }
  if (rc != 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    close(fd);
    return os_FailErrno(e);
  }
  return fd;
}
