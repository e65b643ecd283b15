// Device configuration files of a configuration folder, the save side: "config" (the AutoEnable
// byte, then the device record from offset 1), "saveconfig" (u8 SaveOutputs, u8 SaveByTag, u32 LE
// SaveRate), an optional extra file whose block lies at the extension library's offset, and
// "config.xml" (Configs/Config with one element per setting and per leaf of the record's and the
// extra block's types).
//
// Which forms are written: the binary files unless the folder's extension library exports
// Ex_DoXml, the folder is not the CURRENT_CONFIG folder itself and WriteXML is "XML"; config.xml
// when it exports Ex_DoXml, the folder is not the CURRENT_CONFIG folder and WriteXML is "BOTH" or
// "XML". A save that passes a record in XML form also writes the configuration schema.
//
// A save holds the folder's lock from start to end and replaces every file whole (a reader sees
// the old or the new file; a failed save leaves the file it was writing as it was); config.xml
// is changed in place of its elements, everything else in it kept. The parent's "config" is
// marked changed once at the end of a save that wrote a file. With the change history on, every
// changed setting and field is logged; a stored state that cannot be read only switches the
// history off for that save.
//
// Results: 0, or -1 with errno: 87 for a bad argument (SaveOutputs without SaveByTag and
// SaveRate), 123 for an extra file name that is not one plain name, 131 for a negative extra
// offset, 206 for a path over its limit, the system's error for a failed write, 1465 (also the
// thread's last error) for an XML failure, whose composed text goes to the event log. The
// extension library is loaded for one call. One thread at a time.
#pragma once

#include <cstdint>

// Any pointer may be null: that value is not written. SaveOutputs governs SaveByTag and SaveRate.
// user: the history's user (null or empty: this process's user).
int cfg_SaveDeviceConfig(const char* user, const char* folder, const void* record, int size,
                         const void* extra, int esize, const char* ename,
                         const uint8_t* auto_enable, const uint8_t* save_outputs,
                         const uint8_t* save_by_tag, const uint32_t* save_rate);
// Without the save settings.
int cfg_SaveDeviceRecord(const char* user, const char* folder, const void* record, int size,
                         const void* extra, int esize, const char* ename);
// The record into the current folder, without user and extra block.
int cfg_WriteDevice(const void* record, int size);
// Only config.xml (whatever WriteXML says), then the schema when a record is given.
int cfg_WriteConfigXml(const char* user, const char* folder, const void* record, int size,
                       const void* extra, int esize, const uint8_t* auto_enable,
                       const uint8_t* save_outputs, const uint8_t* save_by_tag,
                       const uint32_t* save_rate);
