// What the plug-in describes: the device configuration block, each kind's device part with its
// value-type names, and the configured port text.
#include "ext_module.h"

#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"
#include "scanner/dovu_names.h"
#include "typedata/structs/structs.h"
#include "typedata/structs/type/scalar.h"
#include "typedata/util/typed_mem.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Passed to the calls that allocate and again to typed_mem_Release, so a block is released under
// the tag it was allocated with.
const char kMtype[] = "TEMPORARY";

// An item's text form through the caller's own allocation operations ("<null>" for none).
std::string ext_Text(const StructsType* type, const char* item, const void* data) {
  // The library allocates the text, so it is copied into a std::string before the release and the
  // tests have nothing to free. A null result becomes "<null>", which compares as an ordinary
  // string.
  char* s = structs_ItemToText(type, item, data, kMtype);
  if (!s) return "<null>";
  std::string out = s;
  typed_mem_Release(kMtype, s);
  return out;
}

// Null when the plug-in did not load or lacks the export, so a test stops at its ASSERT_NE instead
// of calling through a null pointer.
const StructsType* ext_ConfigType() {
  const ExModule& m = ext_Module();
  return m.configType ? m.configType(nullptr, 0) : nullptr;
}

// A channel record of which only the Type byte is set, as the framework's callers prepare it.
ChannelRecord ext_Record(uint8_t type) {
  ChannelRecord rec{};
  // The analogue view's Type offset serves the digital kinds too; kinds 1 and 3 are recognised
  // through this same byte.
  rec.bytes[CHAN_A(type)] = type;
  return rec;
}

// The two kinds are separate so that a test can make them disagree: recordType goes into the
// record's Type byte, kindArg into the call's first argument. The record is a local, so the
// returned type is usable only because it does not point into it.
const StructsType* ext_HwType(uint8_t recordType, int kindArg = 0) {
  const ExModule& m = ext_Module();
  if (!m.channelHwType) return nullptr;
  ChannelRecord rec = ext_Record(recordType);
  return m.channelHwType(kindArg, 0, &rec);
}

// --- DeviceConfig ------------------------------------------------------------------------------

TEST(ExConfigType, RecordAndFields) {
  const StructsType* t = ext_ConfigType();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name, "structure");
  EXPECT_EQ(t->size, 704u);
  EXPECT_EQ(t->tclass, STRUCTS_TYPE_STRUCTURE);
  // A structure type keeps its field array in args[0].ptr; the array ends at the entry whose name
  // is null, checked below at index 2.
  const auto* f = static_cast<const StructsField*>(t->args[0].ptr);
  EXPECT_STREQ(f[0].name, "ScanRate");
  EXPECT_EQ(f[0].size, 4);
  EXPECT_EQ(f[0].offset, 0);
  // The library's 4-byte unsigned decimal integer.
  EXPECT_STREQ(f[0].type->name, "uint");
  EXPECT_EQ(f[0].type->size, 4u);
  // Compared by value and not by address: the plug-in carries its own copy of the integer type, so
  // its pointer differs from the program's Uint32Type.
  EXPECT_EQ(f[0].type->args[0].num, Uint32Type.args[0].num);
  EXPECT_EQ(f[0].type->args[1].num, 0u);
  EXPECT_STREQ(f[1].name, "Com Port");
  EXPECT_EQ(f[1].size, 6);
  EXPECT_EQ(f[1].offset, 4);
  EXPECT_STREQ(f[1].type->name, "fixedstring");
  EXPECT_EQ(f[1].type->size, 6u);
  EXPECT_EQ(f[2].name, nullptr);
  // The arguments are not looked at.
  uint8_t block[704] = {};
  // The same pointer for a real block as for null and 0 shows that one fixed descriptor is handed
  // out.
  EXPECT_EQ(ext_Module().configType(block, sizeof block), t);

  DeviceConfig cfg;
  // The non-zero fill makes a byte that init skips visible. The two fields cover 4 + 6 = 10 of the
  // 704 bytes, so the other 694 are zeroed by the structure's init, not by a field's.
  memset(&cfg, 0xA5, sizeof cfg);
  ASSERT_EQ(t->init(t, &cfg), 0);
  std::vector<uint8_t> zeros(sizeof cfg, 0);
  EXPECT_EQ(memcmp(&cfg, zeros.data(), sizeof cfg), 0) << "the unused 694 bytes are zero too";

  char** paths = nullptr;
  // The return value is the number of paths. The array and the strings in it are separate
  // allocations, so the strings are released first, while the array can still be read.
  ASSERT_EQ(structs_ListPaths(t, &cfg, &paths, kMtype), 2);
  EXPECT_STREQ(paths[0], "ScanRate");
  EXPECT_STREQ(paths[1], "Com Port");
  for (int i = 0; i < 2; ++i) typed_mem_Release(kMtype, paths[i]);
  typed_mem_Release(kMtype, paths);
}

