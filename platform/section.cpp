/*
 * Creating and opening both turn the name into a path, get a descriptor, map the whole file
 * through one helper and write the caller's struct only on success, so a failed call leaves it
 * untouched. Closing undoes either.
 */
#include "platform/section.h"

#include "platform/objfile.h"
#include "platform/objname.h"
#include "platform/winerr.h"

#include <cerrno>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {
void* map_fd(int fd, uint64_t size) {
  // Where size_t has 32 bits, the cast below would cut 0x100001000 to 0x1000 and map too little;
  // errno is set so callers handle this like a failed mmap.
  if (size > static_cast<uint64_t>(SIZE_MAX)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}
}  // namespace

int os_SectionCreate(const char* name, uint64_t size, const OsSecurity* sec, OsSectionFill fill,
                     void* ctx, OsSection* out) {
  if (size == 0) return os_Fail(winerr::INVALID_PARAMETER);
  std::string path, tmp;
  if (os_ObjectPath(name, nullptr, true, &path) != 0) return -1;
  int fd = -1;
  if (os_ObjFileCreateTemp(path, sec, size, &fd, &tmp) != 0) return -1;
  void* base = map_fd(fd, size);
  if (base == MAP_FAILED) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return os_FailErrno(e);
  }
  if (fill) fill(base, size, ctx);
  if (os_ObjFilePublish(tmp, path) != 0) {
    OsErrorKeeper keep;
    munmap(base, static_cast<size_t>(size));
    close(fd);
    return -1;
  }
  out->base = base;
  out->size = size;
  out->fd = fd;
  return 0;
}

int os_SectionOpen(const char* name, OsSection* out) {
  std::string path;
  if (os_ObjectPath(name, nullptr, false, &path) != 0) return -1;
  int fd = -1;
  uint64_t size = 0;
  if (os_ObjFileOpen(path, &fd, &size) != 0) return -1;
  // mmap rejects length 0 with EINVAL, so an empty file gets its own error here.
  if (size == 0) {
    close(fd);
    return os_Fail(winerr::INVALID_DATA);
  }
  void* base = map_fd(fd, size);
  if (base == MAP_FAILED) {
    int e = errno;
    close(fd);
    return os_FailErrno(e);
  }
  out->base = base;
  out->size = size;
  out->fd = fd;
  return 0;
}

void os_SectionClose(OsSection* s) {
  if (!s) return;
  OsErrorKeeper keep;
  if (s->base && s->base != MAP_FAILED) munmap(s->base, static_cast<size_t>(s->size));
  if (s->fd >= 0) close(s->fd);
  // After this reset a second close skips both munmap and close, sparing a descriptor number
  // reused meanwhile.
  s->base = nullptr;
  s->size = 0;
  s->fd = -1;
}
