/*
 * Runs the scanner's jobs on the shared channel tables, from the first load through reconfiguring
 * and zeroing to the last save. The load attaches the table of each kind and shares one private
 * block among them. Inputs work in the private arrays and publish the previous ones; outputs work
 * in the published arrays and keep the previous ones private. The other jobs walk the same
 * scan_Kinds entries and skip a kind whose data is null. A job that returns -1 after scan_SetBusy
 * has not reached scan_EndCommand, so the record stays busy until a later initialisation ends.
 */
#include "scanner/scanner.h"

#include "framework/chan/alarm.h"
#include "framework/cmd/cmd.h"
#include "framework/config/xmldoc.h"
#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "framework/sys/util.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace {

DeviceRecord* g_device = nullptr;
uint8_t g_config[DEVICE_CONFIG_SIZE];
char g_folder[16];
ScanSaveSettings g_save{};
// One zeroed allocation cut up among the attached kinds. Each channel takes a word for its state,
// two more in an analogue kind for value and last logged value, and one more in AI and CI for the
// reference offset.
uint32_t* g_block = nullptr;
char g_computer[16];
char g_user[257];
uint32_t g_retryMs = 1000;

constexpr uint32_t kXmlParseError = 1465;

bool is_analog(int kind) { return kind == CHAN_KIND_AI || kind == CHAN_KIND_AO || kind == CHAN_KIND_CI; }
bool is_input(int kind) { return kind == CHAN_KIND_AI || kind == CHAN_KIND_DI || kind == CHAN_KIND_CI; }
bool has_references(int kind) { return kind == CHAN_KIND_AI || kind == CHAN_KIND_CI; }

void report(const char* text) { scanlink_ErrReport(text); }

void report_code(const char* format, int code) {
  char text[256];
  snprintf(text, sizeof text, format, code);
  report(text);
}

// A failed configuration read: the XML text, else the number (whole at load, 12 bits later).
void report_read(bool whole) {
  // errno is taken before the calls below can change it and put back at the end, because callers
  // pass it on to scan_Exit after the report.
  int e = errno;
  if (os_GetLastError() == kXmlParseError)
    report(xml_GetErrorText());
  else
    report_code("CAN'T READ CONFIGURATION -%04d", whole ? e : (e & 0xFFF));
  errno = e;
}

// A channel's reference offset is kept only for an enabled AI or CI channel with
// ReferenceEnable.
bool keeps_reference(const ChannelRecord* rec) {
  uint8_t type = rec->bytes[CHAN_A(type)];
  uint32_t flags = chan_Flags(rec);
  return (flags & CHAN_A_ENABLE) && (type == CHAN_KIND_AI || type == CHAN_KIND_CI) &&
         (flags & CHAN_A_REFERENCE_ENABLE);
}

void clear_references(const KindTables* kt) {
  for (uint16_t i = 0; i < kt->count; ++i)
    if (!keeps_reference(&kt->records[i])) kt->references[i] = 0.0f;
}

void stats_setup(const DeviceRecord* rec) {
  if (const char* diag = dev_DiagCode(rec)) {
    char code[3] = {diag[0], diag[1], 0};
    if (code[0]) scanlink_StatsInit(rec, code);
  }
}

void load_names() {
  if (os_ComputerName(g_computer) != 0) g_computer[0] = 0;
  g_user[0] = 0;
  char buf[4096];
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    snprintf(g_user, sizeof g_user, "%s", found->pw_name);
  else
    snprintf(g_user, sizeof g_user, "%u", static_cast<unsigned>(geteuid()));
  scanlink_SetNames(g_computer, g_user);
}

// The channel count of each attached table's header as the load checked it against the section.
uint16_t g_tableCount[DOVU_KINDS];

