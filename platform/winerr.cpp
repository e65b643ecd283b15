/*
 * Translates Linux errno values to Windows error numbers and keeps the last one per thread. A
 * failed call goes through os_FailErrno, which maps the errno and has os_Fail store the result in
 * both errno and the last error.
 */
#include "platform/winerr.h"

#include <cerrno>

namespace {
thread_local uint32_t t_last_error = 0;
}

uint32_t os_GetLastError() { return t_last_error; }
void os_SetLastError(uint32_t code) { t_last_error = code; }

uint32_t os_WinError(int e) {
  using namespace winerr;
  switch (e) {
    case 0: return SUCCESS;
    case ENOENT: return FILE_NOT_FOUND;
    case ENOTDIR: return PATH_NOT_FOUND;
    // A socket file with nobody listening refuses connections, so it counts as missing.
    case ECONNREFUSED: return FILE_NOT_FOUND;
    case EMFILE:
    case ENFILE: return TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ACCESS_DENIED;
    case EBADF: return INVALID_HANDLE;
    case ENOMEM: return NOT_ENOUGH_MEMORY;
    case EINVAL: return INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return DISK_FULL;
    case EEXIST: return ALREADY_EXISTS;
    case ENAMETOOLONG: return FILENAME_EXCED_RANGE;
    case EFBIG: return FILE_TOO_LARGE;
    case ETIMEDOUT: return TIMEOUT;
    case EAGAIN: return TIMEOUT;
    case EBUSY: return BUSY;
    case EPIPE: return BROKEN_PIPE;
    case ENOTEMPTY: return DIR_NOT_EMPTY;
    case EIO: return GEN_FAILURE;
    case ENOSYS:
    case EOPNOTSUPP: return NOT_SUPPORTED;
    case ENOTCONN: return PIPE_NOT_CONNECTED;
    case ECONNRESET: return BROKEN_PIPE;
    case EMSGSIZE: return MORE_DATA;
    case EILSEQ: return NO_UNICODE_TRANSLATION;
    case EDEADLK: return LOCK_VIOLATION;
    case EFAULT: return NOACCESS;
    default: return LINUX_BIT | static_cast<uint32_t>(e);
  }
}

// Leaves a Windows number in errno, which must not be translated again: ACCESS_DENIED (5) would be
// taken for EIO and become GEN_FAILURE.
int os_Fail(uint32_t code) {
  t_last_error = code;
  errno = static_cast<int>(code);
  return -1;
}

int os_FailErrno(int linux_errno) { return os_Fail(os_WinError(linux_errno)); }

OsErrorKeeper::OsErrorKeeper() : saved_errno(errno), saved_last(t_last_error) {}
// Undoes whatever cleanup calls such as close did to either value.
OsErrorKeeper::~OsErrorKeeper() {
  t_last_error = saved_last;
  errno = saved_errno;
}

int os_ExitStatus(uint32_t code) {
  // An exit status keeps only 8 bits: 0x103 gives 3, but 0x100 would look like success, so it
  // gives 255.
  if (code == 0) return 0;
  return (code & 0xFFu) ? static_cast<int>(code & 0xFFu) : 255;
}
