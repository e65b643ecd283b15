// Named mutexes: each in a small file of its own below the run folder, holding a process-shared,
// robust, recursive, priority-inheriting pthread mutex. Like a Windows mutex it is owned by a
// thread and recursive for it; a holder that ends without releasing leaves it abandoned, and the
// next locker gets it with OS_WAIT_ABANDONED (which counts as success).
#pragma once

#include "platform/event.h"
#include "platform/security.h"

#include <cstdint>

constexpr uint32_t OS_WAIT_ABANDONED = 0x80;

// Process-local handle: the file's descriptor and mapping. Never placed in shared memory.
struct OsMutex;

// Creates the mutex `name` (e.g. "Global\Global\kt_AI.mut") with the rights sec (NULL: the umask
// default), or opens it when it exists, as CreateMutex does. Not initially owned. On success the
// last error (and errno) is 183 when it existed and 0 when it was created; *existed, when given,
// tells the same. NULL with a Windows errno on failure (6 for an object that is not a mutex).
OsMutex* os_MutexCreate(const char* name, const OsSecurity* sec, bool* existed);
// Opens an existing mutex: NULL with errno 2 when there is none, 6 when the object of that name
// is not one of our mutexes (magic, version or size differ), 5 when access is refused.
OsMutex* os_MutexOpen(const char* name);
// Waits for the mutex, at most timeout_ms milliseconds (OS_INFINITE: no limit). Returns
// OS_WAIT_OBJECT_0, OS_WAIT_ABANDONED (acquired; the previous owner ended while holding it),
// OS_WAIT_TIMEOUT, or OS_WAIT_FAILED with a Windows errno.
uint32_t os_MutexLock(OsMutex* m, uint32_t timeout_ms);
// Releases one level of the calling thread's ownership: 0, or -1 with errno 288 when the
// calling thread does not own it.
int os_MutexUnlock(OsMutex* m);
// Closes the handle (the mutex must not be held by this process); NULL is ignored.
void os_MutexClose(OsMutex* m);
