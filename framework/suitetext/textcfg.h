// The suite's comma-separated text configuration files in CURRENT_CONFIG: "DATPROC.TXT" (data
// processors), "DEVCAP.TXT" (devices), "LOGCAP.TXT" (logger types).
//
// A reader skips blank lines and comment lines (first non-blank character '*'), cuts physical
// lines longer than 499 characters into pieces that count as lines, drops CR before LF, and
// rewinds at the end of the file. Its state is per thread and per instance: the directory reader
// (txt_*) and the extension reader (txt_Ext*) each allow one open file per thread, so threads
// read at the same time without meeting. Fields point into the thread's line buffer and stay
// valid until its next read. A thread closes its files before it ends.
#pragma once

#include <cstdint>

constexpr int TXT_LINE_CHARS = 499;  // longest piece of a physical line

// One open file of one thread (in-process only).
struct TextReader;

// One DATPROC.TXT line.
struct ProcessorInfo {
  char name[10];       // 1..8 characters, upper-cased
  char printName[26];  // 1..24 characters, upper-cased
  char prefix[2];      // channel prefix; second byte 0 for one letter; all 0 without channels
  uint16_t count;      // channels 1..62500; alarm queue size 2..1000 for "ALARM" marked run
  uint8_t run;         // 1 when the fourth field is "run"
  uint8_t type;        // 2 analogue, 3 digital, 6 Modbus; 0 when the line gives no channel range
};

struct ChannelRange {
  char prefix[2];
  uint16_t count;
};

// One DEVCAP.TXT line.
struct DeviceInfo {
  char name[10];        // 1..8 characters, case as written
  uint16_t number;      // 1..99
  char printName[25];   // 1..24 characters, upper-cased
  char identifier[13];  // "%s_%d" of name and number, upper-cased (TARIX_1)
  ChannelRange ranges[6];  // in line order; unused ones all zero
};

// One LOGCAP.TXT line: the logger type name, 1..8 characters, lower-cased.
constexpr int LOGGER_TYPE_SIZE = 9;

// --- Directory reader ----------------------------------------------------------------------
// Opens name (relative to the current folder unless it contains '/') and returns its number of
// data lines, positioned before the first; -1 with errno / the last error set when it cannot be
// opened (206 for a path of 260 characters or more). A file still open on this thread is closed.
int txt_Open(const char* name);
// 1 with the next data line; 0 at the end (the file is rewound, the next read gives the first
// line again); -1 when this thread has no open file.
int txt_NextRecord();
// Reads the next data line and splits it into at most max fields (txt_SplitFields); returns their
// number (at least 1), 0 at the end (rewound), -1 without an open file. With max <= 0 the line
// is consumed and 0 returned, which reads like the end: pass the record's field count.
int txt_ReadFields(char** fields, int* columns, int max);
// Closes this thread's file; nothing when none is open.
void txt_Close();
// The error text, the last data line (unsplit) and the path; NULL without an open file.
const char* txt_GetError();
const char* txt_GetLine();
const char* txt_GetPath();
// Lines read since the open or the last rewind; -1 without an open file.
int txt_GetLineNumber();
// Replaces the error text (at most 519 characters kept).
void txt_SetError(const char* text);

// --- Extension reader: the same reader, a second instance -------------------------------------
int txt_ExtOpen(const char* name);
int txt_ExtNextRecord();
int txt_ExtReadFields(char** fields, int* columns, int max);
void txt_ExtClose();

// --- Fields and errors ----------------------------------------------------------------------
// Splits line in place at commas into at most max fields (untrimmed; "A,,B" gives 3, "A," 2);
// columns (may be NULL) receive each field's offset in the line. max <= 0 gives 0.
int txt_SplitFields(char* line, char** fields, int* columns, int max);
// Composes this thread's directory reader error text: "Can't Parse <path>\nLine <n> : **** <message>
// ****\n", the last data line with the field at column..column+length marked ">field<" (the whole
// line unmarked when length is 0), and "\nError : <code>\n" unless code is 0. Nothing without a
// directory reader on this thread.
void txt_ParseError(int code, const char* message, int column, int length);
// 1 when prefix[0] is a letter, prefix[1] a letter or NUL and count 1..62500; else 0 after
// txt_ParseError with code 1.
int txt_CheckChannelRange(const char* prefix, int count, int column, int length);

// --- Line parsers ----------------------------------------------------------------------------
// Each fills record from the fields and columns of one line (txt_ReadFields; columns may be
// NULL, then marks start at column 0). The records from first up to record are the lines
// accepted before, checked for duplicates (pass record itself as first to check nothing).
// 1 when the line is accepted; -2 when rejected, with the directory reader's error text set.
// The record is cleared first, so what a line does not set is 0.
int cfg_ParseProcessorLine(ProcessorInfo* record, char** fields, const int* columns, int count,
                           const ProcessorInfo* first);
int cfg_ParseDeviceLine(DeviceInfo* record, char** fields, const int* columns, int count,
                        const DeviceInfo* first);
// record is a char[LOGGER_TYPE_SIZE]; columns and first are not used.
int cfg_ParseLoggerLine(char* record, char** fields, const int* columns, int count,
                        const char* first);
