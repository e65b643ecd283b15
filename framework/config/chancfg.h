// Channel configuration files of a configuration folder, the load side: the binary file named by
// the kind's section name ("ai", "di", "ao", "do", "ci", "dc": an 8-byte TimeStamp, then one
// 216-byte ChannelRecord per channel, no count), an optional extra file (one opaque block from
// offset 0) and the XML form "<sec>.xml" (any document element; Channel[@id = number] with one
// element per leaf path of the record's view, then the extra data's leaves).
//
// The XML form is read when the folder's extension library exports Ex_DoXml, the ReadXML switch
// is on and the file exists. XML failures are reported once per load to the event log with the
// composed text and give -1 with errno and the last error 1465; other failures -1 with the
// Windows error (2 missing file, 38 a file shorter than the records asked for). The library is
// loaded for one call. One thread at a time.
#pragma once

#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"

#include <cstdint>

// Reloads the table's configuration section from the current folder's file when the file's
// modification time (UTC calendar fields, ms precision) differs from the header's stamp at +12.
// The records are read into memory of their own and copied into the section only when the whole
// read succeeded; then the stamp is taken and the section's readers are notified. count * 216
// when reloaded, 0 when unchanged, -1 with errno (the stamp stays, so the next call retries; 87
// when the header is not the one of the table that its code names).
int cfg_ReloadIfChanged(int kind, ChannelTableHeader* header);
// The same, also loading the extra block; with a complete extra block (non-null, size, name)
// the table reloads even when the stamps are equal.
int cfg_ReloadIfChangedExtra(int kind, ChannelTableHeader* header, void* extra, int esize,
                             const char* ename);
// cfg_LoadChannelConfig on the current folder without extra block.
int cfg_ReadChannels(int kind, ChannelRecord* recs, int first, int count);
// Records of the channels first .. first + count - 1 into recs[0 ..]; the extra block (may be
// NULL) from the file ename (missing: zeros). 0, or -1 with errno.
int cfg_LoadChannelConfig(const char* folder, int kind, ChannelRecord* recs, int first, int count,
                          void* extra, int esize, const char* ename);
// The required-element rules of a record parsed from XML with its element list (",a,b,"): 0, or
// -1 with the XML error set ("<%s> Required", "LowEventLimiit > HighEventLimit").
int cfg_CheckRequired(const char* elements, const ChannelRecord* rec);
// 0 when the list holds ",name,", else -1 with the XML error "<name> Required".
int cfg_RequireElement(const char* elements, const char* name);
// Passes seven values to the current folder's library (Ex_ValidateChanWithConfig): 0 when it
// accepts them or is missing; -1 with its text reported and 1465.
int cfg_ValidateChanWithConfig(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4, intptr_t p5,
                               intptr_t p6, intptr_t p7);

// The TimeStamp of a file time as the reload compares it (seconds and ms of the UTC fields).
TimeStamp cfg_FileStamp(int64_t seconds, int64_t nanoseconds);
