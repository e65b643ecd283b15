#include "framework/server/srvlink.h"

#include "framework/cmd/cmd.h"
#include "framework/config/xmldoc.h"
#include "framework/sys/le.h"
#include "framework/sys/path.h"
#include "platform/debugout.h"
#include "platform/mailslot.h"
#include "platform/pipe.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <strings.h>

namespace {

const char kRequestSlot[] = "qelnovar";
const char kAckSlot[] = "qelnovaa";

// The table lock exists before the table, so two threads' first connections meet on it.
std::recursive_mutex g_table_lock;
ServerLink* g_table = nullptr;
int g_records = 0;

std::atomic<SrvTraceFn> g_trace{nullptr};
// The XML error state is process-wide: two threads' error replies must not mix their texts.
std::mutex g_xml_lock;

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
  SrvTraceFn fn = g_trace.load();
  if (!fn) return;
  OsErrorKeeper keep;
  char text[SRV_LOCATION_SIZE + 64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fn(text);
}

// A request's first two characters for the trace; '?' for what is missing or not printable.
char shown(const void* request, uint32_t n, uint32_t i) {
  if (!request || i >= n) return '?';
  unsigned char c = static_cast<const unsigned char*>(request)[i];
  return c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
}

// os_Fail for the functions that report failure as 0.
int fail0(uint32_t code) {
  os_Fail(code);
  return 0;
}

bool is_9x_local(const ServerLink* link) {
  return os_PlatformId() == OS_PLATFORM_WIN9X && net_IsLocalHost(link->location);
}

// Closes the record's handle; call with the record lock held. errno is kept.
void close_link(ServerLink* link) {
  OsErrorKeeper keep;
  if (link->handle >= 0) {
    if (is_9x_local(link))
      mslot_Close(link->handle);
    else
      os_PipeClose(link->handle);
  }
  link->handle = -1;
  link->state.store(SRV_CLOSED);
}

// The name a location is kept under: every name of this computer is ".".
const char* normal_location(const char* location) {
  return !location || !*location || net_IsLocalHost(location) ? "." : location;
}

// A decimal number as atoi reads it (blanks, a sign, digits), but never past n bytes and
// saturated to the int range. *end is the offset after it; false when there is no digit.
bool parse_number(const unsigned char* p, uint32_t n, uint32_t from, int* value, uint32_t* end) {
  uint32_t i = from;
  while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  if (i >= n || p[i] < '0' || p[i] > '9') return false;
  long long v = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (p[i] - '0');
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *value = static_cast<int>(v);
  *end = i;
  return true;
}

// One acknowledgement from the mailslot: 1 when it is a single byte. Whatever else arrives is
// consumed too, so that it never stays at the head of the queue.
int read_ack(OsMailslot* ack) {
  unsigned char buf[64];
  uint32_t got = 0;
  if (os_MailslotRead(ack, buf, sizeof buf, &got, srv_Timeout()) == 0) {
    if (got == 1) return 1;
    os_Fail(winerr::INVALID_DATA);
    return 0;
  }
  if (os_GetLastError() == winerr::SEM_TIMEOUT) {
    os_Fail(winerr::TIMEOUT);
    return 0;
  }
  if (os_GetLastError() == winerr::INSUFFICIENT_BUFFER) {
    uint32_t next = 0;
    if (os_MailslotInfo(ack, nullptr, &next, nullptr) == 0 && next != OS_MAILSLOT_NO_MESSAGE) {
      std::vector<unsigned char> rest(next);
      os_MailslotRead(ack, rest.data(), next, &got, 0);
    }
    os_Fail(winerr::INVALID_DATA);
  }
  return 0;
}

// Writes one acknowledgement byte: 1 when it went out whole.
int write_ack(int handle) {
  const unsigned char b = MSLOT_CHUNK_ACK;
  return file_WriteAll(handle, &b, 1) == 1 ? 1 : 0;
}

}  // namespace

// --- The connection table ---------------------------------------------------------------------

int srv_InitTable(int records) {
  std::lock_guard<std::recursive_mutex> table(g_table_lock);
  if (g_table) return 1;  // a second table would orphan records in use
  if (records <= 0) {
    os_Fail(winerr::INVALID_PARAMETER);
    return 0;
  }
  ServerLink* t = new (std::nothrow) ServerLink[static_cast<size_t>(records)]();
  if (!t) {
    os_Fail(winerr::NOT_ENOUGH_MEMORY);
    return 0;
  }
  for (int i = 0; i < records; ++i) t[i].handle = -1;
  g_table = t;
  g_records = records;
  return 1;
}

