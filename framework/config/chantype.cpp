/*
 * Describes one 216-byte channel record as two lists of named items, analogue and digital, so that
 * each item can be turned into text and parsed back on its own. A field table gives name, item
 * type and position. The item type's methods get the address record + position and step back by
 * args[0] where the value is stored elsewhere. Both tables are shared, writable state:
 * chtype_SetDevicePart changes the type of the last field in place, and the setting stays until
 * the next call for that view or chtype_ResetDeviceParts.
 */
#include "framework/config/chantype.h"

#include "framework/sys/util.h"
#include "typedata/structs/type/scalar.h"
#include "typedata/util/typed_mem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kFlagsAt = CHAN_A(flags);  // 28: the bit array of the bitfields

// These typed pointers give structs_Unsupported the type of each method slot, for use in the
// initialisers below. Bitfield, split text and whole-view types refuse these operations because
// the address and size of such an item do not describe the bytes that hold its value.
structs_init_t* const kNoInit = structs_Unsupported;
structs_copy_t* const kNoCopy = structs_Unsupported;
structs_equal_t* const kNoEqual = structs_Unsupported;
structs_encode_t* const kNoEncode = structs_Unsupported;

// Writes nothing without a buffer. snprintf cuts a long text to emlen and still ends it with a
// zero.
void ct_Error(char* ebuf, size_t emlen, const char* ascii) {
  if (ebuf && emlen) snprintf(ebuf, emlen, "invalid value \"%s\"", ascii);
}

// With imatch 0 the match is exact. Otherwise only ASCII a to z are folded, independent of the
// locale. A shorter word differs at its terminating zero, so the loop never reads past the end of
// either string.
bool ct_WordEquals(const StructsIdEntry* e, const char* text) {
  if (!e->imatch) return strcmp(e->name, text) == 0;
  for (size_t i = 0;; ++i) {
    char a = e->name[i], b = text[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
    if (!a) return true;
  }
}

}  // namespace

// Each entry is name, value, imatch; the loops over a list stop at the null name, so that last
// entry must stay. With imatch 0, "on" is not accepted for "On".
const StructsIdEntry OffOnWords[] = {{"Off", 0, 0}, {"On", 1, 0}, {nullptr, 0, 0}};
const StructsIdEntry LowHighWords[] = {{"Low", 0, 0}, {"High", 1, 0}, {nullptr, 0, 0}};

// ---- bitfield

char* chtype_BitfieldAscify(const StructsType* type, const char* mtype, const void* data) {
  // Steps back from the field's stand-off position to the bit array. For the analogue Enable,
  // args[0] is 75 - 28 = 47, so data = record + 75 gives record + 28.
  const auto* bits = static_cast<const unsigned char*>(data) - type->args[0].num;
  uint32_t value = static_cast<uint32_t>(bit_Test(bits, static_cast<int>(type->args[1].num)));
  const char* name = "INVALID";
  for (const auto* e = static_cast<const StructsIdEntry*>(type->args[2].ptr); e->name; ++e)
    if (e->value == value) {
      name = e->name;
      break;
    }
  // "INVALID" is copied like any other word, so the caller gets the same kind of mtype memory in
  // both cases. Neither word list here contains it, so parsing it back fails with EINVAL.
  return typed_mem_StrCopy(mtype, name);
}

// The record is touched only after a word has matched, so a refused text leaves the bit as it was.
// The other bits of the array belong to other fields and must be kept, hence the single-bit set or
// clear.
int chtype_BitfieldBinify(const StructsType* type, const char* ascii, void* data, char* ebuf,
                          size_t emlen) {
  auto* bits = static_cast<unsigned char*>(data) - type->args[0].num;
  int n = static_cast<int>(type->args[1].num);
  for (const auto* e = static_cast<const StructsIdEntry*>(type->args[2].ptr); e->name; ++e) {
    if (!ct_WordEquals(e, ascii)) continue;
    if (e->value)
      bit_Set(bits, n);
    else
      bit_Clear(bits, n);
    return 0;
  }
  ct_Error(ebuf, emlen, ascii);
  // Set after the message is formatted, because snprintf may itself change errno.
  errno = EINVAL;
  return -1;
}

// ---- chanconfignstring

