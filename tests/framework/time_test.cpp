#include "framework/sys/timestamp.h"
#include "platform/clock.h"
#include "support/testenv.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

SystemTime Cal(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SystemTime st{};
  st.year = static_cast<uint16_t>(y);
  st.month = static_cast<uint16_t>(mo);
  st.day = static_cast<uint16_t>(d);
  st.hour = static_cast<uint16_t>(h);
  st.minute = static_cast<uint16_t>(mi);
  st.second = static_cast<uint16_t>(s);
  st.milliseconds = static_cast<uint16_t>(ms);
  return st;
}

TimeStamp TS(int32_t s, int ms, int us = 0) {
  return TimeStamp{s, static_cast<int16_t>(ms), static_cast<int16_t>(us)};
}

// Runs a command and returns its standard output.
std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The stamp of a UTC instant as the clock path of time_Now makes it.
TimeStamp LocalStamp(int64_t utc_ms) {
  struct tm tm {};
  EXPECT_TRUE(os_LocalTime(utc_ms / 1000, &tm));
  SystemTime st = Cal(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, static_cast<int>(utc_ms % 1000));
  TimeStamp t = TS(0, 0);
  time_FromSystemTime(&st, &t);
  return t;
}

int64_t UtcMs(int y, int mo, int d, int h, int mi, int s, int ms) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

}  // namespace

TEST(TimeValue, CalendarConversionMatchesTimegm) {
  const SystemTime cases[] = {
      Cal(1970, 1, 1),           Cal(2000, 2, 29),          Cal(2000, 3, 1),
      Cal(2024, 12, 31, 23, 59, 59, 999), Cal(2037, 12, 31, 23, 59, 59),
      Cal(2038, 1, 19, 3, 14, 7), Cal(2038, 1, 19, 3, 14, 8),  // the last i32 second and the wrap
      Cal(2100, 2, 28),          Cal(2100, 3, 1),           Cal(2400, 2, 29, 12),
  };
  for (const SystemTime& st : cases) {
    struct tm tm {};
    tm.tm_year = st.year - 1900;
    tm.tm_mon = st.month - 1;
    tm.tm_mday = st.day;
    tm.tm_hour = st.hour;
    tm.tm_min = st.minute;
    tm.tm_sec = st.second;
    int64_t expect = timegm(&tm);
    TimeStamp t = TS(-1, -1, 77);
    EXPECT_EQ(time_FromSystemTime(&st, &t), &t);
    EXPECT_EQ(static_cast<uint32_t>(t.seconds), static_cast<uint32_t>(expect))
        << st.year << "-" << st.month << "-" << st.day;
    EXPECT_EQ(t.ms, st.milliseconds);
    EXPECT_EQ(t.us, 77);  // the clock conversion leaves the microseconds alone
  }
  TimeStamp a = TS(0, 0), b = TS(0, 0);
  SystemTime feb29 = Cal(2000, 2, 29), mar1 = Cal(2000, 3, 1);
  time_FromSystemTime(&feb29, &a);
  time_FromSystemTime(&mar1, &b);
  EXPECT_EQ(b.seconds - a.seconds, 86400);
  // Years before 1970 count nothing; a month past 12 counts at most the whole year.
  SystemTime early = Cal(1969, 1, 2), month13 = Cal(1971, 13, 1), dec1971 = Cal(1971, 12, 1);
  time_FromSystemTime(&early, &a);
  EXPECT_EQ(a.seconds, 86400);
  time_FromSystemTime(&month13, &a);
  time_FromSystemTime(&dec1971, &b);
  EXPECT_EQ(a.seconds - b.seconds, 31 * 86400);
}

