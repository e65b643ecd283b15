// Small operations shared by the framework and the drivers: single-precision arithmetic with a
// sticky overflow status, ASCII case conversion of counted runs, byte copy, allocation, a heap
// summary for the debugger output, a fixed-width float formatter in the user's number
// conventions, and MSB-first bit arrays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/numlocale.h"  // LOCALE_* items

// --- Single precision ---------------------------------------------------------------------
// Each operation computes in f32. When the status is enabled and a result is infinite or NaN,
// the status becomes 3 (2 for fop_Div); it then stays set for the life of the process.
float fop_FromDouble(double v);
float fop_Add(const float* a, const float* b);
float fop_Sub(const float* a, const float* b);
float fop_Mul(const float* a, const float* b);
float fop_Div(const float* a, const float* b);
float fop_Neg(const float* a);  // a * -1 (0 gives -0)
// The two process-wide status words, both 0 at start.
void fop_SetStatusEnable(uint32_t enable);
uint32_t fop_GetStatus();

// --- Characters and memory ----------------------------------------------------------------
// Convert exactly the first n bytes in place (NULs included, so n must not exceed the buffer);
// only A-Z / a-z change, whatever the locale. n <= 0 changes nothing. Return s.
char* util_UpperN(char* s, int n);
char* util_LowerN(char* s, int n);
// Copies count bytes from src to dst; the ranges may overlap. Returns 0.
int mem_CopyBytes(const void* src, void* dst, size_t count);
// Uninitialised block from the C heap, NULL when exhausted; mem_Free returns it.
void* mem_Alloc(size_t size);
void mem_Free(void* block);
// Writes a summary of the C heap to the debugger output. The C library offers no walk of its
// blocks, so the summary gives its totals (bytes in use and free, mapped blocks) and ends with
// "OK - empty heap\n" or "OK - end of heap\n".
void util_HeapDump();
// Where the debugger output goes (default: standard error). NULL restores the default.
void util_SetDebugOutput(void (*sink)(const char* text));

// --- Number formatter ---------------------------------------------------------------------
// The user's conventions are read once per process (platform/numlocale.h). Results live in one
// per-thread buffer of 1000 characters, valid until the next formatter call on that thread;
// widths are clamped to 0..999 and precisions to 0..999.
// Fixed form "%-W.Pf" ('-' when align is '-', '0' flag when pad is '0') with the user's decimal
// character; exponent form when it does not fit; thousands separators in spare spaces of the
// field; without the leading zero when the user's convention says so.
const char* numfmt_FormatFloat(char align, char pad, int width, const float* value);
const char* numfmt_FormatFloatSep(char align, char pad, int width, int precision, const float* value);
const char* numfmt_FormatFloatCore(char align, char pad, char thousands, int width, int precision,
                                   const float* value);
// First character of the user's text for the item (LOCALE_*), 0 when it has none.
char numfmt_GetLocaleChar(uint32_t item);
// Decimal value of the user's text for the item: its leading digits, at most 5.
int numfmt_GetLocaleNumber(uint32_t item);

// --- MSB-first bit arrays: bit n is byte n >> 3 under 0x80 >> (n & 7) ------------------------
// A negative n names no bit: Set and Clear do nothing, Test gives 0.
void bit_Set(void* bits, int n);
void bit_Clear(void* bits, int n);
int bit_Test(const void* bits, int n);
