/*
 * Checks how table codes, devices, processors, loggers and error slots are found in shared
 * sections whose names start with kt_. A test first plays the server by creating sections through
 * the suite_ calls, then asks the tbl_, dev_ and shm_ lookups and compares the answers with fixed
 * indices, addresses or bytes. Some tests change a count word or the order of entries between two
 * lookups, to show that results follow the section and not an earlier answer. Layouts are compared
 * with python3's struct, so python3 must be on the path, and two tests run suite_helper as a
 * second process.
 */
#include "framework/shm/directory.h"

#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "platform/objname.h"
#include "suite_fixture.h"
#include "support/testenv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Gives the address that a full section name leads to. Tests compare tbl_ results with it by
// pointer, so both routes must end at one and the same mapping.
void* dir_Lookup(const std::string& name) { return shm_Lookup(name.c_str()); }

// Output of a python3 program given on its command line.
std::string dir_Python(const std::string& program) {
  // The program is wrapped in single quotes for the shell, so it must not contain one itself; the
  // programs below use double quotes for that reason.
  std::string cmd = "python3 -c '" + program + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // No expected output equals this marker, so a shell that cannot be started shows up as a failed
  // comparison.
  if (!p) return "<popen>";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is not looked at. The programs print as their last step, so one that raises
  // earlier leaves the output empty and the comparison fails.
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Two lower-case digits per byte without separators, the same form that Python's bytes.hex()
// prints, so the two strings can be compared directly.
std::string dir_Hex(const void* p, size_t n) {
  std::string s;
  // Two digits and the terminator that snprintf adds.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += b;
  }
  return s;
}

// Writes user data bytes of a section under its lock.
void dir_Poke(const char* section, uint32_t off, const void* bytes, uint32_t n) {
  // The offset counts from the start of the user data, so 0 is the count word of a directory
  // section. A failed ASSERT here leaves only this helper: the test is marked as failed but runs
  // on.
  void* b = suite_Section(section);
  ASSERT_NE(b, nullptr) << section;
  ASSERT_EQ(shm_WriteTable(b, bytes, n, off), 0) << section;
}

void dir_PokeU32(const char* section, uint32_t off, uint32_t v) {
  // Stored byte by byte as little-endian, the order of the sections, whatever the order of the
  // host.
  unsigned char b[4];
  le_StoreU32(b, v);
  dir_Poke(section, off, b, 4);
}

// The default of 8 channels is the smallest count that gives a whole byte of event bits, since the
// row length is count / 8 rounded down.
SuiteTable dir_Table(const char* code, uint16_t count = 8) {
  SuiteTable t;
  t.code = code;
  t.count = count;
  return t;
}

// Reads exactly five entries of codes, so the caller must pass five; a null entry becomes an empty
// string and means that the device has no such table. A null diag means no diagnostics table.
SuiteDevice dir_Device(const char* driver, uint16_t number, const char* codes[5], const char* diag) {
  SuiteDevice d;
  d.driver = driver;
  d.name = std::string("dev ") + driver;
  d.number = number;
  for (int k = 0; k < 5; ++k) d.codes[k] = codes[k] ? codes[k] : "";
  d.diag = diag ? diag : "";
  return d;
}

}  // namespace

TEST(SuiteDirectory, SectionNames) {
  const char* want[] = {"ai", "di", "ao", "do", "ci", "dc", "dc"};
  // Positions 5 and 6 share the name "dc", so a name does not lead back to a single position.
  for (int k = 0; k < 7; ++k) EXPECT_STREQ(shm_SectionName(k), want[k]) << k;
  EXPECT_EQ(shm_SectionName(-1), nullptr);
  EXPECT_EQ(shm_SectionName(7), nullptr);
  EXPECT_EQ(shm_SectionName(10), nullptr);
}

// 2 processors and 3 devices: processor i has index i, device n's table k 2 + 6n + k.
TEST(SuiteDirectory, TableIndexOfEveryListedCode) {
  ASSERT_EQ(suite_Create(suite_StandardDesc()), 0);
  struct Case {
    const char* code;
    int index;
  };
  // Worked example: "x3" is the diagnostics table (k = 5) of device n = 2, so 2 + 6 * 2 + 5 = 19.
  // "A2" is k = 0 of device 1, which gives 8.
  const Case cases[] = {
      {"AL", 0},  {"mb", 1},  {"ai", 2},  {"AI", 2},  {"Di", 3},  {"AO", 4},  {"DO", 5},
      {"CI", 6},  {"DC", 7},  {"A2", 8},  {"A3", 14}, {"D3", 15}, {"O3", 16}, {"P3", 17},
      {"C3", 18}, {"x3", 19},
      {"D2", -1},  // listed, but its data section does not exist
      {"ZZ", -1},  // not listed
      {"", -1},    {"A", -1},
  };
  for (const Case& c : cases) {
    // A value that no lookup is expected to leave behind: finding 0 afterwards proves that the
    // miss itself cleared errno.
    errno = 77;
    EXPECT_EQ(tbl_Index(c.code), c.index) << c.code;
    // For the empty code only the index is checked, not errno.
    if (c.index < 0 && c.code[0]) {
      EXPECT_EQ(errno, 0) << c.code;
    }
  }
  // The lower-case code opens the section named with the upper-case one.
  void* ai = tbl_Data("ai");
  // Stops here on null, because the address checks below add offsets to this pointer.
  ASSERT_NE(ai, nullptr);
  EXPECT_EQ(ai, dir_Lookup("kt_AI"));
  EXPECT_EQ(dir_Lookup("kt_ai"), nullptr);
  EXPECT_EQ(tbl_Conf("aI"), dir_Lookup("kt_AI_conf"));
  EXPECT_EQ(tbl_Event("Ai"), dir_Lookup("kt_AI_event"));
  EXPECT_NE(tbl_Conf("AI"), nullptr);
  EXPECT_NE(tbl_Event("AI"), nullptr);
  // Accessors: header at data + 128, states at + 148, records at conf + 128.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(tbl_Header("AI")), static_cast<unsigned char*>(ai) + 128);
  // 148 is the 128 bytes before the user data plus the 20 bytes of the table header.
  EXPECT_EQ(tbl_States("AI"), static_cast<unsigned char*>(ai) + 148);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(tbl_ConfRecords("AI")),
            static_cast<unsigned char*>(tbl_Conf("AI")) + 128);
  // The code field is two bytes with the next field right behind it and no terminator, so it is
  // compared by length. The lookup below, which is handed the header as a code, must likewise stop
  // after two characters.
  EXPECT_EQ(memcmp(tbl_Header("AI")->code, "AI", 2), 0);
  // A ChannelTableHeader stands in for its code.
  EXPECT_EQ(tbl_Index(reinterpret_cast<const char*>(tbl_Header("C3"))), 18);
  // D2 is listed by a device but has no data section. The accessors must return null here, not a
  // small address made of null plus their offset.
  EXPECT_EQ(tbl_Data("D2"), nullptr);
  EXPECT_EQ(tbl_Header("D2"), nullptr);
  EXPECT_EQ(tbl_States("D2"), nullptr);
  EXPECT_EQ(tbl_ConfRecords("D2"), nullptr);
  EXPECT_EQ(tbl_Data(""), nullptr);
}

