/*
 * Checks the 216-byte channel record, whose texts are split over separate byte ranges, along with
 * its flag bits, registry length limits, kind titles and time stamp ordering. Records start from a
 * known filler byte, go through the setters or raw writes, and are then read back through the
 * getters or compared byte by byte. Layout and flag masks are also computed by python3, so the
 * expected values do not come from the C++ offsets being tested. The registry cases share one key
 * in two hives, so a value name has to be cleared before a case sets its own.
 */
#include "framework/config/chanrec.h"

#include "framework/sys/le.h"
#include "platform/registry.h"
#include "support/testenv.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

const char kKestrava[] = "SOFTWARE\\Brontel\\Kestrava";

// The program is wrapped in single quotes for the shell, so it must not contain one itself; the
// callers use double quotes inside. Only standard output is captured. When a Python assert fails,
// nothing is printed and the caller's comparison fails on an empty string. Trailing newlines are
// dropped because print adds one.
std::string dir_RunPython(const std::string& program) {
  std::string cmd = "python3 -c '" + program + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen>";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Lower case and two digits per byte, the same form as Python's bytes.hex(). Going through
// unsigned char keeps a byte such as 0xAA from being sign-extended into more than two digits.
std::string dir_HexOf(const void* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += b;
  }
  return s;
}

// A registry value as the store holds it: REG_DWORD or REG_SZ.
struct DirRegValue {
  HKEY hive;
  uint32_t type;
  // Stored only for REG_DWORD; text may then be null.
  uint32_t dword;
  // Stored for other types with its terminator counted: "8" takes 2 bytes, "eight" takes 6.
  const char* text;
};

// A failed ASSERT returns from this helper only; the calling test records the failure and carries
// on.
void dir_RegSet(const DirRegValue& v, const char* name) {
  HKEY k;
  ASSERT_EQ(os_RegCreateKeyEx(v.hive, kKestrava, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0u);
  if (v.type == REG_DWORD) {
    ASSERT_EQ(os_RegSetValueEx(k, name, 0, REG_DWORD, &v.dword, 4), 0u);
  } else {
    ASSERT_EQ(os_RegSetValueEx(k, name, 0, v.type, v.text, static_cast<uint32_t>(strlen(v.text) + 1)), 0u);
  }
  os_RegCloseKey(k);
}

// Works on both hives, since a leftover user value would win over the machine value of a later
// case. A missing key is skipped, and the result of the delete is ignored because the name may not
// exist.
void dir_RegClear(const char* name) {
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY k;
    if (os_RegOpenKeyEx(hive, kKestrava, 0, KEY_SET_VALUE, &k) == 0) {
      os_RegDeleteValue(k, name);
      os_RegCloseKey(k);
    }
  }
}

// A non-zero filler such as 0xAA tells bytes a setter wrote as zero from bytes it never touched.
ChannelRecord dir_Filled(unsigned char b) {
  ChannelRecord r;
  memset(r.bytes, b, sizeof r.bytes);
  return r;
}

}  // namespace