char* chtype_SplitAscify(const StructsType* type, const char* mtype, const void* data) {
  // args[0] serves both as the selector of the text and as the distance back to the record start:
  // Units is called with record + 32 and subtracts 32. The accessors need the whole record, since
  // the bytes at the field's own position do not hold the full text.
  const auto* at = static_cast<const unsigned char*>(data);
  const char* text = "INVALID";
  switch (type->args[0].num) {
    case 0: text = chan_GetTag(reinterpret_cast<const ChannelRecord*>(at)); break;
    case 8: text = chan_GetDescription(reinterpret_cast<const ChannelRecord*>(at - 8)); break;
    case 32: text = chan_GetUnits(reinterpret_cast<const ChannelRecord*>(at - 32)); break;
    default: break;
  }
  // Bounded by the type's size, the longest text, not by the smaller field size in the table. A
  // tag of 15 characters therefore gets 16 bytes with its zero.
  size_t n = strnlen(text, type->size);
  char* out = static_cast<char*>(typed_mem_Resize(mtype, nullptr, n + 1));
  if (!out) return nullptr;
  memcpy(out, text, n);
  out[n] = '\0';
  return out;
}

// Mirrors chtype_SplitAscify: the same three positions lead back to the record. The setters'
// handling of long texts is not reported here; EINVAL arises only for an args[0] other than 0, 8
// or 32.
int chtype_SplitBinify(const StructsType* type, const char* ascii, void* data, char* ebuf,
                       size_t emlen) {
  auto* at = static_cast<unsigned char*>(data);
  switch (type->args[0].num) {
    case 0: chan_SetTag(reinterpret_cast<ChannelRecord*>(at), ascii); return 0;
    case 8: chan_SetDescription(reinterpret_cast<ChannelRecord*>(at - 8), ascii); return 0;
    case 32: chan_SetUnits(reinterpret_cast<ChannelRecord*>(at - 32), ascii); return 0;
    default: break;
  }
  ct_Error(ebuf, emlen, ascii);
  errno = EINVAL;
  return -1;
}

// ---- the framework's fixedstring

int chtype_TextBinify(const StructsType* type, const char* ascii, void* data, char*, size_t) {
  // With size 32, "abc" writes 4 bytes and leaves the other 28 as they were, while a text of 32 or
  // more characters fills the field with no zero. Code that reads such a field must therefore stop
  // at the size.
  size_t n = strnlen(ascii, type->size);
  memcpy(data, ascii, n);
  if (n < type->size) static_cast<char*>(data)[n] = '\0';
  return 0;
}

// ---- records

#define CHTYPE_SPLIT(size, at)                                                                \
  {(size), "chanconfignstring", STRUCTS_TYPE_PRIMITIVE, kNoInit, kNoCopy, kNoEqual,           \
   chtype_SplitAscify, chtype_SplitBinify, kNoEncode, structs_DecodeUnsupported,             \
   structs_UninitNothing, {STRUCTS_ARG_NUM(at), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}}
// Unlike the split texts, these lie in one piece at the field's position, so the library's
// byte-wise copy, encode and decode can be used. Only parsing is replaced.
#define CHTYPE_TEXT(size)                                                                     \
  {(size), "fixedstring", STRUCTS_TYPE_PRIMITIVE, structs_ZeroInit, structs_CopyBytes,        \
   structs_FixedStringEqual, structs_FixedStringAscify, chtype_TextBinify,                   \
   structs_StringEncode, structs_StringDecode, structs_UninitNothing, STRUCTS_ARGS_NONE}
// The position is merely a distinct offset for the field table; the size 0 says that the item owns
// no byte there. Positions 75 to 89 lie inside HighAlarmText (74 to 105) and 98 to 105 inside the
// digital AlarmText, so a method that read or wrote at data itself would hit alarm text.
#define CHTYPE_BIT(position, bit, words)                                                      \
  {0, "bitfield", STRUCTS_TYPE_PRIMITIVE, kNoInit, kNoCopy, kNoEqual, chtype_BitfieldAscify, \
   chtype_BitfieldBinify, kNoEncode, structs_DecodeUnsupported, structs_UninitNothing,       \
   {STRUCTS_ARG_NUM((position) - kFlagsAt), STRUCTS_ARG_NUM(bit), STRUCTS_ARG_PTR(words)}}