TEST(SuiteDirectory, OwnerAndKindOfEachTable) {
  SuiteDesc d = suite_StandardDesc();
  d.tables.push_back(dir_Table("ZZ"));  // a table that the directory does not list
  ASSERT_EQ(suite_Create(d), 0);
  // Two devices share the number 3, so the driver name has to decide between them. Their pids are
  // set only now, in the live records; the device in between keeps pid 0, which the "A2" row
  // expects.
  DeviceRecord* dev0 = dev_Find("tarix", 3);
  DeviceRecord* dev2 = dev_Find("other", 3);
  ASSERT_NE(dev0, nullptr);
  ASSERT_NE(dev2, nullptr);
  le_SetU32At(dev0, offsetof(DeviceRecord, pid), 5555);
  le_SetU32At(dev2, offsetof(DeviceRecord, pid), 0x80000001u);  // pids are whole u32
  struct Case {
    const char* code;
    // Wider than the stored 32 bits, so that -1 for a missing table stays apart from a real pid
    // such as 0x80000001.
    int64_t pid;
    const char* name;  // NULL: no name
    int kind;
    int queue;
  };
  const Case cases[] = {
      {"AL", 4100, "Alarm processor", 0, 0},  // evaluation byte -1
      {"MB", 4200, "Modbus link", 1, 1},      // "mODbus" begins with modb: 1 whatever the byte
      {"AI", 5555, "DOVU1", 0, 0},
      {"AO", 5555, "DOVU1", 0, 0},
      {"CI", 5555, "DOVU1", 0, 0},
      {"dc", 5555, "DOVU1", 1, 0},            // the device's diagnostics table
      {"A2", 0, "DOVU2", 0, 0},
      {"X3", 0x80000001LL, "Other device 3 with a lon", 1, 0},  // a full name field, terminated
      {"ZZ", 0, "", 1, 0},                    // not listed, but its sections exist
      {"QQ", -1, nullptr, -1, -1},            // no data section
      {"D2", -1, nullptr, -1, -1},            // listed, no data section
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tbl_OwnerPid(c.code), c.pid) << c.code;
    // Null and the empty string mean different things: "QQ" has no data section and gets null,
    // while "ZZ" exists without an owner and gets "".
    const char* name = tbl_OwnerName(c.code);
    if (c.name) {
      ASSERT_NE(name, nullptr) << c.code;
      EXPECT_STREQ(name, c.name) << c.code;
    } else {
      EXPECT_EQ(name, nullptr) << c.code;
    }
    EXPECT_EQ(tbl_Kind(c.code), c.kind) << c.code;
    EXPECT_EQ(tbl_OutputQueueFlag(c.code), c.queue) << c.code;
  }
  // The unlisted table is still served by its names.
  EXPECT_EQ(tbl_Data("zz"), dir_Lookup("kt_ZZ"));
  EXPECT_EQ(tbl_Conf("zz"), dir_Lookup("kt_ZZ_conf"));
}

// The kind of a processor's table is its evaluation byte plus one, unless the name begins with
// "modb" in either case, which gives 1. So "SYSER" with 2 gives 3, while "modbtcp" with 3 still
// gives 1, and "MOD" is too short for the exception and gives 4 + 1 = 5.
TEST(SuiteDirectory, KindOfProcessorTables) {
  struct Case {
    const char* name;
    // Signed: -1 must become 0, and the two ends -128 and 127 must become -127 and 128. The sum
    // therefore has to be made in a type wider than the byte.
    int8_t evaluation;
    int kind;
  };
  const Case cases[] = {{"MODBUS", -1, 1}, {"modbtcp", 3, 1}, {"ModB", 0, 1}, {"MOD", 4, 5},
                        {"ALARM", -1, 0},  {"DERIVED", 0, 1}, {"SYSER", 2, 3}, {"LOW", -128, -127},
                        {"HIGH", 127, 128}};
  std::vector<SuiteProcessor> procs;
  SuiteDesc d;
  int i = 0;
  for (const Case& c : cases) {
    // Codes run from P0 to P8. A tenth case would leave the digits, since a code has room for one
    // character after the P.
    std::string code = {'P', static_cast<char>('0' + i++)};
    procs.push_back({c.name, c.name, code, c.evaluation, 1, 0, 0});
    d.tables.push_back(dir_Table(code.c_str()));
  }
  d.processors = procs;
  ASSERT_EQ(suite_Create(d), 0);
  i = 0;
  for (const Case& c : cases) {
    // The counter starts again so that code and case pair up as before. The codes are now asked
    // for in lower case, which makes the search ignore case as well.
    std::string code = {'p', static_cast<char>('0' + i++)};
    EXPECT_EQ(tbl_Kind(code.c_str()), c.kind) << c.name;
  }
}

