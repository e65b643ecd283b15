// The channel tables of a location that its user may see: every table of every device and data
// processor the server reports (or the text files list), narrowed by the environment filters
// "KSV_DEVICES" and "KSV_PROCESSORS" and to the objects whose configuration file the user can
// read, each with a title, its code, its channel count and whether the user may write it.
//
// Filters: a variable that is not set, or set to nothing, lets every name pass; otherwise its
// ';'-separated elements of at most 24 characters are compared with the print name without
// regard to case. They are read from the process's environment, so set them before threads start.
//
// An object's folder below the location's CURRENT_CONFIG folder F is its identifier (devices) or
// name (processors); the server and the text files give those upper-cased while the folders keep
// the server's case, so the step is looked up exactly first, then without regard to case. A name
// that is not one plain name, or one found in several spellings, makes the object inaccessible.
// A folder that does not exist, like a folder on a computer that cannot be reached, is not judged:
// the object and its tables count as accessible and writable.
//
// Uses the per-thread results of the path keys and the extension library's probe cache: one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/suitetext/textcfg.h"

// A logger's record as its producer gives it; the filter reads the three fields below.
struct LoggerInfo {
  char name[10];
  uint16_t number;
  char printName[130];
};
static_assert(sizeof(LoggerInfo) == 142, "LoggerInfo is 142 bytes");

// Writes "<objects>," and one "<title>,<code>,<count>,<1 writable / 0 read-only>;" per table into
// text (size bytes, terminator included). The number of table entries, or -1: a count or list
// request failed (a rejected text file line gives 13), memory ran out (8), or the text does not
// fit (111); text is then left as it was.
int srv_ListTables(const char* location, char* text, size_t size);

// 1 when the name passes the filter variable's list, else 0 (also for a missing variable name or
// object name).
int srv_NameInFilter(const char* variable, const char* name);
// 1 when the file can be opened with the access (GENERIC_READ or GENERIC_WRITE), when a folder on
// its path is missing (or is a file), and when it lies on a computer that cannot be reached (a
// URL host, or a UNC path without a reachable net root); 0 otherwise: any other access, a folder,
// a missing file, a denied access.
int srv_CanOpenFile(const char* path, uint32_t access);

// The object's configuration file opens with the access and its print name passes the filter
// ("KSV_DEVICES", "KSV_PROCESSORS", "KSV_LOGGERS"); a URL location gives 1 at once.
int srv_DeviceAccessible(const char* location, const DeviceInfo* device, uint32_t access);
int srv_ProcessorAccessible(const char* location, const ProcessorInfo* processor, uint32_t access);
int srv_LoggerAccessible(const char* location, const LoggerInfo* logger, uint32_t access);

// records holds count records and room for as many behind them: the accessible ones are copied
// there in order. Their number.
int srv_FilterDevices(const char* location, int count, DeviceInfo* records, uint32_t access);
int srv_FilterProcessors(const char* location, int count, ProcessorInfo* records, uint32_t access);
int srv_FilterLoggers(const char* location, int count, LoggerInfo* records, uint32_t access);

// The logger's configuration file: F/LOGGERS/<name>_<number>, with ".xml" when ReadXML is on and
// that file exists (per-thread result, valid until the next call on the thread). NULL when the
// name is not one plain name or the path does not fit.
const char* srv_LoggerConfigName(const char* location, const LoggerInfo* logger);
