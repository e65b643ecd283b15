// The 216-byte configuration record of one channel, as it lies in a table's configuration
// section, in the binary channel files and in the plug-ins' calls.
//
// A common part (tag, description, type, flags) and two views chosen by the lowest bit of Type:
// the analogue view for AI, AO and CI, the digital view for DI and DO. The view structs pin every
// offset; fields are reached through the le_ helpers at offsetof(...) of the view, because a
// record in shared memory or in a file buffer is just bytes. Text fields are zero-padded and
// carry no terminator when full. Reserved bytes are carried unchanged by whole-record copies.
#pragma once

#include "framework/shm/directory.h"  // ChannelKind
#include "framework/sys/timestamp.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t CHANNEL_RECORD_SIZE = 216;

// The record as bytes; the views below give the meaning of each byte.
struct ChannelRecord {
  unsigned char bytes[CHANNEL_RECORD_SIZE];
};
static_assert(sizeof(ChannelRecord) == CHANNEL_RECORD_SIZE);

// Common part with the analogue view (Type 0, 2, 4).
struct ChannelRecordAnalog {
  char tag1[8];                 // tag characters 1-8
  char desc1[16];               // description characters 1-16
  uint8_t type;                 // ChannelKind
  uint8_t reserved25[3];
  uint32_t flags;               // MSB-first bit array from byte 28
  char units1[4];               // units characters 1-4
  float gain;
  float offset;
  float high_event_limit;
  float low_event_limit;
  float high_alarm_limit;
  float high_alarm_deadband;    // a level: the alarm ends below it
  float low_alarm_limit;
  float low_alarm_deadband;     // a level: the alarm ends above it
  float sig_change_value;
  uint8_t high_alarm_priority;
  uint8_t low_alarm_priority;
  char high_alarm_text[32];
  char low_alarm_text[32];
  char tag2[4];                 // tag characters 9-12
  char desc2[16];               // description characters 17-32
  char tag3[3];                 // tag characters 13-15
  char units2[4];               // units characters 5-8
  uint8_t error_alarm_priority;
  uint16_t error_alarm_delay;
  float maximum_units;
  float minimum_units;
  float high_warning_limit;
  float low_warning_limit;
  uint16_t high_alarm_delay;
  uint16_t low_alarm_delay;
  uint8_t device[16];           // device-specific part (value type in byte 188)
  uint8_t reserved204[12];
};
static_assert(sizeof(ChannelRecordAnalog) == CHANNEL_RECORD_SIZE);
static_assert(offsetof(ChannelRecordAnalog, tag1) == 0);
static_assert(offsetof(ChannelRecordAnalog, desc1) == 8);
static_assert(offsetof(ChannelRecordAnalog, type) == 24);
static_assert(offsetof(ChannelRecordAnalog, reserved25) == 25);
static_assert(offsetof(ChannelRecordAnalog, flags) == 28);
static_assert(offsetof(ChannelRecordAnalog, units1) == 32);
static_assert(offsetof(ChannelRecordAnalog, gain) == 36);
static_assert(offsetof(ChannelRecordAnalog, offset) == 40);
static_assert(offsetof(ChannelRecordAnalog, high_event_limit) == 44);
static_assert(offsetof(ChannelRecordAnalog, low_event_limit) == 48);
static_assert(offsetof(ChannelRecordAnalog, high_alarm_limit) == 52);
static_assert(offsetof(ChannelRecordAnalog, high_alarm_deadband) == 56);
static_assert(offsetof(ChannelRecordAnalog, low_alarm_limit) == 60);
static_assert(offsetof(ChannelRecordAnalog, low_alarm_deadband) == 64);
static_assert(offsetof(ChannelRecordAnalog, sig_change_value) == 68);
static_assert(offsetof(ChannelRecordAnalog, high_alarm_priority) == 72);
static_assert(offsetof(ChannelRecordAnalog, low_alarm_priority) == 73);
static_assert(offsetof(ChannelRecordAnalog, high_alarm_text) == 74);
static_assert(offsetof(ChannelRecordAnalog, low_alarm_text) == 106);
static_assert(offsetof(ChannelRecordAnalog, tag2) == 138);
static_assert(offsetof(ChannelRecordAnalog, desc2) == 142);
static_assert(offsetof(ChannelRecordAnalog, tag3) == 158);
static_assert(offsetof(ChannelRecordAnalog, units2) == 161);
static_assert(offsetof(ChannelRecordAnalog, error_alarm_priority) == 165);
static_assert(offsetof(ChannelRecordAnalog, error_alarm_delay) == 166);
static_assert(offsetof(ChannelRecordAnalog, maximum_units) == 168);
static_assert(offsetof(ChannelRecordAnalog, minimum_units) == 172);
static_assert(offsetof(ChannelRecordAnalog, high_warning_limit) == 176);
static_assert(offsetof(ChannelRecordAnalog, low_warning_limit) == 180);
static_assert(offsetof(ChannelRecordAnalog, high_alarm_delay) == 184);
static_assert(offsetof(ChannelRecordAnalog, low_alarm_delay) == 186);
static_assert(offsetof(ChannelRecordAnalog, device) == 188);
static_assert(offsetof(ChannelRecordAnalog, reserved204) == 204);