uint32_t* table_states(const KindTables* kt) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(kt->header) + sizeof(ChannelTableHeader));
}

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Two table codes as the directory compares them: two characters, case-insensitive, a NUL
// ending a code early.
bool same_code(const char* a, const char* b) {
  for (int i = 0; i < 2; ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

uint16_t header_count(const ChannelTableHeader* h) {
  return le_LoadU16(reinterpret_cast<const unsigned char*>(h) + offsetof(ChannelTableHeader, count));
}
uint16_t header_bpc(const ChannelTableHeader* h) {
  return le_LoadU16(reinterpret_cast<const unsigned char*>(h) + offsetof(ChannelTableHeader, bpc));
}

}  // namespace

void scan_SetDeviceRecord(DeviceRecord* device) { g_device = device; }
DeviceRecord* scan_DeviceRecord() { return g_device; }
const uint8_t* scan_DeviceConfig() { return g_config; }
uint32_t scan_ScanRate() { return le_LoadU32(g_config); }
void scan_SetFolder(const char* folder) { snprintf(g_folder, sizeof g_folder, "%s", folder ? folder : ""); }
ScanSaveSettings* scan_Save() { return &g_save; }
void scan_SetRetryWaitForTests(uint32_t ms) { g_retryMs = ms; }

// The code prints in its low 12 bits, so 4113 appears as 0017. errno comes back whole for the
// caller.
void scan_ReportFailure(const char* format) {
  int e = errno;
  if (os_GetLastError() == kXmlParseError)
    report(xml_GetErrorText());
  else
    report_code(format, e & 0xFFF);
  errno = e;
}

// Works in two passes: the first attaches tables and adds up the words they need, the second cuts
// the block in the same kind order. Needs scan_SetDeviceRecord first, as the record is used at
// once. After -1 the attached tables stay in scan_Kinds for scan_Exit to invalidate.
int scan_LoadConfiguration() {
  DeviceRecord* rec = g_device;
  if (scanlink_ReadDevice(g_config, sizeof g_config) == -1) {
    report_read(true);
    return -1;
  }
  memcpy(rec->config, g_config, sizeof g_config);

  if (scanlink_LoadSaveSettings(&g_save.saveOutputs, &g_save.saveByTag, &g_save.saveRate) == -1) {
    g_save.saveOutputs = 0;
  } else if (g_save.saveOutputs) {
    TimeStamp now;
    time_Now(&now);
    g_save.nextSave = *time_NextBoundary(&now, &now, g_save.saveRate);
  }

  // Attach every kind whose table exists; the private block holds each one's share.
  size_t words = 0;
  for (int k = 0; k < DOVU_KINDS; ++k) {
    KindTables* kt = &scan_Kinds[k];
    *kt = KindTables{};
    g_tableCount[k] = 0;
    const char* code = rec->codes[k];
    if (!code[0]) continue;
    void* data = tbl_Data(code);
    if (!data) continue;
    // The user length as the section can really hold it: the header, states, values and request
    // records of a table too short for what its header says would lie past the mapping. Such a
    // table is not served.
    uint32_t length = shm_UserLength(data);
    if (length < sizeof(ChannelTableHeader)) continue;
    ChannelTableHeader* h = reinterpret_cast<ChannelTableHeader*>(static_cast<unsigned char*>(data) + TBL_HEADER_OFFSET);
    // A header that names another table would have that table's configuration reloaded.
    if (!same_code(h->code, code)) continue;
    uint16_t hc = header_count(h);
    uint16_t bpc = header_bpc(h);
    // The sum is in 64 bits so that no header count can wrap it. With 16 channels an analogue
    // table needs 128 bytes behind the header, a digital one 64.
    uint64_t need = sizeof(ChannelTableHeader) + uint64_t{4} * hc * (is_analog(k) ? 2 : 1);
    if (length < need || length < sizeof(ChannelTableHeader) + uint64_t{bpc} * hc) continue;
    kt->data = data;
    kt->header = h;
    // hc lays the table out, kt->count says how many channels are served. With 64 in the header
    // and a maximum of 16, only 16 are scanned but the values still begin behind 64 states.
    kt->count = std::min(scanlink_Maximum(k), hc);
    g_tableCount[k] = hc;
    // This sum must match what the second pass hands out: 16 channels take 64 words as AI, 48 as
    // AO and 16 as DO.
    words += kt->count;
    if (is_analog(k)) words += 2u * kt->count;
    if (has_references(k)) words += kt->count;
    // Room for the request records is optional: without it kt->requests stays null and
    // scan_InvalidateAll marks none.
    if (length >= (uint64_t{bpc} + TBL_REQUEST_SIZE) * hc + sizeof(ChannelTableHeader))
      kt->requests = reinterpret_cast<unsigned char*>(h) + sizeof(ChannelTableHeader) + uint32_t{bpc} * hc;
    // The published views now, the private ones once the block exists: should the load fail in
    // between, the exit path still invalidates every attached table.
    uint32_t* tableStates = table_states(kt);
    float* tableValues = is_analog(k) ? reinterpret_cast<float*>(tableStates + hc) : nullptr;
    if (is_input(k)) {
      kt->prevStates = tableStates;
      kt->prevValues = tableValues;
    } else {
      kt->workStates = tableStates;
      kt->workValues = tableValues;
    }
  }

  if (scanlink_PathDescHook(rec) == -1) {
    int e = errno;
    report_code("CAN'T LOAD PATH DESCS -%04d", e & 0xFFF);
    scan_Exit(e);
  }

  // At least one word, since calloc may answer a size of zero with null, which would read as a
  // lack of memory when no table is attached.
  g_block = static_cast<uint32_t*>(calloc(std::max<size_t>(words, 1), sizeof(uint32_t)));
  if (!g_block) {
    int e = static_cast<int>(winerr::NOT_ENOUGH_MEMORY);
    report_code("CAN'T GET MEMORY -%04d", e & 0xFFF);
    errno = e;
    return -1;
  }

  uint32_t* next = g_block;
  for (int k = 0; k < DOVU_KINDS; ++k) {
    KindTables* kt = &scan_Kinds[k];
    if (!kt->data) continue;
    const uint16_t hc = g_tableCount[k];
    void* conf = tbl_Conf(rec->codes[k]);
    // The records of every channel of the table are read from the section (the saved values
    // walk all of them): a section that cannot hold them is not served, like a missing one.
    if (!conf || shm_UserLength(conf) < uint64_t{CHANNEL_RECORD_SIZE} * hc) {
      // A null data takes the kind out of the later jobs. Its words stay unused, as next has not
      // moved for it.
      kt->data = nullptr;
      continue;
    }
    kt->records = reinterpret_cast<ChannelRecord*>(static_cast<unsigned char*>(conf) + TBL_RECORDS_OFFSET);
    if (scanlink_ReloadIfChanged(k, kt->header) == -1) {
      report_read(true);
      return -1;
    }
    uint16_t n = kt->count;
    uint32_t* tableStates = table_states(kt);
    uint32_t* privStates = next;
    next += n;
    if (is_input(k))
      kt->workStates = privStates;
    else
      kt->prevStates = privStates;
    if (is_analog(k)) {
      float* privValues = reinterpret_cast<float*>(next);
      next += n;
      kt->lastLogged = reinterpret_cast<float*>(next);
      // As a float this pattern is a NaN, which compares unequal to any number, so no reading
      // equals the last logged value until one is stored.
      for (uint16_t i = 0; i < n; ++i) next[i] = 0x7FFFFFFFu;
      next += n;
      if (is_input(k))
        kt->workValues = privValues;
      else
        kt->prevValues = privValues;
    }
    if ((k == CHAN_KIND_AO || k == CHAN_KIND_DO) && g_save.saveOutputs) {
      // Restored into the published table under its lock, as every other writer does; the files
      // are read first, so that no writer of the table waits on the disk.
      std::vector<uint32_t> saved(hc ? hc : 1);
      int written = 0;
      // written stays 0 when the saved file was not opened, and the table then keeps what it
      // holds. All hc channels are read, not just the served ones, because the copy below covers
      // the whole table.
      scanlink_SvRead(g_folder, k, g_save.saveByTag, saved.data(), kt->records, hc, &written);
      if (written && hc) {
        void* target = k == CHAN_KIND_AO ? static_cast<void*>(tableStates + hc) : tableStates;
        shm_Lock(kt->data);
        memcpy(target, saved.data(), sizeof(uint32_t) * hc);
        shm_Unlock(kt->data);
      }
    }
    if (has_references(k)) {
      kt->references = reinterpret_cast<float*>(next);
      next += n;
      // The block was zeroed, so without a saved file the offsets are 0; offsets of channels no
      // longer entitled to one are dropped right after.
      scanlink_SvRead(g_folder, k, 0, kt->references, kt->records, n, nullptr);
      clear_references(kt);
    }
  }
  load_names();
  return 0;
}

// Marks each served channel of the attached tables invalid and puts code in the headers. It must
// also work on a half-finished load, so it uses neither records nor references and allows for
// missing private arrays.
int scan_InvalidateAll(int code) {
  if (g_device) __atomic_store_n(&g_device->achieved_ms, 0, __ATOMIC_RELAXED);
  for (int k = 0; k < DOVU_KINDS; ++k) {
    KindTables* kt = &scan_Kinds[k];
    if (!kt->data) continue;
    shm_Lock(kt->data);
    bool batch = evt_Begin(kt->header) == 0;
    unsigned char* h = reinterpret_cast<unsigned char*>(kt->header);
    le_StoreU16(h + offsetof(ChannelTableHeader, last_error), static_cast<uint16_t>(code));
    le_StoreU32(h + offsetof(ChannelTableHeader, scan_ms), 0);
    uint32_t* published = is_input(k) ? kt->prevStates : kt->workStates;
    uint32_t* priv = is_input(k) ? kt->workStates : kt->prevStates;
    const float* values = is_input(k) ? kt->prevValues : kt->workValues;
    for (uint16_t i = 0; i < kt->count; ++i) {
      uint32_t st = published[i];
      const float* v = values ? &values[i] : nullptr;
      // What was open ends here, so that the alarm processor and the loggers are not left with
      // an alarm, warning or event that no later scan would end.
      if (batch) {
        if (st & SCAN_ST_ALARM_SHARED) alm_AlarmOff(i, &st, g_computer, g_user, v);
        if (st & SCAN_ST_WARNING) alm_WarningOff(i, &st, g_computer, g_user, v);
        if (st & SCAN_ST_EVENT) evt_Reset(i);
      }
      // The alarm calls got st by address; clearing the bits afterwards settles them whatever
      // those calls left.
      st &= ~(SCAN_ST_WARNING | SCAN_ST_EVENT);
      if (is_analog(k)) st &= ~SCAN_ST_STATE;
      st &= ~(SCAN_ST_ALARM | SCAN_ST_ALARM_NOW | SCAN_ST_ALARM_SHARED);
      st |= SCAN_ST_INVALID;
      published[i] = st;
      if (kt->requests)
        le_StoreU16(kt->requests + size_t{TBL_REQUEST_SIZE} * i + TBL_REQUEST_CODE_OFFSET,
                    TBL_REQUEST_INVALIDATED);
    }
    if (priv && kt->count) memcpy(priv, published, sizeof(uint32_t) * kt->count);
    if (batch) evt_End();
    shm_Notify(kt->data, 0);
    shm_Unlock(kt->data);
  }
  errno = code;
  return 0;
}

// Repeats invalidate, open, handler set-up and a forced cycle until one attempt succeeds or the
// scanner is told to stop. code is the failure that led here, or 0 at start-up, and is published
// again on each attempt; later failures are only reported. It returns 1 in both cases, so callers
// must ask scan_IsRunning.
int scan_InitialiseDevice(int code) {
  scan_SetBusy();
  for (;;) {
    scan_InvalidateAll(code);
    int r = scanlink_OpenPort(g_device);
    if (r != -1 && scan_IsRunning()) {
      for (int k = 0; k < DOVU_KINDS && scan_IsRunning(); ++k) {
        KindTables* kt = &scan_Kinds[k];
        if (!kt->data) continue;
        if (scanlink_InitHandler(k, g_config, kt->count, kt->records) == -1) {
          r = -1;
          break;
        }
      }
      if (r != -1 && scan_IsRunning() && scanlink_Cycle(1) == -1) r = -1;
    }
    if (r != -1 || !scan_IsRunning()) break;
    scan_ReportFailure("CAN'T INITIALISE DEVICE -%04d");
    cmd_Wait(g_retryMs);
    if (!scan_IsRunning()) break;
  }
  scanlink_PostInit();
  scan_EndCommand();
  scanlink_ErrClear();
  return 1;
}

// Reloads in place: tables attached by the load stay attached, and only a kind whose configuration
// was reloaded gets its handler set up again. An unreadable configuration ends the process through
// scan_Exit, which does not return.
int scan_Reconfigure() {
  scan_SetBusy();
  if (scanlink_ReadDevice(g_config, sizeof g_config) == -1) {
    report_read(false);
    scan_Exit(errno);
  }
  memcpy(g_device->config, g_config, sizeof g_config);
  stats_setup(g_device);
  int sum = 0;
  for (int k = 0; k < DOVU_KINDS && scan_IsRunning(); ++k) {
    KindTables* kt = &scan_Kinds[k];
    if (!kt->data) continue;
    int r = scanlink_ReloadIfChanged(k, kt->header);
    if (r == -1) {
      report_read(false);
      scan_Exit(errno);
    }
    if (r != 0) {
      if (kt->references) clear_references(kt);
      sum += scanlink_InitHandler(k, g_config, kt->count, kt->records);
    }
  }
  if (sum != 0) return -1;
  scanlink_PostInit();
  if (scanlink_Cycle(1) == -1) return -1;
  scan_EndCommand();
  return 0;
}

// The new offset is the old one plus the present value, so 2.0 with a reading of 0.5 becomes 2.5.
int scan_AddZeroOffsets(uint16_t count, const ChannelRecord* records, float* references,
                        const float* values, const uint32_t* states, int kind) {
  bool changed = false;
  for (uint16_t i = 0; i < count; ++i) {
    float ref = 0.0f;
    // A channel that is invalid, not analogue or without ReferenceEnable falls back to 0 rather
    // than keeping its old offset.
    if (!(states[i] & SCAN_ST_INVALID) && (states[i] & SCAN_ST_ANALOG) &&
        (chan_Flags(&records[i]) & CHAN_A_REFERENCE_ENABLE))
      ref = fop_Add(&references[i], &values[i]);
    if (ref != references[i]) {
      references[i] = ref;
      changed = true;
    }
  }
  if (changed) scanlink_SvWriteAll(g_folder, kind, references, records, count);
  return 0;
}

int scan_InitialiseValues() {
  scan_SetBusy();
  for (int k : {CHAN_KIND_AI, CHAN_KIND_CI}) {
    KindTables* kt = &scan_Kinds[k];
    // Values and states are the private working side of an input table, so no table lock is
    // needed.
    if (kt->data && kt->references)
      scan_AddZeroOffsets(kt->count, kt->records, kt->references, kt->workValues, kt->workStates, k);
  }
  if (scanlink_Cycle(0) == -1) return -1;
  scan_EndCommand();
  return 0;
}

int scan_ResetCounters() {
  KindTables* kt = &scan_Kinds[CHAN_KIND_CI];
  if (!kt->data) return 0;
  scan_SetBusy();
  if (scanlink_CounterResetHook(g_device->config, kt->count, kt->records) == -1) return -1;
  if (scanlink_Cycle(0) == -1) return -1;
  scan_EndCommand();
  return 0;
}

void scan_SaveChangedOutputs() {
  OsErrorKeeper keep;
  for (int k : {CHAN_KIND_AO, CHAN_KIND_DO}) {
    KindTables* kt = &scan_Kinds[k];
    if (!g_device || !g_device->codes[k][0] || !kt->changed) continue;
    // Only a kind that was attached has arrays to save.
    if (!kt->data || !kt->records) continue;
    kt->changed = 0;
    // These are the private copies of an output kind, so the table is not locked while the file is
    // written.
    const void* values = k == CHAN_KIND_AO ? static_cast<const void*>(kt->prevValues) : kt->prevStates;
    scanlink_SvWriteAll(g_folder, k, values, kt->records, kt->count);
  }
}

void scan_FreeTables() {
  // The entries point into g_block and must be emptied before it is freed; after this
  // scan_InvalidateAll finds no table.
  for (int k = 0; k < DOVU_KINDS; ++k) scan_Kinds[k] = KindTables{};
  free(g_block);
  g_block = nullptr;
}