ServerLink* srv_Connect(const char* location) {
  location = normal_location(location);
  size_t len = strlen(location);
  // Checked before a slot is named, so that names which can never connect use up none. A name
  // is never cut: the shorter one would name another computer.
  if (len >= SRV_LOCATION_SIZE || len + sizeof "\\\\\\pipe\\kestrava" > SRV_PIPE_PATH_SIZE) {
    os_Fail(winerr::FILENAME_EXCED_RANGE);
    return nullptr;
  }
  if (net_ClassifyLocation(location) != Computer) {
    os_Fail(winerr::BAD_NETPATH);
    return nullptr;
  }
  // A separator would make the name choose another pipe than the server's.
  if (strpbrk(location, "\\/")) {
    os_Fail(winerr::INVALID_NAME);
    return nullptr;
  }
  // Another computer's pipe cannot be reached from here: such names never take a slot.
  char path[SRV_PIPE_PATH_SIZE];
  snprintf(path, sizeof path, "\\\\%s\\pipe\\kestrava", location);
  std::string file;
  if (os_PipeFile(path, false, &file) != 0) return nullptr;

  std::unique_lock<std::recursive_mutex> table(g_table_lock);
  if (!g_table && !srv_InitTable(SRV_TABLE_RECORDS)) return nullptr;
  for (int i = 0; i < g_records; ++i) {
    ServerLink* link = &g_table[i];
    if (link->location[0] && strcasecmp(link->location, location) == 0 &&
        link->state.load() == SRV_OPEN) {
      // Slots never move and keep their names: the table lock is not needed while waiting for
      // the connection, and other locations are not held up by this one's exchange.
      table.unlock();
      link->lock.lock();
      if (link->state.load() == SRV_OPEN) return link;
      link->lock.unlock();
      os_Fail(winerr::PIPE_NOT_CONNECTED);
      return nullptr;
    }
  }
  ServerLink* link = nullptr;
  for (int i = 0; i < g_records && !link; ++i) {
    ServerLink* l = &g_table[i];
    if (!l->location[0] || strcasecmp(l->location, location) == 0) link = l;
  }
  if (!link) {
    table.unlock();
    os_Fail(winerr::TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  link->lock.lock();
  if (!link->location[0]) memcpy(link->location, location, len + 1);
  if (link->state.load() == SRV_OPEN || srv_OpenPipe(link)) return link;
  OsErrorKeeper keep;
  link->lock.unlock();
  return nullptr;
}

void srv_ReleaseLink(ServerLink* link) {
  if (link) link->lock.unlock();
}

int srv_CanConnect(const char* location) {
  ServerLink* link = srv_Connect(location);
  if (!link) return 0;
  srv_ReleaseLink(link);
  return 1;
}

void srv_CloseAll() {
  std::lock_guard<std::recursive_mutex> table(g_table_lock);
  for (int i = 0; i < g_records; ++i) {
    ServerLink* link = &g_table[i];
    if (!link->location[0] || link->state.load() != SRV_OPEN) continue;
    std::lock_guard<std::recursive_mutex> record(link->lock);
    close_link(link);
  }
}

int srv_Disconnect(const char*) { return 0; }

int srv_GetLevel() { return 12; }

// --- The transport ----------------------------------------------------------------------------

int srv_OpenPipe(ServerLink* link) {
  if (!link) return fail0(winerr::INVALID_PARAMETER);
  {
    OsErrorKeeper keep;
    char line[SRV_LOCATION_SIZE + 32];
    snprintf(line, sizeof line, ">>%s Opening pipe connection\r\n", link->location);
    os_OutputDebugString(line);
  }
  if (is_9x_local(link)) {
    int h = mslot_OpenWrite(kRequestSlot);
    if (h < 0) {
      link->state.store(SRV_CLOSED);
      return 0;
    }
    link->handle = h;
    link->state.store(SRV_OPEN);
    return 1;
  }
  char path[SRV_PIPE_PATH_SIZE];
  int n = snprintf(path, sizeof path, "\\\\%s\\pipe\\kestrava", link->location);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    link->state.store(SRV_CLOSED);
    return fail0(winerr::FILENAME_EXCED_RANGE);
  }
  int fd = os_PipeOpen(path);
  if (fd < 0) {
    link->state.store(SRV_CLOSED);
    return 0;
  }
  if (os_PipeCheckMessageMode(fd) != 0) {
    OsErrorKeeper keep;
    os_PipeClose(fd);
    link->handle = -1;
    link->state.store(SRV_CLOSED);
    return 0;
  }
  link->handle = fd;
  link->state.store(SRV_OPEN);
  return 1;
}

int srv_TransactRaw(ServerLink* link, const void* request, uint32_t request_length, void* reply,
                    uint32_t* reply_length) {
  if (!link || !reply_length || (!request && request_length) || (!reply && *reply_length))
    return fail0(winerr::INVALID_PARAMETER);
  if (link->state.load() != SRV_OPEN) return fail0(winerr::PIPE_NOT_CONNECTED);
  uint32_t size = *reply_length;
  if (!is_9x_local(link)) {
    uint32_t got = 0;
    int rc = os_PipeTransact(link->handle, request, request_length, reply, size, &got,
                             srv_Timeout());
    *reply_length = got;
    return rc == 0 ? 1 : 0;
  }

  // Windows 9x: the request goes to the server's mailslot with the sender's process and thread
  // ids; the reply comes chunked to the thread's own mailslot.
  *reply_length = 0;
  if (request_length > SRV_MAX_REQUEST_9X) return fail0(winerr::BUFFER_OVERFLOW);
  std::vector<unsigned char> msg(request_length + 8u);
  if (request_length) memcpy(msg.data(), request, request_length);
  le_StoreU32(msg.data() + request_length, os_ProcessId());
  le_StoreU32(msg.data() + request_length + 4, os_ThreadId());
  char name[24];
  snprintf(name, sizeof name, "%X\\%X", os_ProcessId(), os_ThreadId());
  OsMailslot* slot = os_MailslotCreate(mslot_Path(name), SRV_REPLY_SLOT_SIZE);
  if (!slot) return 0;
  int ok = 0;
  uint32_t got = 0;
  if (file_WriteAll(link->handle, msg.data(), static_cast<uint32_t>(msg.size())) ==
      static_cast<int>(msg.size()))
    ok = mslot_ReceiveChunked(slot, reply, size, &got);
  OsErrorKeeper keep;
  os_MailslotClose(slot);  // its only owner: closed once, on every path
  *reply_length = got;
  return ok;
}

int srv_Transact(ServerLink* link, const void* request, uint32_t request_length, void* reply,
                 uint32_t* reply_length) {
  if (srv_TransactRaw(link, request, request_length, reply, reply_length)) return 1;
  if (link) close_link(link);
  return 0;
}

int srv_Call(const char* location, const void* request, uint32_t request_length, void* reply,
             uint32_t* reply_length) {
  if (!reply_length || (!request && request_length) || (!reply && *reply_length))
    return os_Fail(winerr::INVALID_PARAMETER);
  location = normal_location(location);
  ServerLink* link = srv_Connect(location);
  if (!link) return os_Fail(os_GetLastError());
  if (!srv_Transact(link, request, request_length, reply, reply_length)) {
    uint32_t e = os_GetLastError();
    trace("<<%s Error %d to %c%c\r\n", location, static_cast<int>(e),
          shown(request, request_length, 0), shown(request, request_length, 1));
    srv_ReleaseLink(link);
    return os_Fail(e);
  }
  srv_ReleaseLink(link);

  const unsigned char* r = static_cast<const unsigned char*>(reply);
  uint32_t got = *reply_length;
  int n = 0;
  uint32_t end = 0;
  // An empty reply, or one without a leading number, carries no result.
  if (got == 0 || !parse_number(r, got, 0, &n, &end)) {
    trace("<<%s No Result to %c%c\r\n", location, shown(request, request_length, 0),
          shown(request, request_length, 1));
    return os_Fail(winerr::SERVER_NO_RESULT);
  }
  if (n != -1) {
    os_SetLastError(0);
    return n;
  }
  int code = 0;
  uint32_t after = 0;
  if (end >= got || r[end] != ',' || !parse_number(r, got, end + 1, &code, &after)) {
    trace("<<%s No Result to %c%c\r\n", location, shown(request, request_length, 0),
          shown(request, request_length, 1));
    return os_Fail(winerr::SERVER_NO_RESULT);
  }
  if (static_cast<uint32_t>(code) == winerr::XML_PARSE_ERROR) {
    // The server's parse error text, taken only from inside the reply.
    std::string text;
    if (after < got && r[after] == ',') {
      const unsigned char* t = r + after + 1;
      const void* nul = memchr(t, '\0', got - after - 1);
      size_t tn = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - t)
                      : got - after - 1;
      text.assign(reinterpret_cast<const char*>(t), tn);
    }
    std::lock_guard<std::mutex> xml(g_xml_lock);
    xml_SetDevice("");
    xml_SetContext("");
    xml_SetError(static_cast<int32_t>(code), text.c_str());
  }
  return os_Fail(static_cast<uint32_t>(code));
}