TEST(SuiteDirectory, FindDeviceByFiveCharactersAndNumber) {
  ASSERT_EQ(suite_Create(suite_StandardDesc()), 0);
  DeviceRecord* first = dev_Record(0);
  ASSERT_NE(first, nullptr);
  struct Case {
    const char* driver;
    uint16_t number;
    int record;  // -1: none
  };
  const Case cases[] = {
      {"tarix", 3, 0},    {"TaRiXdriverlong", 3, 0},  // case and characters behind the five
      {"tarix", 4, 1},    {"TARIX_SC", 4, 1},         {"tarix", 5, -1},
      {"tari", 3, -1},    // four characters do not match five
      {"other", 3, 2},    {"OTHER", 4, -1},           {"", 3, -1},
  };
  for (const Case& c : cases) {
    DeviceRecord* r = dev_Find(c.driver, c.number);
    if (c.record < 0) {
      EXPECT_EQ(r, nullptr) << c.driver << " " << c.number;
    } else {
      // The result is compared by address, so it must point into the section and not to a copy;
      // record n lies n whole records behind the first.
      EXPECT_EQ(r, first + c.record) << c.driver << " " << c.number;
    }
  }
  EXPECT_EQ(dev_Count(), 3u);
  // Records count from 0, so an index equal to the count is already outside.
  EXPECT_EQ(dev_Record(3), nullptr);
  EXPECT_EQ(memcmp(dev_DiagCode(first), "DC", 2), 0);
  EXPECT_EQ(dev_DiagCode(first + 1), nullptr);  // the device has none
  EXPECT_EQ(memcmp(dev_DiagCode(first + 2), "X3", 2), 0);
  EXPECT_EQ(dev_DiagCode(nullptr), nullptr);
  // Four bytes into the first record is inside the section but not at the start of a record, and
  // must be refused like null.
  EXPECT_EQ(dev_DiagCode(reinterpret_cast<DeviceRecord*>(reinterpret_cast<char*>(first) + 4)), nullptr);
}

TEST(SuiteDirectory, ProcessorSearchInTwoPasses) {
  std::vector<SuiteProcessor> procs = {
      {"ALARMX", "first", "P0", 0, 1, 0, 0},
      {"ALARM", "second", "P1", 0, 1, 0, 0},
      {"DERIVED", "third", "P2", 0, 1, 0, 0},
      {"SYSERRORS", "full", "P3", 0, 1, 0, 0},  // a full 9-character name field
  };
  ASSERT_NE(suite_CreateProcessors(procs), nullptr);
  struct Case {
    const char* name;
    const char* found;  // print name, NULL: none
  };
  // "derivedXY" is cut to "derivedX", which equals no entry, so the second pass compares "deriv"
  // and finds "third". "ALA" is shorter than five letters and finds nothing in either pass.
  const Case cases[] = {
      {"alarm", "second"},     // the exact name wins over an earlier entry with the same five
      {"ALARMS", "first"},     // no exact name: the first entry sharing five letters
      {"alarmx", "first"},
      {"derivedXY", "third"},  // at most 8 characters are taken: "DERIVEDX", then five
      {"DERIV", "third"},
      {"syserrors", "full"},   // 8 taken ("SYSERROR"): five letters find the full field
      {"ALA", nullptr},        {"SYSER", "full"}, {"TREND", nullptr},
  };
  for (const Case& c : cases) {
    ProcessorEntry* e = shm_FindDataProcessor(c.name);
    if (!c.found) {
      EXPECT_EQ(e, nullptr) << c.name;
      // Leaves before the result is dereferenced below.
      continue;
    }
    ASSERT_NE(e, nullptr) << c.name;
    // Limited to 25 bytes, the width of the print name: it fills the space between the 9-byte name
    // and the code at offset 34.
    EXPECT_EQ(strncmp(e->print_name, c.found, 25), 0) << c.name;
  }
  EXPECT_EQ(shm_ProcessorCount(), 4u);
  EXPECT_EQ(shm_Processor(4), nullptr);
}

TEST(SuiteDirectory, LoggersCountedFromOne) {
  std::vector<SuiteLogger> loggers = {{"resub", "LOG_A", 1, 10}, {"hist", "Trend", 0, 11},
                                      {"hist", std::string(134, 'n'), 1, 12}};
  ASSERT_NE(suite_CreateLoggers(loggers), nullptr);
  struct Case {
    std::string name;
    int index;
  };
  // Loggers match on the whole name without regard to case, with no five-letter fallback: "Tren"
  // and "Trends" both miss "Trend". A name of 134 characters is found, while one of 135 must not
  // be cut down to a match.
  const Case cases[] = {{"log_a", 1}, {"LOG_A", 1}, {"trend", 2}, {"Tren", 0},
                        {"Trends", 0}, {std::string(134, 'N'), 3}, {std::string(135, 'n'), 0},
                        {"", 0}};
  for (const Case& c : cases) {
    errno = 77;
    EXPECT_EQ(shm_FindLogger(c.name.c_str()), c.index) << c.name;
    // Index 0 is the answer for "not found", which is why loggers count from 1. A miss also clears
    // errno, so it can be told from a failure.
    if (c.index == 0) {
      EXPECT_EQ(errno, 0) << c.name;
    }
  }
  EXPECT_EQ(shm_LoggerCount(), 3u);
  ASSERT_NE(shm_Logger(2), nullptr);
  // Logger 2 is the second one in the list, with pid 11; counting from 0 would give 12.
  EXPECT_EQ(le_U32At(shm_Logger(2), offsetof(LoggerEntry, pid)), 11u);
  EXPECT_EQ(shm_Logger(0), nullptr);
  EXPECT_EQ(shm_Logger(4), nullptr);
}