// The sizes here are the longest texts. The tables give 8, 16 and 4 for the same fields, the bytes
// at the field's position.
const StructsType TagType = CHTYPE_SPLIT(CHAN_TAG_MAX, 0);
const StructsType DescriptionType = CHTYPE_SPLIT(CHAN_DESC_MAX, 8);
const StructsType UnitsType = CHTYPE_SPLIT(CHAN_UNITS_MAX, 32);
const StructsType ChannelTextType = CHTYPE_TEXT(32);
const StructsType ChannelStateTextType = CHTYPE_TEXT(32);

namespace {
// Odd values are the digital kinds (DI 1, DO 3), even ones the analogue view's (AI 0, AO 2, CI 4);
// chtype_View relies on this.
const StructsIdEntry kKindIds[] = {{"AI", 0, 0}, {"DI", 1, 0}, {"AO", 2, 0}, {"DO", 3, 0},
                                   {"CI", 4, 0}, {nullptr, 0, 0}};
}
const StructsType ChannelKindIdType = STRUCTS_ID_TYPE(1, kKindIds);
// The digital default ends exactly at the record's end (192 + 24 = 216); the analogue one ends at
// 204 and leaves 12 bytes unused.
const StructsType AnaloguePartType = STRUCTS_FIXEDDATA_TYPE(16);
const StructsType DigitalPartType = STRUCTS_FIXEDDATA_TYPE(24);

