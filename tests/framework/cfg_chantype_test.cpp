/*
 * These tests convert elements of a channel record between text and bytes through two views of the
 * same byte layout, one analogue and one digital. The flag and field tests run from tables of
 * cases and compare the whole record with an expected image, so a write to a wrong byte fails as
 * surely as a missing one. The device part at the end of each view is state shared by the process:
 * the path tests expect its default, so a test that replaces it has to reset it before it ends.
 */
#include "framework/config/chantype.h"

#include "framework/sys/le.h"
#include "typedata/structs/type/composite.h"
#include "typedata/structs/type/scalar.h"
#include "typedata/util/typed_mem.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The array and each string in it are separate blocks under the same tag, so each string is copied
// before its release and the array goes last. A count of zero or less gives an empty vector.
std::vector<std::string> cfg_Paths(const StructsType* view) {
  ChannelRecord rec{};
  char** list = nullptr;
  int n = structs_ListPaths(view, &rec, &list, "TEMPORARY");
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(list[i]);
    typed_mem_Release("TEMPORARY", list[i]);
  }
  typed_mem_Release("TEMPORARY", list);
  return out;
}

// A null result becomes "<null>" because a std::string must not be built from a null pointer; a
// failed conversion then shows up as an ordinary mismatch.
std::string cfg_Text(const StructsType* view, const char* path, const ChannelRecord& rec) {
  char* t = structs_ItemToText(view, path, &rec, "TEMPORARY");
  std::string s = t ? t : "<null>";
  typed_mem_Release("TEMPORARY", t);
  return s;
}

// The vectors are compared in order, so moving an element in a view fails here even if its bytes
// stay put. The last entry is the device part, a single leaf while the default is installed.
TEST(ChannelTypes, LeafPathsInElementOrder) {
  const std::vector<std::string> analogue = {
      "Enable", "Tag", "Description", "Type", "ErrorAlarmEnable", "ErrorAlarmDriveCommon",
      "ErrorAlarmPriority", "ErrorAlarmDelay", "EventEnable", "LowEventLimit", "HighEventLimit",
      "Units", "MinimumUnits", "MaximumUnits", "ReferenceEnable", "SigChangeEnable",
      "SigChangeValue", "ScalingEnable", "Gain", "Offset", "LowAlarmEnable",
      "LowAlarmDriveCommon", "LowAlarmLimit", "LowWarningEnable", "LowWarningLimit",
      "LowAlarmDeadbandEnable", "LowAlarmDeadband", "LowAlarmPriority", "LowAlarmDelay",
      "LowAlarmText", "HighAlarmEnable", "HighAlarmDriveCommon", "HighAlarmLimit",
      "HighWarningEnable", "HighWarningLimit", "HighAlarmDeadbandEnable", "HighAlarmDeadband",
      "HighAlarmPriority", "HighAlarmDelay", "HighAlarmText", "Analogue"};
  const std::vector<std::string> digital = {
      "Enable", "Tag", "Description", "Type", "ErrorAlarmEnable", "ErrorAlarmDriveCommon",
      "ErrorAlarmPriority", "ErrorAlarmDelay", "EventEnable", "EventState", "LowStateText",
      "HighStateText", "AlarmEnable", "AlarmState", "AlarmDriveCommon", "AlarmPriority",
      "AlarmDelay", "AlarmText", "Digital"};
  EXPECT_EQ(cfg_Paths(&AnalogueRecordType), analogue);
  EXPECT_EQ(cfg_Paths(&DigitalRecordType), digital);
  // Codes 4 and 3 are also the bytes that "CI" and "DO" store at offset 24 in the field cases
  // below.
  EXPECT_EQ(chtype_View(4), &AnalogueRecordType);
  EXPECT_EQ(chtype_View(3), &DigitalRecordType);
}

struct FlagCase {
  bool digital;
  const char* element;
  uint32_t mask;  // of the little-endian flags word at 28
  const char* on;
  const char* off;
};

