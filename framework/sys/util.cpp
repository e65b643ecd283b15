#include "framework/sys/util.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>

namespace {

// --- Single precision ---------------------------------------------------------------------

std::atomic<uint32_t> g_fop_enable{0};
std::atomic<uint32_t> g_fop_status{0};

// Returns r unchanged whatever it finds. Nothing clears the status, but a later bad result
// replaces the code: an overflowing fop_Add leaves 3, and a following 1 / 0 in fop_Div makes it 2.
float fop_Check(float r, uint32_t code) {
  if (g_fop_enable.load(std::memory_order_relaxed) != 0) {
    uint32_t bits;
    memcpy(&bits, &r, sizeof bits);
    // All exponent bits set means infinity or NaN, so one mask covers both.
    if ((bits & 0x7F800000u) == 0x7F800000u) g_fop_status.store(code, std::memory_order_relaxed);
  }
  return r;
}

// --- Debugger output ----------------------------------------------------------------------

void stderr_sink(const char* text) { fputs(text, stderr); }

// Never null, because util_SetDebugOutput stores stderr_sink in place of NULL; debug_out therefore
// calls it unchecked.
std::atomic<void (*)(const char*)> g_debug_sink{stderr_sink};

void debug_out(const char* text) { g_debug_sink.load()(text); }

// --- Number formatter ---------------------------------------------------------------------

struct NumberConventions {
  int digits;      // LOCALE_IDIGITS
  char thousand;   // LOCALE_STHOUSAND
  char decimal;    // LOCALE_SDECIMAL
  char grouping;   // LOCALE_SGROUPING
  int lzero;       // LOCALE_ILZERO
};

NumberConventions g_conv;
std::once_flag g_conv_once;

const NumberConventions& conventions() {
  std::call_once(g_conv_once, [] {
    g_conv.digits = numfmt_GetLocaleNumber(LOCALE_IDIGITS);
    g_conv.thousand = numfmt_GetLocaleChar(LOCALE_STHOUSAND);
    g_conv.decimal = numfmt_GetLocaleChar(LOCALE_SDECIMAL);
    g_conv.grouping = numfmt_GetLocaleChar(LOCALE_SGROUPING);
    g_conv.lzero = numfmt_GetLocaleNumber(LOCALE_ILZERO);
  });
  return g_conv;
}

constexpr int kOutSize = 1000;  // 999 characters usable
constexpr int kMaxWidth = kOutSize - 1;
// Two spare bytes: the left-aligned leading-zero rule appends a space after a full field.
thread_local char t_out[kOutSize + 2];

// Formats into the output buffer and returns the full length of the text (which may be more
// than the buffer kept: such a text never fits its field anyway).
int format_into(const char* conv, bool left, bool zero, int width, int precision, double v) {
  char format[40];
  // Width and precision are written into the format itself: left, width 12, precision 2 and "f"
  // give "%-12.2f". Both numbers are clamped by the caller, so the format fits its array.
  snprintf(format, sizeof format, "%%%s%s%d.%d%s", left ? "-" : "", zero ? "0" : "", width, precision,
           conv);
  return snprintf(t_out, kOutSize, format, v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

float fop_FromDouble(double v) { return static_cast<float>(v); }
float fop_Add(const float* a, const float* b) { return fop_Check(*a + *b, 3); }
float fop_Sub(const float* a, const float* b) { return fop_Check(*a - *b, 3); }
float fop_Mul(const float* a, const float* b) { return fop_Check(*a * *b, 3); }
float fop_Div(const float* a, const float* b) { return fop_Check(*a / *b, 2); }
float fop_Neg(const float* a) { return fop_Check(*a * -1.0f, 3); }
void fop_SetStatusEnable(uint32_t enable) { g_fop_enable.store(enable, std::memory_order_relaxed); }
uint32_t fop_GetStatus() { return g_fop_status.load(std::memory_order_relaxed); }

char* util_UpperN(char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
  return s;
}

char* util_LowerN(char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
  return s;
}

int mem_CopyBytes(const void* src, void* dst, size_t count) {
  // memmove requires valid pointers even for zero bytes, so a count of 0 skips the call.
  if (count) memmove(dst, src, count);
  return 0;
}

void* mem_Alloc(size_t size) { return malloc(size); }

void mem_Free(void* block) { free(block); }

void util_SetDebugOutput(void (*sink)(const char* text)) {
  g_debug_sink.store(sink ? sink : stderr_sink);
}

void util_HeapDump() {
  struct mallinfo2 mi = mallinfo2();
  char line[256];
  snprintf(line, sizeof line, "%6s %zu bytes in the heap of %zu, %zu bytes in %zu mapped blocks\n",
           "USED", mi.uordblks, mi.arena, mi.hblkhd, mi.hblks);
  debug_out(line);
  snprintf(line, sizeof line, "%6s %zu bytes in %zu chunks\n", "FREE", mi.fordblks, mi.ordblks);
  debug_out(line);
  // Mapped blocks are totalled apart from the arena bytes, so both must be zero before the heap
  // counts as empty.
  debug_out(mi.uordblks + mi.hblkhd == 0 ? "OK - empty heap\n" : "OK - end of heap\n");
}

char numfmt_GetLocaleChar(uint32_t item) {
  char text[20];
  if (os_GetLocaleInfo(item, text, sizeof text) == 0) return 0;
  return text[0];
}

int numfmt_GetLocaleNumber(uint32_t item) {
  char text[32];
  if (os_GetLocaleInfo(item, text, sizeof text) == 0) return 0;
  int v = 0;
  // Stopping at the first non-digit also stops at the terminator, and five digits cannot overflow
  // an int.
  for (int i = 0; i < 5 && is_digit(text[i]); ++i) v = v * 10 + (text[i] - '0');
  return v;
}

const char* numfmt_FormatFloat(char align, char pad, int width, const float* value) {
  int precision = conventions().digits;
  // Keeps three places of the field free for what stands before the decimals: with 2 digits and
  // width 4 the precision drops to 1, and below width 3 it is 0.
  if (precision + 3 > width) precision = width < 3 ? 0 : width - 3;
  return numfmt_FormatFloatSep(align, pad, width, precision, value);
}

const char* numfmt_FormatFloatSep(char align, char pad, int width, int precision, const float* value) {
  return numfmt_FormatFloatCore(align, pad, conventions().thousand, width, precision, value);
}

const char* numfmt_FormatFloatCore(char align, char pad, char thousands, int width, int precision,
                                   const float* value) {
  const NumberConventions& conv = conventions();
  if (width < 0) width = 0;
  if (width > kMaxWidth) width = kMaxWidth;
  if (precision < 0) precision = 0;
  if (precision > kMaxWidth) precision = kMaxWidth;
  const bool left = align == '-';
  const bool zero = pad == '0';
  const double v = *value;
  // printf runs in the C locale and writes '.'; the user's decimal character replaces it.
  const char decimal = conv.decimal != 0 ? conv.decimal : '.';

  int len = format_into("f", left, zero, width, precision, v);
  if (len > width) {
    len = format_into("E", left, zero, width, precision, v);
    // Each pass prints again with one decimal less, so the last digit kept is rounded from the
    // value, not cut. At width 7 and precision 2, 123456789 gives "1.23E+08", then "1.2E+08",
    // which fits. With precision 0 the text may still be wider than the field and is returned so.
    while (len > width && precision > 0) {
      --precision;
      len = format_into("E", left, zero, width, precision, v);
    }
    if (char* dot = strchr(t_out, '.')) *dot = decimal;
    return t_out;
  }
  // Must come before the separator step, which finds the end of the integer part by looking for
  // the user's decimal character.
  if (char* dot = strchr(t_out, '.')) *dot = decimal;
  // Zero-padded fields get neither separators nor the leading-zero rule.
  if (zero) return t_out;

  int first = 0;  // first character that is not a space
  while (first < len && t_out[first] == ' ') ++first;

  // The comparison also keeps out negative values and NaN, so the scan below meets no minus sign.
  if (v > 999 && thousands != 0 && conv.grouping != '0') {
    int spare = 0;
    if (left) {
      while (spare < len && t_out[len - 1 - spare] == ' ') ++spare;
    } else {
      spare = first;
    }
    int int_end = first;
    while (int_end < len && t_out[int_end] != decimal && t_out[int_end] != ' ') ++int_end;
    // A separator always has a digit on both sides.
    int pos = int_end - 3;
    // Each separator uses up one padding space, so the field keeps its width. Work runs from the
    // right and stops when the spaces run out: 1234567.00 becomes "1,234,567.00" at width 12 but
    // "1234,567.00" at width 11.
    while (spare > 0 && pos > first && is_digit(t_out[pos])) {
      if (left) {
        // Left-aligned: the tail moves right over one trailing space, and the digits before pos
        // stay put, so the next group is 3 back.
        memmove(t_out + pos + 1, t_out + pos, static_cast<size_t>(len - pos - 1));
        t_out[pos] = thousands;
        pos -= 3;
      } else {
        // Right-aligned: the leading digits move one place left into the padding, so the next
        // group starts 4 back, not 3.
        memmove(t_out + first - 1, t_out + first, static_cast<size_t>(pos - first));
        t_out[pos - 1] = thousands;
        --first;
        pos -= 4;
      }
      --spare;
    }
  }

  // Only text starting with "0" and the decimal character qualifies; "-0.50" starts with the minus
  // sign and keeps its zero.
  if (v < 1 && conv.lzero == 0 && first + 1 < len && t_out[first] == '0' &&
      t_out[first + 1] == decimal) {
    t_out[first] = ' ';
    // Left-aligned text must still start at the field's edge, so "0.50 " gets a space appended and
    // is returned from its second byte as ".50  ", the same length as before.
    if (left) {
      t_out[len] = ' ';
      t_out[len + 1] = 0;
      return t_out + 1;
    }
  }
  return t_out;
}

// --- Bit arrays ---------------------------------------------------------------------------

void bit_Set(void* bits, int n) {
  if (!bits || n < 0) return;
  static_cast<unsigned char*>(bits)[n >> 3] |= static_cast<unsigned char>(0x80u >> (n & 7));
}

void bit_Clear(void* bits, int n) {
  if (!bits || n < 0) return;
  static_cast<unsigned char*>(bits)[n >> 3] &= static_cast<unsigned char>(~(0x80u >> (n & 7)));
}

int bit_Test(const void* bits, int n) {
  if (!bits || n < 0) return 0;
  return (static_cast<const unsigned char*>(bits)[n >> 3] & (0x80u >> (n & 7))) ? 1 : 0;
}
