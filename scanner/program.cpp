/*
 * Starts the scanner process, turns command codes into flags and runs the loop that carries them
 * out one job at a time. scan_OnCommand only sets atomics; scan_MainLoop takes them in a fixed
 * priority, calls the jobs through g_jobs and answers a failed job with a full initialisation.
 * Start-up keeps an order: command handler, device record, working directory, configuration, first
 * initialisation, loop. Once the device record is found, scan_Main leaves through scan_Exit, which
 * invalidates the tables before it frees them.
 */
#include "scanner/scanner.h"

#include "framework/cmd/cmd.h"
#include "framework/config/xmldoc.h"
#include "framework/server/srvlink.h"
#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/path.h"
#include "platform/dynlib.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"
#include "scanner/debug.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// Scans are counted while the other requests are flags: two reconfigure commands that arrive
// before the loop looks become one.
std::atomic<uint32_t> scan_PendingScans{0};
std::atomic<bool> scan_ReconfigureFlag{false};
std::atomic<bool> scan_InitValuesFlag{false};
std::atomic<bool> scan_ResetCountersFlag{false};
std::atomic<bool> scan_RunningFlag{true};

namespace {

void* device_table() {
  void* base = shm_Lookup(SHM_DEVICES_NAME);
  return base;
}

int job_scan(int force) { return scanlink_Cycle(force); }
void job_report(const char* text) { scanlink_ErrReport(text); }

const ScanJobs kOwnJobs = {scan_Reconfigure, scan_InitialiseValues, scan_ResetCounters, job_scan,
                           scan_SaveChangedOutputs, scan_InitialiseDevice, job_report};
ScanJobs g_jobs = kOwnJobs;

// The fields of the device record that are written without the table's lock: single aligned
// stores, so that the server never sees them torn.
template <typename T>
void store_field(DeviceRecord* rec, T DeviceRecord::*field, T value) {
  __atomic_store_n(&(rec->*field), value, __ATOMIC_RELAXED);
}

void report_code(const char* format, int code) {
  char text[256];
  snprintf(text, sizeof text, format, code & 0xFFF);
  g_jobs.report(text);
}

}  // namespace

void scan_OnCommand(uint32_t code) {
  switch (code) {
    case CMD_SCAN: scan_PendingScans.fetch_add(1); break;
    case CMD_RECONFIGURE: scan_ReconfigureFlag.store(true); break;
    case CMD_RESET_COUNTERS: scan_ResetCountersFlag.store(true); break;
    case CMD_INIT_VALUES: scan_InitValuesFlag.store(true); break;
    case CMD_STOP: scan_RunningFlag.store(false); break;
    default: break;
  }
}

int scan_IsRunning() { return scan_RunningFlag.load() ? 1 : 0; }

int scan_SetBusy() {
  void* table = device_table();
  DeviceRecord* rec = scan_DeviceRecord();
  shm_Lock(table);
  if (rec) rec->busy = 1;
  shm_Unlock(table);
  return 0;
}

int scan_EndCommand() {
  OsErrorKeeper keep;
  void* table = device_table();
  DeviceRecord* rec = scan_DeviceRecord();
  shm_Lock(table);
  // Scan requests that gathered while the command ran are dropped here.
  scan_PendingScans.store(0);
  if (rec) {
    TimeStamp now;
    time_Now(&now);
    TimeStamp due = *time_AlignInDay(&now, scan_ScanRate());
    // The due time and the end of busy are written under one lock, so a reader holding it sees
    // both or neither.
    time_Store(reinterpret_cast<unsigned char*>(rec) + offsetof(DeviceRecord, next_scan), &due);
    rec->busy = 0;
  }
  shm_Unlock(table);
  return 0;
}

// --- Start-up ---------------------------------------------------------------------------------

bool scan_DriverCode(const char* path, char* out, size_t size) {
  if (!path || size == 0) return false;
  // The code lies between the last separator before the last underscore and that underscore:
  // /opt/bin/tarix_sc gives tarix.
  const char* us = strrchr(path, '_');
  if (!us) return false;
  const char* start = path;
  for (const char* p = path; p < us; ++p)
    if (*p == '\\' || *p == '/') start = p + 1;
  size_t n = static_cast<size_t>(us - start);
  if (n >= size) n = size - 1;
  memcpy(out, start, n);
  out[n] = 0;
  return true;
}

