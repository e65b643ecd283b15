// The suite's directory and its channel tables.
//
// The server publishes what runs on the machine in four directory sections ("kt_device",
// "kt_datproc", "kt_loggers", "kt_errors"); each device and data processor owns channel tables
// named by a two-character code, each living in three sections: data ("kt_AI"), configuration
// ("kt_AI_conf") and events ("kt_AI_event"). All of them are locked tables whose user data
// starts at offset 128 of the section.
//
// User data length L of a directory section counts everything from offset 128, the 4-byte count
// word included. Counts read from the sections are clamped to what fits in L (and L to what is
// mapped), so an inconsistent server cannot make a driver read outside a section.
//
// Records are pinned by the structs below (size and every offset); fields in shared memory are
// reached through the le_ helpers at offsetof(...), character fields bounded by their width.
// None of these operations takes a table lock: entries are read as they stand.
#pragma once

#include "framework/sys/timestamp.h"

#include <cstddef>
#include <cstdint>

// --- Channel kinds and section names ---------------------------------------------------------
// Odd kinds use the digital view of a ChannelRecord and a digital state word.
enum ChannelKind : int {
  CHAN_KIND_AI = 0,
  CHAN_KIND_DI = 1,
  CHAN_KIND_AO = 2,
  CHAN_KIND_DO = 3,
  CHAN_KIND_CI = 4,
  CHAN_KIND_DC = 5,   // diagnostics
  CHAN_KIND_DC2 = 6,  // diagnostics
};
constexpr int CHAN_KIND_COUNT = 7;

// "ai", "di", "ao", "do", "ci", "dc", "dc" for kinds 0..6; NULL for any other kind.
const char* shm_SectionName(int kind);

constexpr char SHM_DEVICES_NAME[] = "kt_device";
constexpr char SHM_PROCESSORS_NAME[] = "kt_datproc";
constexpr char SHM_LOGGERS_NAME[] = "kt_loggers";
constexpr char SHM_ERRORS_NAME[] = "kt_errors";

// Every directory section: u32 count at 128, entries from 132.
constexpr uint32_t DIR_COUNT_OFFSET = 128;
constexpr uint32_t DIR_FIRST_OFFSET = 132;

// --- Device section "kt_device" --------------------------------------------------------------
constexpr uint32_t DEVICE_CONFIG_SIZE = 704;  // opaque to the framework
constexpr uint32_t DEVICE_TABLES = 5;         // AI, DI, AO, DO, CI codes in that order

struct DeviceRecord {
  char driver[9];                  // first five characters name the driver program
  char name[25];                   // device name
  uint16_t number;                 // device number
  char folder[12];                 // configuration folder name
  char codes[DEVICE_TABLES][2];    // table codes; first byte 0: no such table
  uint8_t running;                 // driver: 1 while it serves the device
  uint8_t spare59;
  uint8_t config[DEVICE_CONFIG_SIZE];  // DeviceConfig
  int32_t achieved_ms;             // driver: time of the last whole scan
  TimeStamp next_scan;             // driver: when the next scan is due
  uint8_t busy;                    // driver: 1 while a command job runs
  uint8_t spare777[3];
  uint32_t pid;                    // driver process id
  uint8_t started;                 // driver: 1 once started
  uint8_t spare785[3];
};
static_assert(sizeof(DeviceRecord) == 788);
static_assert(offsetof(DeviceRecord, driver) == 0);
static_assert(offsetof(DeviceRecord, name) == 9);
static_assert(offsetof(DeviceRecord, number) == 34);
static_assert(offsetof(DeviceRecord, folder) == 36);
static_assert(offsetof(DeviceRecord, codes) == 48);
static_assert(offsetof(DeviceRecord, running) == 58);
static_assert(offsetof(DeviceRecord, spare59) == 59);
static_assert(offsetof(DeviceRecord, config) == 60);
static_assert(offsetof(DeviceRecord, achieved_ms) == 764);
static_assert(offsetof(DeviceRecord, next_scan) == 768);
static_assert(offsetof(DeviceRecord, busy) == 776);
static_assert(offsetof(DeviceRecord, spare777) == 777);
static_assert(offsetof(DeviceRecord, pid) == 780);
static_assert(offsetof(DeviceRecord, started) == 784);
static_assert(offsetof(DeviceRecord, spare785) == 785);

// Diagnostics codes follow the D records (2 bytes each) when L >= 4 + 790 D.
constexpr uint32_t DEVICE_DIAG_CODE_SIZE = 2;
constexpr uint32_t dev_SectionLength(uint32_t devices, bool diag_codes) {
  return 4 + devices * static_cast<uint32_t>(sizeof(DeviceRecord)) +
         (diag_codes ? devices * DEVICE_DIAG_CODE_SIZE : 0);
}

