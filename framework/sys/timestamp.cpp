/*
 * Builds compact stamps from calendar fields, timeval pairs, stored bytes or the clock, and does
 * differences, increments and grid rounding on them. time_Now splits the clock into local fields
 * and hands them to time_FromSystemTime, which counts them back into seconds with no zone. Second
 * counts are worked out in 64 bits and narrowed only at the end. The two grid functions share one
 * per-thread stamp, so a result of either is overwritten by the next call that builds one.
 */
#include "framework/sys/timestamp.h"

#include "framework/sys/time_le.h"
#include "platform/clock.h"

#include <climits>
#include <ctime>

namespace {

thread_local TimeStamp t_now;
thread_local TimeStamp t_grid;  // shared by time_NextBoundary and time_AlignInDay

// Stored seconds keep the low 32 bits (peers read an i32); the conversion is defined in C++20.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Plain division truncates toward zero; this rounds down, so counts before 1970 split properly.
// For -1 ms and 1000 the quotient is -1 and floor_mod gives 999, not 0 and -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Leap years among 1..n.
int64_t leaps_upto(int64_t n) { return n / 4 - n / 100 + n / 400; }

// A stamp from a millisecond count since 1970 (normalised ms).
void set_from_ms(TimeStamp* out, int64_t total_ms) {
  out->seconds = low32(floor_div(total_ms, 1000));
  out->ms = static_cast<int16_t>(floor_mod(total_ms, 1000));
}

}  // namespace

void time_Load(const void* p, TimeStamp* out) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  out->seconds = static_cast<int32_t>(tle_LoadU32(b));
  out->ms = static_cast<int16_t>(tle_LoadU16(b + 4));
  out->us = static_cast<int16_t>(tle_LoadU16(b + 6));
}

void time_Store(void* p, const TimeStamp* t) {
  unsigned char* b = static_cast<unsigned char*>(p);
  tle_StoreU32(b, static_cast<uint32_t>(t->seconds));
  tle_StoreU16(b + 4, static_cast<uint16_t>(t->ms));
  tle_StoreU16(b + 6, static_cast<uint16_t>(t->us));
}

int time_DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

TimeStamp* time_FromSystemTime(const SystemTime* st, TimeStamp* out) {
  int64_t year = st->year;
  int64_t days = 0;
  // Days of the full years since 1970, with the leap days of 1970..year-1. For 1973: 1095 + 478 -
  // 477 = 1096, the extra day being that of 1972.
  if (year > 1970) days = 365 * (year - 1970) + leaps_upto(year - 1) - leaps_upto(1969);
  // The loop adds the months before this one, so a bound of 13 adds all twelve; month 0 adds none.
  int months = st->month > 13 ? 13 : st->month;
  for (int m = 1; m < months; ++m) days += time_DaysInMonth(static_cast<int>(year), m);
  int64_t secs = (((days + st->day - 1) * 24 + st->hour) * 60 + st->minute) * 60 + st->second;
  out->seconds = low32(secs);
  out->ms = static_cast<int16_t>(st->milliseconds);
  return out;
}

TimeStamp* time_Now(TimeStamp* out) {
  int64_t secs = 0;
  int millis = 0;
  os_SystemTime(&secs, &millis);
  struct tm tm {};
  // If the local conversion fails, the stamp is built from UTC fields.
  if (!os_LocalTime(secs, &tm)) {
    time_t t = static_cast<time_t>(secs);
    gmtime_r(&t, &tm);
  }
  SystemTime st{};
  st.year = static_cast<uint16_t>(tm.tm_year + 1900);
  st.month = static_cast<uint16_t>(tm.tm_mon + 1);
  st.dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.day = static_cast<uint16_t>(tm.tm_mday);
  st.hour = static_cast<uint16_t>(tm.tm_hour);
  st.minute = static_cast<uint16_t>(tm.tm_min);
  // A leap second (60) stays in its minute, as the local clock shows it.
  st.second = static_cast<uint16_t>(tm.tm_sec);
  st.milliseconds = static_cast<uint16_t>(millis);
  TimeStamp* dst = out ? out : &t_now;
  // time_FromSystemTime does not write us, so a reused stamp would otherwise keep its old value.
  dst->us = 0;
  time_FromSystemTime(&st, dst);
  return dst;
}

int32_t time_DiffMs(const TimeStamp* a, const TimeStamp* b) {
  int64_t d = (static_cast<int64_t>(a->seconds) - b->seconds) * 1000 + (a->ms - b->ms);
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(d);
}

int64_t time_DiffUs(const TimeStamp* a, const TimeStamp* b) {
  return (static_cast<int64_t>(a->seconds) - b->seconds) * 1000000 +
         static_cast<int64_t>(a->ms - b->ms) * 1000 + (a->us - b->us);
}

TimeStamp* time_FromTimeval(const TimeVal* tv, TimeStamp* out) {
  out->seconds = tv->seconds;
  // Not carried into the seconds: a field above 999999 leaves ms above 999.
  out->ms = static_cast<int16_t>(tv->micros / 1000);
  out->us = static_cast<int16_t>(tv->micros % 1000);
  return out;
}

TimeStamp* time_IncrementMs(TimeStamp* t, int32_t ms) {
  int64_t v = static_cast<int64_t>(t->ms) + ms;
  // 900 ms plus 1250 makes 2150: two seconds are carried and 150 ms stay.
  if (v >= 1000) {
    t->seconds = low32(static_cast<int64_t>(t->seconds) + v / 1000);
    t->ms = static_cast<int16_t>(v % 1000);
  } else {
    t->ms = static_cast<int16_t>(v);
  }
  return t;
}

const TimeStamp* time_NextBoundary(const TimeStamp* now, const TimeStamp* base, uint32_t period) {
  if (period == 0) return now;
  int64_t s = static_cast<int64_t>(now->seconds) - base->seconds;
  int64_t m = static_cast<int64_t>(now->ms) - base->ms;
  // Borrowing a second brings m back to 0..999 for normalised stamps, so the sign of s alone tells
  // whether now lies before base.
  if (m < 0) {
    m += 1000;
    s -= 1;
  }
  if (s < 0) s = m = 0;
  int64_t p = period;
  // With base 0, now at 10.250 s and period 1000, the remainder is 250, r is 750 and the result is
  // 11.000 s.
  int64_t r = p - ((s % p) * 1000 + m) % p;  // 1..period: a point on the grid gives a full period
  // The sum is complete before t_grid is written, so now may be the stamp an earlier call
  // returned.
  set_from_ms(&t_grid, static_cast<int64_t>(now->seconds) * 1000 + now->ms + r);
  t_grid.us = now->us;
  return &t_grid;
}

const TimeStamp* time_AlignInDay(const TimeStamp* t, uint32_t period) {
  if (period == 0) return t;
  int64_t in_day = floor_mod(t->seconds, 86400);
  int64_t day_start = static_cast<int64_t>(t->seconds) - in_day;
  int64_t x = in_day * 1000 + t->ms + period;
  // Longer periods still snap to whole minutes: 90000 at 00:00:10 gives x = 100000, cut to 60000,
  // so 00:01:00.
  int64_t g = period < 60000 ? period : 60000;
  x -= floor_mod(x, g);
  set_from_ms(&t_grid, day_start * 1000 + x);
  t_grid.us = t->us;
  return &t_grid;
}

void time_SetTZFromSystem() { tzset(); }