namespace {

// Analogue view flags, each at its stand-off position.
const StructsType kAEnable = CHTYPE_BIT(75, CHAN_A_ENABLE_BIT, OffOnWords);
const StructsType kAErrorAlarmEnable = CHTYPE_BIT(80, CHAN_A_ERROR_ALARM_ENABLE_BIT, OffOnWords);
const StructsType kAErrorAlarmDriveCommon =
    CHTYPE_BIT(81, CHAN_A_ERROR_ALARM_DRIVE_COMMON_BIT, OffOnWords);
const StructsType kAEventEnable = CHTYPE_BIT(79, CHAN_A_EVENT_ENABLE_BIT, OffOnWords);
const StructsType kAReferenceEnable = CHTYPE_BIT(76, CHAN_A_REFERENCE_ENABLE_BIT, OffOnWords);
const StructsType kASigChangeEnable = CHTYPE_BIT(77, CHAN_A_SIG_CHANGE_ENABLE_BIT, OffOnWords);
const StructsType kAScalingEnable = CHTYPE_BIT(78, CHAN_A_SCALING_ENABLE_BIT, OffOnWords);
const StructsType kALowAlarmEnable = CHTYPE_BIT(82, CHAN_A_LOW_ALARM_ENABLE_BIT, OffOnWords);
const StructsType kALowAlarmDriveCommon =
    CHTYPE_BIT(83, CHAN_A_LOW_ALARM_DRIVE_COMMON_BIT, OffOnWords);
const StructsType kALowWarningEnable = CHTYPE_BIT(84, CHAN_A_LOW_WARNING_ENABLE_BIT, OffOnWords);
const StructsType kALowAlarmDeadbandEnable =
    CHTYPE_BIT(85, CHAN_A_LOW_ALARM_DEADBAND_ENABLE_BIT, OffOnWords);
const StructsType kAHighAlarmEnable = CHTYPE_BIT(86, CHAN_A_HIGH_ALARM_ENABLE_BIT, OffOnWords);
const StructsType kAHighAlarmDriveCommon =
    CHTYPE_BIT(87, CHAN_A_HIGH_ALARM_DRIVE_COMMON_BIT, OffOnWords);
const StructsType kAHighWarningEnable = CHTYPE_BIT(88, CHAN_A_HIGH_WARNING_ENABLE_BIT, OffOnWords);
const StructsType kAHighAlarmDeadbandEnable =
    CHTYPE_BIT(89, CHAN_A_HIGH_ALARM_DEADBAND_ENABLE_BIT, OffOnWords);

// Digital view flags.
const StructsType kDEnable = CHTYPE_BIT(98, CHAN_D_ENABLE_BIT, OffOnWords);
const StructsType kDErrorAlarmEnable = CHTYPE_BIT(101, CHAN_D_ERROR_ALARM_ENABLE_BIT, OffOnWords);
const StructsType kDErrorAlarmDriveCommon =
    CHTYPE_BIT(102, CHAN_D_ERROR_ALARM_DRIVE_COMMON_BIT, OffOnWords);
const StructsType kDEventEnable = CHTYPE_BIT(99, CHAN_D_EVENT_ENABLE_BIT, OffOnWords);
// A signal level rather than a switch, so the text must be "Low" or "High"; "On" is refused.
const StructsType kDEventState = CHTYPE_BIT(100, CHAN_D_EVENT_STATE_BIT, LowHighWords);
const StructsType kDAlarmEnable = CHTYPE_BIT(103, CHAN_D_ALARM_ENABLE_BIT, OffOnWords);
const StructsType kDAlarmState = CHTYPE_BIT(104, CHAN_D_ALARM_STATE_BIT, LowHighWords);
const StructsType kDAlarmDriveCommon = CHTYPE_BIT(105, CHAN_D_ALARM_DRIVE_COMMON_BIT, OffOnWords);

// Must be the index of the last entry before the null terminator, as chtype_SetDevicePart
// overwrites the type at this index. A field inserted earlier in a table moves it.
constexpr size_t kAnalogueDevice = 40;  // index of the device-part field
constexpr size_t kDigitalDevice = 18;

// Writable: the device-part field's type is set per record.
StructsField g_analogue_fields[] = {
    {"Enable", &kAEnable, 1, 75},
    {"Tag", &TagType, 8, 0},
    {"Description", &DescriptionType, 16, 8},
    {"Type", &ChannelKindIdType, 1, 24},
    {"ErrorAlarmEnable", &kAErrorAlarmEnable, 1, 80},
    {"ErrorAlarmDriveCommon", &kAErrorAlarmDriveCommon, 1, 81},
    {"ErrorAlarmPriority", &Uint8Type, 1, 165},
    {"ErrorAlarmDelay", &Uint16Type, 2, 166},
    {"EventEnable", &kAEventEnable, 1, 79},
    {"LowEventLimit", &FloatType, 4, 48},
    {"HighEventLimit", &FloatType, 4, 44},
    {"Units", &UnitsType, 4, 32},
    {"MinimumUnits", &FloatType, 4, 172},
    {"MaximumUnits", &FloatType, 4, 168},
    {"ReferenceEnable", &kAReferenceEnable, 1, 76},
    {"SigChangeEnable", &kASigChangeEnable, 1, 77},
    {"SigChangeValue", &FloatType, 4, 68},
    {"ScalingEnable", &kAScalingEnable, 1, 78},
    {"Gain", &FloatType, 4, 36},
    {"Offset", &FloatType, 4, 40},
    {"LowAlarmEnable", &kALowAlarmEnable, 1, 82},
    {"LowAlarmDriveCommon", &kALowAlarmDriveCommon, 1, 83},
    {"LowAlarmLimit", &FloatType, 4, 60},
    {"LowWarningEnable", &kALowWarningEnable, 1, 84},
    {"LowWarningLimit", &FloatType, 4, 180},
    {"LowAlarmDeadbandEnable", &kALowAlarmDeadbandEnable, 1, 85},
    {"LowAlarmDeadband", &FloatType, 4, 64},
    {"LowAlarmPriority", &Uint8Type, 1, 73},
    {"LowAlarmDelay", &Uint16Type, 2, 186},
    {"LowAlarmText", &ChannelTextType, 32, 106},
    {"HighAlarmEnable", &kAHighAlarmEnable, 1, 86},
    {"HighAlarmDriveCommon", &kAHighAlarmDriveCommon, 1, 87},
    {"HighAlarmLimit", &FloatType, 4, 52},
    {"HighWarningEnable", &kAHighWarningEnable, 1, 88},
    {"HighWarningLimit", &FloatType, 4, 176},
    {"HighAlarmDeadbandEnable", &kAHighAlarmDeadbandEnable, 1, 89},
    {"HighAlarmDeadband", &FloatType, 4, 56},
    {"HighAlarmPriority", &Uint8Type, 1, 72},
    {"HighAlarmDelay", &Uint16Type, 2, 184},
    {"HighAlarmText", &ChannelTextType, 32, 74},
    {"Analogue", &AnaloguePartType, 16, 188},
    {nullptr, nullptr, 0, 0},
};

// Beyond Tag, Description and Type the two views give the same bytes different meanings: 32 is
// Units in the analogue view and the start of HighStateText here. A record must be handled through
// the view of its own Type.
StructsField g_digital_fields[] = {
    {"Enable", &kDEnable, 1, 98},
    {"Tag", &TagType, 8, 0},
    {"Description", &DescriptionType, 16, 8},
    {"Type", &ChannelKindIdType, 1, 24},
    {"ErrorAlarmEnable", &kDErrorAlarmEnable, 1, 101},
    {"ErrorAlarmDriveCommon", &kDErrorAlarmDriveCommon, 1, 102},
    {"ErrorAlarmPriority", &Uint8Type, 1, 186},
    {"ErrorAlarmDelay", &Uint16Type, 2, 188},
    {"EventEnable", &kDEventEnable, 1, 99},
    {"EventState", &kDEventState, 1, 100},
    {"LowStateText", &ChannelStateTextType, 32, 64},
    {"HighStateText", &ChannelStateTextType, 32, 32},
    {"AlarmEnable", &kDAlarmEnable, 1, 103},
    {"AlarmState", &kDAlarmState, 1, 104},
    {"AlarmDriveCommon", &kDAlarmDriveCommon, 1, 105},
    {"AlarmPriority", &Uint8Type, 1, 96},
    {"AlarmDelay", &Uint16Type, 2, 190},
    {"AlarmText", &ChannelTextType, 32, 97},
    {"Digital", &DigitalPartType, 24, 192},
    {nullptr, nullptr, 0, 0},
};

// Counts include the terminator: 41 + 1 and 19 + 1. They catch an added or removed field, which
// would make the device-part indexes wrong, but not a changed order.
static_assert(sizeof g_analogue_fields / sizeof g_analogue_fields[0] == 42);
static_assert(sizeof g_digital_fields / sizeof g_digital_fields[0] == 20);

// A structure for path lookup and leaf listing; whole-record methods refuse (see the header).
#define CHTYPE_VIEW(fields)                                                                   \
  {CHANNEL_RECORD_SIZE, "structure", STRUCTS_TYPE_STRUCTURE, kNoInit, kNoCopy, kNoEqual,      \
   structs_TextUnsupported, structs_ParseUnsupported, kNoEncode, structs_DecodeUnsupported,  \
   structs_UninitNothing, {STRUCTS_ARG_PTR(fields), STRUCTS_ARG_NUM(0), STRUCTS_ARG_NUM(0)}}

}  // namespace