TEST(ChannelRecord, SplitAndJoinTexts) {
  struct Case {
    const char* what;
    char field;  // 'T' tag, 'D' description, 'U' units
    const char* text;
    const char* back;  // what the getter returns
    // Strings with embedded zeros need an explicit length, or construction from the literal would
    // stop at the first zero.
    std::vector<std::pair<int, std::string>> bytes;  // offset and the bytes expected there
  };
  const Case cases[] = {
      {"17-character tag", 'T', "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNO",
       {{0, "ABCDEFGH"}, {138, "IJKL"}, {158, "MNO"}}},
      {"8-character tag", 'T', "ABCDEFGH", "ABCDEFGH",
       {{0, "ABCDEFGH"}, {138, std::string("\0\xAA\xAA\xAA", 4)}, {158, std::string("\0\xAA\xAA", 3)}}},
      {"9-character tag", 'T', "ABCDEFGHI", "ABCDEFGHI",
       {{138, std::string("I\0\0\0", 4)}, {158, std::string("\0\xAA", 2)}}},
      {"12-character tag", 'T', "ABCDEFGHIJKL", "ABCDEFGHIJKL",
       {{138, "IJKL"}, {158, std::string("\0\xAA", 2)}}},
      {"13-character tag", 'T', "ABCDEFGHIJKLM", "ABCDEFGHIJKLM", {{158, std::string("M\0\0", 3)}}},
      {"short tag", 'T', "TI1", "TI1", {{0, std::string("TI1\0\0\0\0\0", 8)}, {138, std::string("\0", 1)}}},
      {"empty tag", 'T', "", "", {{0, std::string(8, '\0')}, {138, std::string("\0\xAA", 2)}}},
      {"16-character description", 'D', "0123456789abcdef", "0123456789abcdef",
       {{8, "0123456789abcdef"}, {142, std::string("\0\xAA", 2)}}},
      {"20-character description", 'D', "0123456789abcdefGHIJ", "0123456789abcdefGHIJ",
       {{142, std::string("GHIJ\0\0\0\0\0\0\0\0\0\0\0\0", 16)}}},
      {"40-character description", 'D', "0123456789abcdef0123456789ABCDEFxxxxxxxx",
       "0123456789abcdef0123456789ABCDEF", {{142, "0123456789ABCDEF"}, {158, "\xAA"}}},
      {"4-character units", 'U', "degC", "degC", {{32, "degC"}, {161, std::string("\0\xAA", 2)}}},
      {"9-character units", 'U', "m3/h@20Cx", "m3/h@20C", {{32, "m3/h"}, {161, "@20C"}, {165, "\xAA"}}},
  };
  for (const Case& c : cases) {
    ChannelRecord r = dir_Filled(0xAA);
    const char* got = nullptr;
    if (c.field == 'T') {
      chan_SetTag(&r, c.text);
      got = chan_GetTag(&r);
    } else if (c.field == 'D') {
      chan_SetDescription(&r, c.text);
      got = chan_GetDescription(&r);
    } else {
      chan_SetUnits(&r, c.text);
      got = chan_GetUnits(&r);
    }
    EXPECT_STREQ(got, c.back) << c.what;
    // The length of the expected string decides how many bytes are compared, zeros included.
    for (const auto& [off, want] : c.bytes)
      EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes) + off, want.size()), want)
          << c.what << " at " << off;
  }
}

TEST(ChannelRecord, ShortPartEndsTheJoinedText) {
  ChannelRecord r = dir_Filled(0);
  memcpy(r.bytes, "TAG01", 6);  // 5 characters and a zero
  // These later parts hold stale text that must not be appended, because the first part already
  // ended at its zero.
  memcpy(r.bytes + 138, "WXYZ", 4);
  memcpy(r.bytes + 158, "123", 3);
  EXPECT_STREQ(chan_GetTag(&r), "TAG01");
  // Full parts without terminators join to the whole room.
  memcpy(r.bytes, "ABCDEFGH", 8);
  EXPECT_STREQ(chan_GetTag(&r), "ABCDEFGHWXYZ123");
  memset(r.bytes + 8, 'd', 16);
  // Bytes 142 to 157 run straight into the tag's last part at 158, which still holds "123". The
  // getter therefore has to stop by count, as no zero ends the field.
  memset(r.bytes + 142, 'e', 16);
  EXPECT_EQ(std::string(chan_GetDescription(&r)), std::string(16, 'd') + std::string(16, 'e'));
  // Three bytes include the terminator, so the second half at 161 is ignored.
  memcpy(r.bytes + 32, "ab", 3);
  memcpy(r.bytes + 161, "cdef", 4);
  EXPECT_STREQ(chan_GetUnits(&r), "ab");
}

// The units setter does not look at the record type. On a digital record its first half lands on
// the high state text at 32, turning "RUNNING" into "abcdING", and its second half lands in the
// reserved bytes at 161.
TEST(ChannelRecord, UnitsOnADigitalRecordOverwriteItsStateTextAndReserved) {
  ChannelRecord r = dir_Filled(0);
  r.bytes[CHAN_D(type)] = CHAN_KIND_DI;
  ASSERT_TRUE(chan_IsDigital(&r));
  memcpy(r.bytes + CHAN_D(high_state_text), "RUNNING", 7);
  chan_SetUnits(&r, "abcdefgh");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes) + 32, 7), "abcdING");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.bytes) + 161, 4), "efgh");
}

