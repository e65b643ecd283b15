// Names of kernel objects (sections, mutexes, mailslots, pipes) as files under one run folder.
// Each '\' of a name is a folder step ("Global\kt_AI" is RUN_DIR/Global/kt_AI); a byte that cannot
// stand in a file name ('/', '%', control bytes, and the whole of a "." or ".." step) is escaped %XX,
// so two names never meet in one file and no name reaches outside the run folder.
#pragma once

#include <cstddef>
#include <string>

// The run folder (KESTRAVA_RUN_DIR, default /run/kestrava: tmpfs, where only root may create it;
// a suite of ordinary users names a folder of its own), made absolute at first use so that a
// later change of the current folder does not move it.
const std::string& os_RunDir();

// The file of a kernel object name below RUN_DIR[/sub]. With make_parents the folders on the way are
// created with the shared rights. The run folder and the folders on the way must pass
// os_UseFolders (platform/security.h), else 5. 0, or -1 with a Windows errno (123 for an empty
// name or step).
int os_ObjectPath(const char* name, const char* sub, bool make_parents, std::string* out);

// Whether the first n bytes of two names are equal without regard to ASCII case: kernel object
// names and their prefixes ("\\.\mailslot\", "\pipe\") compare so, whatever the locale.
bool os_NameEqualN(const char* a, const char* b, size_t n);
