// Small file helpers of the configuration files and the saved values: opening without creating,
// reads and writes at explicit offsets that either complete or fail with a definite code.
// Failures return -1 with the Windows error in errno and the last error (os_Fail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An existing regular file for reading: the descriptor, or -1 (2 when missing, 5 for a folder, a
// FIFO, a device, a symbolic link in the last step or any other file that is not a regular file).
// The open never waits.
int cfgio_OpenRead(const char* path);
// For writing, with the same refusals: created when missing (create != 0) with the shared rights
// (0660, the suite group) whatever the umask; an existing file keeps its rights. Never truncated.
int cfgio_OpenWrite(const char* path, int create);
// An existing regular file for reading and writing in place (never created): the descriptor, or
// -1 as cfgio_OpenRead.
int cfgio_OpenReadWrite(const char* path);
// For appending whole lines (O_APPEND, so writers of other processes never overwrite each
// other): created with the suite's shared rights when missing; an existing file keeps its rights.
int cfgio_OpenAppend(const char* path);
// Closes without touching errno or the last error.
void cfgio_Close(int fd);

// Reads up to n bytes at off (fewer only at the end of the file): the count, or -1.
long cfgio_ReadUpTo(int fd, void* buf, size_t n, uint64_t off);
// Exactly n bytes at off: 0, or -1 (38, ERROR_HANDLE_EOF, when the file ends before).
int cfgio_ReadExact(int fd, void* buf, size_t n, uint64_t off);
// Exactly n bytes at off: 0, or -1 (112, ERROR_DISK_FULL, when fewer were written).
int cfgio_WriteExact(int fd, const void* buf, size_t n, uint64_t off);

// The file system path of "<folder>/<name>" (a UNC folder mapped below the net root): 0, or -1
// with path_MapUnc's errno. Paths are never cut.
int cfgio_Path(const char* folder, const char* name, std::string* out);
// 1 when the text is one plain file name: not empty, shorter than max bytes (NUL within them), no
// '/' or '\', not "." or "..".
int cfgio_IsPlainName(const char* name, size_t max);