// Common part with the digital view (Type 1, 3).
struct ChannelRecordDigital {
  char tag1[8];
  char desc1[16];
  uint8_t type;
  uint8_t reserved25[3];
  uint32_t flags;
  char high_state_text[32];     // text of the high (1) state
  char low_state_text[32];      // text of the low (0) state
  uint8_t alarm_priority;
  char alarm_text[32];
  uint8_t reserved129[9];
  char tag2[4];
  char desc2[16];
  char tag3[3];
  uint8_t reserved161[25];      // no units in the digital view
  uint8_t error_alarm_priority;
  uint8_t reserved187;
  uint16_t error_alarm_delay;
  uint16_t alarm_delay;
  uint8_t device[24];           // device-specific part (value type in byte 192)
};
static_assert(sizeof(ChannelRecordDigital) == CHANNEL_RECORD_SIZE);
static_assert(offsetof(ChannelRecordDigital, tag1) == 0);
static_assert(offsetof(ChannelRecordDigital, desc1) == 8);
static_assert(offsetof(ChannelRecordDigital, type) == 24);
static_assert(offsetof(ChannelRecordDigital, reserved25) == 25);
static_assert(offsetof(ChannelRecordDigital, flags) == 28);
static_assert(offsetof(ChannelRecordDigital, high_state_text) == 32);
static_assert(offsetof(ChannelRecordDigital, low_state_text) == 64);
static_assert(offsetof(ChannelRecordDigital, alarm_priority) == 96);
static_assert(offsetof(ChannelRecordDigital, alarm_text) == 97);
static_assert(offsetof(ChannelRecordDigital, reserved129) == 129);
static_assert(offsetof(ChannelRecordDigital, tag2) == 138);
static_assert(offsetof(ChannelRecordDigital, desc2) == 142);
static_assert(offsetof(ChannelRecordDigital, tag3) == 158);
static_assert(offsetof(ChannelRecordDigital, reserved161) == 161);
static_assert(offsetof(ChannelRecordDigital, error_alarm_priority) == 186);
static_assert(offsetof(ChannelRecordDigital, reserved187) == 187);
static_assert(offsetof(ChannelRecordDigital, error_alarm_delay) == 188);
static_assert(offsetof(ChannelRecordDigital, alarm_delay) == 190);
static_assert(offsetof(ChannelRecordDigital, device) == 192);

// Offsets of the fields by view, for the le_ helpers.
#define CHAN_A(field) static_cast<uint32_t>(offsetof(ChannelRecordAnalog, field))
#define CHAN_D(field) static_cast<uint32_t>(offsetof(ChannelRecordDigital, field))

// Whether a record uses the digital view (odd Type).
inline bool chan_IsDigital(const ChannelRecord* rec) { return (rec->bytes[CHAN_A(type)] & 1) != 0; }

// --- Flags: bit n of the MSB-first array at byte 28, as a little-endian u32 mask -------------
constexpr uint32_t chan_FlagMask(uint32_t bit) {
  return static_cast<uint32_t>(0x80u >> (bit & 7)) << (8 * (bit >> 3));
}

