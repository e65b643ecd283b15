#include "framework/sys/product.h"

#include "platform/dynlib.h"
#include "platform/security.h"
#include "platform/winerr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <strings.h>

namespace {

constexpr size_t kNameSize = 32;
const char kBrontel[] = "SOFTWARE\\Brontel";
const char kBrontelKestrava[] = "SOFTWARE\\Brontel\\Kestrava";

std::once_flag g_product_once, g_replication_once, g_probe_once;
char g_product[kNameSize];
char g_replication[kNameSize];
std::atomic<int> g_current_user{0};

std::mutex g_probe_mutex;
void* g_sdk = nullptr;
bool g_sdk_freed = false;

// Reads a name into a cache: terminated after its last byte, at the latest at the cache's last
// byte; a value that does not fit counts as not found. A failed read leaves the cache as it was.
bool read_name(HKEY key, const char* value, char* cache) {
  char buf[kNameSize];
  uint32_t size = sizeof buf, type = 0;
  if (os_RegQueryValueEx(key, value, nullptr, &type, buf, &size) != 0) return false;
  buf[size < kNameSize ? size : kNameSize - 1] = '\0';
  memcpy(cache, buf, kNameSize);
  return true;
}

// Reads a name the way both names are read: "SOFTWARE\Brontel" (created when missing) in hive,
// then "SOFTWARE\Brontel\Kestrava" of the local machine.
void lookup(HKEY hive, const char* value, char* cache) {
  const OsSecurity* sec = os_SharedSecurity();
  if (!sec) return;
  HKEY key;
  uint32_t disp;
  bool ok = false;
  if (reg_CreateKeyEx(hive, kBrontel, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE, sec,
                      &key, &disp) == 0) {
    ok = read_name(key, value, cache);
    os_RegCloseKey(key);
  }
  if (!ok && os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kBrontelKestrava, 0, KEY_QUERY_VALUE, &key) == 0) {
    read_name(key, value, cache);
    os_RegCloseKey(key);
  }
}

// The product name becomes part of registry paths and folder names: it must be one plain name.
bool plain_name(const char* s) {
  if (strstr(s, "..")) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F || *p == '/' || *p == '\\') return false;
  }
  return true;
}

void fill_product() {
  const char* def = sys_HasXPacSdk() ? "Ambrel" : "Kestrava";
  strcpy(g_product, def);
  lookup(g_current_user.load() ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, "ProductName", g_product);
  if (!g_product[0] || !plain_name(g_product)) strcpy(g_product, def);
}

void fill_replication() {
  const char* def = strcasecmp(sys_ProductName(), "Nodrix") == 0 ? "Dravelle" : "Sollantic";
  strcpy(g_replication, def);
  lookup(HKEY_LOCAL_MACHINE, "ReplicationProductName", g_replication);
  if (!g_replication[0]) strcpy(g_replication, def);
}

void probe() {
  const char* path = getenv("KESTRAVA_SDK_PROBE");
  if (!path || !*path) path = "/usr/lib/kestrava/XPacSDK.so";
  if (path[0] != '/') return;  // only the one configured file, never a search
  OsErrorKeeper keep;
  g_sdk = os_LoadLibrary(path);
}

HKEY map_hive(HKEY hive) {
  return (hive == HKEY_LOCAL_MACHINE && g_current_user.load()) ? HKEY_CURRENT_USER : hive;
}

// The key with its ending "Kestrava" replaced by the product name, or empty when it has none.
std::string product_key(const char* key) {
  size_t n = key ? strlen(key) : 0;
  if (n < 8 || strcasecmp(key + n - 8, "Kestrava") != 0) return {};
  return std::string(key, n - 8) + sys_ProductName();
}

uint32_t read_value(HKEY hive, const char* key, uint32_t access, const char* value,
                    uint32_t* type, void* data, uint32_t* size, uint32_t* open_rc) {
  HKEY k;
  *open_rc = os_RegOpenKeyEx(hive, key, 0, access, &k);
  if (*open_rc) return *open_rc;
  uint32_t rc = os_RegQueryValueEx(k, value, nullptr, type, data, size);
  os_RegCloseKey(k);
  return rc;
}

uint32_t write_value(HKEY hive, const char* key, uint32_t access, const char* value,
                     const uint32_t* type, const void* data, const uint32_t* size,
                     const OsSecurity* sec) {
  if (!type || !size) return winerr::INVALID_PARAMETER;
  HKEY k;
  uint32_t disp;
  uint32_t rc = reg_CreateKeyEx(hive, key, 0, nullptr, REG_OPTION_NON_VOLATILE, access, sec, &k,
                                &disp);
  if (rc) return rc;
  rc = reg_SetValueEx(k, value, 0, *type, data, *size);
  os_RegCloseKey(k);
  return rc;
}

}  // namespace

const char* sys_ProductName() {
  std::call_once(g_product_once, fill_product);
  return g_product;
}

const char* sys_ReplicationProductName() {
  std::call_once(g_replication_once, fill_replication);
  return g_replication;
}

void reg_UseCurrentUser() { g_current_user.store(1); }
void reg_UseLocalMachine() { g_current_user.store(0); }
int reg_UsesCurrentUser() { return g_current_user.load(); }

uint32_t reg_ProductValue(HKEY hive, const char* key, uint32_t access, const char* value,
                          uint32_t* type, void* data, uint32_t* size) {
  hive = map_hive(hive);
  const OsSecurity* sec = os_SharedSecurity();
  if (!sec) return os_GetLastError();
  bool read = (access & KEY_QUERY_VALUE) != 0;
  std::string alt = product_key(key);
  if (!alt.empty()) {
    if (!read) return write_value(hive, alt.c_str(), access, value, type, data, size, sec);
    // The fallback gets the caller's buffer size again, not the one a failed try left behind.
    uint32_t saved_size = size ? *size : 0, saved_type = type ? *type : 0, open_rc = 0;
    uint32_t rc = read_value(hive, alt.c_str(), access, value, type, data, size, &open_rc);
    if (rc == 0) return 0;
    if (open_rc && access != KEY_QUERY_VALUE) return open_rc;
    if (size) *size = saved_size;
    if (type) *type = saved_type;
  }
  if (!read) return write_value(hive, key, access, value, type, data, size, sec);
  uint32_t open_rc = 0;
  return read_value(hive, key, access, value, type, data, size, &open_rc);
}

uint32_t reg_DeleteProductValue(HKEY hive, const char* key, const char* value) {
  hive = map_hive(hive);
  std::string alt = product_key(key);
  HKEY k;
  uint32_t rc = os_RegOpenKeyEx(hive, alt.empty() ? key : alt.c_str(), 0, KEY_SET_VALUE, &k);
  if (rc) return rc;
  rc = reg_DeleteValue(k, value);
  os_RegCloseKey(k);
  return rc;
}

int reg_EnsureProductKey(const char* name) {
  const OsSecurity* sec = os_SharedSecurity();
  if (!sec || !name) return 0;
  std::string key = std::string(kBrontel) + "\\" + name;
  HKEY k;
  uint32_t disp;
  if (reg_CreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_QUERY_VALUE, sec, &k, &disp) != 0)
    return 0;
  os_RegCloseKey(k);
  return 1;
}

void* sys_HasXPacSdk() {
  std::call_once(g_probe_once, probe);
  return g_sdk;
}

int sys_FreeXPacSdk() {
  sys_HasXPacSdk();
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  // The handle stays as the mark of an embedded controller; the module is released once only.
  if (!g_sdk || g_sdk_freed) return 1;
  g_sdk_freed = true;
  return os_FreeLibrary(g_sdk);
}
