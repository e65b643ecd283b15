// The one set of access rights for everything the suite's processes create and share: owner and
// one suite group (KESTRAVA_GROUP, by default the creating process's effective group), folders
// 02770, files and sockets 0660, applied after creation so the umask plays no part.
#pragma once

#include <sys/types.h>

struct OsSecurity {
  mode_t file_mode;  // 0660
  mode_t dir_mode;   // 02770
  gid_t gid;         // the suite group
};

// Built once per process. NULL with errno and the last error 1332 (none mapped) when the
// configured group does not resolve.
const OsSecurity* os_SharedSecurity();

// Applies the shared rights to an open file or folder. 0, or -1 with a Windows errno.
int os_ApplySecurityFd(int fd, bool is_dir);
// The same for a path that has no useful descriptor (a bound socket); links are not followed.
int os_ApplySecurityPath(const char* path, bool is_dir);
// Opens a file with flags (which hold the access mode and any of O_APPEND, O_NOFOLLOW, ...),
// creating it when missing: a file made here gets the shared rights whatever the umask, one found
// is left as it is (also one another process made in between). The descriptor, or -1 with the
// Linux errno of the open left for the caller to map.
int os_OpenOrCreateShared(const char* path, int flags);
// Creates a folder with the shared rights, and its missing parents too; an existing one is left as it is.
int os_MakeDirs(const char* path);

// The folders the layer keeps its objects in (the run folder and each folder below it, the
// registry folder) are used only when they are real folders (not links), owned by root or the
// effective user, and not writable by others: anyone else could swap what lies in them. A folder
// that fails is refused with 5 and a message on standard error that names it and says why.
// Checks root and each folder from it down to path (path is root or lies below it). With make,
// missing ones are created with the shared rights (root's parents too, as os_MakeDirs does);
// without, the check ends at the first missing folder with 0, and the caller's open reports it.
// 0, or -1 with a Windows errno.
int os_UseFolders(const char* root, const char* path, bool make);