// The bit belongs to the view as well as to the name: ErrorAlarmEnable is 0x2000 in the analogue
// view but 0x0040 in the digital one. EventState and AlarmState read High and Low instead of On
// and Off.
const FlagCase kFlags[] = {
    {false, "Enable", 0x0001, "On", "Off"},
    {false, "ErrorAlarmEnable", 0x2000, "On", "Off"},
    {false, "ErrorAlarmDriveCommon", 0x4000, "On", "Off"},
    {false, "EventEnable", 0x0002, "On", "Off"},
    {false, "ReferenceEnable", 0x0200, "On", "Off"},
    {false, "SigChangeEnable", 0x0100, "On", "Off"},
    {false, "ScalingEnable", 0x0400, "On", "Off"},
    {false, "LowAlarmEnable", 0x0020, "On", "Off"},
    {false, "LowAlarmDriveCommon", 0x0080, "On", "Off"},
    {false, "LowWarningEnable", 0x1000, "On", "Off"},
    {false, "LowAlarmDeadbandEnable", 0x0040, "On", "Off"},
    {false, "HighAlarmEnable", 0x0004, "On", "Off"},
    {false, "HighAlarmDriveCommon", 0x0010, "On", "Off"},
    {false, "HighWarningEnable", 0x0800, "On", "Off"},
    {false, "HighAlarmDeadbandEnable", 0x0008, "On", "Off"},
    {true, "Enable", 0x0001, "On", "Off"},
    {true, "ErrorAlarmEnable", 0x0040, "On", "Off"},
    {true, "ErrorAlarmDriveCommon", 0x0080, "On", "Off"},
    {true, "EventEnable", 0x0004, "On", "Off"},
    {true, "EventState", 0x0010, "High", "Low"},
    {true, "AlarmEnable", 0x0008, "On", "Off"},
    {true, "AlarmState", 0x0020, "High", "Low"},
    {true, "AlarmDriveCommon", 0x0002, "On", "Off"},
};

TEST(ChannelTypes, EveryFlagSetsAndClearsExactlyItsBit) {
  for (const FlagCase& c : kFlags) {
    SCOPED_TRACE(std::string(c.digital ? "digital " : "analogue ") + c.element);
    const StructsType* view = c.digital ? &DigitalRecordType : &AnalogueRecordType;
    ChannelRecord rec{}, want{};
    // For mask 0x2000 the stored bytes are 00 20 00 00, so only byte 29 of the expected record is
    // nonzero.
    le_StoreU32(want.bytes + 28, c.mask);
    EXPECT_EQ(cfg_Text(view, c.element, rec), c.off);
    ASSERT_EQ(structs_ItemFromText(view, c.element, c.on, &rec, nullptr, 0), 0);
    EXPECT_EQ(memcmp(rec.bytes, want.bytes, sizeof rec.bytes), 0);
    EXPECT_EQ(cfg_Text(view, c.element, rec), c.on);

    // Clearing starts from all ones, so a setter that rewrites the whole flags word, or touches a
    // neighbouring byte, is caught. With mask 0x2000 only byte 29 may change, from FF to DF.
    ChannelRecord full, cleared;
    memset(full.bytes, 0xFF, sizeof full.bytes);
    cleared = full;
    le_StoreU32(cleared.bytes + 28, ~c.mask);
    ASSERT_EQ(structs_ItemFromText(view, c.element, c.off, &full, nullptr, 0), 0);
    EXPECT_EQ(memcmp(full.bytes, cleared.bytes, sizeof full.bytes), 0);

    // The words are exact case: "on"/"high" in lower case change nothing.
    std::string lower = c.on;
    // Setting bit 0x20 lowers an ASCII capital, 'O' 0x4F to 'o' 0x6F, and leaves small letters
    // alone. This is enough because the words hold letters only.
    for (char& ch : lower) ch = static_cast<char>(ch | 0x20);
    char ebuf[256];
    // The flag is clear at this point, so a lower-case word that was wrongly accepted would set it
    // and break the comparison with this copy.
    ChannelRecord before = full;
    errno = 0;
    EXPECT_EQ(structs_ItemFromText(view, c.element, lower.c_str(), &full, ebuf, sizeof ebuf), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(std::string(ebuf), "invalid value \"" + lower + "\"");
    EXPECT_EQ(memcmp(full.bytes, before.bytes, sizeof full.bytes), 0);
  }
}

// What each other element converts: its bytes in the record, all others left zero.
struct FieldCase {
  bool digital;
  const char* element;
  const char* text;
  // One text can land in several places, hence a list: the 19 characters of the Description case
  // put 16 at offset 8 and the last 3 at 142.
  std::vector<std::pair<uint32_t, std::string>> bytes;  // offset -> expected bytes
  const char* back;  // the text form afterwards
};

TEST(ChannelTypes, FieldsConvertTheirOwnBytes) {
  // Numbers are expected low byte first: 513 is 0x0201 and gives 01 02, and 1.5 is the float
  // 0x3FC00000 and gives 00 00 C0 3F. Expected bytes that contain a zero need the explicit length,
  // since a plain literal would end at the first NUL.
  const FieldCase cases[] = {
      {false, "Type", "CI", {{24, "\x04"}}, "CI"},
      {false, "ErrorAlarmPriority", "200", {{165, "\xC8"}}, "200"},
      {false, "ErrorAlarmDelay", "513", {{166, "\x01\x02"}}, "513"},
      {false, "Gain", "1.5", {{36, std::string("\x00\x00\xC0\x3F", 4)}}, "1.5"},
      {false, "LowEventLimit", "-2", {{48, std::string("\x00\x00\x00\xC0", 4)}}, "-2"},
      {false, "HighAlarmDelay", "65535", {{184, "\xFF\xFF"}}, "65535"},
      {false, "Description", "0123456789abcdefXYZ", {{8, "0123456789abcdef"}, {142, "XYZ"}},
       "0123456789abcdefXYZ"},
      {false, "Units", "mm/sABCD", {{32, "mm/s"}, {161, "ABCD"}}, "mm/sABCD"},
      {false, "Analogue", "00112233445566778899aabbccddeeff",
       {{188, std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)}},
       "00112233445566778899aabbccddeeff"},
      {true, "Type", "DO", {{24, "\x03"}}, "DO"},
      {true, "AlarmPriority", "7", {{96, "\x07"}}, "7"},
      {true, "ErrorAlarmDelay", "258", {{188, "\x02\x01"}}, "258"},
      {true, "AlarmDelay", "1", {{190, std::string("\x01\x00", 2)}}, "1"},
      {true, "HighStateText", "OPEN", {{32, "OPEN"}}, "OPEN"},
      {true, "Digital", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", {{192, std::string(24, '\xaa')}},
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.element);
    const StructsType* view = c.digital ? &DigitalRecordType : &AnalogueRecordType;
    ChannelRecord rec{}, want{};
    for (const auto& [at, b] : c.bytes) memcpy(want.bytes + at, b.data(), b.size());
    char ebuf[256];
    ASSERT_EQ(structs_ItemFromText(view, c.element, c.text, &rec, ebuf, sizeof ebuf), 0) << ebuf;
    EXPECT_EQ(memcmp(rec.bytes, want.bytes, sizeof rec.bytes), 0);
    EXPECT_EQ(cfg_Text(view, c.element, rec), c.back);
  }
}

