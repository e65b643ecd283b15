// The scan cycle: one pass over the device's channel tables. For each kind the device handler
// fills the kind's working state words and values; the cycle then merges each channel's state
// with the bits the table's consumers own, applies gain, offset and reference, marks significant
// changes for the loggers, evaluates alarm, warning and event states, sends the alarm and
// warning messages and event counts, publishes into the shared table and wakes its readers.
//
// A kind's scan time (the header's scan_ms, and its share of the device's achieved time) is
// measured on the monotonic tick, so a wall-clock step cannot make it negative, and it is
// stamped before the table's readers are woken, so they see this scan's.
//
// The state and value arrays of a channel table lie at 4-byte aligned offsets of the mapped data
// section (header + 20 and after), so they are reached as word arrays; the section belongs to
// this little-endian host's suite.
#pragma once

#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"
#include "scanner/dovu.h"

#include <cstddef>
#include <cstdint>

// --- ChannelState bits -------------------------------------------------------------------------
constexpr uint32_t SCAN_ST_STATE = 0x0001;          // digital state / analogue value logged
constexpr uint32_t SCAN_ST_ALARM_SHARED = 0x0002;   // shared with the alarm processor
constexpr uint32_t SCAN_ST_ALARM_HIGH = 0x0004;
constexpr uint32_t SCAN_ST_EVENT = 0x0008;
constexpr uint32_t SCAN_ST_EVENT_HIGH = 0x0010;
constexpr uint32_t SCAN_ST_INVALID = 0x0020;
constexpr uint32_t SCAN_ST_ALARM_NOW = 0x0040;      // consumer bit, set with 0x2 at delay 0
constexpr uint32_t SCAN_ST_ANALOG = 0x0080;
constexpr uint32_t SCAN_ST_CONSUMER_100 = 0x0100;
constexpr uint32_t SCAN_ST_WARNING_HIGH = 0x0200;
constexpr uint32_t SCAN_ST_WARNING = 0x0400;
constexpr uint32_t SCAN_ST_ALARM = 0x0800;
constexpr uint32_t SCAN_ST_CONSUMER_1000 = 0x1000;
// The bits that the consumers of a table own.
constexpr uint32_t SCAN_ST_CONSUMER =
    SCAN_ST_ALARM_SHARED | SCAN_ST_ALARM_NOW | SCAN_ST_CONSUMER_100 | SCAN_ST_CONSUMER_1000;

// A last-logged value that was never set (compared as a bit pattern).
constexpr uint32_t SCAN_UNLOGGED = 0x7FFFFFFFu;

// --- The scanner's view of one channel kind ---------------------------------------------------
// Inputs (AI, DI, CI): work arrays private, prev arrays the table's. Outputs (AO, DO): work
// arrays the table's (the handler sees what consumers wrote), prev arrays private. Value
// arrays are NULL for the digital kinds.
struct KindTables {
  void* data;                   // the data section; NULL: the kind is not scanned
  ChannelTableHeader* header;   // data + 128
  ChannelRecord* records;       // configuration section + 128
  uint16_t count;               // channels served
  uint32_t* workStates;
  uint32_t* prevStates;
  float* workValues;
  float* prevValues;
  float* lastLogged;            // analogue kinds; SCAN_UNLOGGED when none yet
  float* references;            // AI and CI
  unsigned char* requests;      // 264-byte request records, or NULL
  int changed;                  // a channel of this Type was evaluated valid; cleared by saving
};

// Indexed by ChannelKind 0..4; filled by the configuration load.
extern KindTables scan_Kinds[DOVU_KINDS];

// --- What the cycle works with ------------------------------------------------------------------
// The device whose DeviceConfig the handlers get and whose achieved scan time the pass writes.
void scan_SetDevice(DeviceRecord* device);
DeviceRecord* scan_Device();
// This computer's and the user's names as every alarm and warning message carries them (cut to
// 15 and 256 characters).
void scan_SetNames(const char* computer, const char* user);
// The scanner's running flag: 1 while it runs. Without a check installed the scanner runs.
void scan_SetRunningCheck(int (*running)());

// The alarm, warning and event operations (framework: evt_Begin, alm_AlarmOn, ...), as a table
// so that tests can record what a pass sends. NULL puts the framework's back.
struct ScanSink {
  int (*begin)(const ChannelTableHeader* header);
  int (*end)();
  int (*set)(uint32_t ch);
  int (*reset)(uint32_t ch);
  int (*deadband)(uint32_t ch);
  int (*alarmOn)(uint32_t ch, const uint32_t* state, int driveCommon, uint8_t priority,
                 uint16_t delay, const char* computer, const char* user, const float* value);
  int (*alarmOff)(uint32_t ch, const uint32_t* state, const char* computer, const char* user,
                  const float* value);
  int (*warningOn)(uint32_t ch, const uint32_t* state, uint8_t priority, const char* computer,
                   const char* user, const float* value);
  int (*warningOff)(uint32_t ch, const uint32_t* state, const char* computer, const char* user,
                    const float* value);
};
void scan_SetSink(const ScanSink* sink);
// The handler table the cycle calls (dovu_Handlers unless replaced); NULL puts it back.
void scan_SetHandlers(const DeviceHandlers* handlers);

// --- The scan ------------------------------------------------------------------------------------
// One pass over the kinds CI, DO, AO, DI, AI. force (low byte): evaluate every channel, re-send
// warnings, take event transitions also without EventEnable. 0, or -1 when a handler failed
// (errno as it left it); nothing is done when the scanner is not running.
int scan_Cycle(int force);

// The per-channel steps of a kind after its handler ran (consumer bits, validity, scaling,
// significant change, warning, alarm and event states, their messages), for channel i of kt.
// kind is the table's ChannelKind. Needs an open event batch for the messages to go out.
void scan_EvaluateChannel(KindTables* kt, int kind, uint16_t i, int force);
