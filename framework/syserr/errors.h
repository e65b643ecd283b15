// System error reporting.
//
// A process registers once as an error source in the suite's errors section "kt_errors" and
// from then on keeps one current error text in its slot there; when the system-error processor
// "SYSER" has a digital channel for the source, a report also puts the text into that channel's
// record and raises the channel, and a clear lowers it.
//
// The errors section (user data from offset 128, user length L):
//   u32 N at 128; (L - 4) / 443 old slots of 57 bytes from 132; then N new slots of 386 bytes.
//   It has the old form exactly when L == 57 N: N old slots from 132 and no new ones.
// Slots are only used as far as they lie inside L, in both forms: a count word that promises
// more slots than fit is clamped, and the last old slot's text (which would run 4 bytes past L
// into the table's reader slots) is cut so that it ends inside L.
//
// Module state (this process's slots, its SYSER channel) is process-wide; one thread reports.
// None of the operations changes errno or the thread's last error.
#pragma once

#include <cstdint>

struct LoggerEntry;

// New-form slot: type u8 at 0, name char[130] at 1, text char[255] at 131.
constexpr uint32_t ERR_NEW_TYPE_OFFSET = 0;
constexpr uint32_t ERR_NEW_NAME_OFFSET = 1;
constexpr uint32_t ERR_NEW_NAME_SIZE = 130;
constexpr uint32_t ERR_NEW_TEXT_OFFSET = 131;
constexpr uint32_t ERR_NEW_TEXT_SIZE = 255;
static_assert(ERR_NEW_TEXT_OFFSET + ERR_NEW_TEXT_SIZE == 386);
// Old-form slot: type u8 at 0, name char[25] at 1, text char[31] at 26.
constexpr uint32_t ERR_OLD_TYPE_OFFSET = 0;
constexpr uint32_t ERR_OLD_NAME_OFFSET = 1;
constexpr uint32_t ERR_OLD_NAME_SIZE = 25;
constexpr uint32_t ERR_OLD_TEXT_OFFSET = 26;
constexpr uint32_t ERR_OLD_TEXT_SIZE = 31;
static_assert(ERR_OLD_TEXT_OFFSET + ERR_OLD_TEXT_SIZE == 57);

constexpr uint32_t ERR_FORMAT_MAX = 121;    // characters of a formatted report
constexpr uint32_t ERR_NEW_TEXT_KEPT = 80;  // characters of it kept in a new slot
constexpr uint32_t ERR_OLD_TEXT_KEPT = 30;  // and in an old slot
constexpr uint32_t ERR_SOURCE_NAME_SIZE = 48;  // shortened and export names, terminator included

// Source types: 2 a scanner; 4 and 5 loggers (matched under their shortened or export name).
constexpr uint8_t ERR_SOURCE_SCANNER = 2;
constexpr uint8_t ERR_SOURCE_LOGGER = 4;
constexpr uint8_t ERR_SOURCE_EXPORT_LOGGER = 5;

// Claims this process's slot (a restarted source gets its old slot back by type and name) and
// looks up its SYSER channel; a second call searches again from scratch. Without the errors
// section or a free slot the process stays unregistered, and reports and clears do nothing.
void err_Register(uint8_t type, const char* name);
// Sets this process's error text, formatted like printf (at most 121 characters). A text the
// caller did not write itself goes in as the argument of "%s", never as the format. A text
// equal to the current one (ignoring case) changes nothing; an empty text clears.
void err_Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Empties the error text and lowers the SYSER channel; nothing when the text is empty already.
void err_Clear();
// The old-form variants, used by the three above when the section has the old form.
void err_RegisterOld(uint8_t type, const char* name);
void err_ReportOld(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err_ClearOld();

// The name a logger source is matched under (at most 47 characters, per-thread static buffer
// valid until the next call): the name itself when it has at most 15 characters; for a logger
// whose type begins with "resub" and a name f0_f1_f2_f3_f4[_f5...], f1 and f2 as
// "%-1.2s_%1.12s" padded to 15, then "_%-1.14s_%-1.14s_%c" (f3, f4, first character of f5) or
// "_%-1.15s_%-1.15s" (f3, f4); otherwise the first 47 characters of the name.
const char* err_ShortenSourceName(const LoggerEntry* logger, const char* name);
// "EXP " and the first 43 characters of the shortened name (a second per-thread buffer).
const char* err_ExportSourceName(const LoggerEntry* logger, const char* name);