// Of the 17 characters, 8 go to offset 0, 4 to 138 and 3 to 158; "P" and "Q" are dropped without
// an error.
TEST(ChannelTypes, TagIsSplitAndCut) {
  ChannelRecord rec{};
  ASSERT_EQ(structs_ItemFromText(&AnalogueRecordType, "Tag", "ABCDEFGHIJKLMNOPQ", &rec, nullptr, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.bytes), 8), "ABCDEFGH");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.bytes + 138), 4), "IJKL");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.bytes + 158), 3), "MNO");
  // Reading through the other view shows that both keep the three pieces of the tag at the same
  // offsets.
  EXPECT_EQ(cfg_Text(&DigitalRecordType, "Tag", rec), "ABCDEFGHIJKLMNO");
}

// The 0xEE filler makes a write past the end of a field visible, which a zeroed record would hide
// if the extra byte were a terminator.
TEST(ChannelTypes, AlarmTextFillsItsField) {
  ChannelRecord rec;
  memset(rec.bytes, 0xEE, sizeof rec.bytes);
  const std::string t32(32, 'Q');
  ASSERT_EQ(structs_ItemFromText(&AnalogueRecordType, "HighAlarmText", t32.c_str(), &rec, nullptr, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.bytes + 74), 32), t32);
  EXPECT_EQ(rec.bytes[106], 0xEE);  // no terminator behind a full field
  EXPECT_EQ(cfg_Text(&AnalogueRecordType, "HighAlarmText", rec), t32);

  // Offset 106 is both the byte just behind HighAlarmText and the start of LowAlarmText. The 40
  // characters are cut to 32, so 138, where the second piece of the tag begins, keeps its filler.
  ASSERT_EQ(structs_ItemFromText(&AnalogueRecordType, "LowAlarmText", std::string(40, 'R').c_str(), &rec, nullptr, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.bytes + 106), 32), std::string(32, 'R'));
  EXPECT_EQ(rec.bytes[138], 0xEE);

  ASSERT_EQ(structs_ItemFromText(&DigitalRecordType, "AlarmText", "ABCDEFGH", &rec, nullptr, 0), 0);
  // The shorter text writes "XY" and one NUL over "ABC" and leaves "DEFGH" behind it. Readers must
  // therefore stop at the NUL and not take the full field width.
  ASSERT_EQ(structs_ItemFromText(&DigitalRecordType, "AlarmText", "XY", &rec, nullptr, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.bytes + 97), 8), std::string("XY\0DEFGH", 8));
  EXPECT_EQ(cfg_Text(&DigitalRecordType, "AlarmText", rec), "XY");
}