TEST(SuiteDirectory, MissingDirectorySections) {
  // Only a table exists, no directory, so each directory lookup has to take its "nothing there"
  // path.
  ASSERT_NE(suite_CreateTable(dir_Table("AI"), 0), nullptr);
  EXPECT_EQ(shm_AttachDevices(), -1);
  // Read right after the first attach, before a later call can change errno. An absent section is
  // reported by -1 alone.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(shm_AttachDataProcessors(), -1);
  EXPECT_EQ(shm_AttachLoggers(), -1);
  EXPECT_EQ(shm_AttachErrors(), -1);
  EXPECT_EQ(dev_Find("tarix", 3), nullptr);
  EXPECT_EQ(dev_Count(), 0u);
  EXPECT_EQ(shm_FindDataProcessor("ALARM"), nullptr);
  EXPECT_EQ(shm_FindLogger("LOG_A"), 0);
  EXPECT_EQ(shm_Errors(), nullptr);
  EXPECT_EQ(shm_MoveProcessorLast("ALARM"), 0);
  for (const char* code : {"AI", "DI", "ZZ"}) EXPECT_EQ(tbl_Index(code), -1) << code;
  // Tables are still opened by name.
  EXPECT_EQ(tbl_Data("AI"), dir_Lookup("kt_AI"));
  EXPECT_NE(tbl_Data("AI"), nullptr);
  EXPECT_EQ(tbl_Data("DI"), nullptr);
  // A table that no device or processor lists counts as kind 1 with owner 0. The same table turns
  // to kind 0 further down, once a device lists it.
  EXPECT_EQ(tbl_Kind("AI"), 1);
  EXPECT_EQ(tbl_OwnerPid("AI"), 0);
  // A directory that appears later is attached at the next call.
  const char* codes[5] = {"AI", "DI", nullptr, nullptr, nullptr};
  ASSERT_NE(suite_CreateDevices({dir_Device("tarix", 3, codes, nullptr)}, true), nullptr);
  EXPECT_NE(dev_Find("tarix", 3), nullptr);
  // There is still no processor section, so the device tables start at index 0.
  EXPECT_EQ(tbl_Index("AI"), 0);
  EXPECT_EQ(tbl_Kind("AI"), 0);
  EXPECT_EQ(tbl_Data("AI"), dir_Lookup("kt_AI"));
}

// The diagnostics codes follow the D records and are present when L >= 4 + 790 D (L counts the
// count word). Without codes, the bytes behind the records are the table's reader slots: here
// they hold "ZZ", and a table ZZ exists, so reading them as codes would show.
struct DiagCase {
  uint32_t devices;
  // Also the index into the name list of dir_DiagCaseName, so a new form needs an entry there.
  int length;  // 0: without codes (4 + 788 D); 1: 790 D; 2: with codes (4 + 790 D)
};

class SuiteDiagCodes : public testing::TestWithParam<DiagCase> {};

TEST_P(SuiteDiagCodes, PresentOnlyWhenTheyFitBehindTheRecords) {
  const DiagCase c = GetParam();
  const uint32_t D = c.devices;
  // The records end at 4 + 788 D. For D = 1, 2, 3 that is 792, 1580 and 2368, while 790 D is 790,
  // 1580 and 2370: just short of the end, exactly at it, and two bytes beyond. None of these
  // leaves room for the codes, which need 794, 1584 and 2374.
  const uint32_t L = c.length == 0 ? 4 + 788 * D : c.length == 1 ? 790 * D : 4 + 790 * D;
  const bool present = c.length == 2;
  std::string user(4 + 788 * D, '\0');
  le_StoreU32(&user[0], D);
  for (uint32_t n = 0; n < D; ++n) {
    // Within a record the number lies at 34 and the five table codes start at 48. Fields left
    // alone stay zero.
    char* r = &user[4 + 788 * n];
    memcpy(r, "tarix", 5);
    le_StoreU16(r + 34, static_cast<uint16_t>(n + 1));
    memcpy(r + 48, "A", 1);
    r[49] = static_cast<char>('0' + n);
  }
  // Device 1 gets two zero bytes, which stand for "no diagnostics table"; the others get Q0 and
  // Q2. Its slot must still be filled, because the codes are found by position.
  if (present)
    for (uint32_t n = 0; n < D; ++n) user += (n == 1) ? std::string(2, '\0') : "Q" + std::to_string(n);
  void* base = suite_CreateRaw("kt_device", L, user);
  ASSERT_NE(base, nullptr);
  // 132 is the 128 bytes before the user data plus the count word. Six bytes cover the code
  // positions of up to three devices.
  if (!present) memcpy(static_cast<char*>(base) + 132 + 788 * D, "ZZZZZZ", 6);  // trailer bytes
  ASSERT_NE(suite_CreateTable(dir_Table("ZZ"), 0), nullptr);
  // The Q tables exist in each case, so an index of -1 for one of them can only come from the
  // listing. The A tables are left out on purpose, for the opposite reason.
  for (uint32_t n = 0; n < D; ++n)
    ASSERT_NE(suite_CreateTable(dir_Table(("Q" + std::to_string(n)).c_str()), 0), nullptr);

  // With D = 1, 790 D is too short for the record itself: a section that lists nothing usable.
  const uint32_t listed = (L - 4) / 788 < D ? (L - 4) / 788 : D;
  // For D = 1 and L = 790, (790 - 4) / 788 is 0, so the count of 1 is cut to none. For D = 3 and L
  // = 2370, 2366 / 788 still gives 3.
  ASSERT_EQ(dev_Count(), listed);
  for (uint32_t n = 0; n < D; ++n) {
    if (n < listed) {
      EXPECT_EQ(tbl_Index(("A" + std::to_string(n)).c_str()), -1);  // listed, no data section
    }
    const char* code = n < listed ? dev_DiagCode(dev_Record(n)) : nullptr;
    std::string want = "Q" + std::to_string(n);
    if (present && n != 1) {
      ASSERT_NE(code, nullptr) << n;
      EXPECT_EQ(std::string(code, 2), want);
      // Without a processor section the device tables start at 0 and the diagnostics table is the
      // sixth of its device: Q0 has index 5 and Q2 has 17.
      EXPECT_EQ(tbl_Index(want.c_str()), static_cast<int>(6 * n + 5)) << n;
      EXPECT_EQ(tbl_Kind(want.c_str()), 1) << n;
    } else {
      EXPECT_EQ(code, nullptr) << n;
      EXPECT_EQ(tbl_Index(want.c_str()), -1) << n;
    }
  }
  EXPECT_EQ(tbl_Index("ZZ"), -1);
  EXPECT_EQ(tbl_Kind("ZZ"), 1);  // served as an unlisted table
  EXPECT_EQ(tbl_OwnerPid("ZZ"), 0);
}