TEST(ExConfigType, GoldenCodeAndTextForms) {
  const StructsType* t = ext_ConfigType();
  ASSERT_NE(t, nullptr);
  DeviceConfig cfg;
  ASSERT_EQ(t->init(t, &cfg), 0);
  char ebuf[128] = "";
  ASSERT_EQ(structs_ItemFromText(t, "ScanRate", "1000", &cfg, ebuf, sizeof ebuf), 0) << ebuf;
  ASSERT_EQ(structs_ItemFromText(t, "Com Port", "COM1", &cfg, ebuf, sizeof ebuf), 0) << ebuf;
  // In memory the rate is little-endian: 1000 is 0x3E8, stored as E8 03 00 00. The port text
  // follows directly at offset 4 with its terminating zero.
  const uint8_t stored[] = {0xE8, 0x03, 0x00, 0x00, 'C', 'O', 'M', '1', 0};
  EXPECT_EQ(memcmp(&cfg, stored, sizeof stored), 0);

  structs_data code{};
  ASSERT_EQ(structs_EncodeItem(t, nullptr, &cfg, kMtype, &code), 0);
  // The encoded form differs from memory: after the leading 03 the rate is big-endian, 00 00 03
  // E8, and the port is its four characters and a zero. That makes 5 + 5 = 10 bytes; the unused
  // part of the block adds nothing.
  const std::vector<uint8_t> golden = {0x03, 0x00, 0x00, 0x03, 0xE8, 0x43, 0x4F, 0x4D, 0x31, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(code.data, code.data + code.length), golden);

  DeviceConfig back;
  ASSERT_EQ(t->init(t, &back), 0);
  // Decoding returns the bytes consumed, here all 10. It reads code.data, so the release has to
  // come after it.
  EXPECT_EQ(structs_DecodeItem(t, nullptr, &code, &back, ebuf, sizeof ebuf), 10) << ebuf;
  typed_mem_Release(kMtype, code.data);
  EXPECT_EQ(ext_Text(t, "ScanRate", &back), "1000");
  EXPECT_EQ(ext_Text(t, "Com Port", &back), "COM1");
  EXPECT_EQ(structs_ItemsEqual(t, nullptr, &cfg, &back), 1);
}

