// Files of named objects (sections, mutexes): built complete under a temporary name in the
// object's own folder and published atomically, so that no opener ever sees a half-built object,
// and opened with their real size checked before anything maps them.
#pragma once

#include "platform/security.h"

#include <cstdint>
#include <string>

// A new object file of `size` zero bytes under a temporary name next to `path`, with the shared
// rights (sec) or, for NULL, the plain umask default. The descriptor is O_CLOEXEC.
// 0, or -1 with a Windows errno.
int os_ObjFileCreateTemp(const std::string& path, const OsSecurity* sec, uint64_t size, int* fd,
                         std::string* tmp_path);
// Publishes the temporary file under `path` unless that name exists already: 0, or -1 with
// errno 183 (the temporary file is removed in every failure case).
int os_ObjFilePublish(const std::string& tmp_path, const std::string& path);
// Opens an existing object file read/write (O_CLOEXEC, no links followed) and reports its real
// size. A missing file gives 2, something that is not a plain file 13. 0, or -1 with a Windows errno.
int os_ObjFileOpen(const std::string& path, int* fd, uint64_t* size);
