/*
 * Turns keys and locations into folder paths and finds component files in those folders. Control
 * runs in layers: path_GetForLocation rests on path_Get, that on path_Lookup, and that on the
 * environment, the registry and path_Root. Before this code hands a folder text to a file system
 * call, fs_path or path_MapUnc turns it into a file system path, while callers still receive the
 * unmapped text. find_component joins both halves: it asks for two KSV_BIN folders and then tries
 * path_SearchStandard. The thread-local buffers are shared state, so a result needed beyond the
 * next call must be copied first.
 */
#include "framework/sys/path.h"

#include "framework/sys/product.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/winerr.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr uint32_t kKeyTooLong = 22;  // EINVAL, as the suite's callers test it
const char kProductKey[] = "SOFTWARE\\Brontel\\Kestrava";

thread_local char t_lookup[PATH_BUFFER];
thread_local char t_fallback[PATH_BUFFER];
thread_local char t_root[PATH_BUFFER];
thread_local char t_location[PATH_BUFFER];
thread_local char t_dll[PATH_BUFFER];
// Two bytes more than the others, for the quotes that path_FindExe puts around the path.
thread_local char t_exe[PATH_BUFFER + 2];
thread_local std::string t_search;

int no_remote_session() { return 0; }
// Atomic because one thread may replace the probe while another calls it. It never holds null, so
// path_Get calls it without a test.
std::atomic<int (*)()> g_remote_probe{no_remote_session};

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Copies a result into a suite buffer, or refuses it when it does not fit.
const char* put(char* buf, const std::string& s) {
  // The longest text accepted has 259 characters; the 260th byte is the terminator.
  if (s.size() >= PATH_BUFFER) {
    os_Fail(winerr::FILENAME_EXCED_RANGE);
    return nullptr;
  }
  memcpy(buf, s.c_str(), s.size() + 1);
  return buf;
}

const char* put_copy(char* buf, const char* s) { return s ? put(buf, s) : nullptr; }