// Every field offset of both views against python3's struct.
TEST(ChannelRecord, ViewsAgainstPythonStruct) {
  ChannelRecord a = dir_Filled(0);
  unsigned char* b = a.bytes;
  chan_SetTag(&a, "TAG-0001.PV.XYZ");
  chan_SetDescription(&a, "Description part one/part two!!");
  b[CHAN_A(type)] = CHAN_KIND_AO;
  chan_SetFlags(&a, CHAN_A_ENABLE | CHAN_A_SIG_CHANGE_ENABLE | CHAN_A_ERROR_ALARM_DRIVE_COMMON);
  chan_SetUnits(&a, "kg/h/m2");
  const uint32_t floats[] = {CHAN_A(gain), CHAN_A(offset), CHAN_A(high_event_limit),
                             CHAN_A(low_event_limit), CHAN_A(high_alarm_limit),
                             CHAN_A(high_alarm_deadband), CHAN_A(low_alarm_limit),
                             CHAN_A(low_alarm_deadband), CHAN_A(sig_change_value)};
  // Distinct values make swapped offsets visible, and multiples of a half are exact in a 32-bit
  // float, so both sides produce the same bits.
  for (int i = 0; i < 9; ++i) le_StoreF32(b + floats[i], 1.5f + static_cast<float>(i));
  b[CHAN_A(high_alarm_priority)] = 7;
  b[CHAN_A(low_alarm_priority)] = 8;
  memcpy(b + CHAN_A(high_alarm_text), "HIGH", 4);
  memcpy(b + CHAN_A(low_alarm_text), "LOW", 3);
  b[CHAN_A(error_alarm_priority)] = 9;
  le_SetU16At(b, CHAN_A(error_alarm_delay), 300);
  const uint32_t more[] = {CHAN_A(maximum_units), CHAN_A(minimum_units), CHAN_A(high_warning_limit),
                           CHAN_A(low_warning_limit)};
  for (int i = 0; i < 4; ++i) le_StoreF32(b + more[i], -2.25f * static_cast<float>(i + 1));
  le_SetU16At(b, CHAN_A(high_alarm_delay), 11);
  le_SetU16At(b, CHAN_A(low_alarm_delay), 12);
  b[CHAN_A(device)] = 3;
  // Offset 204 + 11 = 215 is the last byte of the record, which pins its total size.
  b[CHAN_A(reserved204) + 11] = 0x5A;
  // The "<" prefix means little-endian without alignment padding, so an offset is the sum of the
  // sizes before it, and short strings are zero-filled. The flags word is 0x0001 + 0x0100 + 0x4000
  // = 0x4101. The 15-character tag appears as "TAG-0001", ".PV." and "XYZ" in three separate
  // places.
  std::string want = dir_RunPython(
      "import struct,sys\n"
      "f=[1.5+i for i in range(9)]\n"
      "r=struct.pack(\"<8s16sB3sI4s9fBB32s32s4s16s3s4sBH4fHH16s12s\",b\"TAG-0001\",b\"Description part\","
      "2,b\"\",0x4101,b\"kg/h\",*f,7,8,b\"HIGH\",b\"LOW\",b\".PV.\",b\" one/part two!!\",b\"XYZ\",b\"/m2\","
      "9,300,-2.25,-4.5,-6.75,-9.0,11,12,b\"\\x03\",b\"\\x00\"*11+b\"\\x5a\")\n"
      "assert len(r)==216\n"
      "sys.stdout.write(r.hex())");
  EXPECT_EQ(dir_HexOf(b, 216), want);

  ChannelRecord d = dir_Filled(0);
  // From here b points into the digital record, so only the CHAN_D offsets apply.
  b = d.bytes;
  chan_SetTag(&d, "DI-7");
  b[CHAN_D(type)] = CHAN_KIND_DO;
  chan_SetFlags(&d, CHAN_D_ALARM_STATE | CHAN_D_ENABLE);
  memcpy(b + CHAN_D(high_state_text), "OPEN", 4);
  memcpy(b + CHAN_D(low_state_text), "CLOSED", 6);
  b[CHAN_D(alarm_priority)] = 4;
  memcpy(b + CHAN_D(alarm_text), "VALVE", 5);
  b[CHAN_D(error_alarm_priority)] = 5;
  // Two different bytes with the top bit set reveal a swapped byte order or a sign extension.
  le_SetU16At(b, CHAN_D(error_alarm_delay), 0xBEEF);
  le_SetU16At(b, CHAN_D(alarm_delay), 65535);
  b[CHAN_D(device)] = 2;
  b[CHAN_D(device) + 23] = 0x77;
  want = dir_RunPython(
      "import struct,sys\n"
      "r=struct.pack(\"<8s16sB3sI32s32sB32s9s4s16s3s25sBBHH24s\",b\"DI-7\",b\"\",3,b\"\",0x21,b\"OPEN\","
      "b\"CLOSED\",4,b\"VALVE\",b\"\",b\"\",b\"\",b\"\",b\"\",5,0,0xBEEF,65535,b\"\\x02\"+b\"\\x00\"*22+b\"\\x77\")\n"
      "assert len(r)==216\n"
      "sys.stdout.write(r.hex())");
  EXPECT_EQ(dir_HexOf(b, 216), want);
}

