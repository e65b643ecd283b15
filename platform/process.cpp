#include "platform/process.h"

#include "platform/winerr.h"

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int os_ProcessStart(const char* path, const char* const* argv, pid_t* pid) {
  if (!path || path[0] != '/') return os_Fail(winerr::BAD_PATHNAME);
  if (!argv || !argv[0] || !pid) return os_Fail(winerr::INVALID_PARAMETER);
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return os_Fail(winerr::NOT_ENOUGH_MEMORY);
  // No handles are inherited, whatever a library left open without close-on-exec, and the
  // standard streams are the null device: the child must neither take the caller's input nor
  // write into its output, nor keep a pipe of the caller open through what it leaves running.
  int rc = 0;
  for (int fd = 0; fd < 3 && rc == 0; ++fd)
    rc = posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (rc == 0)
    rc = posix_spawn(pid, path, &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) return 0;
  if (rc == ENOEXEC) return os_Fail(winerr::BAD_EXE_FORMAT);
  return os_FailErrno(rc);
}

int os_ProcessWait(pid_t pid, uint32_t* exit_code) {
  int st = 0;
  // A signal handler may interrupt the wait while the child still runs, so EINTR waits again.
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return os_FailErrno(errno);
  }
  uint32_t code = 0;
  // A child killed by SIGKILL (9) gives 137, the same as one that exits with 137.
  if (WIFEXITED(st))
    code = static_cast<uint32_t>(WEXITSTATUS(st));
  else if (WIFSIGNALED(st))
    code = 128u + static_cast<uint32_t>(WTERMSIG(st));
  if (exit_code) *exit_code = code;
  return 0;
}

int os_ProcessRun(const char* path, const char* const* argv, uint32_t* exit_code) {
  pid_t pid;
  if (os_ProcessStart(path, argv, &pid) != 0) return -1;
  return os_ProcessWait(pid, exit_code);
}