TEST(ChannelTypes, WholeRecordAndBitfieldMethodsRefuse) {
  ChannelRecord rec, copy;
  memset(rec.bytes, 0x5A, sizeof rec.bytes);
  copy = rec;
  errno = 0;
  EXPECT_EQ(structs_InitItem(&AnalogueRecordType, "Enable", &rec), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(structs_ItemsEqual(&DigitalRecordType, "EventState", &rec, &copy), -1);
  EXPECT_EQ(errno, ENOSYS);
  unsigned char out[8];
  EXPECT_EQ(structs_CopyItemOut(&AnalogueRecordType, "ScalingEnable", &rec, out), -1);
  EXPECT_EQ(errno, ENOSYS);
  // A whole record is refused rather than stopped on its field sizes, and left as it was.
  for (StructsType* view : {&AnalogueRecordType, &DigitalRecordType}) {
    errno = 0;
    EXPECT_EQ(structs_InitItem(view, "", &rec), -1);
    EXPECT_EQ(errno, ENOSYS);
    // A null path means the whole record, just as an empty one does.
    EXPECT_EQ(structs_ResetItem(view, nullptr, &rec), -1);
    // Release differs from init and reset: it reports success, yet it must leave the bytes alone
    // too.
    EXPECT_EQ(structs_ReleaseItem(view, "", &rec), 0);
    EXPECT_EQ(memcmp(rec.bytes, copy.bytes, sizeof rec.bytes), 0);
  }
}

TEST(ChannelTypes, DevicePartFollowsTheLibraryTypeAndFallsBack) {
  // The field list ends at the entry with a null name.
  static const StructsField fields[] = {{"Value Type", &Uint8Type, 1, 0}, {nullptr, nullptr, 0, 0}};
  static const StructsType part = STRUCTS_STRUCT_TYPE(1, fields);
  static const StructsType too_big = STRUCTS_FIXEDDATA_TYPE(29);

  // The return value is the part now in effect, so a caller can tell whether its own type was
  // taken or the default was used.
  EXPECT_EQ(chtype_SetDevicePart(0, &part), &part);
  EXPECT_EQ(cfg_Paths(&AnalogueRecordType).back(), "Analogue.Value Type");
  ChannelRecord rec{};
  ASSERT_EQ(structs_ItemFromText(&AnalogueRecordType, "Analogue.Value Type", "6", &rec, nullptr, 0), 0);
  // The analogue device part starts at byte 188, so a field at offset 0 of the part lands there.
  EXPECT_EQ(rec.bytes[188], 6);
  EXPECT_EQ(cfg_Paths(&DigitalRecordType).back(), "Digital");  // the other view is its own

  // The 29-byte type is turned down and the default takes its place, which also removes the part
  // installed for code 0.
  EXPECT_EQ(chtype_SetDevicePart(2, &too_big), &AnaloguePartType);
  EXPECT_EQ(chtype_SetDevicePart(1, nullptr), &DigitalPartType);
  // The digital view gets a part first, so the last check shows that the reset really takes one
  // away.
  chtype_SetDevicePart(3, &part);
  chtype_ResetDeviceParts();
  EXPECT_EQ(cfg_Paths(&AnalogueRecordType).back(), "Analogue");
  EXPECT_EQ(cfg_Paths(&DigitalRecordType).back(), "Digital");
}

}  // namespace
