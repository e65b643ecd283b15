// The write-filter guard: on an embedded controller the first registry write of a boot commits
// the filter's overlay and disables it, and the process that did so enables it again for the
// next boot right after its write. The volatile key "SOFTWARE\EWF" marks "committed this boot".
#include "framework/sys/product.h"

#include "platform/process.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

const char kMarker[] = "SOFTWARE\\EWF";
const char* const kCommit[] = {"ewfmgr", "c:", "-commitanddisable", "-live", nullptr};
const char* const kEnable[] = {"ewfmgr", "c:", "-enable", nullptr};

// One guarded write at a time: a second thread must not write while the first commits.
std::recursive_mutex g_guard;
bool g_done = false;       // this process's check has run
bool g_suspended = false;  // this process disabled the filter and must enable it again

// Runs the filter manager from its configured absolute path (never a search of PATH or of the
// current folder, which is a configuration folder). -1 with the last error when it cannot start.
int run_ewfmgr(const char* const* argv, uint32_t* status) {
  const char* path = getenv("KESTRAVA_EWFMGR");
  if (!path || !*path) path = "/usr/sbin/ewfmgr";
  return os_ProcessRun(path, argv, status);
}

// The layer's own diagnostic until the event log takes these reports.
void report(const char* what, uint32_t status) {
  OsErrorKeeper keep;
  fprintf(stderr, "%s: write filter: \"ewfmgr c: %s\" ended with status %u\n",
          program_invocation_short_name, what, status);
}

}  // namespace

int ewf_Suspend() {
  std::lock_guard<std::recursive_mutex> lock(g_guard);
  if (!sys_HasXPacSdk() || g_done) return 1;
  HKEY key;
  uint32_t disp = 0;
  // The raw call: the guarded one would come back here.
  if (os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, kMarker, 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, &disp) != 0) {
    g_done = true;
    return 1;
  }
  os_RegCloseKey(key);
  if (disp == REG_CREATED_NEW_KEY) {
    uint32_t status = 0;
    if (run_ewfmgr(kCommit, &status) != 0) {
      // Without the marker the next write (of this or any process) really tries again.
      os_RegDeleteKey(HKEY_LOCAL_MACHINE, kMarker);
      return 0;
    }
    g_suspended = true;
    if (status != 0) {
      // The commit failed: say so, and let a later write try again; this write still goes ahead.
      report("-commitanddisable -live", status);
      os_RegDeleteKey(HKEY_LOCAL_MACHINE, kMarker);
      return 1;
    }
  }
  g_done = true;
  return 1;
}

int ewf_Restore() {
  std::lock_guard<std::recursive_mutex> lock(g_guard);
  if (!sys_HasXPacSdk() || !g_suspended) return 1;
  uint32_t status = 0;
  if (run_ewfmgr(kEnable, &status) != 0) return 0;  // the flag stays: the next write retries
  if (status != 0) report("-enable", status);
  g_suspended = false;
  return 1;
}

uint32_t reg_CreateKeyEx(HKEY key, const char* subkey, uint32_t reserved, char* key_class,
                         uint32_t options, uint32_t sam, const OsSecurity* security, HKEY* result,
                         uint32_t* disposition) {
  std::lock_guard<std::recursive_mutex> lock(g_guard);
  if (!ewf_Suspend()) return os_GetLastError();
  uint32_t rc = os_RegCreateKeyEx(key, subkey, reserved, key_class, options, sam, security,
                                  result, disposition);
  if (!ewf_Restore()) {
    uint32_t err = os_GetLastError();
    if (rc == 0) {
      // The caller never closes a key on error: do not leave it open.
      os_RegCloseKey(*result);
      *result = nullptr;
    }
    return err;
  }
  return rc;
}

uint32_t reg_SetValueEx(HKEY key, const char* name, uint32_t reserved, uint32_t type,
                        const void* data, uint32_t size) {
  std::lock_guard<std::recursive_mutex> lock(g_guard);
  if (!ewf_Suspend()) return os_GetLastError();
  uint32_t rc = os_RegSetValueEx(key, name, reserved, type, data, size);
  if (!ewf_Restore()) return os_GetLastError();
  return rc;
}

uint32_t reg_DeleteValue(HKEY key, const char* name) {
  std::lock_guard<std::recursive_mutex> lock(g_guard);
  if (!ewf_Suspend()) return os_GetLastError();
  uint32_t rc = os_RegDeleteValue(key, name);
  if (!ewf_Restore()) return os_GetLastError();
  return rc;
}