// The test framework accepts only unique names made of letters, digits and underscores, so the
// length form is spelled out, as in "D2WithCodes".
std::string dir_DiagCaseName(const testing::TestParamInfo<DiagCase>& i) {
  static const char* const kForm[] = {"WithoutCodes", "L790D", "WithCodes"};
  return "D" + std::to_string(i.param.devices) + kForm[i.param.length];
}

INSTANTIATE_TEST_SUITE_P(Devices, SuiteDiagCodes,
                         testing::Values(DiagCase{1, 0}, DiagCase{1, 1}, DiagCase{1, 2},
                                         DiagCase{2, 0}, DiagCase{2, 1}, DiagCase{2, 2},
                                         DiagCase{3, 0}, DiagCase{3, 1}, DiagCase{3, 2}),
                         dir_DiagCaseName);

TEST(SuiteDirectory, CountsThatDoNotFitTheSection) {
  // The count word claims 1000 devices in a section made for 2.
  const char* codes[5] = {"AI", nullptr, nullptr, nullptr, "CI"};
  ASSERT_NE(suite_CreateDevices({dir_Device("tarix", 1, codes, "DC"), dir_Device("tarix", 2, codes, "DC")}, true),
            nullptr);
  // Only the count word changes; the section keeps its length. A lookup that trusted the count
  // would walk far past the end.
  dir_PokeU32("kt_device", 0, 1000);
  ASSERT_NE(suite_CreateProcessors({{"ALARM", "Alarm", "AL", 0, 1, 0, 0}}), nullptr);
  // The largest value the word can hold, so multiplying it by the size of an entry does not fit in
  // 32 bits.
  dir_PokeU32("kt_datproc", 0, 0xFFFFFFFFu);
  ASSERT_NE(suite_CreateLoggers({{"resub", "L", 1, 0}}), nullptr);
  dir_PokeU32("kt_loggers", 0, 77);
  ASSERT_NE(suite_CreateTable(dir_Table("AI"), 0), nullptr);
  ASSERT_NE(suite_CreateTable(dir_Table("DC"), 0), nullptr);

  // The count is limited by what the length holds: (4 + 790 * 2 - 4) / 788 = 2 devices.
  EXPECT_EQ(dev_Count(), 2u);
  EXPECT_EQ(shm_ProcessorCount(), 1u);
  EXPECT_EQ(shm_LoggerCount(), 1u);
  EXPECT_EQ(dev_Find("tarix", 2), dev_Record(1));
  EXPECT_EQ(dev_Find("tarix", 3), nullptr);
  EXPECT_EQ(dev_DiagCode(dev_Record(0)), nullptr);  // behind a count that does not stand
  // One processor comes first, so the first table of device 0 has index 1.
  EXPECT_EQ(tbl_Index("AI"), 1);
  // The DC table does exist, so -1 shows that the codes were ignored, not that the section was
  // missing.
  EXPECT_EQ(tbl_Index("DC"), -1);
  // A name that matches nothing makes the search run through the whole list, which tests its end.
  EXPECT_EQ(shm_FindLogger("nobody"), 0);
  EXPECT_EQ(shm_FindDataProcessor("nobody"), nullptr);

  // A section whose user length is below its count word.
  ASSERT_NE(suite_CreateRaw("kt_errors", 2, std::string("\x05\x00", 2)), nullptr);
  const ErrorsSection* e = shm_Errors();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->length, 2u);
  // Two bytes cannot hold the count word, so the 5 stored there must not be read as a count.
  EXPECT_EQ(e->count, 0u);
  EXPECT_EQ(e->new_slots, e->old_slots);
}

TEST(SuiteDirectory, DirectoryThatGrowsAfterFirstUse) {
  // Room for 2 processors and 3 devices; the server lists 1 and 1 at first.
  std::string procs(4 + 60 * 2, '\0');
  le_StoreU32(&procs[0], 1);
  memcpy(&procs[4], "ALARM", 5);
  memcpy(&procs[4 + 34], "AL", 2);
  // The second entry starts at 4 + 60. It is complete from the start but lies behind the count of
  // 1, so it stays unlisted until the count grows.
  memcpy(&procs[64], "SYSER", 5);
  memcpy(&procs[64 + 34], "SY", 2);
  le_StoreU32(&procs[64 + 40], 777);
  ASSERT_NE(suite_CreateRaw("kt_datproc", static_cast<uint32_t>(procs.size()), procs), nullptr);
  std::string devs(4 + 788 * 3, '\0');
  le_StoreU32(&devs[0], 1);
  // All three device records are filled now, with the pid at offset 780; only the first is
  // counted.
  for (int n = 0; n < 3; ++n) {
    char* r = &devs[4 + 788 * n];
    memcpy(r, "tarix", 5);
    le_StoreU16(r + 34, static_cast<uint16_t>(n));
    r[48] = 'A', r[49] = static_cast<char>('0' + n);
    r[50] = 'D', r[51] = static_cast<char>('0' + n);
    le_StoreU32(r + 780, 9000 + n);
  }
  ASSERT_NE(suite_CreateRaw("kt_device", static_cast<uint32_t>(devs.size()), devs), nullptr);
  for (const char* code : {"AL", "SY", "A0", "D0", "A1", "D1", "A2", "D2"})
    ASSERT_NE(suite_CreateTable(dir_Table(code), 0), nullptr);

  EXPECT_EQ(tbl_Index("A0"), 1);  // the cache is sized now: 1 + 6
  // These calls fill the cache for indices 1 and 2 with A0 and D0. After the growth index 2
  // belongs to A0, so an entry kept by index alone would hand out D0's section.
  EXPECT_EQ(tbl_Data("A0"), dir_Lookup("kt_A0"));
  EXPECT_EQ(tbl_Data("D0"), dir_Lookup("kt_D0"));
  EXPECT_EQ(tbl_Conf("D0"), dir_Lookup("kt_D0_conf"));

  // The server lists a second processor and two more devices: every index moves up by one.
  dir_PokeU32("kt_datproc", 0, 2);
  dir_PokeU32("kt_device", 0, 3);
  struct Case {
    const char* code;
    int index;
    int64_t pid;
  };
  // With two processors "A1" becomes 2 + 6 + 0 = 8 and "d2" becomes 2 + 12 + 1 = 15.
  const Case cases[] = {{"SY", 1, 777},   {"A0", 2, 9000},  {"D0", 3, 9000}, {"A1", 8, 9001},
                        {"D1", 9, 9001},  {"A2", 14, 9002}, {"d2", 15, 9002}};
  for (const Case& c : cases) {
    // Sections carry the upper-case code in their names, so the expected name for "d2" is built
    // from "D2".
    std::string up = c.code;
    up[0] = static_cast<char>(toupper(up[0]));
    EXPECT_EQ(tbl_Index(c.code), c.index) << c.code;
    EXPECT_EQ(tbl_Data(c.code), dir_Lookup("kt_" + up)) << c.code;
    EXPECT_EQ(tbl_Conf(c.code), dir_Lookup("kt_" + up + "_conf")) << c.code;
    EXPECT_EQ(tbl_Event(c.code), dir_Lookup("kt_" + up + "_event")) << c.code;
    EXPECT_EQ(tbl_OwnerPid(c.code), c.pid) << c.code;
    EXPECT_EQ(tbl_Kind(c.code), c.code[0] == 'S' ? 1 : 0) << c.code;
  }
}

