#include "scanner/debug.h"

#include "framework/chan/values.h"
#include "framework/sys/product.h"
#include "platform/clock.h"
#include "platform/debugout.h"
#include "platform/event.h"
#include "platform/security.h"
#include "platform/winerr.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Serialises writes and reloads of every output, and guards the process's output pointer.
std::mutex g_lock;
DebugOutput* g_current = nullptr;

std::atomic<DbgGetValuesFn> g_get_values{chan_GetValues};
std::atomic<DbgUpdateAnalogFn> g_update_analog{chan_UpdateAnalogOutputs};

const char* const kRxValues[DBG_COUNTERS] = {"_DebugRxCount", "_DebugRxTimeoutCount",
                                             "_DebugRxCommErrorCount", "_DebugRxCRCErrorCount",
                                             "_DebugRxGoodPacketCount"};
const char* const kTxValues[DBG_COUNTERS] = {"_DebugTxCount", "_DebugTxTimeoutCount",
                                             "_DebugTxCommErrorCount", "_DebugTxCRCErrorCount",
                                             "_DebugTxGoodPacketCount"};

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Standard error may be a pipe whose reader has gone: the text is lost, the scanner must not be.
void console_write(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  write_all(fd, p, n);
  if (!was_pending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A whole debugger line goes out as one datagram.
static_assert(DBG_LINE_SIZE - 1 <= OS_DEBUG_LINE_MAX);

// --- Registry values ------------------------------------------------------------------------

// Reads "<device><suffix>" into buf (DBG_VALUE_SIZE + 1 bytes), terminated.
bool read_value(const DebugOutput* out, const char* suffix, char* buf) {
  if (!out->key) return false;
  char name[DBG_NAME_SIZE + 32];
  snprintf(name, sizeof name, "%s%s", out->name, suffix);
  uint32_t type = 0, size = DBG_VALUE_SIZE;
  if (os_RegQueryValueEx(out->key, name, nullptr, &type, buf, &size) != 0) return false;
  buf[size <= DBG_VALUE_SIZE ? size : DBG_VALUE_SIZE] = '\0';
  return true;
}

// --- The trace file -------------------------------------------------------------------------

// Why a name was refused, or NULL when it may be opened.
const char* check_file_name(const char* path) {
  if (!*path) return "no file name";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return "a control character in the name";
    if (*p == '\\') return "a backslash in the name";
  }
  const char* s = path;
  for (;;) {
    const char* e = strchr(s, '/');
    size_t n = e ? static_cast<size_t>(e - s) : strlen(s);
    if (n == 2 && s[0] == '.' && s[1] == '.') return "\"..\" in the name";
    if (!e) {
      if (n == 0 || (n == 1 && s[0] == '.')) return "no file name";
      return nullptr;
    }
    s = e + 1;
  }
}

bool is_link(int dir, const char* name) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Creates the trace file anew, step by step so that no symbolic link is followed. The
// descriptor, or -1; *refused names the reason when the name itself is not acceptable.
int open_trace_file(const char* path, const char** refused) {
  *refused = check_file_name(path);
  if (*refused) return -1;
  const OsSecurity* sec = os_SharedSecurity();
  if (!sec) return -1;
  int dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::string rest(path);
  size_t pos = 0;
  for (;;) {
    size_t slash = rest.find('/', pos);
    if (slash == std::string::npos) break;
    std::string step = rest.substr(pos, slash - pos);
    pos = slash + 1;
    if (step.empty() || step == ".") continue;
    int next = openat(dir, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (is_link(dir, step.c_str())) *refused = "a symbolic link on its way";
      close(dir);
      return -1;
    }
    close(dir);
    dir = next;
  }
  std::string last = rest.substr(pos);
  struct stat st;
  if (fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    *refused = S_ISLNK(st.st_mode) ? "a symbolic link on its way" : "not a regular file";
    close(dir);
    return -1;
  }
  const int flags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  int fd = openat(dir, last.c_str(), flags | O_CREAT | O_EXCL, sec->file_mode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = openat(dir, last.c_str(), flags);
  }
  if (fd < 0) {
    if (errno == ELOOP || is_link(dir, last.c_str())) *refused = "a symbolic link on its way";
    close(dir);
    return -1;
  }
  close(dir);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *refused = "not a regular file";
    close(fd);
    return -1;
  }
  if (created) {
    os_ApplySecurityFd(fd, false);  // the file works without the group too
  } else if (ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// --- The writer's identity --------------------------------------------------------------------

// The trace file's name is a registry value that every member of the suite group may set: it is
// opened with the file-system identity of whoever wrote it, so that it can name no file its
// writer could not open. setfsuid and the raw setgroups act on the calling thread only.
struct WriterIdentity {
  bool switched = false;
  std::vector<gid_t> groups;  // the thread's own, given back afterwards
};

void give_back_identity(WriterIdentity* w) {
  if (!w->switched) return;
  setfsuid(geteuid());
  setfsgid(getegid());
  syscall(SYS_setgroups, w->groups.size(), w->groups.data());
  w->switched = false;
}

// Takes uid and gid (and no supplementary groups) on this thread, unless the value was written by
// root or by the process's own user: then the process opens as itself. false when it cannot.
bool take_identity(uid_t uid, gid_t gid, WriterIdentity* w) {
  if (uid == 0 || uid == geteuid()) return true;
  int n = getgroups(0, nullptr);
  if (n < 0) return false;
  w->groups.resize(static_cast<size_t>(n));
  if (n > 0 && getgroups(n, w->groups.data()) != n) return false;
  if (syscall(SYS_setgroups, 0, nullptr) != 0) return false;
  w->switched = true;
  setfsgid(gid);
  setfsuid(uid);
  // Both calls tell only the identity before: ask again to see that they took.
  if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != uid ||
      static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != gid) {
    give_back_identity(w);
    return false;
  }
  return true;
}

// Reads the trace file's name and who wrote it; a value replaced while it was read is read again.
// *refused says why when the value's writer cannot be known.
bool read_file_value(const DebugOutput* out, char* buf, uid_t* uid, gid_t* gid, const char** refused) {
  if (!out->key) return false;
  char name[DBG_NAME_SIZE + 32];
  snprintf(name, sizeof name, "%s_DebugFile", out->name);
  for (int tries = 0; tries < 3; ++tries) {
    uid_t u1, u2;
    gid_t g1, g2;
    uint32_t rc = os_RegQueryValueOwner(out->key, name, &u1, &g1);
    if (rc == winerr::ACCESS_DENIED) *refused = "its registry value may be rewritten by others";
    if (rc != 0) return false;
    if (!read_value(out, "_DebugFile", buf)) return false;
    if (os_RegQueryValueOwner(out->key, name, &u2, &g2) != 0) return false;
    if (u1 == u2 && g1 == g2) {
      *uid = u1;
      *gid = g1;
      return true;
    }
  }
  return false;
}

// Opens the trace file named by the registry: the descriptor, or -1 (*refused may say why).
int open_named_trace_file(const DebugOutput* out, const char** refused) {
  char v[DBG_VALUE_SIZE + 1];
  uid_t uid = 0;
  gid_t gid = 0;
  if (!read_file_value(out, v, &uid, &gid, refused)) return -1;
  WriterIdentity w;
  if (!take_identity(uid, gid, &w)) {
    *refused = "the identity of the value's writer cannot be taken";
    return -1;
  }
  int fd = open_trace_file(v, refused);
  give_back_identity(&w);
  return fd;
}

// --- Output state -----------------------------------------------------------------------------

void clear_counters(DebugOutput* out) {
  memset(out->rxNames, 0, sizeof out->rxNames);
  memset(out->txNames, 0, sizeof out->txNames);
  memset(out->rxChannels, 0, sizeof out->rxChannels);
  memset(out->txChannels, 0, sizeof out->txChannels);
}

void write_locked(DebugOutput* out, const char* text);

// Called under the lock. arm: the first reading, which arms the change notification.
void reload_locked(DebugOutput* out, bool arm) {
  // The notification fires once; it is armed again only when it has fired, so that readings
  // without a change do not pile up watches.
  if (out->changeEvent >= 0 && (arm || os_EventIsSet(out->changeEvent))) {
    os_EventReset(out->changeEvent);
    os_RegNotifyChangeKeyValue(out->key, 1,
                               REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                                   REG_NOTIFY_CHANGE_SECURITY,
                               out->changeEvent, 1);
  }
  char v[DBG_VALUE_SIZE + 1];
  bool on = read_value(out, "_Debug", v) && strncasecmp(v, "ON", 2) == 0 &&
            strncasecmp(v, "OFF", 3) != 0;
  if (on == (out->enabled != 0)) return;
  out->enabled = on ? 1 : 0;
  if (on) {
    out->outputs = DBG_OUT_DEBUGGER;
    out->line[0] = '\0';
    if (read_value(out, "_DebugType", v)) {
      if (strstr(v, "CON")) out->outputs |= DBG_OUT_CONSOLE;
      if (strstr(v, "FILE")) out->outputs |= DBG_OUT_FILE;
    }
  } else {
    out->outputs = 0;
  }
  const char* refused = nullptr;
  if (out->outputs & DBG_OUT_FILE) {
    if (out->file < 0) out->file = open_named_trace_file(out, &refused);
  } else {
    close_fd(&out->file);
  }
  if (out->outputs & DBG_OUT_CONSOLE) {
    if (out->console < 0) out->console = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  } else {
    close_fd(&out->console);
  }
  clear_counters(out);
  if (on) {
    for (int k = 0; k < DBG_COUNTERS; ++k) {
      if (read_value(out, kRxValues[k], v))
        dbg_ParseChannelRef(v, out->rxNames[k], &out->rxChannels[k]);
    }
    for (int k = 0; k < DBG_COUNTERS; ++k) {
      if (read_value(out, kTxValues[k], v))
        dbg_ParseChannelRef(v, out->txNames[k], &out->txChannels[k]);
    }
  }
  if (refused) {
    // Said where the operator looks, so that a missing trace file has a reason.
    char note[96];
    snprintf(note, sizeof note, "Debug file refused: %s\r\n", refused);
    write_locked(out, note);
  }
}

void write_locked(DebugOutput* out, const char* text) {
  if (out->changeEvent >= 0 && os_EventIsSet(out->changeEvent)) reload_locked(out, false);
  if (out->outputs == 0) return;
  size_t n = strlen(text);
  if ((out->outputs & DBG_OUT_CONSOLE) && out->console >= 0) console_write(out->console, text, n);
  if ((out->outputs & DBG_OUT_FILE) && out->file >= 0) write_all(out->file, text, n);
  if (out->outputs & DBG_OUT_DEBUGGER) {
    if (dbg_CollectLine(out->line, out->name, text)) {
      os_OutputDebugString(out->line);
      out->line[0] = '\0';
    }
  }
}

void release_locked(DebugOutput* out) {
  close_fd(&out->file);
  close_fd(&out->console);
  // The key first: closing it signals its pending notification into the event.
  if (out->key) os_RegCloseKey(out->key);
  out->key = nullptr;
  os_EventClose(out->changeEvent);
  out->changeEvent = -1;
  out->outputs = 0;
  out->enabled = 0;
}

// A channel value as a count: truncated, not-a-number and negatives 0, saturated at the top.
uint32_t to_count(float f) {
  if (!(f > 0.0f)) return 0;
  if (f >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(f);
}

// Copies counter k's reference; called under the lock.
int16_t take_ref(const DebugOutput* out, bool tx, int k, char* table) {
  memcpy(table, tx ? out->txNames[k] : out->rxNames[k], DBG_TABLE_SIZE);
  table[DBG_TABLE_SIZE - 1] = '\0';
  return tx ? out->txChannels[k] : out->rxChannels[k];
}

// The channel is read and written outside the trace's lock: the writers take table locks.
void add_to_channel(const char* table, int16_t channel, uint32_t n) {
  DbgGetValuesFn get = g_get_values.load();
  DbgUpdateAnalogFn update = g_update_analog.load();
  if (channel <= 0 || !get || !update) return;
  OsErrorKeeper keep;
  uint32_t raw = 0;
  if (get(table, static_cast<uint16_t>(channel), static_cast<uint16_t>(channel), &raw) != 0) return;
  float f;
  memcpy(&f, &raw, sizeof f);
  float value = static_cast<float>(to_count(f) + n);
  update(table, channel, channel, &value);
}

void add_counter(DebugOutput* out, bool tx, int k, uint32_t n) {
  if (!out || k < 0 || k >= DBG_COUNTERS) return;
  char table[DBG_TABLE_SIZE];
  int16_t channel;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    channel = take_ref(out, tx, k, table);
  }
  add_to_channel(table, channel, n);
}

void add_current(bool tx, int k, uint32_t n) {
  char table[DBG_TABLE_SIZE];
  int16_t channel = 0;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_current) return;
    channel = take_ref(g_current, tx, k, table);
  }
  add_to_channel(table, channel, n);
}

}  // namespace