// 0 stands for no valid number, so device 0 cannot be named. "007" gives 7, "65535" is the largest
// accepted, and "65536" or "12a" gives 0. The limit is tested after each digit, which keeps v from
// overflowing.
uint16_t scan_ParseDevice(const char* text) {
  if (!text || !*text) return 0;
  uint32_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > 65535) return 0;
  }
  return static_cast<uint16_t>(v);
}

// The field need not end in a NUL, hence the bounded length. out is only meaningful when the
// result is true.
bool scan_PlainFolder(const char* field, size_t size, char* out, size_t outSize) {
  size_t n = strnlen(field, size);
  if (n == 0 || n >= outSize) return false;
  memcpy(out, field, n);
  out[n] = 0;
  if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (out[i] == '/' || out[i] == '\\') return false;
  return true;
}

// Does not return, which callers rely on. The tables are invalidated first because scan_FreeTables
// empties the entries that lead to them.
void scan_Exit(int code) {
  scan_InvalidateAll(code);
  scanlink_ClosePort();
  if (DeviceRecord* rec = scan_DeviceRecord()) store_field(rec, &DeviceRecord::running, uint8_t{0});
  cmd_RemoveHandler();
  scan_FreeTables();
  scanlink_StatsShutdown();
  fflush(nullptr);
  exit(os_ExitStatus(static_cast<uint32_t>(code)));
}

int scan_Main(int argc, char** argv) {
  // Missing privilege gives less than real time and is no failure.
  os_RaisePriority();
  if (os_PlatformId() == OS_PLATFORM_WIN9X) {
    // On Windows 9x a process registered this way keeps running when the user logs off. The
    // function is looked up at run time because it exists only there.
    if (void* k = os_LoadLibrary("KERNEL32.DLL")) {
      typedef uint32_t (*RegisterFn)(uint32_t, uint32_t);
      if (void* f = os_GetProcAddress(k, "RegisterServiceProcess"))
        reinterpret_cast<RegisterFn>(f)(os_ProcessId(), 1);
      os_FreeLibrary(k);
    }
  }
  cmd_InstallHandler(scan_OnCommand);

  char driver[16];
  if (argc < 1 || !scan_DriverCode(argv[0], driver, sizeof driver)) {
    cmd_RemoveHandler();
    return 0;
  }
  uint16_t number = argc == 2 ? scan_ParseDevice(argv[1]) : 0;
  if (number == 0) {
    cmd_RemoveHandler();
    return 0;
  }
  DeviceRecord* rec = dev_Find(driver, number);
  if (!rec) {
    cmd_RemoveHandler();
    return 0;
  }
  scan_SetDeviceRecord(rec);

  char folder[sizeof rec->folder + 1];
  bool plain = scan_PlainFolder(rec->folder, sizeof rec->folder, folder, sizeof folder);
  dbg_Open(plain ? folder : "");
  srv_SetTrace(dbg_Print);  // the server client traces into the same output

  const char* cfg = path_Get("KSV_CURRENT_CONFIG");
  if (!cfg) {
    int e = errno;
    report_code("CAN'T GET CONFIG DIR -%04d", e);
    scan_Exit(e);
  }
  // The folder name comes from shared memory: only one plain name is taken as a path step.
  if (!plain) {
    report_code("CAN'T ACCESS CONFIG DIR -%04d", static_cast<int>(winerr::INVALID_PARAMETER));
    scan_Exit(static_cast<int>(winerr::INVALID_PARAMETER));
  }
  // folder is taken relative to cfg, so the order matters; the configuration files are later read
  // from this working directory.
  if (chdir(cfg) != 0 || chdir(folder) != 0) {
    int e = static_cast<int>(os_WinError(errno));
    report_code("CAN'T ACCESS CONFIG DIR -%04d", e);
    scan_Exit(e);
  }
  scan_SetFolder(folder);

  if (const char* diag = dev_DiagCode(rec)) {
    char code[3] = {diag[0], diag[1], 0};
    if (code[0]) scanlink_StatsInit(rec, code);
  }
  store_field(rec, &DeviceRecord::running, uint8_t{1});
  store_field(rec, &DeviceRecord::pid, static_cast<uint32_t>(getpid()));

  char name[sizeof rec->name + 1];
  size_t nl = strnlen(rec->name, sizeof rec->name);
  memcpy(name, rec->name, nl);
  name[nl] = 0;
  scanlink_ErrRegister(2, name);
  time_SetTZFromSystem();

  scanlink_SetDevice(rec);
  scanlink_SetRunningCheck(scan_IsRunning);
  if (scan_LoadConfiguration() == -1) scan_Exit(errno);
  store_field(rec, &DeviceRecord::started, uint8_t{1});

  // Returns only when the device works or a stop has come; in the second case the loop below ends
  // at once.
  g_jobs.initialise(0);
  scan_MainLoop();
  // Outputs changed since the last timed save are written while their arrays still exist.
  g_jobs.saveOutputs();
  scan_Exit(0);
}