// Bit n of the MSB-first array at byte 28 as a little-endian u32, computed by python3.
TEST(ChannelRecord, FlagMasksAgainstPython) {
  // Bit n sits in byte n>>3 under 0x80>>(n&7). Bit 0 is thus 0x80, bit 7 is 0x01, and bit 9 is
  // 0x40 in the second byte, which reads as 0x4000.
  std::string masks = dir_RunPython(
      "print(\" \".join(str(int.from_bytes(bytes([0x80>>(n&7) if i==n>>3 else 0 for i in range(4)]),"
      "\"little\")) for n in range(32)))");
  std::string mine;
  for (uint32_t n = 0; n < 32; ++n) mine += (n ? " " : "") + std::to_string(chan_FlagMask(n));
  EXPECT_EQ(mine, masks);
  struct Case {
    uint32_t bit, mask;
  };
  const Case cases[] = {
      {CHAN_A_LOW_ALARM_DRIVE_COMMON_BIT, 0x0080}, {CHAN_A_ENABLE_BIT, 0x0001},
      {CHAN_A_ERROR_ALARM_DRIVE_COMMON_BIT, 0x4000}, {CHAN_A_SIG_CHANGE_ENABLE_BIT, 0x0100},
      {CHAN_A_SCALING_ENABLE_BIT, 0x0400}, {CHAN_D_ALARM_STATE_BIT, 0x0020},
      {CHAN_D_EVENT_STATE_BIT, 0x0010}, {CHAN_D_ENABLE_BIT, 0x0001},
  };
  for (const Case& c : cases) {
    ChannelRecord r = dir_Filled(0);
    // The byte is written directly, so reading the flags is tested without relying on
    // chan_SetFlags.
    r.bytes[28 + (c.bit >> 3)] = static_cast<unsigned char>(0x80 >> (c.bit & 7));
    EXPECT_EQ(chan_Flags(&r), c.mask) << c.bit;
  }
}

