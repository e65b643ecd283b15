// The suite's compact time value and the arithmetic the drivers do with it.
//
// A TimeStamp counts the local wall-clock calendar as if it were UTC: it jumps by an hour when
// daylight saving begins or ends, and stamps of machines in different zones do not compare.
// The seconds are 32 bits as stored by peers; after 2038-01-19 they wrap (kept modulo 2^32).
//
// time_Now, time_NextBoundary and time_AlignInDay return per-thread static stamps (the last two
// share one), valid until the next call of those functions on the same thread: copy at once.
// With a period of 0 the latter two return their argument itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct TimeStamp {
  int32_t seconds;  // local calendar seconds since 1970-01-01 00:00:00
  int16_t ms;       // 0..999 when normalised
  int16_t us;       // microseconds within the millisecond: time_FromTimeval / time_DiffUs only
};
static_assert(sizeof(TimeStamp) == 8);
static_assert(offsetof(TimeStamp, seconds) == 0);
static_assert(offsetof(TimeStamp, ms) == 4);
static_assert(offsetof(TimeStamp, us) == 6);

// Size of a stored stamp.
constexpr size_t TIMESTAMP_SIZE = 8;

// Calendar time, as the fields of the Windows SYSTEMTIME record.
struct SystemTime {
  uint16_t year;
  uint16_t month;      // 1..12
  uint16_t dayOfWeek;  // not used by the conversion
  uint16_t day;        // 1..31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};

// A seconds / microseconds pair of 32 bits each (never the platform's 64-bit struct timeval).
struct TimeVal {
  int32_t seconds;
  int32_t micros;
};

// A stamp stored little-endian at p (8 bytes, any alignment).
void time_Load(const void* p, TimeStamp* out);
void time_Store(void* p, const TimeStamp* t);

// Fills seconds and ms of out from the calendar fields (Gregorian rule, no zone correction;
// years before 1970 count nothing, a month outside 1..12 counts at most the 12 months).
// Returns out.
TimeStamp* time_FromSystemTime(const SystemTime* st, TimeStamp* out);
// Days of the month (28..31); 0 for a month outside 1..12.
int time_DaysInMonth(int year, int month);
// The current local time (us 0). Copies into out and returns out when given, else returns the
// per-thread static stamp.
TimeStamp* time_Now(TimeStamp* out);
// a - b in milliseconds; saturates at INT32_MIN / INT32_MAX beyond about 24.8 days, so the sign
// of a large jump stays right.
int32_t time_DiffMs(const TimeStamp* a, const TimeStamp* b);
// a - b in microseconds, counting the us fields.
int64_t time_DiffUs(const TimeStamp* a, const TimeStamp* b);
// seconds copied; ms = micros / 1000 (not carried into seconds); us = micros % 1000.
TimeStamp* time_FromTimeval(const TimeVal* tv, TimeStamp* out);
// Adds ms in place, carrying whole seconds when the sum reaches 1000; a negative sum is stored
// unnormalised (nothing borrowed from the seconds). Returns t.
TimeStamp* time_IncrementMs(TimeStamp* t, int32_t ms);
// First point of the grid base + k * period strictly after now; now + period when now lies
// before base; now itself when period is 0.
const TimeStamp* time_NextBoundary(const TimeStamp* now, const TimeStamp* base, uint32_t period);
// t + period rounded down to a multiple of min(period, 60000) ms counted from the start of t's
// day (may pass midnight); t itself when period is 0.
const TimeStamp* time_AlignInDay(const TimeStamp* t, uint32_t period);
// Makes the runtime re-read the time zone. The zone is the system's (TZ when set, else
// /etc/localtime); TZ is never written.
void time_SetTZFromSystem();
