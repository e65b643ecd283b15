#include "platform/registry.h"

#include "platform/event.h"
#include "platform/objname.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using winerr::ACCESS_DENIED;
using winerr::FILE_NOT_FOUND;
using winerr::INVALID_HANDLE;
using winerr::INVALID_PARAMETER;

// ---------------------------------------------------------------------------------------------
// Store folders.

constexpr int kRoots = 7;
constexpr int kRootUsers = 3;
const char* const kRootNames[kRoots] = {
    "HKEY_CLASSES_ROOT",     "HKEY_CURRENT_USER",   "HKEY_LOCAL_MACHINE", "HKEY_USERS",
    "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA"};

std::once_flag g_dirs_once;
std::string g_store, g_volatile;

std::string absolute(std::string p) {
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

void resolve_dirs() {
  const char* v = getenv("KESTRAVA_REGISTRY_DIR");
  g_store = absolute((v && *v) ? v : "/var/lib/kestrava/registry");
  g_volatile = os_RunDir() + "/registry";
}

const std::string& tree_dir(bool vol) {
  std::call_once(g_dirs_once, resolve_dirs);
  return vol ? g_volatile : g_store;
}

// The folder of a tree is used only when it is one to trust (os_UseFolders): the persistent
// store as it is named, the volatile one as a folder of the run folder. With make it is created
// when missing. 0, or the Windows error.
uint32_t tree_check(bool vol, bool make) {
  const std::string& dir = tree_dir(vol);
  const std::string& root = vol ? os_RunDir() : dir;
  if (os_UseFolders(root.c_str(), dir.c_str(), make) != 0) return os_GetLastError();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Names: folded to ASCII lower case and escaped into one safe file name.

constexpr size_t kMaxStep = 250;

bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr(" _-.,;:=+@#$()[]{}~!&'", c);
}

bool escape(const char* s, size_t n, std::string* out) {
  out->clear();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (plain(c) && c != 0 && !(i == 0 && c == '.')) {
      out->push_back(static_cast<char>(c));
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out->append(hex);
    }
  }
  return out->size() <= kMaxStep;
}

// Splits a key path on '\' into escaped steps (and their own spelling). NULL or "" is no step;
// a single trailing '\' is tolerated, an empty step elsewhere is refused.
uint32_t split(const char* subkey, std::vector<std::string>* steps, std::vector<std::string>* raw) {
  steps->clear();
  if (raw) raw->clear();
  if (!subkey || !*subkey) return 0;
  const char* p = subkey;
  for (;;) {
    const char* e = strchr(p, '\\');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    if (n == 0) {
      if (!e && p != subkey) break;  // trailing backslash
      return INVALID_PARAMETER;
    }
    std::string s;
    if (!escape(p, n, &s)) return winerr::FILENAME_EXCED_RANGE;
    steps->push_back("k-" + s);
    if (raw) raw->emplace_back(p, n);
    if (!e) break;
    p = e + 1;
  }
  return 0;
}

uint32_t value_file(const char* name, std::string* out) {
  std::string s;
  if (!escape(name ? name : "", name ? strlen(name) : 0, &s)) return winerr::FILENAME_EXCED_RANGE;
  *out = "v-" + s;
  return 0;
}