// The user's value is looked up before the machine's. A DWORD from 1 up to the field's room is
// taken as it is; 0, a larger number or a wrong type gives the full room. The limit is read anew
// on a call, since changes show up within the same process.
TEST(ChannelRecord, LengthLimitsFromTheRegistry) {
  struct Case {
    const char* what;
    std::vector<DirRegValue> values;
    uint32_t tag;
  };
  const Case cases[] = {
      {"missing", {}, 15},
      {"machine 20", {{HKEY_LOCAL_MACHINE, REG_DWORD, 20, nullptr}}, 15},
      {"machine 0", {{HKEY_LOCAL_MACHINE, REG_DWORD, 0, nullptr}}, 15},
      {"machine 1", {{HKEY_LOCAL_MACHINE, REG_DWORD, 1, nullptr}}, 1},
      {"machine 15", {{HKEY_LOCAL_MACHINE, REG_DWORD, 15, nullptr}}, 15},
      {"machine 16", {{HKEY_LOCAL_MACHINE, REG_DWORD, 16, nullptr}}, 15},
      {"string 8", {{HKEY_LOCAL_MACHINE, REG_SZ, 0, "8"}}, 15},
      {"user 8 over machine 3",
       {{HKEY_CURRENT_USER, REG_DWORD, 8, nullptr}, {HKEY_LOCAL_MACHINE, REG_DWORD, 3, nullptr}}, 8},
      {"machine 3 without user", {{HKEY_LOCAL_MACHINE, REG_DWORD, 3, nullptr}}, 3},
      // The user's value is read, only of the wrong type: the machine's is not consulted.
      {"user string over machine 3",
       {{HKEY_CURRENT_USER, REG_SZ, 0, "8"}, {HKEY_LOCAL_MACHINE, REG_DWORD, 3, nullptr}}, 15},
      // A value too long for the read fails it: the machine's counts.
      {"long user string over machine 3",
       {{HKEY_CURRENT_USER, REG_SZ, 0, "eight"}, {HKEY_LOCAL_MACHINE, REG_DWORD, 3, nullptr}}, 3},
  };
  for (const Case& c : cases) {
    dir_RegClear("TagSize");
    for (const DirRegValue& v : c.values) dir_RegSet(v, "TagSize");
    EXPECT_EQ(chan_TagSize(), c.tag) << c.what;
  }
  // The limits are offered to the programs that edit channels; the setters store the whole room.
  dir_RegClear("TagSize");
  dir_RegSet({HKEY_CURRENT_USER, REG_DWORD, 4, nullptr}, "TagSize");
  // Confirms that the limit of 4 is in force, otherwise the 15 characters stored below would prove
  // nothing.
  ASSERT_EQ(chan_TagSize(), 4u);
  ChannelRecord r = dir_Filled(0);
  chan_SetTag(&r, "ABCDEFGHIJKLMNOP");
  EXPECT_STREQ(chan_GetTag(&r), "ABCDEFGHIJKLMNO");
  struct Other {
    const char* name;
    uint32_t (*fn)();
    uint32_t room;
  };
  const Other others[] = {{"DescSize", chan_DescSize, 32}, {"UnitsSize", chan_UnitsSize, 8}};
  for (const Other& o : others) {
    dir_RegClear(o.name);
    EXPECT_EQ(o.fn(), o.room) << o.name;
    // Both edges of the accepted range are tried from either side. For a room of 8 the values 8, 7
    // and 1 are returned unchanged, while 9 and 0 give 8.
    for (uint32_t v : {o.room, o.room - 1, o.room + 1, 1u, 0u}) {
      dir_RegSet({HKEY_LOCAL_MACHINE, REG_DWORD, v, nullptr}, o.name);
      EXPECT_EQ(o.fn(), v >= 1 && v <= o.room ? v : o.room) << o.name << " " << v;
    }
  }
}

// Kinds 5 and 6 share a title. A kind outside 0 to 6 gives an empty string rather than null, which
// EXPECT_STREQ would tell apart.
TEST(ChannelRecord, KindTitles) {
  const char* want[] = {"ANALOG INPUTS", "DIGITAL INPUTS", "ANALOG OUTPUTS", "DIGITAL OUTPUTS",
                        "COUNTER INPUTS", "DIAGNOSTICS", "DIAGNOSTICS"};
  for (int k = 0; k < 7; ++k) EXPECT_STREQ(chan_KindTitle(k), want[k]) << k;
  EXPECT_STREQ(chan_KindTitle(7), "");
  EXPECT_STREQ(chan_KindTitle(-1), "");
}

// Seconds decide first, then milliseconds as signed numbers. INT32_MAX minus INT32_MIN does not
// fit an int, so a plain subtraction could report the wrong sign for such a pair.
TEST(ChannelRecord, CompareKeyIndex) {
  struct Case {
    TimeStamp a, b;
    int sign;
  };
  const Case cases[] = {
      {{100, 999, 0}, {100, 0, 0}, 1},
      {{100, 0, 0}, {100, 999, 0}, -1},
      {{100, 5, 1}, {100, 5, 999}, 0},  // the spare bytes take no part
      {{101, 0, 0}, {100, 999, 0}, 1},
      {{INT32_MIN, 0, 0}, {INT32_MAX, 0, 0}, -1},  // far apart: no overflow of the difference
      {{INT32_MAX, 0, 0}, {INT32_MIN, 0, 0}, 1},
      {{-1, 0, 0}, {0, 0, 0}, -1},
      {{7, -5, 0}, {7, 3, 0}, -1},
  };
  for (const Case& c : cases) {
    int r = util_CompareKeyIndex(&c.a, &c.b);
    // Reduces the result to -1, 0 or 1, because its magnitude may vary.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a.seconds << "." << c.a.ms << " vs " << c.b.seconds << "." << c.b.ms;
  }
  TimeStamp a{1000, 250, 0}, b{998, 250, 0};
  EXPECT_EQ(util_CompareKeyIndex(&a, &b), 2);  // the difference of the seconds where it fits
}
