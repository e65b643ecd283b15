#include "scanner/links.h"

#include "framework/chan/savedval.h"
#include "framework/chan/stats.h"
#include "framework/config/devcfg.h"
#include "framework/shm/table.h"
#include "framework/sys/errors.h"
#include "scanner/comm.h"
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

#include "scanner/dovu.h"

// --- Error reporting ---------------------------------------------------------------------------
void scanlink_ErrRegister(int type, const char* name) { err_Register(static_cast<uint8_t>(type), name); }
void scanlink_ErrReport(const char* text) {
  if (text) err_Report("%s", text);
}
void scanlink_ErrClear() { err_Clear(); }

// --- Configuration files -----------------------------------------------------------------------
int scanlink_ReadDevice(uint8_t* record, uint32_t size) {
  return cfg_ReadDevice(record, static_cast<int>(size));
}

int scanlink_LoadSaveSettings(uint8_t* saveOutputs, uint8_t* saveByTag, uint32_t* saveRate) {
  return cfg_LoadSaveSettings(saveOutputs, saveByTag, saveRate);
}

// Stand-in until the channel configuration files' reload joins the build: the binary channel
// file (this driver's extension library has no XML form), compared by its last-write time with
// the table header's stamp, read into the configuration section and its readers notified.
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

// --- Saved output values -----------------------------------------------------------------------
int scanlink_SvRead(const char* folder, int kind, int byTag, void* values,
                    const ChannelRecord* records, uint16_t count) {
  return sv_Read(folder, kind, records, count, byTag, static_cast<uint32_t*>(values));
}
int scanlink_SvWriteAll(const char* folder, int kind, const void* values,
                        const ChannelRecord* records, uint16_t count) {
  return sv_WriteAll(folder, kind, records, count, static_cast<const uint32_t*>(values));
}

// --- Serial link and statistics ----------------------------------------------------------------
int scanlink_OpenPort(DeviceRecord* device) { return scan_OpenPort(device); }
int scanlink_ClosePort() { return scan_ClosePort(); }
void scanlink_StatsInit(const DeviceRecord* device, const char* code) { stats_Init(device, code); }
void scanlink_StatsShutdown() { stats_Shutdown(); }

// --- Scan cycle and device handlers ------------------------------------------------------------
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
