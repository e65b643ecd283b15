// Device configuration files of a configuration folder: "config" (the AutoEnable byte, then the
// device record from offset 1), "saveconfig" (6 bytes: u8 SaveOutputs, u8 SaveByTag, u32 LE
// SaveRate at 2), an optional extra file whose block lies at the extension library's offset, and
// "config.xml" (Configs/Config/<element>) when the folder's library supports XML.
//
// The loaders read the binary files unless the library exports Ex_DoXml, the folder is not the
// CURRENT_CONFIG folder itself, the ReadXML switch is on and "config.xml" exists. Nothing is
// created by a load: a missing "config" stays missing (-1 with 2). XML failures are reported once
// to the event log with the composed error text and give -1 with errno and the last error 1465.
// The extension library is loaded for one call. One thread at a time.
#pragma once

#include "typedata/structs/structs.h"

#include <cstddef>
#include <cstdint>

constexpr int CFG_DEVICE_RECORD_MIN = 704;  // the raw block of an XML load is at least this long

// The save settings as they convert to and from XML; only the low byte of each boolean travels
// back to the callers' u8 values.
struct SaveSettings {
  int32_t AutoEnable;
  int32_t SaveOutputs;
  int32_t SaveByTag;
  uint32_t SaveRate;
};
static_assert(sizeof(SaveSettings) == 16 && offsetof(SaveSettings, SaveOutputs) == 4 &&
              offsetof(SaveSettings, SaveByTag) == 8 && offsetof(SaveSettings, SaveRate) == 12);
extern const StructsType SaveSettingsType;  // "AutoEnable", "SaveOutputs", "SaveByTag", "SaveRate"
// The process-wide instance the XML conversions go through (the loader clears it first; the
// saver leaves the last values written in it). One thread at a time.
SaveSettings* cfg_SaveSettings();

// Loads what is asked for: the record (size bytes; a shorter "config" fills only its start), the
// extra block from the file ename (missing: zeros), AutoEnable, and the save settings. Each
// pointer may be null; SaveOutputs, SaveByTag and SaveRate go together (SaveOutputs given without
// the other two: -1 with 87). 0, or -1 with errno (38 when a byte that must be there is not).
int cfg_LoadDeviceConfig(const char* folder, void* record, int size, void* extra, int esize,
                         const char* ename, uint8_t* auto_enable, uint8_t* save_outputs,
                         uint8_t* save_by_tag, uint32_t* save_rate);
// Without the save settings.
int cfg_LoadDeviceRecord(const char* folder, void* record, int size, void* extra, int esize,
                         const char* ename);
// The record of the current folder, without extra block.
int cfg_ReadDevice(void* record, int size);
// The save settings of the current folder.
int cfg_LoadSaveSettings(uint8_t* save_outputs, uint8_t* save_by_tag, uint32_t* save_rate);

// The current folder as a new text (free), or NULL with errno; never cut.
char* cfg_CurrentFolder();
// The last component of a folder text ('/' or '\'), a trailing separator ignored; "" for NULL.
const char* cfg_LastComponent(const char* folder, char* buf, size_t size);