std::string upper(const char* s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// Returns a pointer into key itself, so the result lives only as long as the key does.
const char* strip_ksv(const char* key) { return strncasecmp(key, "KSV_", 4) == 0 ? key + 4 : key; }

bool is_folder_key(const char* name) {
  return strcasecmp(name, "REPLAY_OPTIONS") == 0 || strcasecmp(name, "EXPORTED_DATA") == 0 ||
         strcasecmp(name, "EXPORTED_IMAGES") == 0;
}

// Hive names match in any case. An unknown name gives null, and path_Lookup then returns the
// variable's text unexpanded.
HKEY hive_of(const std::string& name) {
  struct Hive { const char* name; HKEY key; };
  static const Hive hives[] = {
      {"ClassesRoot", HKEY_CLASSES_ROOT},         {"CurrentUser", HKEY_CURRENT_USER},
      {"LocalMachine", HKEY_LOCAL_MACHINE},       {"Users", HKEY_USERS},
      {"PerformanceData", HKEY_PERFORMANCE_DATA}, {"CurrentConfig", HKEY_CURRENT_CONFIG},
      {"DynData", HKEY_DYN_DATA},
  };
  for (const Hive& h : hives)
    if (strcasecmp(name.c_str(), h.name) == 0) return h.key;
  return nullptr;
}

// A registry text read into a suite buffer: it must end inside the buffer, never be cut.
bool read_text(HKEY hive, const char* key, const char* value, char* buf) {
  // size goes in as the capacity and comes back as the length read. A shorter text gets its
  // terminator here; data that fills all 260 bytes leaves no room for one, so it is accepted only
  // if it already contains one.
  uint32_t size = PATH_BUFFER, type = 0;
  if (reg_ProductValue(hive, key, KEY_QUERY_VALUE, value, &type, buf, &size) != 0) return false;
  if (size < PATH_BUFFER) {
    buf[size] = '\0';
    return true;
  }
  return memchr(buf, '\0', PATH_BUFFER) != nullptr;
}

bool exists(const char* fs) {
  struct stat st;
  return stat(fs, &st) == 0;
}

// One folder level with the suite's shared rights.
void make_shared_dir(const char* fs) {
  if (mkdir(fs, 0700) != 0) return;
  // The rights are set through the descriptor, so they reach the folder that was opened even if
  // the name changes meanwhile. O_NOFOLLOW makes the open fail if the name has become a link.
  int fd = open(fs, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  os_ApplySecurityFd(fd, true);
  close(fd);
}

// A folder text's file system form, NULL-free: empty when it cannot be mapped.
std::string fs_path(const char* text) {
  char out[PATH_MAX];
  OsErrorKeeper keep;
  if (path_MapUnc(text, out, sizeof out) != 0) return {};
  return out;
}

// A folder made for the suite gets its rights whatever the umask; its parents must exist.
void make_folder(const char* path) {
  // Rights are set only when this call made the folder; one that already exists keeps its own.
  if (mkdir(path, 0700) == 0) os_ApplySecurityPath(path, true);
}

// The user's local data folder (XDG), created when missing; empty when there is none.
std::string local_data_folder() {
  std::string dir;
  const char* xdg = getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored as if it were unset, and HOME is used instead.
  if (xdg && xdg[0] == '/') {
    dir = xdg;
  } else {
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') return {};
    dir = std::string(home) + "/.local/share";
  }
  // Creates each level from the top, as mkdir makes only one. For "/home/u/.local/share" it stops
  // at i = 5, 7, 14 and 20, giving "/home", "/home/u", "/home/u/.local" and the whole path.
  // Starting at 1 skips the leading slash.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return {};
  }
  struct stat st;
  // EEXIST is also what mkdir reports for a plain file of that name, so the last level must be
  // shown to be a folder.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return dir;
}

// A folder of a file location's upward search qualifies when it lists an entry that is no folder.
bool holds_file(const std::string& text) {
  std::string fs = fs_path(text.c_str());
  if (fs.empty() || fs[0] != '/') return false;  // never a folder relative to the current one
  DIR* d = opendir(fs.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    // Links are followed, so a link to a folder does not count as a file. An entry that cannot be
    // examined, such as a dangling link, does count.
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// The path of a file location: a "file:" URL is read as its path ("file://host/p" of another host
// as the UNC text "//host/p"); a plain path stays as it is.
std::string location_path(const char* location) {
  if (strncasecmp(location, "file:", 5) != 0) return location;
  const char* rest = location + 5;
  if (rest[0] != '/' || rest[1] != '/') return rest;
  const char* host = rest + 2;
  const char* end = strchr(host, '/');
  std::string h = end ? std::string(host, end) : std::string(host);
  if (h.empty() || strcasecmp(h.c_str(), "localhost") == 0) return end ? end : "/";
  return std::string("//") + host;
}

// Admitting no dot, blank or separator keeps a name built from the code inside the folder it is
// joined to.
bool plain_code(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_file(const std::string& fs) {
  struct stat st;
  return stat(fs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The found component's file system path, or empty.
std::string find_component(const char* location, const char* code, const char* suffix,
                           int programs) {
  if (!code) {
    os_Fail(winerr::INVALID_NAME);
    return {};
  }
  // Normalizing comes before the check: "calc 12" holds a blank and would be refused, but it has
  // become "calc" by then.
  std::string c = path_NormalizeCode(code);  // code is not NULL here
  if (!plain_code(c) || (suffix && !plain_code(suffix))) {
    os_Fail(winerr::INVALID_NAME);
    return {};
  }
  // Code "inventory" with suffix "report" gives "inven_re". Without a suffix the whole code is the
  // name, so only then can the limit of 31 be exceeded.
  std::string name = suffix ? c.substr(0, 5) + "_" + std::string(suffix).substr(0, 2) : c;
  if (name.size() > 31) {
    os_Fail(winerr::FILENAME_EXCED_RANGE);
    return {};
  }
  if (!programs) name += ".so";
  std::string folders[2];
  // Both calls may answer from the same t_location buffer, so the first result is copied into a
  // string before the second call. The folder for "." is tried first and wins over the location's
  // own.
  const char* f = path_GetForLocation(".", "KSV_BIN");
  if (f) folders[0] = f;
  if (!location || strcmp(location, ".") != 0) {
    f = path_GetForLocation(location, "KSV_BIN");
    if (f) folders[1] = f;
  }
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::string fs = fs_path((folder + "/" + name).c_str());
    // At most 256 characters pass, which leaves room for two quotes and a terminator within 260
    // bytes. fs_path passes relative texts through, hence the test for a leading slash.
    if (!fs.empty() && fs[0] == '/' && fs.size() < PATH_BUFFER - 3 && is_file(fs)) return fs;
  }
  std::string hit = path_SearchStandard(name.c_str(), programs);
  if (hit.empty() || hit.size() >= PATH_BUFFER - 3) {
    os_Fail(winerr::FILE_NOT_FOUND);
    return {};
  }
  return hit;
}

}  // namespace

// --- Shared with the configuration code --------------------------------------------------------

const char* env_Find(const char* name) {
  if (!name) return nullptr;
  const char* v = getenv(name);
  if (v) return v;
  size_t n = strlen(name);
  // The '=' test demands the whole name, so "PATH" does not match "PATHEXT=...". If several
  // spellings exist, the first in the environment's order wins. The result points into the
  // environment and is not a copy.
  for (char** e = environ; e && *e; ++e)
    if (strncasecmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

// Only the first digit is checked, so "calc7", "CALC -3" and "calc7x" all give "calc", while
// "calcx" comes back unchanged. The result is a literal or the caller's own pointer, never a new
// string.
const char* path_NormalizeCode(const char* code) {
  auto number_follows = [](const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '+' || *s == '-') ++s;
    return *s >= '0' && *s <= '9';
  };
  if (!code) return nullptr;
  if (strncasecmp(code, "calc", 4) == 0 && number_follows(code + 4)) return "calc";
  if (strncasecmp(code, "mervo", 5) == 0 && number_follows(code + 5)) return "mervo";
  return code;
}

// --- Path keys -----------------------------------------------------------------------------

const char* path_Lookup(const char* key) {
  if (!key || strlen(key) + 7 > 256) {
    os_Fail(kKeyTooLong);
    return nullptr;
  }
  std::string k = strncasecmp(key, "KT5_", 4) == 0 ? std::string("KSV_") + (key + 4) : key;
  const char* v = env_Find(k.c_str());
  if (!v) {
    const char* root = path_Root();
    if (!root) return nullptr;
    // With root "/opt/x", the key "ksv_bin" gives "/opt/x/BIN".
    return put(t_lookup, std::string(root) + "/" + upper(strip_ksv(k.c_str())));
  }
  size_t n = strlen(v);
  // Takes an indirection apart: "%\LocalMachine\SOFTWARE\A\Dir%" yields hive "LocalMachine", key
  // path "SOFTWARE\A" and value "Dir". A text that does not have this shape is returned as it
  // stands. The length test keeps a lone "%" from counting as both opening and closing sign.
  if (n < 2 || v[0] != '%' || v[n - 1] != '%') return v;
  std::string inner(v + 1, n - 2);
  if (inner.size() > 255 || inner.empty() || inner[0] != '\\') return v;
  size_t hive_end = inner.find('\\', 1);
  size_t last = inner.rfind('\\');
  if (hive_end == std::string::npos || last == hive_end) return v;
  HKEY hive = hive_of(inner.substr(1, hive_end - 1));
  if (!hive) return v;
  std::string path = inner.substr(hive_end + 1, last - hive_end - 1);
  std::string value = inner.substr(last + 1);
  // Reading into a local buffer first means a failed read leaves the previous result in t_lookup
  // untouched.
  char buf[PATH_BUFFER];
  OsErrorKeeper keep;
  if (!read_text(hive, path.c_str(), value.c_str(), buf)) return v;
  memcpy(t_lookup, buf, PATH_BUFFER);
  return t_lookup;
}

const char* path_Get(const char* key) {
  const char* v = path_Lookup(key);
  if (!v) return nullptr;
  const char* name = strip_ksv(key);
  if (!is_folder_key(name)) return v;
  std::string fs = fs_path(v);
  if (!fs.empty()) {
    // Failure to create is not reported here; it shows in the access test on the next line, which
    // then leads to the fallbacks.
    if (!exists(fs.c_str())) make_shared_dir(fs.c_str());
    if (file_HasAccess(v, GENERIC_WRITE)) return v;
  }
  // REPLAY_OPTIONS never goes to the remote client's folder; it passes straight on to the local
  // data folder.
  if (strcasecmp(name, "REPLAY_OPTIONS") != 0 && g_remote_probe.load()()) {
    const char* client = "\\\\tsclient\\c\\Temp";
    if (file_HasAccess(client, GENERIC_WRITE)) return put(t_fallback, client);
  }
  std::string dir = local_data_folder();
  // With no local data folder either, the caller gets the first choice back although it failed the
  // write test.
  if (dir.empty()) return v;
  // Parents come before children because make_folder creates a single level. The last level keeps
  // the spelling of the caller's key, less any "KSV_".
  for (const char* part : {"Brontel", sys_ProductName(), name}) {
    dir += "/";
    dir += part;
    if (!file_HasAccess(dir.c_str(), GENERIC_WRITE)) make_folder(dir.c_str());
  }
  return put(t_fallback, dir);
}

const char* path_RootForProduct(const char* product) {
  char buf[PATH_BUFFER];
  OsErrorKeeper keep;
  // A registered root wins whatever the product is; product only names the default, so NULL fails
  // only when the registry gives no text.
  if (read_text(HKEY_LOCAL_MACHINE, kProductKey, "Root:", buf)) {
    memcpy(t_root, buf, PATH_BUFFER);
    return t_root;
  }
  if (!product) {
    os_Fail(winerr::INVALID_PARAMETER);
    return nullptr;
  }
  // No drive letters here: the default root sits at the top of the file system.
  return put(t_root, std::string("/") + product);
}

const char* path_Root() { return path_RootForProduct(sys_ProductName()); }

char sys_SystemDrive() { return sys_HasXPacSdk() ? 'D' : '/'; }

int file_HasAccess(const char* path, uint32_t access) {
  if (!path) return 0;
  std::string fs = fs_path(path);
  if (fs.empty()) return 0;
  struct stat st;
  // A missing path gives 0 whatever is asked. The type is also needed below, since creating
  // entries in a folder takes search permission as well as write.
  if (stat(fs.c_str(), &st) != 0) return 0;
  int mode = 0;
  if (access & (GENERIC_READ | GENERIC_ALL)) mode |= R_OK;
  if (access & (GENERIC_WRITE | GENERIC_ALL)) mode |= S_ISDIR(st.st_mode) ? (W_OK | X_OK) : W_OK;
  if (access & (GENERIC_EXECUTE | GENERIC_ALL)) mode |= X_OK;
  // A mask without generic bits asks only whether the path exists.
  if (mode == 0) mode = F_OK;
  OsErrorKeeper keep;
  // AT_EACCESS tests the effective user, where plain access() would test the real one.
  return faccessat(AT_FDCWD, fs.c_str(), mode, AT_EACCESS) == 0 ? 1 : 0;
}

int path_MapUnc(const char* path, char* out, size_t size) {
  if (!path || !out) return os_Fail(winerr::INVALID_PARAMETER);
  std::string r;
  if (is_sep(path[0]) && is_sep(path[1])) {
    std::string parts[2];
    std::string rest;
    size_t n = 0;
    const char* p = path + 2;
    // Splits at either separator and drops empty steps, so "\\PLANT2\data\a\\b" becomes host
    // "PLANT2", share "data" and rest "/a/b".
    while (*p) {
      const char* e = p;
      while (*e && !is_sep(*e)) ++e;
      std::string part(p, e);
      // Refusing these steps keeps the joined path from climbing out of the net root.
      if (part == "." || part == "..") return os_Fail(winerr::BAD_PATHNAME);
      if (!part.empty()) {
        if (n < 2) parts[n] = part;
        else rest += "/" + part;
        ++n;
      }
      p = *e ? e + 1 : e;
    }
    if (n < 2) return os_Fail(winerr::BAD_PATHNAME);
    for (char c : parts[0]) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.';
      if (!ok) return os_Fail(winerr::BAD_NETPATH);
    }
    const char* root = getenv("KESTRAVA_NET_ROOT");
    if (!root || root[0] != '/') return os_Fail(winerr::BAD_NETPATH);
    r = std::string(root) + "/" + parts[0] + "/" + parts[1] + rest;
  } else if (path[0] == '\\') {
    return os_Fail(winerr::BAD_PATHNAME);
  } else {
    // Relative texts pass too, so callers that need an absolute path must test the first character
    // themselves.
    r = path;
  }
  if (r.size() >= size) return os_Fail(winerr::FILENAME_EXCED_RANGE);
  memcpy(out, r.c_str(), r.size() + 1);
  return 0;
}

int path_ResolveNoCase(const char* folder, const char* name, char* out, size_t size) {
  if (!folder || !name || !out) return os_Fail(winerr::INVALID_PARAMETER);
  const size_t nlen = strlen(name);
  bool plain = nlen > 0 && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
  for (size_t i = 0; plain && i < nlen; ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken for control
    // characters where char is signed.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') plain = false;
  }
  if (!plain) return os_Fail(winerr::INVALID_NAME);
  std::string base(folder);
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  auto give = [&](const char* step) -> int {
    // The root is a special case so that the result is "/name": path_MapUnc would read "//name" as
    // the text of another computer.
    std::string r = base == "/" ? base + step : base + "/" + step;
    if (r.size() >= size) return os_Fail(winerr::FILENAME_EXCED_RANGE);
    memcpy(out, r.c_str(), r.size() + 1);
    return 0;
  };
  struct stat st;
  std::string exact = base + "/" + name;
  if (stat(exact.c_str(), &st) == 0) return give(name);
  // ENOENT may mean a missing entry or a missing folder; opendir below tells them apart. Other
  // errors end the search here.
  if (errno != ENOENT) {
    int e = errno;
    return e == ENOTDIR ? os_Fail(winerr::PATH_NOT_FOUND) : os_FailErrno(e);
  }
  DIR* d = opendir(base.c_str());
  if (!d) {
    int e = errno;
    return e == ENOENT || e == ENOTDIR ? os_Fail(winerr::PATH_NOT_FOUND) : os_FailErrno(e);
  }
  std::string found;
  int matches = 0;
  // Reads the whole folder instead of stopping at the first match, because the count decides. For
  // "data", entries "Data" and "DATA" give 2 and are refused, whereas an exact "data" was already
  // returned above.
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name) != 0) continue;
    found = e->d_name;
    ++matches;
  }
  closedir(d);
  // Several spellings of one name cannot be told apart: none of them is taken.
  if (matches != 1) return os_Fail(winerr::FILE_NOT_FOUND);
  return give(found.c_str());
}

void path_SetRemoteSessionProbe(int (*probe)()) {
  g_remote_probe.store(probe ? probe : no_remote_session);
}

// --- Locations -------------------------------------------------------------------------------

const char* path_GetForLocation(const char* location, const char* key) {
  if (!key) {
    os_Fail(kKeyTooLong);
    return nullptr;
  }
  // Copied into t_location, so a later path_Get on this thread does not overwrite the result.
  if (!location) return put_copy(t_location, path_Get(key));
  int kind = net_ClassifyLocation(location);
  if (kind == FileUrl) {
    // Hands back the caller's own pointer, so the result lives only as long as location does.
    if (strcasecmp(key, "KSV_LOGGED_DATA") == 0) return location;
    if (strncasecmp(location, "PROVIDER=", 9) == 0 || strcasecmp(key, "KSV_CURRENT_CONFIG") == 0)
      return put_copy(t_location, path_Get(key));
    std::string text = location_path(location);
    if (text.size() >= PATH_BUFFER) {
      os_Fail(winerr::FILENAME_EXCED_RANGE);
      return nullptr;
    }
    const char* folder = strncmp(key, "KSV_", 4) == 0 ? key + 4 : key;
    // For "/plant/a/b.cfg" and "KSV_BIN" this tries "/plant/a/BIN", "/plant/BIN" and "/BIN". Each
    // round cuts the text at its last separator, so the loop ends once none is left. A candidate
    // that is too long is passed over, as shorter ones follow.
    for (;;) {
      size_t sep = text.rfind('\\');
      if (sep == std::string::npos) sep = text.rfind('/');
      if (sep == std::string::npos) break;
      std::string candidate = text.substr(0, sep + 1) + folder;
      if (candidate.size() < PATH_BUFFER && holds_file(candidate)) return put(t_location, candidate);
      text.resize(sep);
    }
    return put_copy(t_location, path_Get(key));
  }
  if (net_IsLocalHost(location)) return put_copy(t_location, path_Get(key));
  // The variable's text is returned as it is: no registry indirection is resolved, and the pointer
  // leads into the environment.
  const char* own = env_Find(key);
  if (own && strlen(own) >= 2) return own;
  // For location "PLANT2" and product "Demo", "KSV_BIN" gives "\\PLANT2\Demo\BIN", but
  // "EXPORTED_DATA", lacking the prefix, gives "\\PLANT2\EXPORTED_DATA" without a product step.
  std::string share = strncmp(key, "KSV_", 4) == 0
                          ? std::string("\\\\") + location + "\\" + sys_ProductName() + "\\" + (key + 4)
                          : std::string("\\\\") + location + "\\" + key;
  if (share.size() >= PATH_BUFFER) {
    os_Fail(winerr::FILENAME_EXCED_RANGE);
    return nullptr;
  }
  const char* name = strip_ksv(key);
  // Other keys return the share's text without looking at the file system, so the folder may not
  // exist.
  if (!is_folder_key(name)) return put(t_location, share);
  std::string fs = fs_path(share.c_str());
  if (!fs.empty()) {
    if (!exists(fs.c_str())) make_folder(fs.c_str());
    if (file_HasAccess(share.c_str(), GENERIC_WRITE)) return put(t_location, share);
  }
  // When the other computer's folder cannot be written, this computer's folder for the same key
  // takes its place.
  return put_copy(t_location, path_Get(name));
}

// --- Components of the suite -------------------------------------------------------------------

const char* path_SearchStandard(const char* name, int programs) {
  // Cleared first, so a search that finds nothing returns an empty text and not the previous hit.
  t_search.clear();
  if (!name || !*name || strchr(name, '/')) return t_search.c_str();
  std::string folders;
  char exe[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    char* slash = strrchr(exe, '/');
    if (slash) {
      *slash = '\0';
      folders = std::string(exe[0] ? exe : "/");
    }
  }
  const char* var = getenv(programs ? "PATH" : "LD_LIBRARY_PATH");
  if (var && *var) folders += std::string(":") + var;
  size_t pos = 0;
  // "<=" lets the last entry be handled, after which pos lies beyond the end. If the program's
  // folder is unknown, the list starts with ':' and that empty entry is skipped.
  while (pos <= folders.size()) {
    size_t end = folders.find(':', pos);
    if (end == std::string::npos) end = folders.size();
    std::string dir = folders.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // never the current folder
    std::string candidate = dir + "/" + name;
    if (is_file(candidate)) {
      t_search = candidate;
      break;
    }
  }
  return t_search.c_str();
}

const char* path_FindDll(const char* location, const char* code, const char* suffix) {
  std::string hit = find_component(location, code, suffix, 0);
  if (hit.empty()) return nullptr;
  // find_component returns at most 256 characters, so put does not refuse the path here.
  return put(t_dll, hit);
}

const char* path_FindExe(const char* location, const char* code, const char* suffix) {
  std::string hit = find_component(location, code, suffix, 1);
  if (hit.empty()) return nullptr;
  std::string quoted = "\"" + hit + "\"";
  // At most 256 characters, two quotes and the terminator make 259 bytes, which fit t_exe without
  // a check.
  memcpy(t_exe, quoted.c_str(), quoted.size() + 1);
  return t_exe;
}
