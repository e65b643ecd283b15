// The scanner program: start-up, the command flags, the main loop that serves them, the end of
// a command job, the timing of output saving, the orderly exit; and the jobs of the main
// thread: configuration load, device initialisation, reconfigure, initialise values, reset
// counters, saving changed outputs and invalidating every channel.
//
// Threads: the command reader thread runs scan_OnCommand, which only touches the atomics below;
// everything else runs on the main thread.
#pragma once

#include "framework/shm/directory.h"
#include "framework/sys/timestamp.h"
#include "scanner/links.h"

#include <atomic>
#include <cstdint>

// --- Command state ------------------------------------------------------------------------------
extern std::atomic<uint32_t> scan_PendingScans;
extern std::atomic<bool> scan_ReconfigureFlag;
extern std::atomic<bool> scan_InitValuesFlag;
extern std::atomic<bool> scan_ResetCountersFlag;
extern std::atomic<bool> scan_RunningFlag;  // 1 until the stop command

// The command handler: 300 pending + 1, 302, 303, 304 their flags, 31 running := 0.
void scan_OnCommand(uint32_t code);
// 1 while the scanner runs (the running check of every loop).
int scan_IsRunning();

// Ends a command job: under the device table's lock pending scans := 0, next scan due :=
// ScanRate aligned from now, busy := 0. 0.
int scan_EndCommand();
// Marks the device busy under the device table's lock. 0.
int scan_SetBusy();

// --- Start-up --------------------------------------------------------------------------------
// The driver code of a program path: cut at the last '_', then what follows the last '\' or
// '/'. false when the path has no underscore.
bool scan_DriverCode(const char* path, char* out, size_t size);
// The device number argument: digits only, 1..65535. 0 for anything else.
uint16_t scan_ParseDevice(const char* text);
// A folder name from the device record (bounded by its 12 characters) that is one plain name:
// not empty, not "." or "..", no '/' or '\'. false otherwise.
bool scan_PlainFolder(const char* field, size_t size, char* out, size_t outSize);
// The whole program; returns only for the early exits (0).
int scan_Main(int argc, char** argv);
// Invalidates everything with code, closes the port, clears running, removes the command
// channel, frees the private block, ends the statistics and exits with code.
[[noreturn]] void scan_Exit(int code);

// --- Save timing -------------------------------------------------------------------------------
// d = time_DiffMs(now, next save time), P = SaveRate.
bool scan_SaveDue(int32_t d, uint32_t period);
// The next save time after a save at now.
void scan_NextSaveTime(TimeStamp* next, const TimeStamp* now, uint32_t period);

// --- The main loop ---------------------------------------------------------------------------
// The jobs the loop calls, as a table, so that the loop's order and dropping can be exercised on
// their own. NULL puts the scanner's own back.
struct ScanJobs {
  int (*reconfigure)();
  int (*initValues)();
  int (*resetCounters)();
  int (*scan)(int force);
  void (*saveOutputs)();
  int (*initialise)(int code);
  void (*report)(const char* text);
};
void scan_SetJobs(const ScanJobs* jobs);
// Serves commands while running; returns when the stop command was taken.
void scan_MainLoop();

// --- Jobs --------------------------------------------------------------------------------------
// The scanner's device record (dev_Find) and its copy of the DeviceConfig.
void scan_SetDeviceRecord(DeviceRecord* device);
DeviceRecord* scan_DeviceRecord();
const uint8_t* scan_DeviceConfig();
uint32_t scan_ScanRate();
// The device folder name as checked at start-up.
void scan_SetFolder(const char* folder);

struct ScanSaveSettings {
  uint8_t saveOutputs;
  uint8_t saveByTag;
  uint32_t saveRate;
  TimeStamp nextSave;
};
ScanSaveSettings* scan_Save();

int scan_LoadConfiguration();
int scan_InitialiseDevice(int code);
int scan_Reconfigure();
int scan_InitialiseValues();
int scan_AddZeroOffsets(uint16_t count, const ChannelRecord* records, float* references,
                        const float* values, const uint32_t* states, int kind);
int scan_ResetCounters();
void scan_SaveChangedOutputs();
int scan_InvalidateAll(int code);
// Frees the private block and forgets the attached kinds.
void scan_FreeTables();
// The report of a failed job or initialisation: the XML text when the last error is 1465, else
// format with errno & 0xFFF.
void scan_ReportFailure(const char* format);
// Tests: the retry wait of a failed initialisation (1000 ms unless set).
void scan_SetRetryWaitForTests(uint32_t ms);
