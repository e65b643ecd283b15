// The debug trace: what the scanner sends and receives, and what the server request client
// does, written to the console, to a trace file and to the debugger output. Registry values
// named after the device's folder switch and direct it; a change is noticed at the next write.
//
// On Linux:
// - console output is the process's standard error (a duplicate of descriptor 2): the trace is
//   diagnostics, and standard output stays free. A process without a terminal writes to
//   whatever descriptor 2 it inherited; a closed or broken one loses the text, never the process.
// - the trace file is created anew (emptied when it exists) with the shared rights; its name is
//   refused when it holds "..", a backslash or a control character, when a symbolic link lies
//   anywhere on its way, or when it names something other than a regular file.
// - the debugger output is a syslog datagram (user facility, debug priority, the program's
//   name and pid) to KESTRAVA_SYSLOG_SOCKET (default /dev/log), one per completed line, with
//   the device's folder name in front and the line break left off. Nothing listening: dropped.
//   A full syslog queue drops the line rather than stall the scan.
//
// One lock serialises every write and reload: the scanner's main thread and the request
// client's threads share one object and one line buffer. A caller that wants a line to stay
// whole passes it in one call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registry.h"

constexpr uint8_t DBG_OUT_CONSOLE = 0x1;
constexpr uint8_t DBG_OUT_FILE = 0x2;
constexpr uint8_t DBG_OUT_DEBUGGER = 0x4;

constexpr int DBG_COUNTERS = 5;           // per direction
constexpr size_t DBG_NAME_SIZE = 132;     // device folder name
constexpr size_t DBG_LINE_SIZE = 5000;    // debugger line, at most 4999 characters
constexpr size_t DBG_VALUE_SIZE = 261;    // room for each registry value
constexpr size_t DBG_TABLE_SIZE = 5;      // table code of a counter reference

// Counter index k, for both directions.
constexpr int DBG_COUNT_BYTES = 0;
constexpr int DBG_COUNT_TIMEOUT = 1;
constexpr int DBG_COUNT_COMM_ERROR = 2;
constexpr int DBG_COUNT_CRC_ERROR = 3;
constexpr int DBG_COUNT_GOOD_PACKET = 4;

// One per process (dbg_Open), or constructed by dbg_Init. Descriptors are -1 when not open.
struct DebugOutput {
  int file;                                    // trace file
  int console;                                 // console output (duplicate of standard error)
  uint8_t outputs;                             // DBG_OUT_*; 0 = trace off
  char rxNames[DBG_COUNTERS][DBG_TABLE_SIZE];  // table code of each receive counter
  int16_t rxChannels[DBG_COUNTERS];            // 1..10000; 0 = none
  char txNames[DBG_COUNTERS][DBG_TABLE_SIZE];
  int16_t txChannels[DBG_COUNTERS];
  uint32_t enabled;                            // 1 while the trace is switched on
  HKEY key;                                    // the product key, or NULL
  char name[DBG_NAME_SIZE];                    // device folder name
  char line[DBG_LINE_SIZE];                    // debugger line being collected
  int changeEvent;                             // set when the product key changed, or -1
};

// --- The process's output ----------------------------------------------------------------
// Replaces the current output by a new one for the device folder name (at most 131
// characters are kept); when it cannot be allocated the process has none.
void dbg_Open(const char* name);
// Releases and destroys the current output.
void dbg_Close();
// dbg_Write on the current output; nothing when there is none.
void dbg_Print(const char* text);
// Each byte as "0x%02x " on the current output.
void dbg_PrintHex(const void* bytes, size_t count);

// --- One output --------------------------------------------------------------------------
// Constructs an output and reads the registry values. Never fails: what cannot be had stays off.
void dbg_Init(DebugOutput* out, const char* name);
// Closes its file, console handle, key and change event.
void dbg_Release(DebugOutput* out);
// Re-reads "%s_Debug"; the other values are read again only when it switched between on and off.
void dbg_Reload(DebugOutput* out);
// Writes the text to the outputs that are on, after a reload when the product key changed.
// errno and the thread's last error are left as they were.
void dbg_Write(DebugOutput* out, const char* text);
void dbg_WriteText(DebugOutput* out, const char* text);
// 1 when any output is on.
int dbg_IsActive(const DebugOutput* out);

// A channel reference: one or two letters (any case) and a channel number 1..10000, at most 7
// characters ("ai12"). 1 with the upper-case table code in name (at least 3 bytes) and the
// channel; 0 with name empty and channel 0.
int dbg_ParseChannelRef(const char* text, char* name, int16_t* channel);

// Collects text into a debugger line (DBG_LINE_SIZE bytes) that starts with "<name> : ".
// 1 when the text ended the line (it then ends with a line feed, and "\r\n" when it was cut);
// the caller sends it and empties it.
int dbg_CollectLine(char* line, const char* name, const char* text);

// --- Communication counters --------------------------------------------------------------
// Adds n to the channel named by counter k (DBG_COUNT_*) of that direction: the channel's
// value is read, taken as a whole number (not-a-number and negatives as 0, beyond 2^32 - 1 as
// 2^32 - 1), n added, and written back as an analogue output.
void dbg_AddRxCounter(DebugOutput* out, int k, uint32_t n);
void dbg_AddTxCounter(DebugOutput* out, int k, uint32_t n);
void dbg_AddRxCount(DebugOutput* out, uint32_t n);
void dbg_AddRxTimeout(DebugOutput* out, uint32_t n);
void dbg_AddRxCommError(DebugOutput* out, uint32_t n);
void dbg_AddRxCRCError(DebugOutput* out, uint32_t n);
void dbg_AddRxGoodPacket(DebugOutput* out, uint32_t n);
void dbg_AddTxCount(DebugOutput* out, uint32_t n);
void dbg_AddTxTimeout(DebugOutput* out, uint32_t n);
void dbg_AddTxCommError(DebugOutput* out, uint32_t n);
void dbg_AddTxCRCError(DebugOutput* out, uint32_t n);
void dbg_AddTxGoodPacket(DebugOutput* out, uint32_t n);
// The same on the current output; nothing when there is none.
void dbg_CountRxBytes(uint32_t n);
void dbg_CountRxTimeout(uint32_t n);
void dbg_CountRxCommError(uint32_t n);
void dbg_CountRxCRCError(uint32_t n);
void dbg_CountRxGoodPacket(uint32_t n);
void dbg_CountTxBytes(uint32_t n);
void dbg_CountTxTimeout(uint32_t n);
void dbg_CountTxCommError(uint32_t n);
void dbg_CountTxCRCError(uint32_t n);
void dbg_CountTxGoodPacket(uint32_t n);

// The channel value reader and analogue output writer the counters use: chan_GetValues and
// chan_UpdateAnalogOutputs unless replaced (tests put fakes here); with none set they do nothing.
typedef int (*DbgGetValuesFn)(const char* table, uint16_t first, uint16_t last, uint32_t* values);
typedef int (*DbgUpdateAnalogFn)(const char* table, int first, int last, const float* values);
void dbg_SetChannelAccess(DbgGetValuesFn get_values, DbgUpdateAnalogFn update_analog);
