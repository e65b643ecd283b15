// Windows error numbers as the suite's texts and peers expect them, kept in errno and in a
// thread-local last error. Linux errno values are mapped to them once, at the platform edge.
#pragma once

#include <cstdint>

namespace winerr {
constexpr uint32_t SUCCESS = 0;
constexpr uint32_t INVALID_FUNCTION = 1;
constexpr uint32_t FILE_NOT_FOUND = 2;
constexpr uint32_t PATH_NOT_FOUND = 3;
constexpr uint32_t TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t ACCESS_DENIED = 5;
constexpr uint32_t INVALID_HANDLE = 6;
constexpr uint32_t NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t INVALID_DATA = 13;
constexpr uint32_t OUTOFMEMORY = 14;
constexpr uint32_t NO_MORE_FILES = 18;
constexpr uint32_t WRITE_FAULT = 29;
constexpr uint32_t READ_FAULT = 30;
constexpr uint32_t GEN_FAILURE = 31;
constexpr uint32_t SHARING_VIOLATION = 32;
constexpr uint32_t LOCK_VIOLATION = 33;
constexpr uint32_t HANDLE_EOF = 38;
constexpr uint32_t NOT_SUPPORTED = 50;
constexpr uint32_t BAD_NETPATH = 53;
constexpr uint32_t BAD_NET_NAME = 67;
constexpr uint32_t FILE_EXISTS = 80;
constexpr uint32_t INVALID_PARAMETER = 87;
constexpr uint32_t BROKEN_PIPE = 109;
constexpr uint32_t BUFFER_OVERFLOW = 111;
constexpr uint32_t DISK_FULL = 112;
constexpr uint32_t INSUFFICIENT_BUFFER = 122;
constexpr uint32_t INVALID_NAME = 123;
constexpr uint32_t MOD_NOT_FOUND = 126;
constexpr uint32_t PROC_NOT_FOUND = 127;
constexpr uint32_t NEGATIVE_SEEK = 131;
constexpr uint32_t DIR_NOT_EMPTY = 145;
constexpr uint32_t BUSY = 170;
constexpr uint32_t ALREADY_EXISTS = 183;
constexpr uint32_t FILENAME_EXCED_RANGE = 206;
constexpr uint32_t FILE_TOO_LARGE = 223;
constexpr uint32_t BAD_PIPE = 230;
constexpr uint32_t PIPE_BUSY = 231;
constexpr uint32_t NO_DATA = 232;
constexpr uint32_t PIPE_NOT_CONNECTED = 233;
constexpr uint32_t MORE_DATA = 234;
constexpr uint32_t NO_MORE_ITEMS = 259;
constexpr uint32_t NOT_OWNER = 288;
constexpr uint32_t OPERATION_ABORTED = 995;
constexpr uint32_t IO_PENDING = 997;
constexpr uint32_t NOACCESS = 998;
constexpr uint32_t CANTOPEN = 1011;
constexpr uint32_t CANTREAD = 1012;
constexpr uint32_t CANTWRITE = 1013;
constexpr uint32_t REGISTRY_CORRUPT = 1015;
constexpr uint32_t KEY_DELETED = 1018;
constexpr uint32_t BAD_COMMAND = 22;
constexpr uint32_t NOT_READY = 21;
constexpr uint32_t CRC = 23;
constexpr uint32_t SEM_TIMEOUT = 121;
constexpr uint32_t INVALID_FLAGS = 1004;
constexpr uint32_t DLL_INIT_FAILED = 1114;
constexpr uint32_t NO_UNICODE_TRANSLATION = 1113;
constexpr uint32_t COUNTER_TIMEOUT = 1121;
constexpr uint32_t NONE_MAPPED = 1332;
constexpr uint32_t TIMEOUT = 1460;
constexpr uint32_t XML_PARSE_ERROR = 1465;
constexpr uint32_t EVENTLOG_FILE_CORRUPT = 1500;
constexpr uint32_t INVALID_STATE = 5023;
// The suite server's own number for a request that got an empty reply.
constexpr uint32_t SERVER_NO_RESULT = 8001;
constexpr uint32_t RPC_S_INVALID_BOUND = 1734;
constexpr uint32_t INVALID_USER_BUFFER = 1784;
constexpr uint32_t INVALID_SECURITY_DESCR = 1338;
constexpr uint32_t RPC_S_CALL_FAILED = 1726;
constexpr uint32_t NOT_ENOUGH_QUOTA = 1816;
// Marks a Linux errno that has no Windows twin: the low twelve bits stay the Linux number.
constexpr uint32_t LINUX_BIT = 0x20000000u;
constexpr uint32_t BAD_PATHNAME = 161;
constexpr uint32_t BAD_EXE_FORMAT = 193;
constexpr uint32_t CHILD_MUST_BE_VOLATILE = 1021;
}  // namespace winerr

// Thread-local last error (GetLastError / SetLastError).
uint32_t os_GetLastError();
void os_SetLastError(uint32_t code);

// The Windows number of a Linux errno value (0 stays 0).
uint32_t os_WinError(int linux_errno);

// Sets errno and the last error to a Windows number; returns -1 for the common failure return.
// Call it as the very last step before returning: cleanup calls clobber errno.
int os_Fail(uint32_t code);
// Maps a Linux errno to its Windows number, then as os_Fail.
int os_FailErrno(int linux_errno);

// Saves errno and the last error around cleanup code and puts them back on destruction.
struct OsErrorKeeper {
  int saved_errno;
  uint32_t saved_last;
  OsErrorKeeper();
  ~OsErrorKeeper();
  OsErrorKeeper(const OsErrorKeeper&) = delete;
  OsErrorKeeper& operator=(const OsErrorKeeper&) = delete;
};

// A process exit status holds 8 bits: a non-zero code whose low byte is 0 becomes 255,
// so that no failure ever looks like success.
int os_ExitStatus(uint32_t code);