TEST(ExConfigType, ComPortParsesFewerThanSixButShowsAFullField) {
  const StructsType* t = ext_ConfigType();
  ASSERT_NE(t, nullptr);
  DeviceConfig cfg;
  ASSERT_EQ(t->init(t, &cfg), 0);
  char ebuf[128] = "";
  // Parsing needs room for the terminator: five characters and a zero fill the six bytes, while
  // six characters are refused with -1 and EINVAL.
  ASSERT_EQ(structs_ItemFromText(t, "Com Port", "COM12", &cfg, ebuf, sizeof ebuf), 0) << ebuf;
  EXPECT_EQ(structs_ItemFromText(t, "Com Port", "COM123", &cfg, ebuf, sizeof ebuf), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(ebuf, "string is too long for bounded length buffer");
  EXPECT_EQ(ext_Text(t, "Com Port", &cfg), "COM12") << "a refused text leaves the field";
  // A six-character name stored by the configuration dialog fills the field without a zero: its
  // text stops at the field's end (and so does not parse back).
  memcpy(cfg.comPort, "COM123", 6);
  // This byte lies right behind the port field, so a reader that ran past the field would show
  // "COM123X".
  cfg.unused[0] = 'X';
  EXPECT_EQ(ext_Text(t, "Com Port", &cfg), "COM123");
}

// --- Channel device parts ------------------------------------------------------------------------

TEST(ExChannelHwType, KindComesFromTheRecordsTypeByte) {
  const ExModule& m = ext_Module();
  ASSERT_NE(m.channelHwType, nullptr);
  const StructsType* parts[4];
  for (uint8_t k = 0; k < 4; ++k) {
    parts[k] = ext_HwType(k);
    ASSERT_NE(parts[k], nullptr) << int(k);
    EXPECT_STREQ(parts[k]->name, "structure");
    EXPECT_EQ(parts[k]->size, 1u);
    EXPECT_EQ(parts[k]->tclass, STRUCTS_TYPE_STRUCTURE);
    const auto* f = static_cast<const StructsField*>(parts[k]->args[0].ptr);
    EXPECT_STREQ(f[0].name, "Value Type");
    EXPECT_EQ(f[0].size, 1);
    EXPECT_EQ(f[0].offset, 0);
    EXPECT_STREQ(f[0].type->name, "id");
    EXPECT_EQ(f[0].type->size, 1u);
    EXPECT_EQ(f[1].name, nullptr);
    // Each kind has a descriptor of its own. The cases below compare pointers, and that tells the
    // kinds apart only if no two are shared.
    for (uint8_t j = 0; j < k; ++j) EXPECT_NE(parts[k], parts[j]);
  }
  // The Type byte decides and the kind argument is ignored: byte 0 with argument 4 still gives the
  // first part, and byte 4 with argument 0 gives null although 0 is a known kind. Expecting the
  // same pointers also shows that repeated calls return the same descriptors.
  struct Case {
    uint8_t recordType;
    int kindArg;
    const StructsType* want;
  } cases[] = {
      {0, 0, parts[0]}, {0, 4, parts[0]}, {1, 0, parts[1]}, {2, 3, parts[2]},
      {3, 1, parts[3]}, {4, 0, nullptr},  {4, 4, nullptr},  {5, 5, nullptr},
      {6, 0, nullptr},  {255, 3, nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ext_HwType(c.recordType, c.kindArg), c.want)
        << "Type byte " << int(c.recordType) << ", kind argument " << c.kindArg;
  EXPECT_EQ(m.channelHwType(0, 0, nullptr), nullptr);
}

TEST(ExChannelHwType, IdListsHoldTheSharedNamesAndEnd) {
  // Names per kind, indexed by the Type byte. The values run from 0 without gaps, so kind 0 has
  // values 0 to 8 and its list ends at index 9.
  const uint8_t counts[4] = {9, 4, 3, 3};
  for (uint8_t k = 0; k < 4; ++k) {
    const StructsType* part = ext_HwType(k);
    ASSERT_NE(part, nullptr);
    const auto* f = static_cast<const StructsField*>(part->args[0].ptr);
    // An id type keeps its name list in args[0].ptr, ended by a null name in the same way as a
    // field array.
    const auto* list = static_cast<const StructsIdEntry*>(f[0].type->args[0].ptr);
    for (uint8_t i = 0; i < counts[k]; ++i) {
      ASSERT_NE(list[i].name, nullptr) << int(k) << "/" << int(i);
      EXPECT_STREQ(list[i].name, dovu_ValueTypeName(k, i));
      EXPECT_EQ(list[i].value, i);
      EXPECT_EQ(list[i].imatch, 1u);
    }
    EXPECT_EQ(list[counts[k]].name, nullptr) << "kind " << int(k) << " ends after its names";
    EXPECT_EQ(dovu_ValueTypeName(k, counts[k]), nullptr);
    EXPECT_EQ(dovu_ValueTypeName(k, 255), nullptr);
  }
  EXPECT_EQ(dovu_ValueTypeName(4, 0), nullptr);
  // The stored spelling, blanks and all, as configurations hold it.
  const char* const stored[4][10] = {
      {"Sensor Frequency", "Sensor Temperature", "Front Panel Temperature Set Point",
       "Controller Internal Temperature", "+5V Power Supply Voltage", "-5V Power Supply Voltage ",
       "Arbitary Value", "QCM Electronics Module Internal Temperature",
       "Current in Amps Flowing to Sensor TED or Res HtrLow"},
      {"Sensor Present", "Active", "Tells if Activation State has been Manually Changed",
       "Thermo or Cryo mode"},
      {"Temperature Setpoint", "Ramp Rate", "Ramp End SetPoint"},
      {"Activation State", "Thermo or Cryo mode", "Ramp Active"},
  };
  // Literal spellings catch what the comparison with dovu_ValueTypeName cannot: a name changed
  // alike in the plug-in and in that lookup would still match there, but configurations holding
  // the old text would no longer parse.
  for (uint8_t k = 0; k < 4; ++k) {
    const auto* f = static_cast<const StructsField*>(ext_HwType(k)->args[0].ptr);
    const auto* list = static_cast<const StructsIdEntry*>(f[0].type->args[0].ptr);
    for (uint8_t i = 0; i < counts[k]; ++i) EXPECT_STREQ(list[i].name, stored[k][i]);
  }
}

TEST(ExChannelHwType, ValueTypeItemTextForms) {
  struct Case {
    uint8_t kind;
    const char* text;
    int want;  // value parsed, -1 refused
  } parses[] = {
      {0, "Sensor Temperature", 1},
      {0, "SENSOR TEMPERATURE", 1},
      {0, "sensor temperature", 1},
      {0, "sEnSoR tEmPeRaTuRe", 1},
      {0, "Sensor Temperature ", -1},
      {0, "-5v power supply voltage ", 5},
      {0, "-5V Power Supply Voltage", -1},  // the stored name ends in a blank
      {0, "Arbitrary Value", -1},
      {1, "thermo or cryo mode", 3},
      {2, "ramp end setpoint", 2},
      {3, "RAMP ACTIVE", 2},
      {3, "Ramp Rate", -1},  // an AO name is no DO value type
      {3, "", -1},
  };
  for (const Case& c : parses) {
    const StructsType* part = ext_HwType(c.kind);
    ASSERT_NE(part, nullptr);
    // 0xEE is the value of no name, so a refused text that still wrote to the byte would be
    // noticed.
    uint8_t dev = 0xEE;
    char ebuf[128] = "";
    int rc = structs_ItemFromText(part, "Value Type", c.text, &dev, ebuf, sizeof ebuf);
    if (c.want < 0) {
      EXPECT_EQ(rc, -1) << c.text;
      EXPECT_EQ(dev, 0xEE) << c.text;
      EXPECT_STRNE(ebuf, "") << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text << ": " << ebuf;
      EXPECT_EQ(dev, c.want) << c.text;
    }
  }

  const StructsType* ai = ext_HwType(0);
  uint8_t dev = 8;
  EXPECT_EQ(ext_Text(ai, "Value Type", &dev),
            "Current in Amps Flowing to Sensor TED or Res HtrLow");
  dev = 9;  // decoded by the scanner, but it has no name
  EXPECT_EQ(ext_Text(ai, "Value Type", &dev), "INVALID");
  const StructsType* dout = ext_HwType(3);
  // Kind 3 has three names, so 2 is its last valid value and 3 already reads as "INVALID".
  dev = 2;
  EXPECT_EQ(ext_Text(dout, "Value Type", &dev), "Ramp Active");
  dev = 3;
  EXPECT_EQ(ext_Text(dout, "Value Type", &dev), "INVALID");
  // Init gives the first name.
  dev = 0x77;
  ASSERT_EQ(dout->init(dout, &dev), 0);
  EXPECT_EQ(dev, 0);
}

TEST(ExChannelHwType, DevicePartOfAWholeRecordRoundTrips) {
  // The device part starts at 188 (analogue view) and 192 (digital view): the framework hands the
  // type that address; one byte is described, the rest stays the framework's default.
  for (uint8_t k = 0; k < 4; ++k) {
    ChannelRecord rec = ext_Record(k);
    uint32_t at = chan_IsDigital(&rec) ? CHAN_D(device) : CHAN_A(device);
    // Kinds 1 and 3 are digital, so the low bit of the kind selects the view.
    EXPECT_EQ(at, k & 1 ? 192u : 188u);
    const StructsType* part = ext_Module().channelHwType(k, 0, &rec);
    ASSERT_NE(part, nullptr);
    // Value 1 has a name in all four lists, so one value serves each kind. The next byte gets a
    // different mark, to show if encoding reached beyond the single described byte.
    rec.bytes[at] = 1;
    rec.bytes[at + 1] = 0x5C;
    structs_data code{};
    ASSERT_EQ(structs_EncodeItem(part, nullptr, rec.bytes + at, kMtype, &code), 0);
    // 0x33 differs from both zero and 0x5C, so it survives only if neither init nor decoding
    // touches the second byte.
    uint8_t back[2] = {0, 0x33};
    ASSERT_EQ(part->init(part, back), 0);
    char ebuf[128] = "";
    EXPECT_GT(structs_DecodeItem(part, nullptr, &code, back, ebuf, sizeof ebuf), 0) << ebuf;
    typed_mem_Release(kMtype, code.data);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], 0x33) << "only the value type byte is the plug-in's";
  }
}

