// Child processes: a program named by an absolute path, started with an argument vector, no
// shell and no search of PATH or the current folder; nothing is inherited: the standard streams
// are /dev/null, every other descriptor is closed in the child.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Starts path with argv (argv[0] included, NULL-terminated) and the process's own environment.
// 0 with *pid, or -1 with a Windows errno: 161 for a path that is not absolute, 2 not found,
// 5 not executable, 193 not a program.
int os_ProcessStart(const char* path, const char* const* argv, pid_t* pid);
// Waits without time limit for the child to end. *exit_code is its exit status, or 128 + the
// signal that ended it. 0, or -1 with a Windows errno.
int os_ProcessWait(pid_t pid, uint32_t* exit_code);
// Both in one: start and wait.
int os_ProcessRun(const char* path, const char* const* argv, uint32_t* exit_code);
