// The two views of the 216-byte channel record described to the structured data library, so that
// a channel converts item by item to and from the elements of the XML channel files and can be
// described in a schema. The field order of each view is the element order of the files.
//
// Field sizes are those of the record (a bitfield field is 1 byte at a stand-off position, Tag 8,
// Description 16, Units 4, the device part 16 or 24), not the sizes of the item types: the views
// serve listing, lookup and text conversion only. Their whole-record methods (init, copy, equal,
// encode, decode) refuse with ENOSYS, as a bitfield item refuses them; whole records are copied as
// bytes by the framework.
//
// The last field of each view, the device part ("Analogue" at 188, "Digital" at 192), takes the
// type that the extension library gives for the record (Ex_Get_Channel_Hw_Type), else the
// default fixed data of 16 or 24 bytes. That pointer lies in the library's static data: it is
// put back to the default before the library is unloaded (chtype_ResetDeviceParts).
//
// Process-wide; one thread at a time.
#pragma once

#include "framework/config/chanrec.h"
#include "typedata/structs/structs.h"

#include <cstdint>

extern StructsType AnalogueRecordType;  // 41 fields
extern StructsType DigitalRecordType;   // 19 fields

// Value types of the record.
extern const StructsType TagType;               // "chanconfignstring", 15, args[0] 0
extern const StructsType DescriptionType;       // "chanconfignstring", 32, args[0] 8
extern const StructsType UnitsType;             // "chanconfignstring", 8, args[0] 32
extern const StructsType ChannelTextType;       // "fixedstring", 32: alarm texts
extern const StructsType ChannelStateTextType;  // the same, for the state texts
extern const StructsType ChannelKindIdType;     // "id", 1: "AI" 0 .. "CI" 4, exact case
extern const StructsType AnaloguePartType;      // "fixeddata", 16
extern const StructsType DigitalPartType;       // "fixeddata", 24
extern const StructsIdEntry OffOnWords[];       // "Off" 0, "On" 1, exact case
extern const StructsIdEntry LowHighWords[];     // "Low" 0, "High" 1, exact case

// Room of the device part from its position to the end of the record.
constexpr uint32_t CHTYPE_ANALOGUE_PART_ROOM = CHANNEL_RECORD_SIZE - CHAN_A(device);  // 28
constexpr uint32_t CHTYPE_DIGITAL_PART_ROOM = CHANNEL_RECORD_SIZE - CHAN_D(device);   // 24

// The view of a Type: digital for odd Types.
StructsType* chtype_View(int type);
// Sets the device-part field of the view of the Type. NULL, or a type larger than the room left
// in the record, gives the view's default. Returns the type that was set.
const StructsType* chtype_SetDevicePart(int type, const StructsType* part);
// Both device parts back to their defaults.
void chtype_ResetDeviceParts();

// "bitfield" methods: args[0] = position - 28, args[1] = bit n of the MSB-first array at record
// + 28, args[2] = word list. Text: the first word with the bit's value, "INVALID" without one.
// Parse: the first word equal to the text (without regard to case only when the entry says so)
// sets or clears that one bit; no word: "invalid value \"%s\"", EINVAL.
char* chtype_BitfieldAscify(const StructsType* type, const char* mtype, const void* data);
int chtype_BitfieldBinify(const StructsType* type, const char* ascii, void* data, char* ebuf,
                          size_t emlen);
// "chanconfignstring": the split tag, description or units of the record at data - args[0].
char* chtype_SplitAscify(const StructsType* type, const char* mtype, const void* data);
int chtype_SplitBinify(const StructsType* type, const char* ascii, void* data, char* ebuf,
                       size_t emlen);
// The framework's "fixedstring": up to size characters, a zero after them only when shorter; the
// bytes behind stay; longer texts are cut. Always 0.
int chtype_TextBinify(const StructsType* type, const char* ascii, void* data, char* ebuf,
                      size_t emlen);