// --- The process's output -------------------------------------------------------------------

void dbg_Open(const char* name) {
  OsErrorKeeper keep;
  dbg_Close();
  DebugOutput* fresh = new (std::nothrow) DebugOutput;
  if (!fresh) return;
  dbg_Init(fresh, name);
  std::lock_guard<std::mutex> lock(g_lock);
  g_current = fresh;
}

void dbg_Close() {
  OsErrorKeeper keep;
  DebugOutput* old;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    old = g_current;
    g_current = nullptr;
    if (old) release_locked(old);
  }
  delete old;
}

void dbg_Print(const char* text) {
  if (!text) return;
  OsErrorKeeper keep;
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_current) write_locked(g_current, text);
}

void dbg_PrintHex(const void* bytes, size_t count) {
  if (!bytes) return;
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  char chunk[5 * 64 + 1];
  while (count > 0) {
    size_t n = count < 64 ? count : 64;
    for (size_t i = 0; i < n; ++i) snprintf(chunk + 5 * i, 6, "0x%02x ", b[i]);
    dbg_Print(chunk);
    b += n;
    count -= n;
  }
}

// --- One output -------------------------------------------------------------------------------

void dbg_Init(DebugOutput* out, const char* name) {
  if (!out) return;
  OsErrorKeeper keep;
  out->file = -1;
  out->console = -1;
  out->changeEvent = -1;
  out->key = nullptr;
  out->enabled = 0;
  out->outputs = 0;
  out->line[0] = '\0';
  clear_counters(out);
  snprintf(out->name, sizeof out->name, "%s", name ? name : "");
  const OsSecurity* sec = os_SharedSecurity();
  if (!sec) return;
  std::string key = std::string("SOFTWARE\\Brontel\\") + sys_ProductName();
  HKEY k = nullptr;
  uint32_t disp = 0;
  if (reg_CreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, sec, &k, &disp) != 0)
    return;
  out->key = k;
  out->changeEvent = os_EventCreate(false);
  std::lock_guard<std::mutex> lock(g_lock);
  reload_locked(out, true);
}

