#include "platform/security.h"

#include "platform/winerr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <set>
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

namespace {

std::mutex g_said_mutex;
std::set<std::string> g_said;

// Said once per folder and reason, where the operator of a refused process looks.
void say_refused(const std::string& path, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(g_said_mutex);
    if (!g_said.insert(path + '\n' + why).second) return;
  }
  fprintf(stderr, "%s: folder %s refused: %s\n", program_invocation_short_name, path.c_str(),
          why.c_str());
}

// Checks one folder: 0, -1 with 5 (and a message) when it is not to be used, or -1 with the
// lstat errno (2 when missing).
// One step of a folder walk: made with the shared rights when missing, left as it is when there.
// 0, or -1 with errno.
int make_folder(const std::string& part) {
  if (mkdir(part.c_str(), 0700) != 0) return errno == EEXIST ? 0 : os_FailErrno(errno);
  int fd = open(part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_FailErrno(errno);
  int rc = os_ApplySecurityFd(fd, true);
  OsErrorKeeper keep;
  close(fd);
  return rc != 0 ? -1 : 0;
}

int check_folder(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return os_FailErrno(errno);
  std::string why;
  if (S_ISLNK(st.st_mode)) {
    why = "it is a symbolic link";
  } else if (!S_ISDIR(st.st_mode)) {
    why = "it is not a folder";
  } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
    why = "it belongs to user " + std::to_string(st.st_uid) +
          ", neither root nor this process's user";
  } else if (st.st_mode & S_IWOTH) {
    why = "others may write to it";
  } else {
    return 0;
  }
  say_refused(path, why);
  return os_Fail(winerr::ACCESS_DENIED);
}

}  // namespace

int os_UseFolders(const char* root, const char* path, bool make) {
  if (!root || !*root || !path) return os_Fail(winerr::INVALID_PARAMETER);
  std::string r(root), p(path);
  if (p.compare(0, r.size(), r) != 0 || (p.size() > r.size() && p[r.size()] != '/'))
    return os_Fail(winerr::INVALID_PARAMETER);
  if (make) {
    std::string parent = r.substr(0, r.rfind('/'));
    if (!parent.empty() && os_MakeDirs(parent.c_str()) != 0) return -1;
  }
  // The root, then each step below it: made when missing (make) and checked, found or made.
  for (size_t i = r.size(); i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (make && make_folder(part) != 0) return -1;
    if (check_folder(part) != 0) {
      // Not there (without make): nothing below it is used either; the caller's own open
      // reports the missing object.
      if (!make && os_GetLastError() == winerr::FILE_NOT_FOUND) return 0;
      return -1;
    }
  }
  return 0;
}

int os_OpenOrCreateShared(const char* path, int flags) {
  flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
  int fd = open(path, flags | O_CREAT | O_EXCL, 0660);
  if (fd >= 0) {
    OsErrorKeeper keep;
    os_ApplySecurityFd(fd, false);  // the file works without the group too
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open(path, flags);
}

int os_MakeDirs(const char* path) {
  if (!path || !*path) return os_Fail(winerr::INVALID_PARAMETER);
  std::string p(path);
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (make_folder(part) != 0) return -1;
  }
  return 0;
}
