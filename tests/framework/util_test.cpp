#include "framework/sys/util.h"
#include "support/testenv.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

void InjectLocale(const char* dec, const char* sep, const char* grouping, const char* digits,
                  const char* lzero) {
  os_SetLocaleInfoForTest(LOCALE_SDECIMAL, dec);
  os_SetLocaleInfoForTest(LOCALE_STHOUSAND, sep);
  os_SetLocaleInfoForTest(LOCALE_SGROUPING, grouping);
  os_SetLocaleInfoForTest(LOCALE_IDIGITS, digits);
  os_SetLocaleInfoForTest(LOCALE_ILZERO, lzero);
}

std::string Fmt(char align, int width, float v, char pad = ' ') {
  return numfmt_FormatFloat(align, pad, width, &v);
}

// Builds a locale below the test root (no locale packages are installed); false when this
// machine has no locale sources.
bool MakeLocale(const char* name, const char* source) {
  struct stat st;
  if (stat("/usr/bin/localedef", &st) != 0 ||
      stat((std::string("/usr/share/i18n/locales/") + source).c_str(), &st) != 0)
    return false;
  std::string dir = test_Root() + "/locales";
  mkdir(dir.c_str(), 0755);
  test_Run("/usr/bin/localedef", {"-i", source, "-f", "UTF-8", dir + "/" + name});
  if (stat((dir + "/" + name).c_str(), &st) != 0) return false;
  setenv("LOCPATH", dir.c_str(), 1);
  setenv("LC_ALL", name, 1);
  // glibc's newlocale leaks its copy of LOCPATH; read the conventions once with the leak
  // checker looking away.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  numfmt_GetLocaleChar(LOCALE_SDECIMAL);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return true;
}

}  // namespace

TEST(FloatOps, StatusOnlyWhenEnabledAndSticky) {
  const float one = 1, zero = 0, big = FLT_MAX, two = 2, three = 3;
  // Disabled: results as computed, status untouched.
  EXPECT_TRUE(std::isinf(fop_Div(&one, &zero)));
  EXPECT_TRUE(std::isinf(fop_Add(&big, &big)));
  EXPECT_EQ(fop_GetStatus(), 0u);

  fop_SetStatusEnable(1);
  EXPECT_EQ(fop_Mul(&two, &three), 6.0f);
  EXPECT_EQ(fop_Sub(&two, &three), -1.0f);
  EXPECT_EQ(fop_GetStatus(), 0u);
  EXPECT_EQ(fop_Div(&one, &zero), INFINITY);
  EXPECT_EQ(fop_GetStatus(), 2u);
  EXPECT_EQ(fop_Add(&two, &three), 5.0f);
  EXPECT_EQ(fop_GetStatus(), 2u);  // sticky
  EXPECT_TRUE(std::isinf(fop_Add(&big, &big)));
  EXPECT_EQ(fop_GetStatus(), 3u);
  const float nan = NAN;
  fop_Div(&two, &three);
  EXPECT_EQ(fop_GetStatus(), 3u);
  fop_Div(&nan, &one);  // NaN has all exponent bits set too
  EXPECT_EQ(fop_GetStatus(), 2u);
  EXPECT_TRUE(std::isinf(fop_Mul(&big, &two)));
  EXPECT_EQ(fop_GetStatus(), 3u);
}

TEST(FloatOps, SinglePrecisionResults) {
  const float zero = 0, a = 16777216.0f, one = 1;
  float neg = fop_Neg(&zero);
  EXPECT_EQ(neg, 0.0f);
  EXPECT_TRUE(std::signbit(neg));
  // 2^24 + 1 is not representable in f32: single precision drops the 1.
  EXPECT_EQ(fop_Add(&a, &one), a);
  EXPECT_EQ(fop_FromDouble(0.1), 0.1f);
  EXPECT_EQ(fop_FromDouble(1e300), INFINITY);
}

TEST(Util, CaseConversionOfCountedRuns) {
  struct Case { const char* in; int n; bool upper; const char* want; size_t len; };
  const Case cases[] = {
      {"ab1c", 2, true, "AB1c", 4},
      {"ab1c", 4, true, "AB1C", 4},
      {"ABc", 0, false, "ABc", 3},
      {"ABc", -3, false, "ABc", 3},
      {"AB\0CD", 5, false, "ab\0cd", 5},  // NULs are walked over, not stopped at
      {"a\xe4z\x80", 4, true, "A\xe4Z\x80", 4},  // bytes from 0x80 up stay as they are
      {"Z[`a{", 5, false, "z[`a{", 5},
      {"z[`A{@", 6, true, "Z[`A{@", 6},
  };
  for (const Case& c : cases) {
    char buf[16] = {0};
    memcpy(buf, c.in, c.len);
    char* r = c.upper ? util_UpperN(buf, c.n) : util_LowerN(buf, c.n);
    EXPECT_EQ(r, buf);
    EXPECT_EQ(0, memcmp(buf, c.want, c.len)) << c.in << " n=" << c.n;
  }
}