void dbg_Release(DebugOutput* out) {
  if (!out) return;
  OsErrorKeeper keep;
  std::lock_guard<std::mutex> lock(g_lock);
  release_locked(out);
}

void dbg_Reload(DebugOutput* out) {
  if (!out) return;
  OsErrorKeeper keep;
  std::lock_guard<std::mutex> lock(g_lock);
  reload_locked(out, false);
}

void dbg_Write(DebugOutput* out, const char* text) {
  if (!out || !text) return;
  OsErrorKeeper keep;
  std::lock_guard<std::mutex> lock(g_lock);
  write_locked(out, text);
}

void dbg_WriteText(DebugOutput* out, const char* text) { dbg_Write(out, text); }

int dbg_IsActive(const DebugOutput* out) { return out && out->outputs != 0 ? 1 : 0; }

int dbg_ParseChannelRef(const char* text, char* name, int16_t* channel) {
  if (name) name[0] = '\0';
  if (channel) *channel = 0;
  if (!text || !name || !channel) return 0;
  size_t n = strnlen(text, 8);
  if (n > 7 || n == 0) return 0;
  char up[8];
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    up[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  size_t letters = 0;
  while (letters < n && up[letters] >= 'A' && up[letters] <= 'Z') ++letters;
  if (letters == 0 || letters > 2) return 0;
  size_t i = letters;
  int value = 0;  // at most 6 digits: no overflow, and no 16-bit wrap
  if (i == n) return 0;
  for (; i < n; ++i) {
    if (up[i] < '0' || up[i] > '9') return 0;
    value = value * 10 + (up[i] - '0');
  }
  if (value < 1 || value > 10000) return 0;
  memcpy(name, up, letters);
  name[letters] = '\0';
  *channel = static_cast<int16_t>(value);
  return 1;
}

int dbg_CollectLine(char* line, const char* name, const char* text) {
  constexpr size_t kMax = DBG_LINE_SIZE - 1;
  size_t len = strnlen(line, kMax);
  if (len == 0) {
    snprintf(line, DBG_LINE_SIZE, "%s : ", name ? name : "");
    len = strlen(line);
  }
  size_t tlen = strlen(text);
  if (len + tlen < kMax) {
    memcpy(line + len, text, tlen);
    len += tlen;
  } else if (kMax > len) {
    size_t room = kMax - len;  // keep the text's end
    memcpy(line + len, text + tlen - room, room);
    len = kMax;
  }
  line[len] = '\0';
  if (tlen == 0 || text[tlen - 1] != '\n') return 0;
  if (len > 2 && line[len - 1] != '\n') {
    line[len - 2] = '\r';
    line[len - 1] = '\n';
  }
  return 1;
}

// --- Communication counters -----------------------------------------------------------------

void dbg_SetChannelAccess(DbgGetValuesFn get_values, DbgUpdateAnalogFn update_analog) {
  g_get_values.store(get_values);
  g_update_analog.store(update_analog);
}

void dbg_AddRxCounter(DebugOutput* out, int k, uint32_t n) { add_counter(out, false, k, n); }
void dbg_AddTxCounter(DebugOutput* out, int k, uint32_t n) { add_counter(out, true, k, n); }

void dbg_AddRxCount(DebugOutput* out, uint32_t n) { add_counter(out, false, DBG_COUNT_BYTES, n); }
void dbg_AddRxTimeout(DebugOutput* out, uint32_t n) { add_counter(out, false, DBG_COUNT_TIMEOUT, n); }
void dbg_AddRxCommError(DebugOutput* out, uint32_t n) {
  add_counter(out, false, DBG_COUNT_COMM_ERROR, n);
}
void dbg_AddRxCRCError(DebugOutput* out, uint32_t n) {
  add_counter(out, false, DBG_COUNT_CRC_ERROR, n);
}
void dbg_AddRxGoodPacket(DebugOutput* out, uint32_t n) {
  add_counter(out, false, DBG_COUNT_GOOD_PACKET, n);
}
void dbg_AddTxCount(DebugOutput* out, uint32_t n) { add_counter(out, true, DBG_COUNT_BYTES, n); }
void dbg_AddTxTimeout(DebugOutput* out, uint32_t n) { add_counter(out, true, DBG_COUNT_TIMEOUT, n); }
void dbg_AddTxCommError(DebugOutput* out, uint32_t n) {
  add_counter(out, true, DBG_COUNT_COMM_ERROR, n);
}
void dbg_AddTxCRCError(DebugOutput* out, uint32_t n) {
  add_counter(out, true, DBG_COUNT_CRC_ERROR, n);
}
void dbg_AddTxGoodPacket(DebugOutput* out, uint32_t n) {
  add_counter(out, true, DBG_COUNT_GOOD_PACKET, n);
}

void dbg_CountRxBytes(uint32_t n) { add_current(false, DBG_COUNT_BYTES, n); }
void dbg_CountRxTimeout(uint32_t n) { add_current(false, DBG_COUNT_TIMEOUT, n); }
void dbg_CountRxCommError(uint32_t n) { add_current(false, DBG_COUNT_COMM_ERROR, n); }
void dbg_CountRxCRCError(uint32_t n) { add_current(false, DBG_COUNT_CRC_ERROR, n); }
void dbg_CountRxGoodPacket(uint32_t n) { add_current(false, DBG_COUNT_GOOD_PACKET, n); }
void dbg_CountTxBytes(uint32_t n) { add_current(true, DBG_COUNT_BYTES, n); }
void dbg_CountTxTimeout(uint32_t n) { add_current(true, DBG_COUNT_TIMEOUT, n); }
void dbg_CountTxCommError(uint32_t n) { add_current(true, DBG_COUNT_COMM_ERROR, n); }
void dbg_CountTxCRCError(uint32_t n) { add_current(true, DBG_COUNT_CRC_ERROR, n); }
void dbg_CountTxGoodPacket(uint32_t n) { add_current(true, DBG_COUNT_GOOD_PACKET, n); }