// Analogue view: bit numbers.
constexpr uint32_t CHAN_A_LOW_ALARM_DRIVE_COMMON_BIT = 0;
constexpr uint32_t CHAN_A_LOW_ALARM_DEADBAND_ENABLE_BIT = 1;
constexpr uint32_t CHAN_A_LOW_ALARM_ENABLE_BIT = 2;
constexpr uint32_t CHAN_A_HIGH_ALARM_DRIVE_COMMON_BIT = 3;
constexpr uint32_t CHAN_A_HIGH_ALARM_DEADBAND_ENABLE_BIT = 4;
constexpr uint32_t CHAN_A_HIGH_ALARM_ENABLE_BIT = 5;
constexpr uint32_t CHAN_A_EVENT_ENABLE_BIT = 6;
constexpr uint32_t CHAN_A_ENABLE_BIT = 7;
constexpr uint32_t CHAN_A_ERROR_ALARM_DRIVE_COMMON_BIT = 9;
constexpr uint32_t CHAN_A_ERROR_ALARM_ENABLE_BIT = 10;
constexpr uint32_t CHAN_A_LOW_WARNING_ENABLE_BIT = 11;
constexpr uint32_t CHAN_A_HIGH_WARNING_ENABLE_BIT = 12;
constexpr uint32_t CHAN_A_SCALING_ENABLE_BIT = 13;
constexpr uint32_t CHAN_A_REFERENCE_ENABLE_BIT = 14;
constexpr uint32_t CHAN_A_SIG_CHANGE_ENABLE_BIT = 15;
// Analogue view: masks of the flags word.
constexpr uint32_t CHAN_A_LOW_ALARM_DRIVE_COMMON = 0x0080;
constexpr uint32_t CHAN_A_LOW_ALARM_DEADBAND_ENABLE = 0x0040;
constexpr uint32_t CHAN_A_LOW_ALARM_ENABLE = 0x0020;
constexpr uint32_t CHAN_A_HIGH_ALARM_DRIVE_COMMON = 0x0010;
constexpr uint32_t CHAN_A_HIGH_ALARM_DEADBAND_ENABLE = 0x0008;
constexpr uint32_t CHAN_A_HIGH_ALARM_ENABLE = 0x0004;
constexpr uint32_t CHAN_A_EVENT_ENABLE = 0x0002;
constexpr uint32_t CHAN_A_ENABLE = 0x0001;
constexpr uint32_t CHAN_A_ERROR_ALARM_DRIVE_COMMON = 0x4000;
constexpr uint32_t CHAN_A_ERROR_ALARM_ENABLE = 0x2000;
constexpr uint32_t CHAN_A_LOW_WARNING_ENABLE = 0x1000;
constexpr uint32_t CHAN_A_HIGH_WARNING_ENABLE = 0x0800;
constexpr uint32_t CHAN_A_SCALING_ENABLE = 0x0400;
constexpr uint32_t CHAN_A_REFERENCE_ENABLE = 0x0200;
constexpr uint32_t CHAN_A_SIG_CHANGE_ENABLE = 0x0100;

// Digital view: bit numbers.
constexpr uint32_t CHAN_D_ERROR_ALARM_DRIVE_COMMON_BIT = 0;
constexpr uint32_t CHAN_D_ERROR_ALARM_ENABLE_BIT = 1;
constexpr uint32_t CHAN_D_ALARM_STATE_BIT = 2;   // Low/High: the state that raises the alarm
constexpr uint32_t CHAN_D_EVENT_STATE_BIT = 3;   // Low/High: the state that is an event
constexpr uint32_t CHAN_D_ALARM_ENABLE_BIT = 4;
constexpr uint32_t CHAN_D_EVENT_ENABLE_BIT = 5;
constexpr uint32_t CHAN_D_ALARM_DRIVE_COMMON_BIT = 6;
constexpr uint32_t CHAN_D_ENABLE_BIT = 7;
// Digital view: masks of the flags word.
constexpr uint32_t CHAN_D_ERROR_ALARM_DRIVE_COMMON = 0x0080;
constexpr uint32_t CHAN_D_ERROR_ALARM_ENABLE = 0x0040;
constexpr uint32_t CHAN_D_ALARM_STATE = 0x0020;
constexpr uint32_t CHAN_D_EVENT_STATE = 0x0010;
constexpr uint32_t CHAN_D_ALARM_ENABLE = 0x0008;
constexpr uint32_t CHAN_D_EVENT_ENABLE = 0x0004;
constexpr uint32_t CHAN_D_ALARM_DRIVE_COMMON = 0x0002;
constexpr uint32_t CHAN_D_ENABLE = 0x0001;

