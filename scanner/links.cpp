#include "scanner/links.h"

#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "framework/sys/timestamp.h"
#include "platform/winerr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if SCAN_HAVE_CYCLE
#include "scanner/dovu.h"
#endif

namespace {

// Reads up to n bytes at offset of a file of the working directory. The number read, or -1
// with errno (Windows numbers).
int read_at(const char* name, uint32_t offset, void* buf, uint32_t n) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_FailErrno(errno);
  ssize_t got = pread(fd, buf, n, offset);
  int e = errno;
  close(fd);
  if (got < 0) return os_FailErrno(e);
  return static_cast<int>(got);
}

thread_local char g_errText[256];

}  // namespace

const ScanLinkInfo* scanlink_Info() {
  static const ScanLinkInfo info{SCAN_HAVE_CYCLE, 0, 0, 0, 0, 0};
  return &info;
}

// --- Error reporting: stand-in until the system error table's reporting joins the build. It
// keeps the text and writes it to standard error once per change.
void scanlink_ErrRegister(int, const char*) {}

void scanlink_ErrReport(const char* text) {
  if (!text || strncmp(text, g_errText, sizeof g_errText) == 0) return;
  snprintf(g_errText, sizeof g_errText, "%s", text);
  fprintf(stderr, "tarix_sc[%u]: %s\n", static_cast<unsigned>(getpid()), g_errText);
}

void scanlink_ErrClear() { g_errText[0] = 0; }

const char* scanlink_ErrText() { return g_errText; }

// --- Configuration files: stand-ins that read the binary forms until the framework's loads
// join the build (this driver's extension library has no XML form, so these are what the
// loads read).
int scanlink_ReadDevice(uint8_t* record, uint32_t size) {
  int got = read_at("config", 1, record, size);
  return got < 0 ? -1 : 0;
}

int scanlink_LoadSaveSettings(uint8_t* saveOutputs, uint8_t* saveByTag, uint32_t* saveRate) {
  unsigned char b[6];
  int got = read_at("saveconfig", 0, b, sizeof b);
  if (got < 0) return -1;
  if (got < 6) return os_Fail(winerr::HANDLE_EOF);
  *saveOutputs = b[0];
  *saveByTag = b[1];
  *saveRate = le_LoadU32(b + 2);
  return 0;
}

int scanlink_ReloadIfChanged(int kind, ChannelTableHeader* header) {
  const char* name = shm_SectionName(kind);
  if (!name || !header) return os_Fail(0);
  struct stat st;
  if (stat(name, &st) != 0) return os_FailErrno(errno);
  struct tm tm;
  time_t secs = st.st_mtim.tv_sec;
  if (!gmtime_r(&secs, &tm)) return os_Fail(winerr::INVALID_PARAMETER);
  SystemTime s{static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
               0, static_cast<uint16_t>(tm.tm_mday), static_cast<uint16_t>(tm.tm_hour),
               static_cast<uint16_t>(tm.tm_min), static_cast<uint16_t>(tm.tm_sec),
               static_cast<uint16_t>(st.st_mtim.tv_nsec / 1000000)};
  TimeStamp stamp;
  time_FromSystemTime(&s, &stamp);
  TimeStamp old;
  time_Load(reinterpret_cast<unsigned char*>(header) + offsetof(ChannelTableHeader, time), &old);
  if (old.seconds == stamp.seconds && old.ms == stamp.ms) return 0;
  void* conf = tbl_Conf(header->code);
  if (!conf) return -1;
  uint16_t count = le_LoadU16(reinterpret_cast<unsigned char*>(header) + offsetof(ChannelTableHeader, count));
  unsigned char* records = static_cast<unsigned char*>(conf) + TBL_RECORDS_OFFSET;
  uint32_t n = static_cast<uint32_t>(count) * CHANNEL_RECORD_SIZE;
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_FailErrno(errno);
  ssize_t got = n ? pread(fd, records, n, TIMESTAMP_SIZE) : 0;
  int e = errno;
  close(fd);
  if (got < 0) return os_FailErrno(e);
  stamp.us = 0;
  time_Store(reinterpret_cast<unsigned char*>(header) + offsetof(ChannelTableHeader, time), &stamp);
  shm_Notify(conf, 0);
  return static_cast<int>(n);
}

// --- Saved output values: stand-ins until saving joins the build; nothing is saved or
// restored (failures of either are not reported and change nothing else).
int scanlink_SvRead(const char*, int, int, void*, const ChannelRecord*, uint16_t) {
  return os_Fail(winerr::NOT_SUPPORTED);
}
int scanlink_SvWriteAll(const char*, int, const void*, const ChannelRecord*, uint16_t) {
  return os_Fail(winerr::NOT_SUPPORTED);
}

// --- Serial link and statistics: stand-ins until the link joins the build; no port is opened
// and nothing is counted.
int scanlink_OpenPort(DeviceRecord*) { return 0; }
int scanlink_ClosePort() { return 0; }
void scanlink_StatsInit(const DeviceRecord*, const char*) {}
void scanlink_StatsShutdown() {}

// --- Scan cycle and device handlers ------------------------------------------------------------
#if SCAN_HAVE_CYCLE
uint16_t scanlink_Maximum(int kind) { return dovu_Handlers[kind].maximum; }
int scanlink_InitHandler(int kind, const uint8_t* config, uint16_t count, const ChannelRecord* records) {
  return dovu_Handlers[kind].init ? dovu_Handlers[kind].init(config, count, records) : 0;
}
int scanlink_PathDescHook(DeviceRecord* device) { return dovu_Nop(device); }
int scanlink_CounterResetHook(const uint8_t* config, uint16_t count, const ChannelRecord* records) {
  return dovu_Nop(config, count, records);
}
int scanlink_PostInit() { return dovu_PostInit(); }
int scanlink_Cycle(int force) { return scan_Cycle(force); }
void scanlink_SetDevice(DeviceRecord* device) { scan_SetDevice(device); }
void scanlink_SetNames(const char* computer, const char* user) { scan_SetNames(computer, user); }
void scanlink_SetRunningCheck(int (*running)()) { scan_SetRunningCheck(running); }
#else
// Stand-in until the scan cycle joins the build: the kinds are attached and invalidated, but a
// scan changes nothing.
KindTables scan_Kinds[DOVU_KINDS];
uint16_t scanlink_Maximum(int kind) {
  static const uint16_t max[DOVU_KINDS] = {DOVU_MAX_AI, DOVU_MAX_DI, DOVU_MAX_AO, DOVU_MAX_DO,
                                           DOVU_MAX_CI};
  return kind >= 0 && kind < DOVU_KINDS ? max[kind] : 0;
}
int scanlink_InitHandler(int, const uint8_t*, uint16_t, const ChannelRecord*) { return 0; }
int scanlink_PathDescHook(DeviceRecord*) { return 0; }
int scanlink_CounterResetHook(const uint8_t*, uint16_t, const ChannelRecord*) { return 0; }
int scanlink_PostInit() { return 1; }
int scanlink_Cycle(int) { return 0; }
void scanlink_SetDevice(DeviceRecord*) {}
void scanlink_SetNames(const char*, const char*) {}
void scanlink_SetRunningCheck(int (*)()) {}
#endif