int srv_CallText(const char* location, const char* request, void* reply, uint32_t* reply_length) {
  if (!request) return os_Fail(winerr::INVALID_PARAMETER);
  size_t n = strlen(request);
  if (n >= UINT32_MAX) return os_Fail(winerr::BUFFER_OVERFLOW);
  return srv_Call(location, request, static_cast<uint32_t>(n + 1), reply, reply_length);
}

// --- The chunk protocol -----------------------------------------------------------------------

int mslot_ReceiveChunked(OsMailslot* slot, void* out, uint32_t size, uint32_t* got) {
  if (got) *got = 0;
  if (!slot || (!out && size)) return fail0(winerr::INVALID_PARAMETER);
  int ack = mslot_OpenWrite(kAckSlot);
  if (ack < 0) return 0;
  unsigned char* dst = static_cast<unsigned char*>(out);
  std::vector<unsigned char> buf(SRV_REPLY_SLOT_SIZE);
  uint32_t n = 0, total = 0, have = 0;
  int ok = 0;
  auto read_next = [&]() -> bool {
    if (os_MailslotRead(slot, buf.data(), SRV_REPLY_SLOT_SIZE, &n, srv_Timeout()) == 0)
      return true;
    if (os_GetLastError() == winerr::SEM_TIMEOUT) os_Fail(winerr::TIMEOUT);
    return false;
  };
  do {
    if (!read_next()) break;
    if (n < 4) {
      os_Fail(winerr::INVALID_DATA);
      break;
    }
    total = le_LoadU32(buf.data());
    if (total > size) {
      os_Fail(winerr::MORE_DATA);
      break;
    }
    if (n - 4 > total) {  // more data than announced
      os_Fail(winerr::INVALID_DATA);
      break;
    }
    if (!write_ack(ack)) break;
    if (n > 4) memcpy(dst, buf.data() + 4, n - 4);
    have = n - 4;
    bool failed = false;
    while (have < total) {
      if (!read_next()) {
        failed = true;
        break;
      }
      // An empty message would keep the transfer going for ever; one past the total would
      // write past what was announced.
      if (n == 0 || n > total - have) {
        os_Fail(winerr::INVALID_DATA);
        failed = true;
        break;
      }
      memcpy(dst + have, buf.data(), n);
      have += n;
      if (!write_ack(ack)) {
        failed = true;
        break;
      }
    }
    ok = failed ? 0 : 1;
  } while (false);
  OsErrorKeeper keep;
  mslot_Close(ack);
  if (got) *got = have;
  return ok;
}