TEST(Util, CopyBytesOverlapsAndAllocation) {
  char up[] = "0123456789";
  EXPECT_EQ(mem_CopyBytes(up, up + 2, 6), 0);  // forward overlap
  EXPECT_STREQ(up, "0101234589");
  char down[] = "0123456789";
  EXPECT_EQ(mem_CopyBytes(down + 2, down, 6), 0);  // backward overlap
  EXPECT_STREQ(down, "2345676789");
  EXPECT_EQ(mem_CopyBytes(down, up, 0), 0);
  void* p = mem_Alloc(100);
  ASSERT_NE(p, nullptr);
  memset(p, 1, 100);
  mem_Free(p);
  mem_Free(nullptr);
}

static std::string g_dump;
TEST(Util, HeapDumpGoesToTheDebuggerOutput) {
  util_SetDebugOutput([](const char* text) { g_dump += text; });
  void* p = mem_Alloc(5000);
  util_HeapDump();
  mem_Free(p);
  util_SetDebugOutput(nullptr);
  EXPECT_NE(g_dump.find("  USED "), std::string::npos) << g_dump;
  EXPECT_NE(g_dump.find("  FREE "), std::string::npos) << g_dump;
  // Under the address sanitizer the C library's figures are all 0: then the heap reads empty.
  const std::string used = "OK - end of heap\n", empty = "OK - empty heap\n";
  ASSERT_GE(g_dump.size(), used.size());
  EXPECT_TRUE(g_dump.substr(g_dump.size() - used.size()) == used ||
              g_dump.substr(g_dump.size() - empty.size()) == empty)
      << g_dump;
}

