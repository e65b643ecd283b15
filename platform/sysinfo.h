// This machine and process: computer and user names, the platform id and kernel version, the
// process id, and the real-time priority class.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t OS_COMPUTER_NAME_MAX = 15;  // characters, without the NUL
constexpr uint32_t OS_USER_NAME_MAX = 32;

// The host name cut to 15 characters, NUL-terminated, into out[16]. 0, or -1 with a Windows errno.
// Taken anew at most once a second: a renamed host shows within that time.
int os_ComputerName(char out[OS_COMPUTER_NAME_MAX + 1]);
// Whether the n bytes of name are this computer's name, compared without regard to ASCII case:
// the host's own name (without its domain) in full, or its cut to 15 characters. A host name
// of more than 15 characters is this computer under both. Leaves errno and the last error alone.
bool os_IsComputerName(const char* name, size_t n);
// The effective user's account name (its number when it has no entry) cut to 32 characters,
// NUL-terminated, into out[33]. 0, or -1 with a Windows errno. Looked up once per effective user
// id and kept: a process that changes its effective user gets the new user's name.
int os_UserName(char out[OS_USER_NAME_MAX + 1]);

constexpr uint32_t OS_PLATFORM_WIN9X = 1;
constexpr uint32_t OS_PLATFORM_NT = 2;
// Always 2 (NT family). Only for tests of the Windows 9x forms, KESTRAVA_TEST_PLATFORM_ID=1
// gives 1; any other value is ignored. Read once per process.
uint32_t os_PlatformId();
// The running kernel's major version.
uint32_t os_MajorVersion();
// The process id.
uint32_t os_ProcessId();
// The calling thread's id, unique system-wide while the thread lives.
uint32_t os_ThreadId();

// What os_RaisePriority obtained.
enum OsPriority : int {
  OS_PRIORITY_NORMAL = 0,    // nothing better was permitted
  OS_PRIORITY_HIGH = 1,      // a lower nice value
  OS_PRIORITY_REALTIME = 2,  // SCHED_FIFO
};
// The real-time priority class: SCHED_FIFO where permitted, else the best the process may have
// (its RLIMIT_RTPRIO, else its lowest permitted nice value). Missing privilege is no failure, as
// Windows quietly gives less too. Applies to the calling thread and the threads it starts later;
// child processes start at normal priority again, as on Windows.
OsPriority os_RaisePriority();