int mslot_SendChunked(int target, OsMailslot* ack, const void* data, uint32_t length,
                      uint32_t* sent) {
  if (sent) *sent = 0;
  if (target < 0 || !ack || (!data && length)) return fail0(winerr::INVALID_PARAMETER);
  const unsigned char* src = static_cast<const unsigned char*>(data);
  unsigned char first[MSLOT_CHUNK_MAX];
  uint32_t k = length < MSLOT_CHUNK_FIRST ? length : MSLOT_CHUNK_FIRST;
  le_StoreU32(first, length);
  if (k) memcpy(first + 4, src, k);
  if (file_WriteAll(target, first, k + 4) != static_cast<int>(k + 4)) return 0;
  if (!read_ack(ack)) return 0;
  uint32_t done = k;
  if (sent) *sent = done;
  while (done < length) {
    uint32_t m = length - done < MSLOT_CHUNK_MAX ? length - done : MSLOT_CHUNK_MAX;
    if (file_WriteAll(target, src + done, m) != static_cast<int>(m)) return 0;
    if (!read_ack(ack)) return 0;
    done += m;
    if (sent) *sent = done;
  }
  mslot_Close(target);
  return 1;
}

// --- Settings and trace -----------------------------------------------------------------------

uint32_t srv_Timeout() {
  static const uint32_t value = [] {
    OsErrorKeeper keep;
    const char* s = getenv("KESTRAVA_SERVER_TIMEOUT_MS");
    if (!s || !*s) return SRV_DEFAULT_TIMEOUT_MS;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    if (*end != '\0' || s[0] == '-' || errno != 0 || v >= OS_PIPE_WAIT_FOREVER)
      return SRV_DEFAULT_TIMEOUT_MS;
    return v == 0 ? OS_PIPE_WAIT_FOREVER : static_cast<uint32_t>(v);
  }();
  return value;
}

void srv_SetTrace(SrvTraceFn fn) { g_trace.store(fn); }
