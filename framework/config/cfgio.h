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
// A FIFO, a folder or any other file that is not a regular file gives -1 (5); the open never waits.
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
// The bound of a file name given by a caller (an extra file's name).
constexpr size_t CFGIO_NAME_MAX = 256;
// The longest path text of a configuration file ("<folder>\<name>" as given).
constexpr size_t CFGIO_PATH_MAX = 259;

// --- Replacing whole files during a save ---
// A save never writes a configuration file in place: it takes the folder's lock for the whole
// save, composes each new file from the current one with the saved bytes laid over it, and
// renames it over the name. Readers need no lock; they see the old or the new file, never a mix.

// The exclusive lock of a configuration folder (flock on the folder itself), waited for while
// another saver holds it: the descriptor (release with cfgio_UnlockFolder), or -1 with errno.
int cfgio_LockFolder(const char* folder);
void cfgio_UnlockFolder(int fd);

// Bytes laid over a file at an offset.
struct CfgioPatch {
  uint64_t offset;
  const void* data;
  size_t size;
};
// Replaces the file at path by its current content (missing: empty) with the patches laid over
// it in order; bytes outside them and a longer file stay, a gap before a patch reads as zeros.
// The new file is written beside the old one under a temporary name with the suite's rights,
// synced and renamed over it. An existing file must be a regular file (not a link) that this
// process may write (else -1 with 5). 0, or -1 with errno; on failure the old file is left as it
// was and the temporary is removed.
int cfgio_ReplacePatched(const char* path, const CfgioPatch* patches, int n);