TEST(SuiteDirectory, MoveProcessorLast) {
  std::vector<SuiteProcessor> procs = {{"ALARM", "a", "P0", 0, 1, 0, 1},
                                       {"DERIVED", "d", "P1", 0, 1, 0, 2},
                                       {"SYSER", "s", "P2", 0, 1, 0, 3}};
  ASSERT_NE(suite_CreateProcessors(procs), nullptr);
  const char* codes[5] = {"AI", nullptr, nullptr, nullptr, nullptr};
  ASSERT_NE(suite_CreateDevices({dir_Device("tarix", 3, codes, nullptr)}, true), nullptr);
  for (const char* code : {"P0", "P1", "P2", "AI"}) ASSERT_NE(suite_CreateTable(dir_Table(code), 0), nullptr);
  EXPECT_EQ(tbl_Index("P0"), 0);
  EXPECT_NE(tbl_Conf("P0"), nullptr);  // cached at index 0

  // The name is matched without regard to case. The entries behind it move up one place and keep
  // their order.
  EXPECT_EQ(shm_MoveProcessorLast("alarm"), 0);
  const char* order[] = {"DERIVED", "SYSER", "ALARM"};
  for (uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(shm_Processor(i)->name, order[i]) << i;
  EXPECT_EQ(tbl_Index("P0"), 2);
  EXPECT_EQ(tbl_Index("P1"), 0);
  EXPECT_EQ(tbl_Conf("P0"), dir_Lookup("kt_P0_conf"));
  // P1 now has index 0, where P0 was cached before the move, so a stale entry would return P0's
  // section here.
  EXPECT_EQ(tbl_Data("P1"), dir_Lookup("kt_P1"));
  EXPECT_EQ(tbl_OwnerPid("P0"), 1);
  // The number of processors is unchanged, so the device tables keep their indices.
  EXPECT_EQ(tbl_Index("AI"), 3);
  // An unknown name is no error and leaves the order as it was: SYSER is still in the middle and
  // is moved by the next call.
  EXPECT_EQ(shm_MoveProcessorLast("nobody"), 0);
  EXPECT_EQ(shm_MoveProcessorLast("syser"), 0);
  EXPECT_STREQ(shm_Processor(2)->name, "SYSER");
  // The move was a locked change: the lock is free again.
  void* b = suite_Section("kt_datproc");
  EXPECT_EQ(le_U16At(b, SHM_TC_OWNER), 0);
}

TEST(SuiteDirectory, ErrorSectionSlots) {
  ASSERT_NE(suite_CreateErrors(3, false), nullptr);
  const ErrorsSection* e = shm_Errors();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->length, 4u + 443 * 3);
  EXPECT_EQ(e->count, 3u);
  EXPECT_EQ(e->old_slots, e->base + 132);
  // A source takes 443 bytes: 57 in the old form and 386 in the new. The old slots of all three
  // sources come first, so the new ones start 171 bytes later.
  EXPECT_EQ(e->new_slots, e->base + 132 + 57 * 3);
  // What a source writes into its new-form slot is what the server reads.
  memcpy(e->new_slots + 386 + 131, "CAN'T SCAN DEVICE -1460", 24);
  std::string text;
  EXPECT_TRUE(suite_ReadErrorText(1, &text));
  EXPECT_EQ(text, "CAN'T SCAN DEVICE -1460");
  // Three sources are numbered 0 to 2, so 3 must be refused.
  EXPECT_FALSE(suite_ReadErrorText(3, &text));
}

TEST(SuiteDirectory, ErrorSectionOldForm) {
  ASSERT_NE(suite_CreateErrors(4, true), nullptr);
  const ErrorsSection* e = shm_Errors();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->length, 57u * 4);
  // The old form's length is a plain multiple of 57 and leaves out the count word, so the count
  // comes from 228 / 57 = 4.
  EXPECT_EQ(e->count, 4u);
  EXPECT_EQ(e->new_slots, e->old_slots);
  memcpy(e->old_slots + 57 + 26, "CAN'T SCAN", 11);
  std::string text;
  EXPECT_TRUE(suite_ReadErrorText(1, &text));
  EXPECT_EQ(text, "CAN'T SCAN");
  // The last old slot's text runs past L: only the part inside is read.
  memcpy(e->old_slots + 3 * 57 + 26, "0123456789012345678901234567890", 31);
  EXPECT_TRUE(suite_ReadErrorText(3, &text));
  // The slots start 4 bytes into the user data, so this text starts at 4 + 3 * 57 + 26 = 201. Of
  // the 228 bytes, 27 remain, and the other four characters are dropped.
  EXPECT_EQ(text, "012345678901234567890123456");
}