// The view points at the field table instead of copying it, so a device part set later is seen
// through the same view at once.
StructsType AnalogueRecordType = CHTYPE_VIEW(g_analogue_fields);
StructsType DigitalRecordType = CHTYPE_VIEW(g_digital_fields);

// Looks at the lowest bit alone; a value outside 0 to 4 is not refused.
StructsType* chtype_View(int type) { return (type & 1) ? &DigitalRecordType : &AnalogueRecordType; }

// Stores the pointer, not a copy, so the type must live as long as it is set. Since the last
// setting persists, call this for each record before using its view, and use the returned type,
// which may be the default instead of part. An analogue part of 28 bytes is taken (188 + 28 =
// 216), one of 29 is replaced; the digital limit is 24.
const StructsType* chtype_SetDevicePart(int type, const StructsType* part) {
  bool digital = (type & 1) != 0;
  StructsField* field = digital ? &g_digital_fields[kDigitalDevice]
                                : &g_analogue_fields[kAnalogueDevice];
  uint32_t room = digital ? CHTYPE_DIGITAL_PART_ROOM : CHTYPE_ANALOGUE_PART_ROOM;
  // A library type that would reach past the record is not used: its items would be written
  // beyond the 216 bytes.
  if (!part || part->size > room) part = digital ? &DigitalPartType : &AnaloguePartType;
  field->type = part;
  return part;
}

// Resets both views, because each chtype_SetDevicePart call changes one and either may still hold
// a library's pointer.
void chtype_ResetDeviceParts() {
  g_analogue_fields[kAnalogueDevice].type = &AnaloguePartType;
  g_digital_fields[kDigitalDevice].type = &DigitalPartType;
}