static_assert(chan_FlagMask(CHAN_A_LOW_ALARM_DRIVE_COMMON_BIT) == CHAN_A_LOW_ALARM_DRIVE_COMMON);
static_assert(chan_FlagMask(CHAN_A_LOW_ALARM_DEADBAND_ENABLE_BIT) == CHAN_A_LOW_ALARM_DEADBAND_ENABLE);
static_assert(chan_FlagMask(CHAN_A_LOW_ALARM_ENABLE_BIT) == CHAN_A_LOW_ALARM_ENABLE);
static_assert(chan_FlagMask(CHAN_A_HIGH_ALARM_DRIVE_COMMON_BIT) == CHAN_A_HIGH_ALARM_DRIVE_COMMON);
static_assert(chan_FlagMask(CHAN_A_HIGH_ALARM_DEADBAND_ENABLE_BIT) == CHAN_A_HIGH_ALARM_DEADBAND_ENABLE);
static_assert(chan_FlagMask(CHAN_A_HIGH_ALARM_ENABLE_BIT) == CHAN_A_HIGH_ALARM_ENABLE);
static_assert(chan_FlagMask(CHAN_A_EVENT_ENABLE_BIT) == CHAN_A_EVENT_ENABLE);
static_assert(chan_FlagMask(CHAN_A_ENABLE_BIT) == CHAN_A_ENABLE);
static_assert(chan_FlagMask(CHAN_A_ERROR_ALARM_DRIVE_COMMON_BIT) == CHAN_A_ERROR_ALARM_DRIVE_COMMON);
static_assert(chan_FlagMask(CHAN_A_ERROR_ALARM_ENABLE_BIT) == CHAN_A_ERROR_ALARM_ENABLE);
static_assert(chan_FlagMask(CHAN_A_LOW_WARNING_ENABLE_BIT) == CHAN_A_LOW_WARNING_ENABLE);
static_assert(chan_FlagMask(CHAN_A_HIGH_WARNING_ENABLE_BIT) == CHAN_A_HIGH_WARNING_ENABLE);
static_assert(chan_FlagMask(CHAN_A_SCALING_ENABLE_BIT) == CHAN_A_SCALING_ENABLE);
static_assert(chan_FlagMask(CHAN_A_REFERENCE_ENABLE_BIT) == CHAN_A_REFERENCE_ENABLE);
static_assert(chan_FlagMask(CHAN_A_SIG_CHANGE_ENABLE_BIT) == CHAN_A_SIG_CHANGE_ENABLE);
static_assert(chan_FlagMask(CHAN_D_ERROR_ALARM_DRIVE_COMMON_BIT) == CHAN_D_ERROR_ALARM_DRIVE_COMMON);
static_assert(chan_FlagMask(CHAN_D_ERROR_ALARM_ENABLE_BIT) == CHAN_D_ERROR_ALARM_ENABLE);
static_assert(chan_FlagMask(CHAN_D_ALARM_STATE_BIT) == CHAN_D_ALARM_STATE);
static_assert(chan_FlagMask(CHAN_D_EVENT_STATE_BIT) == CHAN_D_EVENT_STATE);
static_assert(chan_FlagMask(CHAN_D_ALARM_ENABLE_BIT) == CHAN_D_ALARM_ENABLE);
static_assert(chan_FlagMask(CHAN_D_EVENT_ENABLE_BIT) == CHAN_D_EVENT_ENABLE);
static_assert(chan_FlagMask(CHAN_D_ALARM_DRIVE_COMMON_BIT) == CHAN_D_ALARM_DRIVE_COMMON);
static_assert(chan_FlagMask(CHAN_D_ENABLE_BIT) == CHAN_D_ENABLE);

// The flags word of a record.
uint32_t chan_Flags(const ChannelRecord* rec);
void chan_SetFlags(ChannelRecord* rec, uint32_t flags);

// --- Split texts -----------------------------------------------------------------------------
constexpr uint32_t CHAN_TAG_MAX = 15;   // 8 at 0, 4 at 138, 3 at 158
constexpr uint32_t CHAN_DESC_MAX = 32;  // 16 at 8, 16 at 142
constexpr uint32_t CHAN_UNITS_MAX = 8;  // 4 at 32, 4 at 161 (analogue view)

// The joined text in a per-thread buffer (valid until the next call of the same getter on the
// thread): the parts one after the other, a part shorter than its width ending the text.
const char* chan_GetTag(const ChannelRecord* rec);
const char* chan_GetDescription(const ChannelRecord* rec);
const char* chan_GetUnits(const ChannelRecord* rec);
// Store the text split into its parts; characters beyond the room are dropped. A part that the
// text does not reach gets a zero first byte (its other bytes stay). chan_SetUnits writes bytes
// 32..35 and 161..164 whatever the view.
void chan_SetTag(ChannelRecord* rec, const char* text);
void chan_SetDescription(ChannelRecord* rec, const char* text);
void chan_SetUnits(ChannelRecord* rec, const char* text);

// Length limits for the programs that edit channels: "TagSize", "DescSize", "UnitsSize" of
// "SOFTWARE\Brontel\Kestrava", the current user's first, the machine's when that read fails. A
// REG_DWORD from 1 to the room (15, 32, 8) counts; anything else gives the room itself.
uint32_t chan_TagSize();
uint32_t chan_DescSize();
uint32_t chan_UnitsSize();

// "ANALOG INPUTS", "DIGITAL INPUTS", "ANALOG OUTPUTS", "DIGITAL OUTPUTS", "COUNTER INPUTS",
// "DIAGNOSTICS" (5 and 6); "" for any other kind.
const char* chan_KindTitle(int kind);

// Orders two stamps by seconds, then milliseconds (the spare bytes take no part): 0 when equal,
// negative when a is earlier, positive when later. Computed without overflow.
int util_CompareKeyIndex(const TimeStamp* a, const TimeStamp* b);