// --- Processor section "kt_datproc" ----------------------------------------------------------
struct ProcessorEntry {
  char name[9];         // "ALARM", "DERIVED", "SYSER", ...
  char print_name[25];
  char code[2];         // table code of the processor's channel table
  int8_t evaluation;    // tbl_Kind of its table is this plus 1
  uint8_t running;
  uint8_t unused38;
  uint8_t output_queue; // wants output requests in the table's request records
  uint32_t pid;
  uint8_t unused44[16];
};
static_assert(sizeof(ProcessorEntry) == 60);
static_assert(offsetof(ProcessorEntry, name) == 0);
static_assert(offsetof(ProcessorEntry, print_name) == 9);
static_assert(offsetof(ProcessorEntry, code) == 34);
static_assert(offsetof(ProcessorEntry, evaluation) == 36);
static_assert(offsetof(ProcessorEntry, running) == 37);
static_assert(offsetof(ProcessorEntry, unused38) == 38);
static_assert(offsetof(ProcessorEntry, output_queue) == 39);
static_assert(offsetof(ProcessorEntry, pid) == 40);
static_assert(offsetof(ProcessorEntry, unused44) == 44);

// --- Logger section "kt_loggers" -------------------------------------------------------------
constexpr uint32_t LOGGER_NAME_SIZE = 172 - 37;  // the name runs to the end of the entry
struct LoggerEntry {
  char type[9];         // logger type name ("resub", ...)
  uint8_t active;
  uint8_t unused10[2];
  uint32_t pid;
  uint8_t unused16[21];
  char name[LOGGER_NAME_SIZE];  // NUL-terminated within the entry
};
static_assert(sizeof(LoggerEntry) == 172);
static_assert(offsetof(LoggerEntry, type) == 0);
static_assert(offsetof(LoggerEntry, active) == 9);
static_assert(offsetof(LoggerEntry, unused10) == 10);
static_assert(offsetof(LoggerEntry, pid) == 12);
static_assert(offsetof(LoggerEntry, unused16) == 16);
static_assert(offsetof(LoggerEntry, name) == 37);

// --- Error section "kt_errors" ---------------------------------------------------------------
// u32 N at 128; (L - 4) / 443 old-form slots of 57 bytes from 132, then the new-form slots of
// 386 bytes. The slots themselves and the choice of form belong to error reporting.
constexpr uint32_t ERROR_SLOT_OLD_SIZE = 57;
constexpr uint32_t ERROR_SLOT_NEW_SIZE = 386;
constexpr uint32_t ERROR_SLOT_PAIR_SIZE = ERROR_SLOT_OLD_SIZE + ERROR_SLOT_NEW_SIZE;  // 443

struct ErrorsSection {
  unsigned char* base;       // section base
  uint32_t length;           // L (clamped to what is mapped)
  uint32_t count;            // N as the count word says it now (not clamped)
  unsigned char* old_slots;  // base + 132
  unsigned char* new_slots;  // base + 132 + 57 * ((L - 4) / 443); old_slots when L < 4
};

// --- Channel table sections ------------------------------------------------------------------
struct ChannelTableHeader {
  char code[2];            // table code
  uint16_t bpc;            // bytes per channel: 4 state words only, 8 with f32 values
  uint16_t count;          // channels
  uint16_t last_error;     // driver: last error code of the table (0 after a good scan)
  uint32_t scan_ms;        // driver: duration of the last scan of this table
  TimeStamp time;          // framework: configuration time or last change
};
static_assert(sizeof(ChannelTableHeader) == 20);
static_assert(offsetof(ChannelTableHeader, code) == 0);
static_assert(offsetof(ChannelTableHeader, bpc) == 2);
static_assert(offsetof(ChannelTableHeader, count) == 4);
static_assert(offsetof(ChannelTableHeader, last_error) == 6);
static_assert(offsetof(ChannelTableHeader, scan_ms) == 8);
static_assert(offsetof(ChannelTableHeader, time) == 12);

constexpr uint32_t TBL_HEADER_OFFSET = 128;  // in the data section
constexpr uint32_t TBL_STATES_OFFSET = 148;  // first state word
constexpr uint32_t TBL_RECORDS_OFFSET = 128; // first ChannelRecord in the configuration section
constexpr uint32_t TBL_EVENTS_OFFSET = 128;  // first event row in the event section

// One per channel after the states and values, present when L >= (bpc + 264) * count + 20.
struct RequestRecord {
  uint16_t code;        // 4: a new output value (value), 13: the channel was invalidated
  uint8_t server2[6];
  float value;
  uint8_t server12[252];
};
static_assert(sizeof(RequestRecord) == 264);
static_assert(offsetof(RequestRecord, code) == 0);
static_assert(offsetof(RequestRecord, server2) == 2);
static_assert(offsetof(RequestRecord, value) == 8);
static_assert(offsetof(RequestRecord, server12) == 12);
constexpr uint32_t TBL_REQUEST_SIZE = sizeof(RequestRecord);
constexpr uint32_t TBL_REQUEST_CODE_OFFSET = offsetof(RequestRecord, code);    // u16
constexpr uint32_t TBL_REQUEST_VALUE_OFFSET = offsetof(RequestRecord, value);  // f32, with code 4
constexpr uint16_t TBL_REQUEST_NEW_VALUE = 4;
constexpr uint16_t TBL_REQUEST_INVALIDATED = 13;