// --- Configured port -------------------------------------------------------------------------------

TEST(ExConfigPort, PortTextForEveryBufferSize) {
  const ExModule& m = ext_Module();
  ASSERT_NE(m.configPort, nullptr);
  // The size counts the terminator: at most size - 1 characters are copied, then a zero. "COM123"
  // therefore needs 7, and 6 gives "COM12"; size 1 leaves just the zero, and zero or a negative
  // size writes nothing.
  struct Case {
    const char* field;  // the six bytes of the field (shorter: zero-padded)
    int size;
    const char* want;  // null: the buffer is not touched
  } cases[] = {
      {"COM1", 20, "COM1"},   {"COM1", 5, "COM1"},     {"COM1", 4, "COM"},
      {"COM1", 3, "CO"},      {"COM1", 2, "C"},        {"COM1", 1, ""},
      {"COM1", 0, nullptr},   {"COM1", -1, nullptr},   {"COM1", -20, nullptr},
      {"", 20, ""},           {"COM123", 20, "COM123"}, {"COM123", 7, "COM123"},
      {"COM123", 6, "COM12"}, {"ttyS10", 20, "ttyS10"},
  };
  for (const Case& c : cases) {
    DeviceRecord dev;
    // With 'X' behind the field, a copy not bounded to six bytes would turn "COM123" into a longer
    // text.
    memset(&dev, 'X', sizeof dev);  // everything around the field is non-zero
    memset(dev.config + DEVCFG_COM_PORT, 0, DEVCFG_COM_PORT_SIZE);
    memcpy(dev.config + DEVCFG_COM_PORT, c.field, strlen(c.field));
    // Larger than the biggest size passed, 20, so a write beyond the stated size lands in bytes
    // that are checked.
    char buf[24];
    memset(buf, 0x5A, sizeof buf);
    m.configPort(&dev, c.size, buf);
    if (!c.want) {
      for (char b : buf) ASSERT_EQ(b, 0x5A) << "size " << c.size;
      continue;
    }
    EXPECT_STREQ(buf, c.want) << c.field << " size " << c.size;
    // The rest of the buffer must keep its fill: the plug-in writes the text and one zero and does
    // not pad up to the size.
    for (size_t i = strlen(c.want) + 1; i < sizeof buf; ++i)
      ASSERT_EQ(buf[i], 0x5A) << "written past the text, size " << c.size;
  }
  // The port lies at byte 64 of the device record.
  DeviceRecord dev{};
  // A literal offset pins the layout; the loop above uses the named constants and would follow
  // them if they moved.
  memcpy(reinterpret_cast<char*>(&dev) + 64, "COM3", 4);
  char buf[20] = "";
  m.configPort(&dev, sizeof buf, buf);
  EXPECT_STREQ(buf, "COM3");
}

TEST(ExConfigPort, NullArgumentsAreHarmless) {
  const ExModule& m = ext_Module();
  ASSERT_NE(m.configPort, nullptr);
  DeviceRecord dev{};
  memcpy(dev.config + DEVCFG_COM_PORT, "COM1", 4);
  // With no buffer there is nothing to compare; returning from the call is the whole check.
  m.configPort(&dev, 20, nullptr);
  char buf[20];
  memset(buf, 0x5A, sizeof buf);
  // Without a device the buffer still gets an empty string, so a caller can read it as text.
  m.configPort(nullptr, sizeof buf, buf);
  EXPECT_STREQ(buf, "");
}

}  // namespace