TEST(TimeValue, DaysInMonth) {
  struct Case { int year, month, days; };
  const Case cases[] = {{1900, 2, 28}, {2000, 2, 29}, {2024, 2, 29}, {2023, 2, 28}, {2023, 11, 30},
                        {2023, 12, 31}, {2023, 1, 31}, {2023, 0, 0}, {2023, 13, 0}, {2023, -1, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(time_DaysInMonth(c.year, c.month), c.days) << c.year << "/" << c.month;
}

TEST(TimeValue, DifferencesAndIncrements) {
  TimeStamp a = TS(100, 200), b = TS(99, 900);
  EXPECT_EQ(time_DiffMs(&a, &b), 300);
  EXPECT_EQ(time_DiffMs(&b, &a), -300);
  // Beyond about 24.8 days the difference saturates instead of flipping its sign.
  TimeStamp far = TS(100 + 25 * 86400, 200);
  EXPECT_EQ(time_DiffMs(&far, &a), INT32_MAX);
  EXPECT_EQ(time_DiffMs(&a, &far), INT32_MIN);
  TimeStamp edge = TS(INT32_MAX, 999), low = TS(INT32_MIN, 0);
  EXPECT_EQ(time_DiffMs(&edge, &low), INT32_MAX);
  EXPECT_EQ(time_DiffUs(&edge, &low), (int64_t(INT32_MAX) - INT32_MIN) * 1000000 + 999000);

  TimeStamp u1 = TS(10, 5, 300), u2 = TS(9, 999, 800);
  EXPECT_EQ(time_DiffUs(&u1, &u2), 1000000 - 994 * 1000 - 500);

  struct Inc { TimeStamp t; int32_t ms; TimeStamp want; };
  const Inc incs[] = {
      {TS(5, 900), 250, TS(6, 150)},
      {TS(5, 900), 2500, TS(8, 400)},
      {TS(5, 900), 100, TS(6, 0)},
      {TS(5, 100), -300, TS(5, -200)},  // a negative sum stays unnormalised
      {TS(5, 0), 0, TS(5, 0)},
      {TS(INT32_MAX, 500), 1000, TS(INT32_MIN, 500)},  // wraps like the stored i32
  };
  for (const Inc& c : incs) {
    TimeStamp t = c.t;
    EXPECT_EQ(time_IncrementMs(&t, c.ms), &t);
    EXPECT_EQ(t.seconds, c.want.seconds) << c.t.seconds << "+" << c.ms;
    EXPECT_EQ(t.ms, c.want.ms) << c.t.seconds << "+" << c.ms;
  }

  TimeVal tv{7, 1500123};
  TimeStamp f = TS(0, 0);
  time_FromTimeval(&tv, &f);
  EXPECT_EQ(f.seconds, 7);
  EXPECT_EQ(f.ms, 1500);
  EXPECT_EQ(f.us, 123);
}

TEST(TimeValue, NextBoundaryOfAPeriodGrid) {
  struct Case { TimeStamp now, base; uint32_t period; TimeStamp want; };
  const Case cases[] = {
      {TS(10, 0), TS(0, 0), 5000, TS(15, 0)},      // on the grid: a full period, never 0
      {TS(12, 300), TS(0, 0), 5000, TS(15, 0)},
      {TS(12, 300), TS(0, 700), 5000, TS(15, 700)},  // borrowing a second for the ms
      {TS(12, 300), TS(11, 800), 250, TS(12, 550)},
      {TS(5, 100), TS(20, 0), 5000, TS(10, 100)},   // before base: now + period
      {TS(0, 999), TS(0, 0), 1, TS(1, 0)},
      // A period above 2^31 / 1000 ms does not overflow.
      {TS(1000, 0), TS(0, 0), 4000000000u, TS(4000000, 0)},
      {TS(1700000000, 0), TS(0, 0), 86400000, TS(1700006400, 0)},
  };
  for (const Case& c : cases) {
    const TimeStamp* r = time_NextBoundary(&c.now, &c.base, c.period);
    EXPECT_EQ(r->seconds, c.want.seconds) << c.now.seconds << "." << c.now.ms << " p" << c.period;
    EXPECT_EQ(r->ms, c.want.ms) << c.now.seconds << "." << c.now.ms << " p" << c.period;
  }
  TimeStamp now = TS(3, 4), base = TS(0, 0);
  EXPECT_EQ(time_NextBoundary(&now, &base, 0), &now);
}

TEST(TimeValue, AlignInDay) {
  const int32_t day = 20000 * 86400;  // some midnight
  struct Case { TimeStamp t; uint32_t period; TimeStamp want; };
  const Case cases[] = {
      {TS(day + 36000, 500), 1000, TS(day + 36001, 0)},   // 10:00:00.500 -> 10:00:01.000
      {TS(day + 36000, 500), 90000, TS(day + 36060, 0)},  // granularity one minute
      {TS(day + 36000, 500), 250, TS(day + 36000, 750)},
      {TS(day + 86399, 900), 1000, TS(day + 86400, 0)},   // past midnight into the next day
      {TS(day + 86399, 900), 3600000, TS(day + 86400 + 3540, 0)},
      {TS(day, 0), 60000, TS(day + 60, 0)},
      {TS(-1, 500), 1000, TS(0, 0)},  // wrapped (post-2038) seconds still land on the grid
  };
  for (const Case& c : cases) {
    const TimeStamp* r = time_AlignInDay(&c.t, c.period);
    EXPECT_EQ(r->seconds, c.want.seconds) << c.t.seconds - day << "." << c.t.ms << " p" << c.period;
    EXPECT_EQ(r->ms, c.want.ms) << c.t.seconds - day << "." << c.t.ms << " p" << c.period;
  }
  TimeStamp t = TS(day + 5, 5);
  EXPECT_EQ(time_AlignInDay(&t, 0), &t);
  // The two grid operations share one result.
  TimeStamp base = TS(0, 0);
  const TimeStamp* a = time_AlignInDay(&t, 1000);
  EXPECT_EQ(time_NextBoundary(&t, &base, 1000), a);
}

TEST(TimeValue, StoredLittleEndian) {
  TimeStamp t = TS(0x11223344, 0x0506, -2);
  unsigned char raw[9] = {0};
  time_Store(raw + 1, &t);  // unaligned on purpose
  const unsigned char want[8] = {0x44, 0x33, 0x22, 0x11, 0x06, 0x05, 0xFE, 0xFF};
  EXPECT_EQ(0, memcmp(raw + 1, want, 8));
  TimeStamp back = TS(0, 0);
  time_Load(raw + 1, &back);
  EXPECT_EQ(back.seconds, t.seconds);
  EXPECT_EQ(back.ms, t.ms);
  EXPECT_EQ(back.us, t.us);
}

// time_Now against python's local calendar for the same zone.
static void CheckNowInZone(const char* tz) {
  setenv("TZ", tz, 1);
  time_SetTZFromSystem();
  EXPECT_STREQ(getenv("TZ"), tz);  // re-read, never rewritten
  TimeStamp mine = TS(0, 0, 5);
  EXPECT_EQ(time_Now(&mine), &mine);
  EXPECT_EQ(mine.us, 0);
  std::string out = Capture(
      "python3 -c 'import time,calendar;print(calendar.timegm(time.localtime()))'");
  ASSERT_FALSE(out.empty());
  long long py = atoll(out.c_str());
  EXPECT_LE(std::llabs(py - mine.seconds), 5) << tz;
  EXPECT_GE(mine.ms, 0);
  EXPECT_LE(mine.ms, 999);
  const TimeStamp* st = time_Now(nullptr);
  EXPECT_LE(std::llabs(static_cast<long long>(st->seconds) - mine.seconds), 5);
}

TEST(TimeValue, NowInUtc) { CheckNowInZone("UTC"); }
TEST(TimeValue, NowInBerlin) { CheckNowInZone("Europe/Berlin"); }

// Stamps and due times around Berlin's DST changes and a midnight, against python's datetime
// arithmetic on the local calendar of the same zone.
TEST(TimeValue, DstAndMidnightAgainstPython) {
  setenv("TZ", "Europe/Berlin", 1);
  time_SetTZFromSystem();
  const int64_t instants[] = {
      UtcMs(2026, 3, 29, 0, 59, 59, 900),   // 01:59:59.900 CET, just before spring forward
      UtcMs(2026, 3, 29, 1, 0, 0, 400),     // 03:00:00.400 CEST
      UtcMs(2026, 10, 25, 0, 59, 59, 900),  // 02:59:59.900 CEST, just before fall back
      UtcMs(2026, 10, 25, 1, 0, 5, 0),      // 02:00:05.000 CET, lies before its own base
      UtcMs(2026, 12, 31, 22, 59, 59, 900), // 23:59:59.900, the year's last second
      UtcMs(2026, 6, 15, 10, 0, 0, 500),
  };
  const uint32_t periods[] = {250, 1000, 90000};
  const int64_t base_back = 7300;  // the grid base lies 7.3 s (real time) before the instant
  const uint32_t grid = 5000;
  std::ostringstream args;
  for (int64_t t : instants) args << " " << t;
  const char* script =
      "import sys,calendar,datetime as D\n"
      "def loc(t):\n"
      "  s,ms=divmod(t,1000)\n"
      "  return D.datetime.fromtimestamp(s).replace(microsecond=ms*1000)\n"
      "def out(d):\n"
      "  return '%d %d'%(calendar.timegm(d.timetuple()),d.microsecond//1000)\n"
      "ms=D.timedelta(milliseconds=1)\n"
      "for a in sys.argv[1:]:\n"
      "  t=int(a); n=loc(t); r=[out(n)]\n"
      "  day=n.replace(hour=0,minute=0,second=0,microsecond=0)\n"
      "  for p in (250,1000,90000):\n"
      "    g=min(p,60000); x=(n-day)//ms+p; x-=x%g; r.append(out(day+x*ms))\n"
      "  b=loc(t-7300)\n"
      "  r.append(out(n+5000*ms if n<b else b+((n-b)//ms//5000+1)*5000*ms))\n"
      "  print(' '.join(r))\n";
  const std::string py = test_Root() + "/time_oracle.py";
  test_WriteFile(py, script);
  std::string out = Capture("python3 " + py + args.str());
  std::istringstream in(out);
  std::vector<TimeStamp> stamps;
  for (int64_t t : instants) {
    TimeStamp now = LocalStamp(t);
    stamps.push_back(now);
    long long s, m;
    ASSERT_TRUE(in >> s >> m) << out;
    EXPECT_EQ(now.seconds, s) << t;
    EXPECT_EQ(now.ms, m) << t;
    for (uint32_t p : periods) {
      ASSERT_TRUE(in >> s >> m);
      const TimeStamp* r = time_AlignInDay(&now, p);
      EXPECT_EQ(r->seconds, s) << t << " p" << p;
      EXPECT_EQ(r->ms, m) << t << " p" << p;
    }
    ASSERT_TRUE(in >> s >> m);
    TimeStamp base = LocalStamp(t - base_back);
    const TimeStamp* r = time_NextBoundary(&now, &base, grid);
    EXPECT_EQ(r->seconds, s) << t;
    EXPECT_EQ(r->ms, m) << t;
  }
  // Local stamps jump with the clock: half a second of real time reads as an hour ahead in
  // spring, 5.1 seconds as almost an hour back in autumn.
  EXPECT_EQ(time_DiffMs(&stamps[1], &stamps[0]), 3600000 + 500);
  EXPECT_EQ(time_DiffMs(&stamps[3], &stamps[2]), -3600000 + 5100);
}
