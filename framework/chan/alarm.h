// Alarm messages and event batches.
//
// A pass over a channel table tells three kinds of consumers what happened: the alarm processor
// "ALARM" gets one AlarmMessage per alarm or warning that comes or goes (mailslot "xalarms"),
// each logger gets one command code with the net number of event changes among its channels,
// and the derived-value processor "DERIVED" gets the table code (mailslot "derived") when one of
// its channels changed. Which channels each consumer watches is the bit row the server keeps
// for it in the table's event section.
//
// A pass is an event batch: evt_Begin locks the event section, the counting and batch senders
// work while it is open, evt_End sends the counts and unlocks. One batch at a time per process,
// run by one thread.
#pragma once

#include "framework/shm/directory.h"

#include <cstddef>
#include <cstdint>

// --- The message to the alarm processor ------------------------------------------------------
// 296 bytes, little-endian, zero-filled, written whole as one mailslot message.
struct AlarmMessage {
  char table[2];       // table code, no terminator; kind 3: two blanks
  uint16_t channel;    // batch senders: index + 1 (+0x8000 invalid, alarms only); else as given
  uint16_t delay;      // alarm on only
  uint8_t zero6[2];
  uint32_t kind;       // kind word, ALM_KIND_* below
  uint32_t value;      // f32 bits; ALM_NO_VALUE when none is given; 0 for kinds 2, 3, 6, 7
  char computer[16];   // NUL-terminated, at most 15 characters
  char user[33];       // NUL-terminated, at most 32 characters
  char text[227];      // kind 2: NUL-terminated, at most 226 characters
  uint32_t flags;      // bit 0: the flagged-value message
};
static_assert(sizeof(AlarmMessage) == 296);
static_assert(offsetof(AlarmMessage, table) == 0);
static_assert(offsetof(AlarmMessage, channel) == 2);
static_assert(offsetof(AlarmMessage, delay) == 4);
static_assert(offsetof(AlarmMessage, zero6) == 6);
static_assert(offsetof(AlarmMessage, kind) == 8);
static_assert(offsetof(AlarmMessage, value) == 12);
static_assert(offsetof(AlarmMessage, computer) == 16);
static_assert(offsetof(AlarmMessage, user) == 32);
static_assert(offsetof(AlarmMessage, text) == 65);
static_assert(offsetof(AlarmMessage, flags) == 292);

constexpr uint32_t ALM_MESSAGE_SIZE = sizeof(AlarmMessage);
constexpr uint32_t ALM_COMPUTER_SIZE = 16;
constexpr uint32_t ALM_USER_SIZE = 33;
constexpr uint32_t ALM_TEXT_MAX = 226;
constexpr uint32_t ALM_NO_VALUE = 0x7FFFFFFFu;
constexpr uint16_t ALM_CHANNEL_INVALID = 0x8000;
constexpr uint32_t ALM_FLAG_VALUE = 0x1;

enum AlarmKind : uint32_t {
  ALM_ALARM_ON = 0,
  ALM_ALARM_OFF = 1,
  ALM_TEXT = 2,
  ALM_NO_TABLE = 3,
  ALM_WARNING_ON = 4,
  ALM_WARNING_OFF = 5,
  ALM_KIND6 = 6,
  ALM_KIND7 = 7,
};
// Kind word: kind in bits 0-2, then these, priority in bits 7-14.
constexpr uint32_t ALM_KIND_MASK = 0x7;
constexpr uint32_t ALM_KIND_ANALOG = 0x8;
constexpr uint32_t ALM_KIND_HIGH = 0x10;
constexpr uint32_t ALM_KIND_DRIVE_COMMON = 0x20;
constexpr uint32_t ALM_KIND_PRIORITY_SHIFT = 7;

// The state-word bits the messages look at.
constexpr uint32_t ALM_STATE_INVALID = 0x20;
constexpr uint32_t ALM_STATE_ANALOG = 0x80;
constexpr uint32_t ALM_STATE_ALARM_HIGH = 0x04;
constexpr uint32_t ALM_STATE_WARNING_HIGH = 0x200;

constexpr char ALM_PROCESSOR[] = "ALARM";
constexpr char ALM_MAILSLOT[] = "xalarms";
constexpr char EVT_DERIVED_PROCESSOR[] = "DERIVED";
constexpr char EVT_DERIVED_MAILSLOT[] = "derived";

// At most this many loggers are counted; later entries of the loggers section are not served.
constexpr uint32_t EVT_MAX_LOGGERS = 2000;
// The derived mailslot is opened in up to this many tries, each failure followed by a
// cmd_Sleep of EVT_DERIVED_SLEEP; after that the next try waits EVT_DERIVED_RETRY_MS.
constexpr int EVT_DERIVED_TRIES = 10;
constexpr uint32_t EVT_DERIVED_SLEEP = 10;
constexpr uint32_t EVT_DERIVED_RETRY_MS = 10000;

