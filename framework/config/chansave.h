// Channel configuration files of a configuration folder, the save side: the binary file of a
// kind ("ai", ... : the 8-byte TimeStamp, then one 216-byte ChannelRecord per channel), an
// optional extra file (one block from offset 0) and the XML form "<sec>.xml" (Channels/Channel
// with the attribute id = channel number and one element per leaf path of the record's view,
// then the extra data's leaves).
//
// Which forms are written: the binary files unless the folder's extension library exports
// Ex_DoXml and WriteXML is "XML"; the XML file when it exports Ex_DoXml and WriteXML is "BOTH"
// or "XML". A save of two or more channels in XML form also writes the kind's schema.
//
// A save holds the folder's lock from start to end (two savers of one folder run one after the
// other) and replaces every file whole: a reader sees the old or the new file, and a failed save
// leaves the file it was writing as it was. The parent's "config" is marked changed once at the
// end of a save that wrote a file. With the change history on, every changed field is logged
// ("<object>.<channel>.<field> <old> -> <new>"); a stored state that cannot be read only switches
// the history off for that save.
//
// Results: 0, or -1 with errno: 87 for a bad argument, 123 for an extra file name that is not one
// plain name, 206 for a path over its limit, the system's error for a failed write, 1465 (also
// the thread's last error) for an XML failure, whose composed text goes to the event log. The
// extension library is loaded for one call. One thread at a time.
#pragma once

#include "framework/config/chanrec.h"

// The records of the channels first .. first + count - 1 (recs[0] is channel first) and the
// extra block (may be null) into the folder's files of kind (0..6). update 1 changes the saved
// channels of an existing XML file and keeps everything else in it; 0 writes a new one.
// user: the history's user (null or empty: this process's user).
int cfg_SaveChannelConfig(const char* user, const char* folder, int kind, const ChannelRecord* recs,
                          int first, int count, const void* extra, int esize, const char* ename,
                          int update);
int cfg_UpdateChannelConfig(const char* user, const char* folder, int kind,
                            const ChannelRecord* recs, int first, int count, const void* extra,
                            int esize, const char* ename);
int cfg_RewriteChannelConfig(const char* user, const char* folder, int kind,
                             const ChannelRecord* recs, int first, int count, const void* extra,
                             int esize, const char* ename);
// cfg_UpdateChannelConfig on the current folder, without user and extra block.
int cfg_WriteChannels(int kind, const ChannelRecord* recs, int first, int count);
// Only the XML file (whatever WriteXML says), then the schema when count > 1.
int cfg_WriteChannelXml(const char* user, const char* folder, int kind, const ChannelRecord* recs,
                        int first, int count, const void* extra, int esize, int update);
