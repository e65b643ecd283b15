#include "platform/security.h"

#include "platform/winerr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::once_flag g_once;
OsSecurity g_sec;
bool g_ok = false;

void build() {
  g_sec.file_mode = 0660;
  g_sec.dir_mode = 02770;
  g_sec.gid = getegid();
  const char* name = getenv("KESTRAVA_GROUP");
  if (name && *name) {
    std::vector<char> buf(16384);
    struct group gr, *res = nullptr;
    if (getgrnam_r(name, &gr, buf.data(), buf.size(), &res) != 0 || !res) {
      char* end = nullptr;
      unsigned long v = strtoul(name, &end, 10);
      if (!end || *end || end == name) return;  // unresolved: g_ok stays false
      g_sec.gid = static_cast<gid_t>(v);
    } else {
      g_sec.gid = res->gr_gid;
    }
  }
  g_ok = true;
}
}  // namespace

const OsSecurity* os_SharedSecurity() {
  std::call_once(g_once, build);
  if (!g_ok) {
    os_Fail(winerr::NONE_MAPPED);
    return nullptr;
  }
  return &g_sec;
}

int os_ApplySecurityFd(int fd, bool is_dir) {
  const OsSecurity* s = os_SharedSecurity();
  if (!s) return -1;
  if (fchown(fd, static_cast<uid_t>(-1), s->gid) != 0) return os_FailErrno(errno);
  if (fchmod(fd, is_dir ? s->dir_mode : s->file_mode) != 0) return os_FailErrno(errno);
  return 0;
}

int os_ApplySecurityPath(const char* path, bool is_dir) {
  const OsSecurity* s = os_SharedSecurity();
  if (!s) return -1;
  if (fchownat(AT_FDCWD, path, static_cast<uid_t>(-1), s->gid, AT_SYMLINK_NOFOLLOW) != 0)
    return os_FailErrno(errno);
  struct stat st;
  if (lstat(path, &st) != 0) return os_FailErrno(errno);
  if (S_ISLNK(st.st_mode)) return os_Fail(winerr::ACCESS_DENIED);
  if (chmod(path, is_dir ? s->dir_mode : s->file_mode) != 0) return os_FailErrno(errno);
  return 0;
}

int os_MakeDirs(const char* path) {
  if (!path || !*path) return os_Fail(winerr::INVALID_PARAMETER);
  std::string p(path);
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), 0700) == 0) {
      int fd = open(part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return os_FailErrno(errno);
      int rc = os_ApplySecurityFd(fd, true);
      OsErrorKeeper keep;
      close(fd);
      if (rc != 0) return -1;
    } else if (errno != EEXIST) {
      return os_FailErrno(errno);
    }
  }
  return 0;
}
