/*
 * Wraps the dl calls in the Windows manner, where a null or 0 result comes with an error code set.
 */
#include "platform/dynlib.h"

#include "platform/winerr.h"

#include <dlfcn.h>

void* os_LoadLibrary(const char* path) {
  if (!path || !*path) {
    os_Fail(winerr::MOD_NOT_FOUND);
    return nullptr;
  }
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) os_Fail(winerr::MOD_NOT_FOUND);
  return h;
}

void* os_GetProcAddress(void* module, const char* name) {
  if (!module) {
    os_Fail(winerr::INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    os_Fail(winerr::PROC_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void* p = dlsym(module, name);
  // A symbol whose address is null counts as not found.
  if (!p) os_Fail(winerr::PROC_NOT_FOUND);
  return p;
}

int os_FreeLibrary(void* module) {
  // dlclose gives 0 on success, the reverse of this function's result.
  if (!module || dlclose(module) != 0) {
    os_Fail(winerr::INVALID_HANDLE);
    return 0;
  }
  return 1;
}