// This computer's name (at most 15 characters) and the process's user name (at most 32), each
// NUL-terminated; "" where the platform cannot tell.
void alm_LocalNames(char computer[ALM_COMPUTER_SIZE], char user[ALM_USER_SIZE]);

// --- Event batches ---------------------------------------------------------------------------
// ch is a 0-based channel index of the batch's table, compared as 16 bits.

// Opens a batch on the table whose data header this is (its first two bytes are the code):
// locks the event section and attaches the loggers. 0; -1 when the table has no event section
// (errno 0), its lock fails (errno of the lock), or a batch is open already (errno 0). -1 opens
// no batch.
int evt_Begin(const ChannelTableHeader* header);
// Count one event entry (Set), one exit (Reset) or one logged value change (Deadband) for every
// logger that watches ch; Set and Reset also count a derived change. 0; -1 without a batch or
// for ch not below the count (nothing counted).
int evt_Set(uint32_t ch);
int evt_Reset(uint32_t ch);
int evt_Deadband(uint32_t ch);
// 1 when DERIVED watches ch (the derived counter went up), else 0. No batch check: call it only
// inside a batch with a checked ch.
int evt_CountDerived(uint32_t ch);
// Sends each active logger with non-zero counters its code, unlocks the event section, posts
// the table code to "derived" when a derived change was counted, closes the batch. 0; -1
// without a batch.
int evt_End();
// Whether a batch is open now.
bool evt_InBatch();

// The derived mailslot: its handle (opened as needed), or -1. Not latched: with DERIVED absent
// or stopped the next call looks again; a failed bounded open is tried again after
// EVT_DERIVED_RETRY_MS.
int evt_OpenDerived();
void evt_CloseDerived();
// Tests only: the pause after a failed bounded open (EVT_DERIVED_RETRY_MS when never set).
void evt_SetDerivedRetryForTests(uint32_t ms);

// --- Batch senders (kinds 0, 1, 4, 5) --------------------------------------------------------
// state points to the channel's state word; value to an f32 or NULL (ALM_NO_VALUE is sent).
// Alarm on and warning on: 0 when sent or when the alarm processor is not reachable; -1 without
// a batch, for ch not below the count (errno 0), or when the write failed (its errno). Alarm off
// and warning off give 0 also when the write failed. A failed write closes the mailslot, so the
// next message looks the alarm processor up again.
int alm_AlarmOn(uint32_t ch, const uint32_t* state, int drive_common, uint8_t priority,
                uint16_t delay, const char* computer, const char* user, const float* value);
int alm_AlarmOff(uint32_t ch, const uint32_t* state, const char* computer, const char* user,
                 const float* value);
int alm_WarningOn(uint32_t ch, const uint32_t* state, uint8_t priority, const char* computer,
                  const char* user, const float* value);
int alm_WarningOff(uint32_t ch, const uint32_t* state, const char* computer, const char* user,
                   const float* value);
// The same with this computer's and user's names and no value.
int alm_AlarmOnLocal(uint32_t ch, const uint32_t* state, int drive_common, uint8_t priority,
                     uint16_t delay);
int alm_AlarmOnLocalNoDelay(uint32_t ch, const uint32_t* state, int drive_common,
                            uint8_t priority);
int alm_AlarmOffLocal(uint32_t ch, const uint32_t* state);
int alm_WarningOnLocal(uint32_t ch, const uint32_t* state, uint8_t priority);
int alm_WarningOffLocal(uint32_t ch, const uint32_t* state);

// --- Unbatched senders -----------------------------------------------------------------------
// Each opens the mailslot, sends one message and closes it again. table points to two code
// characters (a NUL ends the code early); channel is sent unchanged.
void alm_SendText(const char* table, uint16_t channel, const char* computer, const char* user,
                  const char* text);
void alm_SendEmptyTextLocal(const char* table, uint16_t channel);
void alm_SendNoTable(const char* computer, const char* user);
void alm_SendNoTableLocal();
int alm_SendKind6(const char* table, uint16_t channel, const char* computer, const char* user);
int alm_SendKind7(const char* table, uint16_t channel, const char* computer, const char* user);
int alm_SendKind6Local(const char* table, uint16_t channel);
int alm_SendKind7Local(const char* table, uint16_t channel);
// Kind 0 with only the analogue bit, the open batch's table code and flag bit 0. 0; -1 without a
// batch or without a value (errno 0).
int alm_SendFlaggedValue(uint16_t channel, const uint32_t* state, const char* computer,
                         const char* user, const float* value);

// The alarm mailslot: its handle, or -1 when ALARM is absent, stopped or its mailslot cannot be
// opened (looked up again at the next call). alm_CloseMailslot forgets an open handle.
int alm_OpenMailslot();
void alm_CloseMailslot();
