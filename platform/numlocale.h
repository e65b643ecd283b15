// The user-default number conventions (GetLocaleInfo of LOCALE_USER_DEFAULT), read from the
// process's LC_ALL / LC_NUMERIC / LANG without ever changing the global locale: number text
// elsewhere in the framework stays locale-independent.
#pragma once

#include <cstdint>

// Locale items, with the numbers the suite uses for them.
constexpr uint32_t LOCALE_SDECIMAL = 0x0E;   // decimal separator
constexpr uint32_t LOCALE_STHOUSAND = 0x0F;  // thousands separator
constexpr uint32_t LOCALE_SGROUPING = 0x10;  // digit grouping, "3;0" form
constexpr uint32_t LOCALE_IDIGITS = 0x11;    // fractional digits
constexpr uint32_t LOCALE_ILZERO = 0x12;     // leading zero before the decimal separator (0/1)

// Copies the item's text into buf (at most size - 1 characters plus NUL) and returns the number of
// characters written including the NUL; with size 0 returns the size needed. 0 on failure with the
// last error set: 87 for an unknown item, 122 when buf is too small.
// Separators are single ASCII bytes: a multi-byte thousands separator (U+202F of some locales)
// becomes none, a multi-byte decimal separator becomes '.'. Fractional digits and the leading
// zero have no POSIX counterpart: "2" and "1".
// The texts are read once per process.
int os_GetLocaleInfo(uint32_t item, char* buf, int size);

// Test seam: replaces the text of one item. Call before the first os_GetLocaleInfo.
void os_SetLocaleInfoForTest(uint32_t item, const char* text);
