/*
 * Hands the scanner jobs' calls to the error, configuration, saved-value, statistics, scan-cycle
 * and device-handler functions, and passes their results back unchanged. It keeps no state of its
 * own; what a call changes lives in the layer behind it. Beyond forwarding, it only adapts types
 * and argument order, tolerates a few null pointers and looks up handlers by kind.
 */
#include "scanner/links.h"

#include "framework/chan/savedval.h"
#include "framework/chan/stats.h"
#include "framework/config/chancfg.h"
#include "framework/config/devcfg.h"
#include "framework/syserr/errors.h"
#include "scanner/comm.h"
#include "scanner/dovu.h"

// --- Error reporting ---------------------------------------------------------------------------
void scanlink_ErrRegister(int type, const char* name) { err_Register(static_cast<uint8_t>(type), name); }
void scanlink_ErrReport(const char* text) {
  // The text goes in as an argument, so "50%d" is reported literally; a null text reports nothing.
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

int scanlink_ReloadIfChanged(int kind, ChannelTableHeader* header) {
  return cfg_ReloadIfChanged(kind, header);
}

// --- Saved output values -----------------------------------------------------------------------
int scanlink_SvRead(const char* folder, int kind, int byTag, void* values,
                    const ChannelRecord* records, uint16_t count, int* written) {
  // Starts at 0, so the caller gets a defined value even if the read returns without setting it.
  int w = 0;
  // Values travel as 32-bit words, so a float array keeps its bit patterns; the buffer must be
  // 4-byte aligned.
  int r = sv_ReadInto(folder, kind, records, count, byTag, static_cast<uint32_t*>(values), &w);
  if (written) *written = w;
  return r;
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
  // Reads dovu_Handlers directly, so a table installed with scan_SetHandlers has no effect here. A
  // kind without an init function yields 0.
  return dovu_Handlers[kind].init ? dovu_Handlers[kind].init(config, count, records) : 0;
}
int scanlink_PathDescHook(DeviceRecord* device) { return dovu_Nop(device); }
int scanlink_CounterResetHook(const uint8_t* config, uint16_t count, const ChannelRecord* records) {
  return dovu_Nop(config, count, records);
}
int scanlink_PostInit() { return dovu_PostInit(); }
int scanlink_Cycle(int force) { return scan_Cycle(force); }
// Each pass writes its achieved scan time into this record, so it must stay valid while scans run.
void scanlink_SetDevice(DeviceRecord* device) { scan_SetDevice(device); }
void scanlink_SetNames(const char* computer, const char* user) { scan_SetNames(computer, user); }
void scanlink_SetRunningCheck(int (*running)()) { scan_SetRunningCheck(running); }