// The worked examples: '.' decimal, ',' thousands, grouping 3;0, two digits, no leading zero.
TEST(NumberFormat, FieldsInTheGivenConventions) {
  InjectLocale(".", ",", "3;0", "2", "0");
  struct Case { char align; int width; float v; const char* want; };
  const Case cases[] = {
      {'-', 12, 1234567, "1,234,567.00"},
      {'-', 10, 1234567, "1234567.00"},      // no spare space, no separators
      {' ', 14, 1234567, "  1,234,567.00"},
      {' ', 11, 1234567, "1234,567.00"},     // one spare space: one separator
      {'-', 13, 1234567, "1,234,567.00 "},
      {'-', 12, 123456, "123,456.00  "},     // never a separator before the first digit
      {' ', 12, 123456, "  123,456.00"},
      {'-', 8, 999.5f, "999.50  "},
      {'-', 12, -1234.5f, "-1234.50    "},   // only values above 999
      {'-', 6, 0.5f, ".50   "},
      {' ', 6, 0.5f, "   .50"},
      {'-', 6, -0.5f, "-0.50 "},             // the zero stays after a sign
      {' ', 6, -0.5f, " -0.50"},
      {'-', 4, 1.5f, "1.5 "},                // width 4: precision 1 for this call only
      {'-', 12, 1.5f, "1.50        "},
      {' ', 2, 7.0f, " 7"},
      {' ', 6, 1.5e10f, " 2E+10"},           // exponent form, precision lowered until it fits
      {' ', 8, 1.5e10f, "1.50E+10"},
      {' ', 3, 1.5e10f, "2E+10"},            // the last attempt even when too long
      {' ', 6, INFINITY, "   inf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Fmt(c.align, c.width, c.v), c.want) << c.align << c.width << " " << c.v;

  float v = 1234567;
  EXPECT_EQ(std::string(numfmt_FormatFloat(' ', '0', 12, &v)), "001234567.00");  // '0' pad: as is
  v = 0.5f;
  EXPECT_EQ(std::string(numfmt_FormatFloat(' ', '0', 6, &v)), "000.50");
  v = 1234567;
  EXPECT_EQ(std::string(numfmt_FormatFloatCore('-', ' ', '\'', 12, 2, &v)), "1'234'567.00");
  EXPECT_EQ(std::string(numfmt_FormatFloatCore('-', ' ', 0, 12, 2, &v)), "1234567.00  ");
  EXPECT_EQ(std::string(numfmt_FormatFloatSep(' ', ' ', 12, -4, &v)), "   1,234,567");
  // A width beyond the buffer is clamped, never overflowed.
  const char* wide = numfmt_FormatFloat('-', ' ', 2000, &v);
  EXPECT_EQ(strlen(wide), 999u);
  EXPECT_EQ(std::string(wide, 9), "1,234,567");
  v = 0.25f;
  EXPECT_EQ(strlen(numfmt_FormatFloat('-', ' ', 999, &v)), 999u);
  v = 3e38f;
  EXPECT_EQ(strlen(numfmt_FormatFloatSep(' ', ' ', 999, 990, &v)), 999u);

  EXPECT_EQ(numfmt_GetLocaleChar(LOCALE_SDECIMAL), '.');
  EXPECT_EQ(numfmt_GetLocaleChar(LOCALE_SGROUPING), '3');
  EXPECT_EQ(numfmt_GetLocaleNumber(LOCALE_SGROUPING), 3);  // stops at ';'
  EXPECT_EQ(numfmt_GetLocaleNumber(LOCALE_IDIGITS), 2);
  EXPECT_EQ(numfmt_GetLocaleChar(0x7777), 0);
}

TEST(NumberFormat, DecimalCommaConventions) {
  InjectLocale(",", ".", "3;0", "3", "1");
  EXPECT_EQ(Fmt('-', 13, 1234567), "1.234.567,000");
  EXPECT_EQ(Fmt('-', 15, 1234567), "1.234.567,000  ");
  EXPECT_EQ(Fmt(' ', 7, 0.5f), "  0,500");  // leading zero kept
  EXPECT_EQ(Fmt(' ', 6, 1.5e10f), " 2E+10");
  EXPECT_EQ(Fmt(' ', 9, 1.5e10f), "1,500E+10");
  EXPECT_EQ(Fmt(' ', 8, 1.5e10f), "1,50E+10");
  float v = 12.25f;
  EXPECT_EQ(std::string(numfmt_FormatFloat(' ', '0', 8, &v)), "0012,250");
  EXPECT_EQ(numfmt_GetLocaleNumber(LOCALE_IDIGITS), 3);
}

TEST(NumberFormat, GroupingOffAndFiveDigitNumbers) {
  InjectLocale(".", ",", "0", "0000012", "1");
  EXPECT_EQ(numfmt_GetLocaleNumber(LOCALE_IDIGITS), 0);  // only the first five digits count
  EXPECT_EQ(numfmt_GetLocaleNumber(LOCALE_SGROUPING), 0);
  EXPECT_EQ(Fmt('-', 10, 1234567), "1234567   ");  // grouping "0": no separators
  EXPECT_EQ(Fmt(' ', 4, 0.5f), "   0");            // precision 0 from the locale
}

TEST(NumberFormat, CLocale) {
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(numfmt_GetLocaleChar(LOCALE_SDECIMAL), '.');
  EXPECT_EQ(numfmt_GetLocaleChar(LOCALE_STHOUSAND), 0);
  EXPECT_EQ(numfmt_GetLocaleChar(LOCALE_SGROUPING), '0');
  EXPECT_EQ(numfmt_GetLocaleNumber(LOCALE_IDIGITS), 2);
  EXPECT_EQ(numfmt_GetLocaleNumber(LOCALE_ILZERO), 1);
  EXPECT_EQ(Fmt('-', 12, 1234567), "1234567.00  ");
  EXPECT_EQ(Fmt(' ', 6, 0.5f), "  0.50");
  char small[2];
  EXPECT_EQ(os_GetLocaleInfo(LOCALE_SGROUPING, small, 1), 0);
  EXPECT_EQ(os_GetLocaleInfo(LOCALE_SGROUPING, nullptr, 0), 2);
}

TEST(NumberFormat, GermanLocaleAgainstPython) {
  if (!MakeLocale("de_DE.UTF-8", "de_DE")) GTEST_SKIP() << "no locale sources";
  std::string py = Capture(
      "python3 -c 'import locale as L;L.setlocale(L.LC_ALL,\"\");c=L.localeconv();"
      "print(c[\"decimal_point\"]+c[\"thousands_sep\"]+str(c[\"grouping\"][0]))'");
  ASSERT_EQ(py, ",.3\n");
  EXPECT_EQ(numfmt_GetLocaleChar(LOCALE_SDECIMAL), ',');
  EXPECT_EQ(numfmt_GetLocaleChar(LOCALE_STHOUSAND), '.');
  EXPECT_EQ(numfmt_GetLocaleChar(LOCALE_SGROUPING), '3');
  EXPECT_EQ(Fmt('-', 12, 1234567), "1.234.567,00");
  EXPECT_EQ(Fmt(' ', 6, 0.5f), "  0,50");
  // The global locale stays "C": number text elsewhere does not change.
  char buf[16];
  snprintf(buf, sizeof buf, "%.1f", 2.5);
  EXPECT_STREQ(buf, "2.5");
}

TEST(NumberFormat, MultiByteThousandsSeparatorIsNone) {
  if (!MakeLocale("fr_FR.UTF-8", "fr_FR")) GTEST_SKIP() << "no locale sources";
  std::string py = Capture(
      "python3 -c 'import locale as L;L.setlocale(L.LC_ALL,\"\");c=L.localeconv();"
      "print(c[\"decimal_point\"], hex(ord(c[\"thousands_sep\"])))'");
  ASSERT_EQ(py, ", 0x202f\n");
  EXPECT_EQ(numfmt_GetLocaleChar(LOCALE_SDECIMAL), ',');
  EXPECT_EQ(numfmt_GetLocaleChar(LOCALE_STHOUSAND), 0);
  EXPECT_EQ(Fmt('-', 12, 1234567), "1234567,00  ");
}
