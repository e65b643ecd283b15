// The scanner's calls into the framework and device layers that its jobs need, gathered in one
// place. Where the layer is part of this build the link is a plain forward; where it is not
// yet, the link carries a small stand-in, marked below, so that the program builds, starts,
// serves commands and stops cleanly. Each stand-in is replaced by the real call when its layer
// joins the build, without touching the jobs.
#pragma once

#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"

#include <cstddef>
#include <cstdint>

#if __has_include("scanner/scan.h")
#include "scanner/scan.h"
#define SCAN_HAVE_CYCLE 1
#else
#define SCAN_HAVE_CYCLE 0
// The scanner's view of one channel kind (the scan cycle's layout; see the cycle's header once
// it is part of the build).
constexpr int DOVU_KINDS = 5;
constexpr uint16_t DOVU_MAX_AI = 16;
constexpr uint16_t DOVU_MAX_DI = 8;
constexpr uint16_t DOVU_MAX_AO = 8;
constexpr uint16_t DOVU_MAX_DO = 8;
constexpr uint16_t DOVU_MAX_CI = 0;
struct KindTables {
  void* data;
  ChannelTableHeader* header;
  ChannelRecord* records;
  uint16_t count;
  uint32_t* workStates;
  uint32_t* prevStates;
  float* workValues;
  float* prevValues;
  float* lastLogged;
  float* references;
  unsigned char* requests;
  int changed;
};
extern KindTables scan_Kinds[DOVU_KINDS];
#endif

// State bits the jobs touch.
constexpr uint32_t SCAN_STATE_DIGITAL = 0x0001;
constexpr uint32_t SCAN_STATE_ALARM_SHARED = 0x0002;
constexpr uint32_t SCAN_STATE_EVENT = 0x0008;
constexpr uint32_t SCAN_STATE_INVALID = 0x0020;
constexpr uint32_t SCAN_STATE_ALARM_NOW = 0x0040;
constexpr uint32_t SCAN_STATE_ANALOG = 0x0080;
constexpr uint32_t SCAN_STATE_WARNING = 0x0400;
constexpr uint32_t SCAN_STATE_ALARM = 0x0800;

// Whether the layers behind the links are the real ones (1) or the stand-ins (0).
struct ScanLinkInfo {
  int cycle;     // scan cycle and device handlers
  int errors;    // error reporting
  int config;    // device, save settings and channel configuration loads
  int saved;     // saved output values
  int port;      // serial link
  int stats;     // communication statistics
};
const ScanLinkInfo* scanlink_Info();

// --- Error reporting ---------------------------------------------------------------------------
// Register as an error source; report a text (never used as a format); clear the text.
void scanlink_ErrRegister(int type, const char* name);
void scanlink_ErrReport(const char* text);
void scanlink_ErrClear();

// --- Configuration files -----------------------------------------------------------------------
// The DeviceConfig of the working directory's "config" (size bytes from offset 1): 0 or -1.
int scanlink_ReadDevice(uint8_t* record, uint32_t size);
// The save settings of "saveconfig": 0 or -1.
int scanlink_LoadSaveSettings(uint8_t* saveOutputs, uint8_t* saveByTag, uint32_t* saveRate);
// Reload of a kind's configuration section when its file changed: count x 216, 0, or -1.
int scanlink_ReloadIfChanged(int kind, ChannelTableHeader* header);

// --- Saved output values -----------------------------------------------------------------------
int scanlink_SvRead(const char* folder, int kind, int byTag, void* values,
                    const ChannelRecord* records, uint16_t count);
int scanlink_SvWriteAll(const char* folder, int kind, const void* values,
                        const ChannelRecord* records, uint16_t count);

// --- Serial link and statistics ----------------------------------------------------------------
int scanlink_OpenPort(DeviceRecord* device);
int scanlink_ClosePort();
void scanlink_StatsInit(const DeviceRecord* device, const char* code);
void scanlink_StatsShutdown();

// --- Scan cycle and device handlers ------------------------------------------------------------
// The maximum of channels the device serves for kind k.
uint16_t scanlink_Maximum(int kind);
int scanlink_InitHandler(int kind, const uint8_t* config, uint16_t count, const ChannelRecord* records);
int scanlink_PathDescHook(DeviceRecord* device);
int scanlink_CounterResetHook(const uint8_t* config, uint16_t count, const ChannelRecord* records);
int scanlink_PostInit();
int scanlink_Cycle(int force);
// Hands the device, the names and the running check to the scan cycle.
void scanlink_SetDevice(DeviceRecord* device);
void scanlink_SetNames(const char* computer, const char* user);
void scanlink_SetRunningCheck(int (*running)());
