/*
 * Answers queries for number conventions from a table of five strings that is filled on the first
 * query and only read after that. The fill takes separators and grouping from the environment's
 * numeric locale through a private locale object, then lays the test overrides on top.
 */
#include "platform/numlocale.h"

#include "platform/winerr.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <mutex>
#include <string>

namespace {

struct NumberTexts {
  std::string decimal = ".";
  std::string thousand;
  std::string grouping = "0";
  std::string digits = "2";
  std::string lzero = "1";
};

NumberTexts g_texts;
std::once_flag g_once;
// Test overrides, applied over what the locale gives.
const char* g_override[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};

// Null, an empty string and a multi-byte separator all fail here, which sends load() to its
// fallback text.
bool plain_byte(const char* s) {
  return s && s[0] != 0 && s[1] == 0 && static_cast<unsigned char>(s[0]) < 0x80;
}

// glibc grouping bytes ("\3" repeats, CHAR_MAX stops) into the "3;0" form.
std::string grouping_text(const char* g) {
  std::string out;
  size_t i = 0;
  bool stopped = false;
  for (; g && g[i] != 0; ++i) {
    // Where char is signed, CHAR_MAX is 127 and a byte of 255 reads as negative, so both tests are
    // needed.
    if (static_cast<unsigned char>(g[i]) == CHAR_MAX || g[i] < 0) {
      stopped = true;
      break;
    }
    if (!out.empty()) out += ';';
    out += std::to_string(static_cast<int>(g[i]));
  }
  if (out.empty()) return "0";
  // "\3" becomes "3;0" and "\3\2" becomes "3;2;0"; a list ended by CHAR_MAX stays "3", without the
  // repeat mark.
  if (!stopped) out += ";0";
  return out;
}

void load() {
  locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  // The environment may name a locale that is not installed. If "C" fails as well, the initial
  // values of NumberTexts stand.
  if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  if (loc != static_cast<locale_t>(0)) {
    const char* dec = nl_langinfo_l(RADIXCHAR, loc);
    const char* sep = nl_langinfo_l(THOUSEP, loc);
    g_texts.decimal = plain_byte(dec) ? dec : ".";
    g_texts.thousand = plain_byte(sep) ? sep : "";
    g_texts.grouping = g_texts.thousand.empty() ? "0" : grouping_text(nl_langinfo_l(GROUPING, loc));
    // The strings from nl_langinfo_l belong to loc, so they are copied before it is freed.
    freelocale(loc);
  }
  // The order must follow the item numbers, because an override is stored at item -
  // LOCALE_SDECIMAL.
  std::string* slots[5] = {&g_texts.decimal, &g_texts.thousand, &g_texts.grouping, &g_texts.digits,
                           &g_texts.lzero};
  for (int i = 0; i < 5; ++i)
    if (g_override[i]) *slots[i] = g_override[i];
}

}  // namespace

int os_GetLocaleInfo(uint32_t item, char* buf, int size) {
  std::call_once(g_once, load);
  const std::string* text = nullptr;
  switch (item) {
    case LOCALE_SDECIMAL: text = &g_texts.decimal; break;
    case LOCALE_STHOUSAND: text = &g_texts.thousand; break;
    case LOCALE_SGROUPING: text = &g_texts.grouping; break;
    case LOCALE_IDIGITS: text = &g_texts.digits; break;
    case LOCALE_ILZERO: text = &g_texts.lzero; break;
    default:
      os_Fail(winerr::INVALID_PARAMETER);
      return 0;
  }
  // The NUL counts: "." needs 2, so a size of 1 fails.
  int need = static_cast<int>(text->size()) + 1;
  if (size == 0) return need;
  if (!buf || size < need) {
    os_Fail(winerr::INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(buf, text->c_str(), static_cast<size_t>(need));
  return need;
}

// Only the pointer is kept, so text must stay valid until load() has run.
void os_SetLocaleInfoForTest(uint32_t item, const char* text) {
  if (item >= LOCALE_SDECIMAL && item <= LOCALE_ILZERO) g_override[item - LOCALE_SDECIMAL] = text;
}
