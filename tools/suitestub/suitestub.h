// Stand-in for the suite's server, for tests and the suite host: from a small description it
// creates the directory sections ("kt_device", "kt_datproc", "kt_loggers", "kt_errors") and each
// channel table's data, configuration and event sections in this process's run folder
// (KESTRAVA_RUN_DIR), fills the fields that the server writes, and reads back what the drivers
// wrote. Every section is a locked table made with shm_CreateTable; the stand-in reaches the
// sections by name, never through the drivers' directory functions, so tests of those functions
// meet an independent writer.
//
// Layout conventions (the server's, which the drivers rely on): the user data length L of a
// directory section counts everything from offset 128, the count word included:
//   kt_device   L = 4 + 788 D, plus 2 D when the diagnostics codes are present;
//   kt_datproc  L = 4 + 60 P;   kt_loggers L = 4 + 172 n;
//   kt_errors   L = 4 + 443 N (old and new slots); the old form alone has L = 57 N;
//   data        L = 20 + bpc * count, plus 264 * count with request records;
//   _conf       L = 216 * count;  _event L = (count / 8) * rows.
#pragma once

#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"

#include <cstdint>
#include <string>
#include <vector>

struct SuiteDevice {
  std::string driver;   // driver code, at most 9 characters ("tarix")
  std::string name;     // at most 25
  uint16_t number = 0;
  std::string folder;   // at most 12
  std::string codes[DEVICE_TABLES];  // AI, DI, AO, DO, CI table codes; "" for none
  std::string diag;     // diagnostics table code; "" for none
  std::string config;   // DeviceConfig bytes (at most 704), zero-padded
};

struct SuiteProcessor {
  std::string name;        // at most 9 ("ALARM", "SYSER", ...)
  std::string print_name;  // at most 25
  std::string code;        // its table code
  int8_t evaluation = 0;
  uint8_t running = 1;
  uint8_t output_queue = 0;
  uint32_t pid = 0;
};

struct SuiteLogger {
  std::string type;  // at most 9 ("resub")
  std::string name;  // at most 134
  uint8_t active = 1;
  uint32_t pid = 0;
};

struct SuiteTable {
  std::string code;       // two characters as the directory lists it
  uint16_t bpc = 8;       // 4: state words only; 8: states and f32 values
  uint16_t count = 0;     // channels
  bool requests = false;  // per-channel request records after states and values
  uint32_t event_rows = 0;  // rows of the event section; 0: 1 + the loggers of the description
};

struct SuiteDesc {
  std::vector<SuiteDevice> devices;
  std::vector<SuiteProcessor> processors;
  std::vector<SuiteLogger> loggers;
  std::vector<SuiteTable> tables;
  // Which directory sections exist (a missing one is not created).
  bool with_devices = true;
  bool with_processors = true;
  bool with_loggers = true;
  bool with_errors = true;
  bool diag_codes = true;      // the device section carries the diagnostics codes
  uint32_t error_slots = 8;    // N of kt_errors
  bool errors_old_form = false;
};

// Removes the suite's sections and their mutexes ("kt_*") from the run folder: call it before
// this process opens any of them (a host at start-up after a crash, and at exit).
void suite_Clear();

// Creates every section of the description. 0, or -1 with errno (183 when a section of that name
// exists already; nothing is reused).
int suite_Create(const SuiteDesc& d);

// The single builders behind suite_Create; each returns the section base, NULL with errno.
void* suite_CreateDevices(const std::vector<SuiteDevice>& devices, bool diag_codes);
void* suite_CreateProcessors(const std::vector<SuiteProcessor>& processors);
void* suite_CreateLoggers(const std::vector<SuiteLogger>& loggers);
void* suite_CreateErrors(uint32_t slots, bool old_form);
// Data, configuration and event sections of one table; the data section's base.
void* suite_CreateTable(const SuiteTable& t, uint32_t logger_rows);
// A locked table of user length `length` whose user data starts with `user` (the rest zero):
// for sections that a server writes wrongly.
void* suite_CreateRaw(const char* name, uint32_t length, const std::string& user);

// The base of a section by name (opened on first use), NULL when it does not exist.
void* suite_Section(const char* name);

// What the drivers wrote, copied under the section's lock. A section or entry that does not exist
// gives false.
bool suite_ReadDevice(uint32_t i, DeviceRecord* out);
bool suite_ReadHeader(const char* code, ChannelTableHeader* out);
bool suite_ReadState(const char* code, uint16_t channel, uint32_t* out);
bool suite_ReadValue(const char* code, uint16_t channel, float* out);
bool suite_ReadRequestCode(const char* code, uint16_t channel, uint16_t* out);
bool suite_ReadRecord(const char* code, uint16_t channel, ChannelRecord* out);
// The error text of new-form slot i (old-form slot i in the old form), bounded by its field.
bool suite_ReadErrorText(uint32_t i, std::string* out);

// What the server writes later: a channel's configuration record (as a reload does) and one
// bit of an event row (row 0: the derived-value processor, 1 + i: logger i).
bool suite_WriteRecord(const char* code, uint16_t channel, const ChannelRecord* rec);
bool suite_SetEventBit(const char* code, uint32_t row, uint16_t channel, bool on);
