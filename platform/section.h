// Named sections: one file per kernel object name below the run folder, mapped MAP_SHARED by
// every process that opens it. A section is built complete under a temporary name and published
// atomically; opening maps exactly the file's real size, so a short file never raises SIGBUS.
// Mappings and descriptors stay for the life of the process unless closed explicitly.
#pragma once

#include "platform/security.h"

#include <cstdint>

struct OsSection {
  void* base;     // the whole file, mapped read/write and shared
  uint64_t size;  // mapped bytes (the file's size)
  int fd;         // O_CLOEXEC; -1 when closed
};

// Fills a new section before it is published; the memory is zero on entry.
typedef void (*OsSectionFill)(void* base, uint64_t size, void* ctx);

// Creates the section `name` (a kernel name such as "Global\kt_AI") of `size` bytes with the
// rights sec (NULL: the umask default), lets `fill` (may be NULL) write it, and publishes it.
// 0, or -1 with a Windows errno: 183 when the name exists already, 87 for size 0.
int os_SectionCreate(const char* name, uint64_t size, const OsSecurity* sec, OsSectionFill fill,
                     void* ctx, OsSection* out);
// Maps an existing section as large as its file is. -1 with errno 2 when it does not exist,
// 13 when it is empty or not a plain file, 5 when access is refused.
int os_SectionOpen(const char* name, OsSection* out);
// Unmaps and closes (error paths and tests; the framework keeps its sections for good).
void os_SectionClose(OsSection* s);
