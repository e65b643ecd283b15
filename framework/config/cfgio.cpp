#include "framework/config/cfgio.h"

#include "framework/sys/path.h"
#include "platform/security.h"
#include "platform/winerr.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What a path's last step is, without following it: 0 when it may be opened (a regular file, or
// nothing yet), else -1 with 5. Refusing before the open keeps a FIFO or a device from being
// opened at all; the check after the open closes the race with a swap in between.
int cfgio_CheckKind(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : os_FailErrno(errno);
  return S_ISREG(st.st_mode) ? 0 : os_Fail(winerr::ACCESS_DENIED);
}

// The opened descriptor when it is a regular file, ready for blocking I/O; else closed, -1 (5).
int cfgio_Accept(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return os_FailErrno(err);
  }
  // Linux opens a folder for reading where Windows refuses it.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return os_Fail(winerr::ACCESS_DENIED);
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// An open failure: a link in the last step (ELOOP) or a FIFO without a reader (ENXIO) is a file
// that is not a regular file.
int cfgio_OpenFailed(int err) {
  if (err == ELOOP || err == ENXIO) return os_Fail(winerr::ACCESS_DENIED);
  return os_FailErrno(err);
}

// Never waits in open (a FIFO), never follows a link in the last step, never takes a terminal.
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;

}  // namespace

int cfgio_OpenRead(const char* path) {
  if (cfgio_CheckKind(path) != 0) return -1;
  int fd = open(path, O_RDONLY | kOpenFlags);
  if (fd < 0) return cfgio_OpenFailed(errno);
  return cfgio_Accept(fd);
}

int cfgio_OpenWrite(const char* path, int create) {
  if (cfgio_CheckKind(path) != 0) return -1;
  // A file made here gets the suite's rights whatever the umask; one found is left as it is.
  const int flags = O_WRONLY | kOpenFlags;
  int fd = create ? os_OpenOrCreateShared(path, flags) : open(path, flags);
  if (fd < 0) return cfgio_OpenFailed(errno);
  return cfgio_Accept(fd);
}

int cfgio_OpenReadWrite(const char* path) {
  if (cfgio_CheckKind(path) != 0) return -1;
  int fd = open(path, O_RDWR | kOpenFlags);
  if (fd < 0) return cfgio_OpenFailed(errno);
  return cfgio_Accept(fd);
}

int cfgio_OpenAppend(const char* path) {
  if (cfgio_CheckKind(path) != 0) return -1;
  int fd = os_OpenOrCreateShared(path, O_WRONLY | O_APPEND | kOpenFlags);
  if (fd < 0) return cfgio_OpenFailed(errno);
  return cfgio_Accept(fd);
}

void cfgio_Close(int fd) {
  if (fd < 0) return;
  OsErrorKeeper keep;
  close(fd);
}

long cfgio_ReadUpTo(int fd, void* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_FailErrno(errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

int cfgio_ReadExact(int fd, void* buf, size_t n, uint64_t off) {
  long got = cfgio_ReadUpTo(fd, buf, n, off);
  if (got < 0) return -1;
  if (static_cast<size_t>(got) < n) return os_Fail(winerr::HANDLE_EOF);
  return 0;
}

int cfgio_WriteExact(int fd, const void* buf, size_t n, uint64_t off) {
  size_t put = 0;
  while (put < n) {
    ssize_t w =
        pwrite(fd, static_cast<const char*>(buf) + put, n - put, static_cast<off_t>(off + put));
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_FailErrno(errno);
    }
    if (w == 0) return os_Fail(winerr::DISK_FULL);
    put += static_cast<size_t>(w);
  }
  return 0;
}

int cfgio_Path(const char* folder, const char* name, std::string* out) {
  std::string text = std::string(folder ? folder : "") + "/" + (name ? name : "");
  std::vector<char> fs(text.size() + PATH_MAX);
  if (path_MapUnc(text.c_str(), fs.data(), fs.size()) != 0) return -1;
  out->assign(fs.data());
  return 0;
}

int cfgio_IsPlainName(const char* name, size_t max) {
  if (!name) return 0;
  size_t n = strnlen(name, max);
  if (n == 0 || n == max) return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  return memchr(name, '/', n) == nullptr && memchr(name, '\\', n) == nullptr;
}

// --- Replacing whole files during a save ---

int cfgio_LockFolder(const char* folder) {
  std::string path;
  if (cfgio_Path(folder, ".", &path) != 0) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_FailErrno(errno);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    return os_FailErrno(err);
  }
  return fd;
}

void cfgio_UnlockFolder(int fd) {
  // Closing the folder's descriptor gives the lock back.
  cfgio_Close(fd);
}

namespace {

// Copies the whole of src into dst from offset 0.
int cfgio_CopyAll(int src, int dst) {
  char buf[65536];
  uint64_t off = 0;
  for (;;) {
    long got = cfgio_ReadUpTo(src, buf, sizeof buf, off);
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (cfgio_WriteExact(dst, buf, static_cast<size_t>(got), off) != 0) return -1;
    off += static_cast<uint64_t>(got);
  }
}

}  // namespace

int cfgio_ReplacePatched(const char* path, const CfgioPatch* patches, int n) {
  if (!path || !*path || n < 0 || (n > 0 && !patches)) return os_Fail(winerr::INVALID_PARAMETER);
  // The current file, opened for writing too: a file the process may not write is not replaced
  // behind its owner's back.
  if (cfgio_CheckKind(path) != 0) return -1;
  int old = open(path, O_RDWR | kOpenFlags);
  if (old < 0 && errno != ENOENT) return cfgio_OpenFailed(errno);
  if (old >= 0 && cfgio_Accept(old) < 0) return -1;

  std::string tmp = path;
  size_t slash = tmp.rfind('/');
  tmp = (slash == std::string::npos ? std::string() : tmp.substr(0, slash + 1)) + ".~cfgXXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    cfgio_Close(old);
    return os_FailErrno(err);
  }
  int rc = old >= 0 ? cfgio_CopyAll(old, fd) : 0;
  for (int i = 0; i < n && rc == 0; ++i)
    if (patches[i].size) rc = cfgio_WriteExact(fd, patches[i].data, patches[i].size, patches[i].offset);
  if (rc == 0 && os_ApplySecurityFd(fd, false) != 0) rc = -1;
  if (rc == 0 && fsync(fd) != 0) rc = os_FailErrno(errno);
  if (close(fd) != 0 && rc == 0) rc = os_FailErrno(errno);
  cfgio_Close(old);
  if (rc == 0 && rename(tmp.c_str(), path) != 0) rc = os_FailErrno(errno);
  if (rc != 0) {
    OsErrorKeeper keep;
    unlink(tmp.c_str());
    return -1;
  }
  // The new name is durable only once its folder is.
  std::string dir = slash == std::string::npos ? std::string(".") : tmp.substr(0, slash + 1);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}
