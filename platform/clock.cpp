/*
 * Reads the monotonic clock for tick counts and the realtime clock for dates, so setting the
 * system time does not disturb measured waits.
 */
#include "platform/clock.h"

#include <mutex>

namespace {
std::once_flag g_tz;
}

uint64_t os_TickCount64() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t os_TickCount() { return static_cast<uint32_t>(os_TickCount64()); }

void os_SystemTime(int64_t* seconds, int* millis) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (seconds) *seconds = ts.tv_sec;
  if (millis) *millis = static_cast<int>(ts.tv_nsec / 1000000);
}

bool os_LocalTime(int64_t seconds, struct tm* out) {
  // localtime_r, unlike localtime, is not required to load the time zone itself.
  std::call_once(g_tz, [] { tzset(); });
  time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, out) != nullptr;
}
