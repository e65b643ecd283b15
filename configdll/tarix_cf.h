// The DOVU driver's configuration plug-in tarix_CF.so as the suite's configuration tool calls it:
// the device dialog (serial port), the channel dialog (value type), the title and text of the
// device-specific channel attribute, import and export of a channel's device-specific text, paste
// of whole channel records and the help of both dialogs.
//
// The tool owns every object it passes; the plug-in reads and writes them only during a call and
// keeps no pointer afterwards. It writes only the device's port field, a record's value-type byte,
// a whole record on paste, the export buffer and length, and the changed flags, which it only ever
// sets to 1. Of a kind argument only the low byte counts. Returned texts are static texts of the
// plug-in, valid while it stays loaded; NULL means no text.
//
// The plug-in is a Qt 6 Widgets library on the tool's QApplication: it never makes an application
// of its own. The calls that show a window (the two dialogs, the paste error) run modally on the
// application's thread and do nothing when there is no QApplication or when they are called on
// another thread. Calls must not overlap.
//
// Load it with dlopen(RTLD_NOW | RTLD_LOCAL) and bind the exports by name with the types below.
// Its help topics lie in the folder tarix_CF.help/html beside it.
#pragma once

#include <cstdint>

struct ChannelRecord;  // framework/config/chanrec.h: 216 bytes

constexpr int CF_KINDS = 7;                  // ChannelKind 0..6
constexpr int CF_EXPORT_BUFFER = 2048;       // DLL_ExportEx's buffer
constexpr uint32_t CF_PORT_FIELD = 6;        // the "Com Port" field of DeviceConfig

// The device being edited.
struct CfDevice {
  char* comPort;                        // the 6 bytes of its DeviceConfig's "Com Port" field,
                                        // zero-terminated only when the name is shorter
  ChannelRecord* channels[CF_KINDS];    // per kind: its records in channel order (NULL: none)
  uint32_t channelCount[CF_KINDS];      // how many records each array holds
  const char* importMarker;             // text that an imported text must contain
};

// The import/export context of one channel kind. Process-local, never stored.
struct CfChannelContext {
  CfDevice* device;
  void* reserved1;                      // not used
  uint32_t kind;                        // the channel kind
  uint32_t reserved3;                   // not used
};

// What the plug-in reads of the tool's application object: dynamic properties of its
// QApplication. The computer whose configuration is edited (QString; empty or this computer is
// local; another computer lists only the current port) and the default port number (0..65535;
// missing counts as 1), which names an empty port field "COM<n>" when that fits the field.
#define CF_PROP_COMPUTER_NAME "kestrava.computerName"
#define CF_PROP_DEFAULT_PORT "kestrava.defaultPort"

extern "C" {
// Runs the serial port dialog on the device. An empty port field gets "COM<default port>" and
// *changed = 1 before the dialog shows, so that stays even when the user cancels. OK stores the
// chosen port (zero-padded) and sets *changed = 1 when it differs.
using DLL_ConfigAdvanDevSpecific_fn = void(void* unused, CfDevice* device, int* changed);
// Runs the value-type dialog of one record over parent (a QWidget*, or NULL). The names are
// those of kind's list; the byte edited is the record's own (at 188, or 192 when the record's
// kind byte 24 is odd). OK stores a changed choice and sets *changed = 1.
using DLL_ConfigChanDevSpecific_fn = void(void* parent, int spare, int kind, int unused,
                                          ChannelRecord* record, int* changed);
// Does nothing.
using DLL_Debug_Available_fn = void();
// The device-specific text of a channel, which is always empty: a NULL buffer returns 0 and
// touches nothing; otherwise *length = 0 and the 2048-byte buffer is zeroed, and the result is
// -1 when the context names no device, else 0.
using DLL_ExportEx_fn = int(const CfChannelContext* context, void* unused, int* length,
                            char* buffer);
// Accepts an imported text: resets the value-type byte of record index of the context's kind to
// 0 and returns 0 when the text holds the device's import marker, -1 when it does not (after the
// reset). A NULL text, no device, or a kind or index without a record: -1, nothing written.
using DLL_ImportEx_fn = int(const CfChannelContext* context, int index, const char* text);
// Copies all 216 bytes of src over dest and sets *changed = 1 when both are of one kind (byte 24);
// otherwise shows the error message and changes nothing.
using DLL_PasteChannel_fn = void(void* unused1, void* unused2, void* unused3, void* unused4,
                                 ChannelRecord* dest, const ChannelRecord* src, int* changed);
// Title of the attribute column: "" for kind 5, else "VIRA Value Type".
using GetChannelAttributeTitle_fn = const char*(void* unused1, void* unused2, int kind);
// The attribute of one channel: "" for kind 5, 16 tildes for a disabled channel, else the name of
// its value type, or NULL when the kind has no list or the byte lies past it.
using GetChannelAttributeText_fn = const char*(void* unused1, void* unused2, int kind,
                                               void* unused4, const ChannelRecord* record);
}

#define CF_EXPORT extern "C" __attribute__((visibility("default")))

CF_EXPORT DLL_ConfigAdvanDevSpecific_fn DLL_ConfigAdvanDevSpecific;
CF_EXPORT DLL_ConfigChanDevSpecific_fn DLL_ConfigChanDevSpecific;
CF_EXPORT DLL_Debug_Available_fn DLL_Debug_Available;
CF_EXPORT DLL_ExportEx_fn DLL_ExportEx;
CF_EXPORT DLL_ImportEx_fn DLL_ImportEx;
CF_EXPORT DLL_PasteChannel_fn DLL_PasteChannel;
CF_EXPORT GetChannelAttributeTitle_fn GetChannelAttributeTitle;
CF_EXPORT GetChannelAttributeText_fn GetChannelAttributeText;