// --- Save timing -------------------------------------------------------------------------------

bool scan_SaveDue(int32_t d, uint32_t period) {
  // d is now minus the planned time. A plan more than one period ahead also counts as due, as
  // after a clock set back: with 60000, both 1 and -60001 are due, -60000 is not.
  return d > 0 || static_cast<int64_t>(d) < -static_cast<int64_t>(period);
}

// Steps along the old grid while the clock is near it, else starts a new one. With a period of
// 1000, a plan at 5000 and now 6500, it steps to 6000 and then 7000. A period of 0 must take the
// first branch, as the loop would never end.
void scan_NextSaveTime(TimeStamp* next, const TimeStamp* now, uint32_t period) {
  int64_t d = time_DiffMs(now, next);
  int64_t p = period;
  if (d < -p || d > 2 * p || period == 0) {
    *next = *time_NextBoundary(now, now, period);
    return;
  }
  while (time_DiffMs(next, now) <= 0) {
    // One increment takes an i32: a longer period goes in two halves.
    if (period <= INT32_MAX) {
      time_IncrementMs(next, static_cast<int32_t>(period));
    } else {
      time_IncrementMs(next, static_cast<int32_t>(period / 2));
      time_IncrementMs(next, static_cast<int32_t>(period - period / 2));
    }
  }
}

// --- Main loop ---------------------------------------------------------------------------------

void scan_SetJobs(const ScanJobs* jobs) { g_jobs = jobs ? *jobs : kOwnJobs; }

void scan_MainLoop() {
  while (scan_RunningFlag.load()) {
    // -1: the command channel could not be installed at start-up.
    bool channel = cmd_Block(1) == 0;
    int r = 0;
    const char* failure = nullptr;
    bool readsXml = false;
    // exchange reads and clears in one step, so a command repeated during the job is seen on a
    // later turn. The order of the branches is the priority, one job a turn.
    if (scan_ReconfigureFlag.exchange(false)) {
      cmd_Block(0);
      r = g_jobs.reconfigure();
      failure = "CAN'T RECONFIGURE DEVICE -%04d";
      readsXml = true;
    } else if (scan_InitValuesFlag.exchange(false)) {
      cmd_Block(0);
      r = g_jobs.initValues();
      failure = "CAN'T INITIALISE VALUES - %04d";
    } else if (scan_ResetCountersFlag.exchange(false)) {
      cmd_Block(0);
      r = g_jobs.resetCounters();
      failure = "CAN'T RESET COUNTERS -%04d";
    } else if (scan_PendingScans.load() > 0) {
      scan_PendingScans.fetch_sub(1);
      cmd_Block(0);
      r = g_jobs.scan(0);
      failure = "CAN'T SCAN DEVICE -%04d";
    } else {
      ScanSaveSettings* s = scan_Save();
      TimeStamp now;
      time_Now(&now);
      if (s->saveOutputs && scan_SaveDue(time_DiffMs(&now, &s->nextSave), s->saveRate)) {
        g_jobs.saveOutputs();
        scan_NextSaveTime(&s->nextSave, &now, s->saveRate);
      } else {
        // Without a channel no command can end a wait without limit, and the wait would return
        // at once: pause as the initialisation's retries do instead of spinning.
        cmd_Sleep(channel ? 0 : 100);
      }
    }
    if (r == -1) {
      int e = errno;
      // A failure during a stop is neither reported nor answered with a new initialisation.
      if (!scan_RunningFlag.load()) break;
      // Only the reconfigure reports the composed XML text; the other jobs read no XML.
      if (readsXml && os_GetLastError() == 1465) {
        g_jobs.report(xml_GetErrorText());
      } else {
        report_code(failure, e);
      }
      // The failure's code goes into the table headers while the device is set up again.
      g_jobs.initialise(e);
    }
  }
}