// The (folded) name that a value file stands for: all there is of a value that can't be read.
std::string value_name(const std::string& file) {
  std::string out;
  for (size_t i = 2; i < file.size(); ++i) {
    unsigned v;
    if (file[i] == '%' && i + 2 < file.size() && sscanf(file.c_str() + i + 1, "%2X", &v) == 1) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(file[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Small file helpers.

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Files of the store are read with these and then checked to be regular files: a FIFO that a
// member of the group put in a key must not hold its reader in open or read.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool is_regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

uint32_t werr(int e) { return os_WinError(e); }

bool write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    ssize_t w = write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The largest file of the store a reader takes (a value: header, name and data); a writer
// refuses a value that would not fit, with the same error.
constexpr size_t kMaxFile = size_t{64} << 20;

bool read_all(int fd, std::string* out) {
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return true;
    out->append(buf, static_cast<size_t>(r));
    if (out->size() > kMaxFile) {
      errno = EFBIG;
      return false;
    }
  }
}

bool has_name(int dirfd) {
  struct stat st;
  return fstatat(dirfd, ".name", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool is_deleted(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// Rights of a new folder or file: the shared rights, or the plain default when sec is NULL.
int apply(int fd, const OsSecurity* sec, bool dir) {
  if (!sec) return 0;
  if (fchown(fd, static_cast<uid_t>(-1), sec->gid) != 0 && errno != EPERM) return -1;
  return fchmod(fd, dir ? sec->dir_mode : sec->file_mode);
}

std::atomic<uint32_t> g_seq{0};

std::string temp_name(const char* kind) {
  char b[64];
  snprintf(b, sizeof b, "%s.%d.%u", kind, static_cast<int>(getpid()), g_seq.fetch_add(1));
  return b;
}

// Opens (creating when missing) the folder of the tree that holds the temporaries of that tree:
// renames from there into a key are atomic and leave no half-written file in a key.
int open_tmp(bool vol, uint32_t* err) {
  if ((*err = tree_check(vol, true)) != 0) return -1;
  std::string p = tree_dir(vol) + "/.tmp";
  int fd = open(p.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT) {
    if (os_MakeDirs(p.c_str()) != 0) {
      *err = os_GetLastError();
      return -1;
    }
    fd = open(p.c_str(), kDirFlags);
  }
  if (fd < 0) *err = werr(errno);
  return fd;
}

// Opens the folder of a root in a tree, then each step; with make, missing folders are made as
// plain levels (the volatile tree's mirror of a persistent parent).
int walk(bool vol, int root, const std::vector<std::string>& steps, size_t n, bool make,
         uint32_t* err) {
  if ((*err = tree_check(vol, make)) != 0) return -1;
  std::string rp = tree_dir(vol) + "/" + kRootNames[root];
  Fd fd(open(rp.c_str(), kDirFlags));
  if (fd.fd < 0 && errno == ENOENT && make) {
    if (os_MakeDirs(rp.c_str()) != 0) {
      *err = os_GetLastError();
      return -1;
    }
    fd = Fd(open(rp.c_str(), kDirFlags));
  }
  if (fd.fd < 0) {
    *err = werr(errno);
    return -1;
  }
  for (size_t i = 0; i < n; ++i) {
    Fd next(openat(fd.fd, steps[i].c_str(), kDirFlags));
    if (next.fd < 0 && errno == ENOENT && make) {
      if (mkdirat(fd.fd, steps[i].c_str(), 0777) == 0) {
        Fd made(openat(fd.fd, steps[i].c_str(), kDirFlags));
        if (made.fd >= 0) apply(made.fd, os_SharedSecurity(), true);
      } else if (errno != EEXIST) {
        *err = werr(errno);
        return -1;
      }
      next = Fd(openat(fd.fd, steps[i].c_str(), kDirFlags));
    }
    if (next.fd < 0) {
      *err = (errno == ENOTDIR || errno == ELOOP) ? FILE_NOT_FOUND : werr(errno);
      return -1;
    }
    fd = std::move(next);
  }
  return fd.release();
}

// Finds an existing key: the persistent tree first, then the volatile one. The folder of a root
// always counts as existing.
int find_key(int root, const std::vector<std::string>& steps, bool* vol, uint32_t* err) {
  uint32_t e1 = 0, e2 = 0;
  int fd = walk(false, root, steps, steps.size(), steps.empty(), &e1);
  if (fd >= 0) {
    if (steps.empty() || has_name(fd)) {
      *vol = false;
      return fd;
    }
    close(fd);
    e1 = FILE_NOT_FOUND;
  }
  if (!steps.empty()) {
    fd = walk(true, root, steps, steps.size(), false, &e2);
    if (fd >= 0) {
      if (has_name(fd)) {
        *vol = true;
        return fd;
      }
      close(fd);
      e2 = FILE_NOT_FOUND;
    }
  }
  *err = (e1 == ACCESS_DENIED || e2 == ACCESS_DENIED) ? ACCESS_DENIED : FILE_NOT_FOUND;
  return -1;
}

uint32_t check_access(int fd, uint32_t sam) {
  int mode = 0;
  if (sam & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY)) mode |= R_OK | X_OK;
  if (sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK)) mode |= W_OK | X_OK;
  if (mode && faccessat(fd, ".", mode, AT_EACCESS) != 0) return werr(errno);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Handles.

struct KeyObj {
  int root = 0;
  std::vector<std::string> steps;
  bool vol = false;
  int fd = -1;
  uint32_t sam = 0;
  ~KeyObj() {
    if (fd >= 0) close(fd);
  }
};

std::mutex g_handles_mutex;
std::unordered_map<uintptr_t, std::shared_ptr<KeyObj>>* g_handles = nullptr;
uintptr_t g_next_handle = 0x1000;

bool predefined(HKEY k, int* idx) {
  uintptr_t v = reinterpret_cast<uintptr_t>(k);
  if (v < 0x80000000u || v >= 0x80000000u + kRoots) return false;
  *idx = static_cast<int>(v - 0x80000000u);
  return true;
}

HKEY add_handle(std::shared_ptr<KeyObj> obj) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  if (!g_handles) g_handles = new std::unordered_map<uintptr_t, std::shared_ptr<KeyObj>>();
  uintptr_t id = g_next_handle;
  g_next_handle += 8;
  if (g_next_handle >= 0x80000000u) g_next_handle = 0x1000;
  (*g_handles)[id] = std::move(obj);
  return reinterpret_cast<HKEY>(id);
}

std::shared_ptr<KeyObj> find_handle(HKEY k) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  if (!g_handles) return nullptr;
  auto it = g_handles->find(reinterpret_cast<uintptr_t>(k));
  return it == g_handles->end() ? nullptr : it->second;
}

std::string own_uid() { return std::to_string(static_cast<unsigned long>(geteuid())); }

// The place a handle stands for: a root and the steps below it. For a predefined root *obj stays
// empty; HKEY_CURRENT_USER is HKEY_USERS\<uid>.
uint32_t base_of(HKEY k, std::shared_ptr<KeyObj>* obj, int* root, std::vector<std::string>* steps) {
  int idx;
  steps->clear();
  obj->reset();
  if (predefined(k, &idx)) {
    if (idx == 1) {
      *root = kRootUsers;
      steps->push_back("k-" + own_uid());
    } else {
      *root = idx;
    }
    return 0;
  }
  *obj = find_handle(k);
  if (!*obj) return INVALID_HANDLE;
  if (is_deleted((*obj)->fd)) return winerr::KEY_DELETED;
  *root = (*obj)->root;
  *steps = (*obj)->steps;
  return 0;
}

// A handle's key (a temporary one for a predefined root) with the rights the operation needs.
uint32_t target(HKEY k, uint32_t need, std::shared_ptr<KeyObj>* out) {
  int idx;
  if (predefined(k, &idx)) {
    auto obj = std::make_shared<KeyObj>();
    std::vector<std::string> steps;
    int root;
    base_of(k, out, &root, &steps);
    uint32_t err = 0;
    bool vol = false;
    int fd = find_key(root, steps, &vol, &err);
    if (fd < 0) return err;
    obj->root = root;
    obj->steps = steps;
    obj->vol = vol;
    obj->fd = fd;
    obj->sam = KEY_ALL_ACCESS;
    *out = obj;
    return 0;
  }
  *out = find_handle(k);
  if (!*out) return INVALID_HANDLE;
  if (((*out)->sam & need) != need) return ACCESS_DENIED;
  if (is_deleted((*out)->fd)) return winerr::KEY_DELETED;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Key creation: a complete folder (with its ".name") is made among the temporaries and moved
// into place with RENAME_NOREPLACE, so exactly one of several racing creators sees it created.
// A folder that is already there without ".name" (the volatile mirror of a persistent key, or
// a creation cut short) becomes the key when its ".name" is published the same way.

uint32_t create_level(bool vol, int root, const std::vector<std::string>& steps, size_t n,
                      const std::string& raw, const OsSecurity* sec, bool* created) {
  uint32_t err = 0;
  Fd parent(walk(vol, root, steps, n - 1, vol || n == 1, &err));
  if (parent.fd < 0) return err;
  Fd tmp(open_tmp(vol, &err));
  if (tmp.fd < 0) return err;
  std::string tname = temp_name("k");
  if (mkdirat(tmp.fd, tname.c_str(), 0777) != 0) return werr(errno);
  Fd tdir(openat(tmp.fd, tname.c_str(), kDirFlags));
  bool ok = tdir.fd >= 0 && apply(tdir.fd, sec, true) == 0;
  if (ok) {
    Fd nf(openat(tdir.fd, ".name", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ok = nf.fd >= 0 && apply(nf.fd, sec, false) == 0 && write_all(nf.fd, raw.data(), raw.size());
  }
  if (!ok) {
    uint32_t e = werr(errno);
    unlinkat(tdir.fd, ".name", 0);
    unlinkat(tmp.fd, tname.c_str(), AT_REMOVEDIR);
    return e;
  }
  const std::string& step = steps[n - 1];
  uint32_t result = 0;
  *created = false;
  if (renameat2(tmp.fd, tname.c_str(), parent.fd, step.c_str(), RENAME_NOREPLACE) == 0) {
    *created = true;
    if (!vol) fsync(parent.fd);
    return 0;
  }
  if (errno != EEXIST) {
    result = werr(errno);
  } else {
    Fd there(openat(parent.fd, step.c_str(), kDirFlags));
    if (there.fd < 0) {
      result = (errno == ENOTDIR || errno == ELOOP) ? ACCESS_DENIED : werr(errno);
    } else if (renameat2(tdir.fd, ".name", there.fd, ".name", RENAME_NOREPLACE) == 0) {
      *created = true;
    } else if (errno != EEXIST) {
      result = werr(errno);
    }
  }
  unlinkat(tdir.fd, ".name", 0);
  unlinkat(tmp.fd, tname.c_str(), AT_REMOVEDIR);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Values: a file of 16 header bytes, the value's own name, then its data; little-endian.

struct ValueHeader {
  char magic[4];      // "KRV1"
  uint8_t type[4];
  uint8_t name_len[4];
  uint8_t data_len[4];
};
static_assert(sizeof(ValueHeader) == 16);
static_assert(offsetof(ValueHeader, magic) == 0);
static_assert(offsetof(ValueHeader, type) == 4);
static_assert(offsetof(ValueHeader, name_len) == 8);
static_assert(offsetof(ValueHeader, data_len) == 12);

void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct Value {
  uint32_t type = 0;
  std::string name;
  std::string data;
};

uint32_t read_value(int keyfd, const std::string& file, Value* v) {
  Fd fd(openat(keyfd, file.c_str(), kFileFlags));
  if (fd.fd < 0) return errno == ELOOP ? winerr::REGISTRY_CORRUPT : werr(errno);
  if (!is_regular(fd.fd)) return winerr::REGISTRY_CORRUPT;
  std::string raw;
  if (!read_all(fd.fd, &raw)) return werr(errno);
  ValueHeader h;
  if (raw.size() < sizeof h) return winerr::REGISTRY_CORRUPT;
  memcpy(&h, raw.data(), sizeof h);
  uint64_t nl = load_u32(h.name_len), dl = load_u32(h.data_len);
  if (memcmp(h.magic, "KRV1", 4) != 0 || sizeof h + nl + dl != raw.size())
    return winerr::REGISTRY_CORRUPT;
  v->type = load_u32(h.type);
  v->name = raw.substr(sizeof h, nl);
  v->data = raw.substr(sizeof h + nl);
  return 0;
}

// Sorted entries of a folder with a prefix.
std::vector<std::string> list(int dirfd, const char* prefix) {
  std::vector<std::string> out;
  // A description of its own: a dup would share the read position with other threads.
  int d = openat(dirfd, ".", kDirFlags);
  if (d < 0) return out;
  DIR* dir = fdopendir(d);
  if (!dir) {
    close(d);
    return out;
  }
  size_t pl = strlen(prefix);
  while (struct dirent* e = readdir(dir)) {
    if (strncmp(e->d_name, prefix, pl) == 0) out.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// Subkey folders that are keys (they hold ".name").
std::vector<std::string> list_keys(int dirfd) {
  std::vector<std::string> out;
  for (const std::string& s : list(dirfd, "k-")) {
    Fd sub(openat(dirfd, s.c_str(), kDirFlags));
    if (sub.fd >= 0 && has_name(sub.fd)) out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Change notification: one inotify descriptor per armed registration, served by one watcher
// thread per process that sets the caller's event at the first matching change and drops the
// registration (one notification per arming).

struct Watch {
  int ifd = -1;
  uint32_t filter = 0;
  bool subtree = false;
  int event = -1;
  uintptr_t handle = 0;
  struct Dir {
    bool top;          // the key's own folder (its going away is a change in any case)
    std::string path;  // to watch subfolders that appear later
  };
  std::unordered_map<int, Dir> dirs;  // by watch descriptor
};

std::mutex g_watch_mutex;
std::unordered_map<uint64_t, Watch>* g_watches = nullptr;
uint64_t g_next_watch = 1;
int g_epoll = -1;
std::once_flag g_watch_once;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Watches a key folder (and with recurse its subkeys); true when a value is already there.
bool add_watches(Watch* w, int dirfd, bool top, bool recurse) {
  char p[64], real[PATH_MAX];
  snprintf(p, sizeof p, "/proc/self/fd/%d", dirfd);
  int wd = inotify_add_watch(w->ifd, p, kWatchMask);
  ssize_t n = readlink(p, real, sizeof real - 1);
  if (wd >= 0) w->dirs[wd] = {top, n > 0 ? std::string(real, static_cast<size_t>(n)) : ""};
  bool values = !list(dirfd, "v-").empty();
  if (!recurse) return values;
  for (const std::string& s : list(dirfd, "k-")) {
    Fd sub(openat(dirfd, s.c_str(), kDirFlags));
    if (sub.fd >= 0 && add_watches(w, sub.fd, false, true)) values = true;
  }
  return values;
}

void drop_watch_locked(uint64_t id, bool signal) {
  auto it = g_watches->find(id);
  if (it == g_watches->end()) return;
  if (signal) os_EventSet(it->second.event);
  epoll_ctl(g_epoll, EPOLL_CTL_DEL, it->second.ifd, nullptr);
  close(it->second.ifd);
  g_watches->erase(it);
}

// Whether one inotify event is a change the registration asked for; new subfolders of a
// subtree registration are watched as they appear.
bool matches(Watch* w, const struct inotify_event* e) {
  if (e->mask & IN_Q_OVERFLOW) return true;
  if (e->mask & IN_IGNORED) return false;
  auto it = w->dirs.find(e->wd);
  if (it == w->dirs.end()) return false;
  if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return it->second.top;  // the key went away
  const char* n = e->len ? e->name : "";
  uint32_t f = w->filter;
  constexpr uint32_t kEntry = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (!*n)
    return (e->mask & IN_ATTRIB) &&
           (f & (REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_SECURITY));
  if (strncmp(n, "v-", 2) == 0) return (e->mask & kEntry) && (f & REG_NOTIFY_CHANGE_LAST_SET);
  if (strncmp(n, "k-", 2) == 0) {
    if (w->subtree && (e->mask & (IN_CREATE | IN_MOVED_TO)) && (e->mask & IN_ISDIR) &&
        !it->second.path.empty()) {
      std::string sub = it->second.path + "/" + n;
      Fd fd(open(sub.c_str(), kDirFlags));
      // A value set in the new key before its watch stood is a change not to be missed.
      if (fd.fd >= 0 && add_watches(w, fd.fd, false, true) && (f & REG_NOTIFY_CHANGE_LAST_SET))
        return true;
    }
    return (e->mask & kEntry) && (f & REG_NOTIFY_CHANGE_NAME);
  }
  if (strcmp(n, ".name") == 0)  // a key appeared in a folder that was only a level before
    return (e->mask & (IN_CREATE | IN_MOVED_TO)) && (f & REG_NOTIFY_CHANGE_NAME);
  return false;
}

void watcher() {
  struct epoll_event evs[16];
  for (;;) {
    int n = epoll_wait(g_epoll, evs, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      std::lock_guard<std::mutex> lock(g_watch_mutex);
      auto it = g_watches->find(id);
      if (it == g_watches->end()) continue;
      Watch* w = &it->second;
      alignas(struct inotify_event) char buf[8192];
      bool fire = false;
      for (;;) {
        ssize_t r = read(w->ifd, buf, sizeof buf);
        if (r <= 0) break;
        for (ssize_t off = 0; off < r;) {
          auto* e = reinterpret_cast<struct inotify_event*>(buf + off);
          if (matches(w, e)) fire = true;
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
      }
      if (fire) drop_watch_locked(id, true);
    }
  }
}

void start_watcher() {
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  g_watches = new std::unordered_map<uint64_t, Watch>();
  g_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (g_epoll >= 0) std::thread(watcher).detach();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const char* os_RegistryDir() { return tree_dir(false).c_str(); }
const char* os_RegistryVolatileDir() { return tree_dir(true).c_str(); }

uint32_t os_RegCreateKeyEx(HKEY key, const char* subkey, uint32_t, char*, uint32_t options,
                           uint32_t sam, const OsSecurity* security, HKEY* result,
                           uint32_t* disposition) {
  OsErrorKeeper keep;
  if (!result) return INVALID_PARAMETER;
  if (options & ~REG_OPTION_VOLATILE) return INVALID_PARAMETER;
  std::shared_ptr<KeyObj> base;
  int root;
  std::vector<std::string> steps, comps, raw;
  uint32_t rc = base_of(key, &base, &root, &steps);
  if (rc) return rc;
  if ((rc = split(subkey, &comps, &raw)) != 0) return rc;
  // HKEY_CURRENT_USER's own key is made on first use.
  size_t first = steps.size();
  int idx;
  if (predefined(key, &idx) && idx == 1) {
    first = 0;
    raw.insert(raw.begin(), own_uid());
  }
  std::vector<std::string> full = steps;
  full.insert(full.end(), comps.begin(), comps.end());
  bool want_vol = (options & REG_OPTION_VOLATILE) != 0;
  bool parent_vol = base ? base->vol : false;
  bool created = false;
  Fd fd;
  bool vol = parent_vol;
  if (full.empty() || first == full.size()) {
    uint32_t err = 0;
    fd = Fd(find_key(root, full, &vol, &err));
    if (fd.fd < 0) return err;
  }
  for (size_t i = first; i < full.size(); ++i) {
    std::vector<std::string> level(full.begin(), full.begin() + static_cast<long>(i) + 1);
    uint32_t err = 0;
    bool lvol = false;
    Fd found(find_key(root, level, &lvol, &err));
    created = false;
    if (found.fd < 0) {
      if (err != FILE_NOT_FOUND) return err;
      // Missing keys on the way are made persistent: on an empty store the volatile marker
      // may be the first key of all, and its parents stand for keys that a system always has.
      bool make_vol = (want_vol && i + 1 == full.size()) || parent_vol;
      if (parent_vol && !want_vol) return winerr::CHILD_MUST_BE_VOLATILE;
      // Creating below an opened key needs the right to; opening an existing one does not.
      if (base && i == steps.size() && (base->sam & KEY_CREATE_SUB_KEY) == 0) return ACCESS_DENIED;
      rc = create_level(make_vol, root, full, i + 1, raw[i - (full.size() - raw.size())],
                        security, &created);
      if (rc) return rc;
      found = Fd(find_key(root, level, &lvol, &err));
      if (found.fd < 0) return err;
    }
    parent_vol = lvol;
    vol = lvol;
    fd = std::move(found);
  }
  if (!created && (rc = check_access(fd.fd, sam)) != 0) return rc;
  auto obj = std::make_shared<KeyObj>();
  obj->root = root;
  obj->steps = full;
  obj->vol = vol;
  obj->fd = fd.release();
  obj->sam = sam;
  *result = add_handle(std::move(obj));
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return 0;
}

uint32_t os_RegOpenKeyEx(HKEY key, const char* subkey, uint32_t, uint32_t sam, HKEY* result) {
  OsErrorKeeper keep;
  if (!result) return INVALID_PARAMETER;
  std::shared_ptr<KeyObj> base;
  int root;
  std::vector<std::string> steps, comps;
  uint32_t rc = base_of(key, &base, &root, &steps);
  if (rc) return rc;
  if ((rc = split(subkey, &comps, nullptr)) != 0) return rc;
  steps.insert(steps.end(), comps.begin(), comps.end());
  bool vol = false;
  uint32_t err = 0;
  Fd fd(find_key(root, steps, &vol, &err));
  if (fd.fd < 0) return err;
  if ((rc = check_access(fd.fd, sam)) != 0) return rc;
  auto obj = std::make_shared<KeyObj>();
  obj->root = root;
  obj->steps = steps;
  obj->vol = vol;
  obj->fd = fd.release();
  obj->sam = sam;
  *result = add_handle(std::move(obj));
  return 0;
}

uint32_t os_RegCloseKey(HKEY key) {
  OsErrorKeeper keep;
  int idx;
  if (predefined(key, &idx)) return 0;
  std::shared_ptr<KeyObj> obj;
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    if (!g_handles) return INVALID_HANDLE;
    auto it = g_handles->find(reinterpret_cast<uintptr_t>(key));
    if (it == g_handles->end()) return INVALID_HANDLE;
    obj = std::move(it->second);
    g_handles->erase(it);
  }
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  if (g_watches) {
    std::vector<uint64_t> ids;
    for (auto& kv : *g_watches)
      if (kv.second.handle == reinterpret_cast<uintptr_t>(key)) ids.push_back(kv.first);
    for (uint64_t id : ids) drop_watch_locked(id, true);
  }
  return 0;
}

uint32_t os_RegQueryValueEx(HKEY key, const char* name, uint32_t*, uint32_t* type, void* data,
                            uint32_t* size) {
  OsErrorKeeper keep;
  if (data && !size) return INVALID_PARAMETER;
  std::shared_ptr<KeyObj> obj;
  uint32_t rc = target(key, KEY_QUERY_VALUE, &obj);
  if (rc) return rc;
  std::string file;
  if ((rc = value_file(name, &file)) != 0) return rc;
  Value v;
  if ((rc = read_value(obj->fd, file, &v)) != 0) return rc;
  if (type) *type = v.type;
  uint32_t n = static_cast<uint32_t>(v.data.size());
  if (data && *size < n) {
    *size = n;
    return winerr::MORE_DATA;
  }
  if (data) memcpy(data, v.data.data(), n);
  if (size) *size = n;
  return 0;
}

uint32_t os_RegQueryValueOwner(HKEY key, const char* name, uid_t* uid, gid_t* gid) {
  OsErrorKeeper keep;
  std::shared_ptr<KeyObj> obj;
  uint32_t rc = target(key, KEY_QUERY_VALUE, &obj);
  if (rc) return rc;
  std::string file;
  if ((rc = value_file(name, &file)) != 0) return rc;
  struct stat st;
  if (fstatat(obj->fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return werr(errno);
  if (!S_ISREG(st.st_mode)) return winerr::REGISTRY_CORRUPT;
  // A file that others may rewrite in place holds the words of whoever did so last.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return winerr::ACCESS_DENIED;
  if (uid) *uid = st.st_uid;
  if (gid) *gid = st.st_gid;
  return 0;
}

uint32_t os_RegSetValueEx(HKEY key, const char* name, uint32_t, uint32_t type, const void* data,
                          uint32_t size) {
  OsErrorKeeper keep;
  if (!data && size) return winerr::NOACCESS;
  std::shared_ptr<KeyObj> obj;
  uint32_t rc = target(key, KEY_SET_VALUE, &obj);
  if (rc) return rc;
  std::string file;
  if ((rc = value_file(name, &file)) != 0) return rc;
  size_t nl = name ? strlen(name) : 0;
  if (sizeof(ValueHeader) + nl + size > kMaxFile) return werr(EFBIG);
  if ((rc = check_access(obj->fd, KEY_SET_VALUE)) != 0) return rc;
  uint32_t err = 0;
  Fd tmp(open_tmp(obj->vol, &err));
  if (tmp.fd < 0) return err;
  std::string tname = temp_name("v");
  Fd f(openat(tmp.fd, tname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (f.fd < 0) return werr(errno);
  // A value has the rights of its key, except that only its writer may write the file in place:
  // everyone else replaces it, so that the file's owner is always whoever wrote the value.
  struct stat st;
  if (fstat(obj->fd, &st) == 0) {
    if (fchown(f.fd, static_cast<uid_t>(-1), st.st_gid) != 0) { /* not a member: keep ours */ }
    fchmod(f.fd, st.st_mode & 0644);
  }
  ValueHeader h;
  memcpy(h.magic, "KRV1", 4);
  store_u32(h.type, type);
  store_u32(h.name_len, static_cast<uint32_t>(nl));
  store_u32(h.data_len, size);
  std::string buf(reinterpret_cast<const char*>(&h), sizeof h);
  if (nl) buf.append(name, nl);
  if (size) buf.append(static_cast<const char*>(data), size);
  bool ok = write_all(f.fd, buf.data(), buf.size()) && (obj->vol || fdatasync(f.fd) == 0);
  if (ok && renameat(tmp.fd, tname.c_str(), obj->fd, file.c_str()) == 0) {
    if (!obj->vol) fsync(obj->fd);
    return 0;
  }
  rc = werr(errno);
  unlinkat(tmp.fd, tname.c_str(), 0);
  return rc;
}

uint32_t os_RegDeleteValue(HKEY key, const char* name) {
  OsErrorKeeper keep;
  std::shared_ptr<KeyObj> obj;
  uint32_t rc = target(key, KEY_SET_VALUE, &obj);
  if (rc) return rc;
  std::string file;
  if ((rc = value_file(name, &file)) != 0) return rc;
  if (unlinkat(obj->fd, file.c_str(), 0) != 0) return werr(errno);
  if (!obj->vol) fsync(obj->fd);
  return 0;
}

uint32_t os_RegDeleteKey(HKEY key, const char* subkey) {
  OsErrorKeeper keep;
  std::shared_ptr<KeyObj> base;
  int root;
  std::vector<std::string> steps, comps;
  uint32_t rc = base_of(key, &base, &root, &steps);
  if (rc) return rc;
  if ((rc = split(subkey, &comps, nullptr)) != 0) return rc;
  steps.insert(steps.end(), comps.begin(), comps.end());
  if (steps.empty()) return ACCESS_DENIED;
  bool vol = false;
  uint32_t err = 0;
  Fd fd(find_key(root, steps, &vol, &err));
  if (fd.fd < 0) return err;
  if (!list_keys(fd.fd).empty()) return ACCESS_DENIED;
  Fd mirror;
  if (!vol) {
    mirror = Fd(walk(true, root, steps, steps.size(), false, &err));
    if (mirror.fd >= 0 && !list(mirror.fd, "k-").empty()) return ACCESS_DENIED;
  }
  Fd parent(walk(vol, root, steps, steps.size() - 1, false, &err));
  if (parent.fd < 0) return err;
  Fd tmp(open_tmp(vol, &err));
  if (tmp.fd < 0) return err;
  // Gone at once for everyone: moved out of the tree first, then emptied at leisure.
  std::string dname = temp_name("d");
  if (renameat(parent.fd, steps.back().c_str(), tmp.fd, dname.c_str()) != 0) return werr(errno);
  if (!vol) fsync(parent.fd);
  for (int tries = 0; tries < 5; ++tries) {
    for (const std::string& e : list(fd.fd, "")) {
      if (e == "." || e == "..") continue;
      if (unlinkat(fd.fd, e.c_str(), 0) != 0 && errno == EISDIR)
        unlinkat(fd.fd, e.c_str(), AT_REMOVEDIR);
    }
    if (unlinkat(tmp.fd, dname.c_str(), AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) break;
  }
  if (mirror.fd >= 0) {
    Fd mparent(walk(true, root, steps, steps.size() - 1, false, &err));
    if (mparent.fd >= 0) unlinkat(mparent.fd, steps.back().c_str(), AT_REMOVEDIR);
  }
  return 0;
}

uint32_t os_RegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* name_len, uint32_t*,
                         uint32_t* type, void* data, uint32_t* size) {
  OsErrorKeeper keep;
  if (!name || !name_len || (data && !size)) return INVALID_PARAMETER;
  std::shared_ptr<KeyObj> obj;
  uint32_t rc = target(key, KEY_QUERY_VALUE, &obj);
  if (rc) return rc;
  std::vector<std::string> files = list(obj->fd, "v-");
  if (index >= files.size()) return winerr::NO_MORE_ITEMS;
  Value v;
  if ((rc = read_value(obj->fd, files[index], &v)) != 0) {
    // Named all the same, so that a listing can say which value it leaves out and go on.
    std::string n = value_name(files[index]);
    if (n.size() + 1 <= *name_len) {
      memcpy(name, n.c_str(), n.size() + 1);
      *name_len = static_cast<uint32_t>(n.size());
    }
    return rc;
  }
  uint32_t n = static_cast<uint32_t>(v.data.size());
  bool name_fits = v.name.size() + 1 <= *name_len;
  bool data_fits = !data || *size >= n;
  if (size) *size = n;
  if (!name_fits || !data_fits) return winerr::MORE_DATA;
  memcpy(name, v.name.data(), v.name.size());
  name[v.name.size()] = '\0';
  *name_len = static_cast<uint32_t>(v.name.size());
  if (type) *type = v.type;
  if (data) memcpy(data, v.data.data(), n);
  return 0;
}

uint32_t os_RegEnumKey(HKEY key, uint32_t index, char* name, uint32_t name_size) {
  OsErrorKeeper keep;
  if (!name) return INVALID_PARAMETER;
  std::shared_ptr<KeyObj> obj;
  uint32_t rc = target(key, KEY_ENUMERATE_SUB_KEYS, &obj);
  if (rc) return rc;
  struct Entry {
    std::string step;
    int dirfd;
  };
  std::vector<Entry> all;
  for (const std::string& s : list_keys(obj->fd)) all.push_back({s, obj->fd});
  Fd mirror;
  if (!obj->vol) {
    uint32_t err = 0;
    mirror = Fd(walk(true, obj->root, obj->steps, obj->steps.size(), false, &err));
    if (mirror.fd >= 0)
      for (const std::string& s : list_keys(mirror.fd)) all.push_back({s, mirror.fd});
  }
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.step < b.step; });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Entry& a, const Entry& b) { return a.step == b.step; }),
            all.end());
  if (index >= all.size()) return winerr::NO_MORE_ITEMS;
  Fd sub(openat(all[index].dirfd, all[index].step.c_str(), kDirFlags));
  if (sub.fd < 0) return werr(errno);
  Fd nf(openat(sub.fd, ".name", kFileFlags));
  std::string spelling;
  if (nf.fd >= 0 && !is_regular(nf.fd)) return winerr::REGISTRY_CORRUPT;
  if (nf.fd < 0 || !read_all(nf.fd, &spelling)) return werr(errno);
  if (spelling.size() + 1 > name_size) return winerr::MORE_DATA;
  memcpy(name, spelling.data(), spelling.size());
  name[spelling.size()] = '\0';
  return 0;
}

uint32_t os_RegNotifyChangeKeyValue(HKEY key, int watch_subtree, uint32_t filter, int event,
                                    int asynchronous) {
  OsErrorKeeper keep;
  if (!asynchronous || event < 0 || (filter & ~15u) || !filter) return INVALID_PARAMETER;
  std::shared_ptr<KeyObj> obj;
  uint32_t rc = target(key, KEY_NOTIFY, &obj);
  if (rc) return rc;
  std::call_once(g_watch_once, start_watcher);
  if (g_epoll < 0) return winerr::NOT_ENOUGH_MEMORY;
  Watch w;
  w.ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.ifd < 0) return werr(errno);
  w.filter = filter;
  w.subtree = watch_subtree != 0;
  w.event = event;
  w.handle = reinterpret_cast<uintptr_t>(key);
  add_watches(&w, obj->fd, true, w.subtree);
  if (!obj->vol) {
    // Volatile subkeys of a persistent key live in its mirror folder.
    uint32_t err = 0;
    Fd mirror(walk(true, obj->root, obj->steps, obj->steps.size(), false, &err));
    if (mirror.fd >= 0) add_watches(&w, mirror.fd, false, w.subtree);
  }
  std::lock_guard<std::mutex> lock(g_watch_mutex);
  uint64_t id = g_next_watch++;
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, w.ifd, &ev) != 0) {
    rc = werr(errno);
    close(w.ifd);
    return rc;
  }
  (*g_watches)[id] = std::move(w);
  return 0;
}

uint32_t os_RegConnectRegistry(const char* machine, HKEY root, HKEY* result) {
  OsErrorKeeper keep;
  if (!result) return INVALID_PARAMETER;
  int idx;
  if (!predefined(root, &idx)) return INVALID_HANDLE;
  const char* m = machine ? machine : "";
  while (*m == '\\') ++m;
  if (*m && !os_IsComputerName(m, strlen(m))) return winerr::BAD_NETPATH;
  *result = root;
  return 0;
}