// User data length of a data section of count channels.
constexpr uint32_t tbl_DataLength(uint16_t bpc, uint16_t count, bool requests) {
  return static_cast<uint32_t>(sizeof(ChannelTableHeader)) +
         static_cast<uint32_t>(count) * (bpc + (requests ? TBL_REQUEST_SIZE : 0));
}

// Table index: processor i has index i; device n's five table codes P + 6n + k (k = 0..4) and
// its diagnostics code P + 6n + 5.
constexpr uint32_t TBL_CODES_PER_DEVICE = 6;

// --- Directory attach and lookup -------------------------------------------------------------
// 0 when the section is attached (now or earlier); -1 with errno from shm_Open (0 when the
// section does not exist). A failed attach is tried again at the next call.
int shm_AttachDevices();
int shm_AttachDataProcessors();
int shm_AttachLoggers();
int shm_AttachErrors();

// The first device whose driver code matches the first five characters of `driver` (at most 8
// are taken) case-insensitively and whose number equals `number`; NULL when none or when the
// device section cannot be attached.
DeviceRecord* dev_Find(const char* driver, uint16_t number);
// Devices listed now (the count word, clamped to the records that fit), and device i of them.
uint32_t dev_Count();
DeviceRecord* dev_Record(uint32_t i);
// The diagnostics code of a device record of the section: its two characters, or NULL when the
// section carries no codes (L < 4 + 790 D) or the device has none (first byte 0).
const char* dev_DiagCode(const DeviceRecord* rec);

// First pass: the entry whose whole name equals `name` (at most 8 characters) case-insensitively;
// second pass: the first whose first five characters equal those of the name. NULL when none.
ProcessorEntry* shm_FindDataProcessor(const char* name);
uint32_t shm_ProcessorCount();
ProcessorEntry* shm_Processor(uint32_t i);
// Moves that processor's entry (and its index-cache entry) to the end of the processor section,
// under the section's lock. 0, also when there is no such processor; -1 with errno when the
// lock cannot be taken.
int shm_MoveProcessorLast(const char* name);

// 1-based index of the first logger whose name equals `name` case-insensitively; 0 when none
// (errno 0) or when the section cannot be attached.
int shm_FindLogger(const char* name);
uint32_t shm_LoggerCount();
// Logger `index` counted from 1, as shm_FindLogger gives it; NULL outside 1..count.
LoggerEntry* shm_Logger(uint32_t index);

// The errors section as attached, or NULL when it cannot be attached.
const ErrorsSection* shm_Errors();

// --- Table codes -----------------------------------------------------------------------------
// Every tbl_ operation takes a pointer to the two characters of a code (a ChannelTableHeader may
// stand in for it); exactly two bytes are read, a NUL ending the code early. Codes compare
// case-insensitively; section names use the code upper-cased.

// The index of the code (its data section opened as a side effect); -1 when the directory does
// not list it, its first character is NUL, or its data section cannot be opened.
int tbl_Index(const char* code);
// Base of the data, configuration or event section; NULL when it does not exist. A code that the
// directory does not list is still served by its section names.
void* tbl_Data(const char* code);
void* tbl_Conf(const char* code);
void* tbl_Event(const char* code);
// The header (data + 128), the first state word (data + 148), the first ChannelRecord
// (configuration + 128); NULL without the section.
ChannelTableHeader* tbl_Header(const char* code);
unsigned char* tbl_States(const char* code);
struct ChannelRecord;
ChannelRecord* tbl_ConfRecords(const char* code);

// Owner of the table: the processor's pid (at 40) or the device's (at 780). -1 without a data
// section; 0 when the directory does not list the code.
int64_t tbl_OwnerPid(const char* code);
// The owning processor's print name or the owning device's name, terminated, in a per-thread
// buffer (valid until the next call on the thread); NULL without a data section; "" when the
// directory does not list the code.
const char* tbl_OwnerName(const char* code);
// How changes to the table are reported: processor table 1 when the processor's name begins with
// "modb" (any case), else its evaluation byte + 1; a device's diagnostics table 1, its other
// tables 0; 1 for a code the directory does not list; -1 without a data section.
int tbl_Kind(const char* code);
// The owning processor's output-queue flag; 0 for device tables and unlisted codes; -1 without a
// data section.
int tbl_OutputQueueFlag(const char* code);

// Tests only: forgets the attached directory sections and the table cache, then
// shm_DetachTablesForTests, so that new sections can be attached under the same names.
void shm_DetachDirectoryForTests();