// The device record as the server and a driver leave it, against python3's struct.
TEST(SuiteDirectory, DeviceRecordBytesAgainstPythonStruct) {
  SuiteDevice d;
  d.driver = "tarix_sc9";  // full field, no terminator
  d.name = "DOVU1";
  // Two different bytes, so a wrong byte order would show in the comparison.
  d.number = 0x1234;
  d.folder = "tarix_3";
  d.codes[0] = "AI", d.codes[1] = "DI", d.codes[2] = "AO", d.codes[3] = "DO", d.codes[4] = "CI";
  d.diag = "DC";
  d.config = "CFG";
  ASSERT_NE(suite_CreateDevices({d}, true), nullptr);
  DeviceRecord* r = dev_Find("TARIX", 0x1234);
  ASSERT_NE(r, nullptr);
  unsigned char* b = reinterpret_cast<unsigned char*>(r);
  b[offsetof(DeviceRecord, running)] = 1;
  le_StoreI32(b + offsetof(DeviceRecord, achieved_ms), -250);
  TimeStamp next{1000000, 500, 0};
  time_Store(b + offsetof(DeviceRecord, next_scan), &next);
  b[offsetof(DeviceRecord, busy)] = 1;
  le_SetU32At(b, offsetof(DeviceRecord, pid), 0x12345678u);
  b[offsetof(DeviceRecord, started)] = 1;
  // The "<" format adds no padding, so each gap in the record is spelled out as a field of its own
  // and the 788 bytes are checked before printing.
  std::string want = dir_Python(
      "import struct,sys\n"
      "r=struct.pack(\"<9s25sH12s10sBB704siihhB3sIB3s\",b\"tarix_sc9\",b\"DOVU1\",0x1234,b\"tarix_3\","
      "b\"AIDIAODOCI\",1,0,b\"CFG\",-250,1000000,500,0,1,b\"\",0x12345678,1,b\"\")\n"
      "assert len(r)==788\n"
      "sys.stdout.write((r+b\"DC\").hex())");
  // 790 bytes: the one record and, right behind it, the two bytes of its diagnostics code.
  EXPECT_EQ(dir_Hex(b, 790), want);
  // The header of a data section, as the server writes it and a driver completes it.
  ASSERT_NE(suite_CreateTable(dir_Table("AI", 12), 0), nullptr);
  ChannelTableHeader* h = tbl_Header("AI");
  ASSERT_NE(h, nullptr);
  unsigned char* hb = reinterpret_cast<unsigned char*>(h);
  le_SetU16At(hb, offsetof(ChannelTableHeader, last_error), 1460);
  // More than 16 bits can hold, so a field that is too narrow would show. The negative time below
  // does the same for the sign.
  le_SetU32At(hb, offsetof(ChannelTableHeader, scan_ms), 70000);
  TimeStamp t{-5, 999, 3};
  time_Store(hb + offsetof(ChannelTableHeader, time), &t);
  want = dir_Python(
      "import struct,sys\n"
      "sys.stdout.write(struct.pack(\"<2sHHHIihh\",b\"AI\",8,12,1460,70000,-5,999,3).hex())");
  EXPECT_EQ(dir_Hex(hb, 20), want);
  // The section lengths of the layout conventions.
  EXPECT_EQ(le_U32At(suite_Section("kt_device"), SHM_TC_LENGTH), 4u + 790);
  // A header of 20 bytes, then 8 bytes for each of the 12 channels.
  EXPECT_EQ(le_U32At(suite_Section("kt_AI"), SHM_TC_LENGTH), 20u + 8 * 12);
  EXPECT_EQ(le_U32At(suite_Section("kt_AI_conf"), SHM_TC_LENGTH), 216u * 12);
  EXPECT_EQ(le_U32At(suite_Section("kt_AI_event"), SHM_TC_LENGTH), 1u);  // 12 / 8 rounded down
}

TEST(SuiteDirectory, RequestRecords) {
  SuiteTable with = dir_Table("AO", 4);
  with.requests = true;
  ASSERT_NE(suite_CreateTable(with, 0), nullptr);
  ASSERT_NE(suite_CreateTable(dir_Table("BO", 4), 0), nullptr);
  // A table with requests has 264 more bytes per channel behind all the states: (8 + 264) * 4 + 20
  // = 1108.
  EXPECT_EQ(le_U32At(suite_Section("kt_AO"), SHM_TC_LENGTH), (8u + 264) * 4 + 20);
  unsigned char* states = tbl_States("AO");
  ASSERT_NE(states, nullptr);
  unsigned char* req = states + 8 * 4 + 264 * 2;  // channel 2's request record
  le_StoreU16(req + TBL_REQUEST_CODE_OFFSET, TBL_REQUEST_NEW_VALUE);
  uint16_t code = 0;
  EXPECT_TRUE(suite_ReadRequestCode("AO", 2, &code));
  EXPECT_EQ(code, TBL_REQUEST_NEW_VALUE);
  // BO was made without request records, so the read must fail although channel 2 exists.
  EXPECT_FALSE(suite_ReadRequestCode("BO", 2, &code));
  EXPECT_FALSE(suite_ReadRequestCode("AO", 4, &code));
}

TEST(SuiteDirectory, EventBitsOfTheServer) {
  SuiteDesc d;
  d.loggers = {{"resub", "L1", 1, 0}, {"hist", "L2", 1, 0}};
  d.tables = {dir_Table("AI", 20)};  // rows of 2 bytes: channels 16..19 have no bit
  ASSERT_EQ(suite_Create(d), 0);
  // Two loggers give three rows, one more than their number, each of 20 / 8 = 2 bytes.
  EXPECT_EQ(le_U32At(suite_Section("kt_AI_event"), SHM_TC_LENGTH), 2u * 3);
  EXPECT_TRUE(suite_SetEventBit("AI", 0, 0, true));
  EXPECT_TRUE(suite_SetEventBit("AI", 2, 9, true));
  EXPECT_FALSE(suite_SetEventBit("AI", 2, 16, true));
  EXPECT_FALSE(suite_SetEventBit("AI", 3, 0, true));
  const unsigned char* rows = static_cast<unsigned char*>(tbl_Event("AI")) + TBL_EVENTS_OFFSET;
  // Bits run from the highest down. Channel 0 in row 0 is 0x80 of byte 0; channel 9 in row 2 is
  // byte 2 * 2 + 1 = 5, second bit from the top, 0x40. The two refused calls must leave no trace.
  const unsigned char want[6] = {0x80, 0, 0, 0, 0, 0x40};
  EXPECT_EQ(memcmp(rows, want, 6), 0);
}

