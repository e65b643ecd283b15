// The scanner's calls into the framework and device layers that its jobs need, gathered in one
// place, as plain forwards: the jobs see one narrow interface, and tests of the jobs can see what
// they reach.
#pragma once

#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"

#include "scanner/scan.h"

#include <cstddef>
#include <cstdint>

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
// written (may be NULL): 1 when the values were touched (the saved file was opened).
int scanlink_SvRead(const char* folder, int kind, int byTag, void* values,
                    const ChannelRecord* records, uint16_t count, int* written);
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
