#include "platform/objfile.h"

#include "platform/winerr.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::atomic<unsigned> g_seq{0};

// '%' followed by "tmp" is never the output of the name escaping (which writes %XX in hex),
// so a temporary file can never be taken for an object.
std::string temp_name(const std::string& path) {
  char tail[64];
  snprintf(tail, sizeof tail, "%%tmp-%d-%u", static_cast<int>(getpid()), g_seq.fetch_add(1));
  return path.substr(0, path.rfind('/') + 1) + tail;
}
}  // namespace

int os_ObjFileCreateTemp(const std::string& path, const OsSecurity* sec, uint64_t size, int* fd,
                         std::string* tmp_path) {
  std::string tmp;
  int f = -1;
  for (int tries = 0; tries < 100 && f < 0; ++tries) {
    tmp = temp_name(path);
    f = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (f < 0 && errno != EEXIST) return os_FailErrno(errno);
  }
  if (f < 0) return os_Fail(winerr::ALREADY_EXISTS);
  int rc = 0;
  if (sec) {
    if (fchown(f, static_cast<uid_t>(-1), sec->gid) != 0 || fchmod(f, sec->file_mode) != 0)
      rc = os_FailErrno(errno);
  }
  if (rc == 0 && ftruncate(f, static_cast<off_t>(size)) != 0) rc = os_FailErrno(errno);
  if (rc != 0) {
    OsErrorKeeper keep;
    close(f);
    unlink(tmp.c_str());
    return -1;
  }
  *fd = f;
  *tmp_path = tmp;
  return 0;
}

int os_ObjFilePublish(const std::string& tmp_path, const std::string& path) {
  if (renameat2(AT_FDCWD, tmp_path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  int e = errno;
  if (e == EINVAL) {
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name too.
    if (link(tmp_path.c_str(), path.c_str()) == 0) {
      unlink(tmp_path.c_str());
      return 0;
    }
    e = errno;
  }
  unlink(tmp_path.c_str());
  return os_FailErrno(e);
}

int os_ObjFileOpen(const std::string& path, int* fd, uint64_t* size) {
  int f = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (f < 0) {
    // A link or folder in the run folder where an object was expected is not one of ours.
    if (errno == ELOOP || errno == EISDIR) return os_Fail(winerr::INVALID_DATA);
    return os_FailErrno(errno);
  }
  struct stat st;
  if (fstat(f, &st) != 0) {
    int e = errno;
    close(f);
    return os_FailErrno(e);
  }
  if (!S_ISREG(st.st_mode)) {
    close(f);
    return os_Fail(winerr::INVALID_DATA);
  }
  *fd = f;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}