TEST(SuiteDirectory, StaleSectionsAreNotReused) {
  ASSERT_NE(suite_CreateTable(dir_Table("AI"), 0), nullptr);
  errno = 0;
  // Creating a table whose name is taken must fail and not attach to the old section, whose
  // contents may be stale.
  EXPECT_EQ(suite_CreateTable(dir_Table("AI"), 0), nullptr);
  EXPECT_EQ(errno, 183);
  // A host that starts after a crash clears the leftovers (sections and their mutexes) first.
  EXPECT_NE(test_Run(test_BinPath("suite_helper"), {"create"}), 0);
  // A file without the kt_ prefix in the same folder, to show that clearing removes only the
  // suite's own sections.
  test_WriteFile(os_RunDir() + "/Global/keep", "not the suite's");
  suite_Clear();
  int left = 0;
  // Searches the whole run folder, not just Global, and counts regular files whose names start
  // with kt_.
  for (auto& e : std::filesystem::recursive_directory_iterator(os_RunDir()))
    if (e.is_regular_file() && e.path().filename().string().rfind("kt_", 0) == 0) ++left;
  EXPECT_EQ(left, 0);
  EXPECT_EQ(test_ReadFile(os_RunDir() + "/Global/keep"), "not the suite's");
  // The same command that failed above must now succeed, so nothing left behind blocks a fresh
  // start.
  EXPECT_EQ(test_Run(test_BinPath("suite_helper"), {"create"}), 0);
}

// The server in another process: the driver side reads its directory and tables, writes the
// driver's fields, and the server reads them back.
TEST(SuiteDirectory, DriverSideOfASuiteInAnotherProcess) {
  // The sections must outlive the helper that made them, since all reads below happen after it has
  // ended.
  ASSERT_EQ(test_Run(test_BinPath("suite_helper"), {"create"}), 0);
  // python3 reads the section file as a third process would map it.
  EXPECT_EQ(dir_Python("import mmap,struct\n"
                       "f=open(\"" + os_RunDir() + "/Global/kt_device\",\"rb\")\n"
                       "m=mmap.mmap(f.fileno(),0,access=mmap.ACCESS_READ)\n"
                       "L,D=struct.unpack_from(\"<I12xI\",m,112)\n"
                       "c=132+788*D\n"
                       "print(len(m),L,D,m[132:141].rstrip(b\"\\0\").decode(),m[c:c+2].decode(),"
                       "m[c+4:c+6]==b\"X3\")"),
            std::to_string(108 + 2374 + 544) + " 2374 3 tarix DC True");
  DeviceRecord* dev = dev_Find("TARIX", 3);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(strncmp(dev->name, "DOVU1", 25), 0);
  EXPECT_EQ(strncmp(dev->folder, "tarix_3", 12), 0);
  EXPECT_EQ(memcmp(dev_DiagCode(dev), "DC", 2), 0);
  EXPECT_EQ(tbl_Index("ci"), 6);
  EXPECT_EQ(tbl_Index("X3"), 19);
  // The codes lie in the record one after another without terminators, so the lookup may take only
  // two characters from this pointer.
  ChannelTableHeader* h = tbl_Header(dev->codes[0]);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(le_U16At(h, offsetof(ChannelTableHeader, bpc)), 8);
  EXPECT_EQ(le_U16At(h, offsetof(ChannelTableHeader, count)), 16);
  ChannelRecord* recs = tbl_ConfRecords("AI");
  ASSERT_NE(recs, nullptr);
  EXPECT_STREQ(chan_GetTag(recs + 1), "TI-101.PV");
  EXPECT_STREQ(chan_GetDescription(recs + 1), "Reactor inlet temperature");
  EXPECT_STREQ(chan_GetUnits(recs + 1), "degC");
  EXPECT_EQ(tbl_OwnerPid("MB"), 4200);
  EXPECT_EQ(shm_FindLogger("trend"), 2);

  void* ai = tbl_Data("AI");
  // The driver's fields are written as one change under the lock of the AI data section, which has
  // to be free again before the helper reads.
  ASSERT_EQ(shm_Lock(ai), 0);
  unsigned char* d = reinterpret_cast<unsigned char*>(dev);
  d[offsetof(DeviceRecord, running)] = 1;
  d[offsetof(DeviceRecord, started)] = 1;
  // The pid of this process, passed to the helper on its command line below so that it knows which
  // value to expect.
  le_SetU32At(d, offsetof(DeviceRecord, pid), static_cast<uint32_t>(getpid()));
  le_StoreI32(d + offsetof(DeviceRecord, achieved_ms), 250);
  TimeStamp next{1000000, 500, 0};
  time_Store(d + offsetof(DeviceRecord, next_scan), &next);
  le_SetU16At(h, offsetof(ChannelTableHeader, last_error), 1460);
  le_SetU32At(h, offsetof(ChannelTableHeader, scan_ms), 123);
  unsigned char* states = tbl_States("AI");
  le_StoreU32(states + 4 * 2, 0x21);
  // The 16 states of 4 bytes come first and the 16 values follow, so channel 2 has its state at 8
  // and its value at 64 + 8 = 72.
  le_StoreF32(states + 4 * 16 + 4 * 2, 1.5f);
  ASSERT_EQ(shm_Unlock(ai), 0);
  le_StoreU32(tbl_States("di") + 4 * 15, 1);
  EXPECT_EQ(test_Run(test_BinPath("suite_helper"), {"expect", std::to_string(getpid())}), 0);
}
