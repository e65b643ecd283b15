#include "framework/syserr/errors.h"

#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"
#include "framework/shm/section.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "framework/sys/timestamp.h"
#include "platform/winerr.h"
#include "support/testenv.h"
#include "tools/suitestub/suitestub.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ErrSlot {
  uint8_t type = 0;
  std::string name;
  std::string text;
  bool operator==(const ErrSlot&) const = default;
};
std::ostream& operator<<(std::ostream& o, const ErrSlot& s) {
  return o << "{" << int{s.type} << ", \"" << s.name << "\", \"" << s.text << "\"}";
}

unsigned char* err_Errors() { return static_cast<unsigned char*>(suite_Section("kt_errors")); }
uint32_t err_L() { return le_U32At(err_Errors(), SHM_TC_LENGTH); }

// User data offset of slot i of the form.
uint32_t err_SlotOffset(uint32_t i, bool old) {
  uint32_t L = err_L();
  uint32_t pairs = L >= 4 ? (L - 4) / ERROR_SLOT_PAIR_SIZE : 0;
  return old ? 4 + ERROR_SLOT_OLD_SIZE * i
             : 4 + ERROR_SLOT_OLD_SIZE * pairs + ERROR_SLOT_NEW_SIZE * i;
}

// Writes a slot as a server or an earlier process left it (as much of it as lies inside L).
void err_PutSlot(uint32_t i, bool old, const ErrSlot& s) {
  const uint32_t size = old ? ERROR_SLOT_OLD_SIZE : ERROR_SLOT_NEW_SIZE;
  const uint32_t name_size = old ? ERR_OLD_NAME_SIZE : ERR_NEW_NAME_SIZE;
  const uint32_t text_off = old ? ERR_OLD_TEXT_OFFSET : ERR_NEW_TEXT_OFFSET;
  std::vector<unsigned char> b(size, 0);
  b[0] = s.type;
  memcpy(&b[1], s.name.data(), s.name.size() < name_size ? s.name.size() : name_size - 1);
  memcpy(&b[text_off], s.text.data(), s.text.size());
  uint32_t off = err_SlotOffset(i, old), L = err_L();
  ASSERT_EQ(shm_WriteTable(err_Errors(), b.data(), off + size <= L ? size : L - off, off), 0);
}

ErrSlot err_GetSlot(uint32_t i, bool old) {
  const unsigned char* s = err_Errors() + SHM_USER_OFFSET + err_SlotOffset(i, old);
  const uint32_t name_size = old ? ERR_OLD_NAME_SIZE : ERR_NEW_NAME_SIZE;
  ErrSlot r;
  r.type = s[0];
  const char* name = reinterpret_cast<const char*>(s + 1);
  r.name.assign(name, strnlen(name, name_size));
  std::string text;
  EXPECT_TRUE(suite_ReadErrorText(i, &text)) << i;
  r.text = text;
  return r;
}

// A reader of the errors section that never waits (a made-up pid in new reader slot 4): each
// notification of the section counts one miss there.
uint32_t err_ReaderMissedOffset() { return le_U32At(err_Errors(), SHM_TC_SLOTS) + 60 + 3 * 8 + 6; }
void err_AddReader() {
  le_SetU32At(err_Errors(), le_U32At(err_Errors(), SHM_TC_SLOTS) + 60 + 3 * 8, 4242);
}
uint16_t err_Notified() { return le_U16At(err_Errors(), err_ReaderMissedOffset()); }

// The system-error processor with a digital output table "SY" of 8 channels, two loggers.
SuiteDesc err_Desc(uint32_t slots = 4, bool old = false) {
  SuiteDesc d;
  d.processors = {{"SYSER", "System errors", "SY", 0, 1, 0, 0}};
  d.loggers = {{"resub", "a_bc_defghijklmnop_qr_stu_v", 1, 0},
               {"hist", "LONG_LOGGER_NAME_EXPORT", 1, 0}};
  SuiteTable t;
  t.code = "SY";
  t.bpc = 4;
  t.count = 8;
  d.tables = {t};
  d.error_slots = slots;
  d.errors_old_form = old;
  return d;
}

struct ErrChannel {
  uint16_t channel;  // 1-based
  const char* tag;
  const char* desc;
};
void err_Channels(const std::vector<ErrChannel>& channels) {
  for (const ErrChannel& c : channels) {
    ChannelRecord r{};
    r.bytes[CHAN_D(type)] = CHAN_KIND_DO;
    chan_SetFlags(&r, CHAN_D_ENABLE);
    chan_SetTag(&r, c.tag);
    chan_SetDescription(&r, c.desc);
    ASSERT_TRUE(suite_WriteRecord("SY", c.channel - 1, &r));
  }
}

uint32_t err_State(uint16_t channel) {
  uint32_t s = 0xFFFFFFFF;
  EXPECT_TRUE(suite_ReadState("SY", channel - 1, &s));
  return s;
}
void err_SetState(uint16_t channel, uint32_t state) {
  unsigned char b[4];
  le_StoreU32(b, state);
  ASSERT_EQ(shm_WriteTable(suite_Section("kt_SY"), b, 4, 20 + 4u * (channel - 1)), 0);
}
// The 32 bytes of HighStateText and of AlarmText as they stand.
std::string err_Field(uint16_t channel, uint32_t off) {
  ChannelRecord r;
  EXPECT_TRUE(suite_ReadRecord("SY", channel - 1, &r));
  return std::string(reinterpret_cast<const char*>(r.bytes + off), 32);
}
std::string err_High(uint16_t channel) {
  std::string f = err_Field(channel, CHAN_D(high_state_text));
  return f.substr(0, strnlen(f.c_str(), 32));
}

}  // namespace

// Another process registers as the scanner does, reports, is restarted and clears.
TEST(ErrReport, ASourceProcessReachesTheTableAndItsChannel) {
  ASSERT_EQ(suite_Create(err_Desc()), 0);
  err_Channels({{2, "SYS.DOVU2", "DOVU2"}, {3, "SYS.DOVU1", "DOVU1"}});
  const std::string helper = test_BinPath("err_helper");
  TimeStamp before;
  time_Now(&before);
  ASSERT_EQ(test_Run(helper, {"reg", "2", "DOVU1", "report", "CAN'T SCAN DEVICE -0005"}), 0);
  EXPECT_EQ(err_GetSlot(0, false), (ErrSlot{2, "DOVU1", "CAN'T SCAN DEVICE -0005"}));
  EXPECT_EQ(err_High(3), "CAN'T SCAN DEVICE -0005");
  EXPECT_EQ(err_Field(3, CHAN_D(alarm_text)), err_Field(3, CHAN_D(high_state_text)));
  EXPECT_EQ(err_State(3) & 1, 1u);
  EXPECT_EQ(err_State(2), 0u);
  ChannelTableHeader h;
  ASSERT_TRUE(suite_ReadHeader("SY", &h));
  EXPECT_GE(h.time.seconds, before.seconds);
  EXPECT_LE(h.time.seconds, before.seconds + 60);

  // A restart finds the slot again by type and name in any case and takes the raised channel's
  // text back into it; a clear empties the slot and lowers the channel, keeping its texts.
  err_PutSlot(0, false, {2, "DOVU1", "stale"});
  ASSERT_EQ(test_Run(helper, {"reg", "2", "dovu1"}), 0);
  EXPECT_EQ(err_GetSlot(0, false), (ErrSlot{2, "dovu1", "CAN'T SCAN DEVICE -0005"}));
  ASSERT_EQ(test_Run(helper, {"reg", "2", "DOVU1", "clear"}), 0);
  EXPECT_EQ(err_GetSlot(0, false), (ErrSlot{2, "DOVU1", ""}));
  EXPECT_EQ(err_State(3) & 1, 0u);
  EXPECT_EQ(err_High(3), "CAN'T SCAN DEVICE -0005");
  EXPECT_EQ(err_GetSlot(1, false), (ErrSlot{}));
}

TEST(ErrReport, RepeatedCaseOnlyAndEmptyReports) {
  ASSERT_EQ(suite_Create(err_Desc()), 0);
  err_Channels({{1, "SYS.DOVU1", "DOVU1"}});
  err_AddReader();
  err_Register(ERR_SOURCE_SCANNER, "DOVU1");
  errno = 4321;
  os_SetLastError(winerr::XML_PARSE_ERROR);

  err_Report("CAN'T SCAN DEVICE -%04d", 5);
  EXPECT_EQ(err_GetSlot(0, false).text, "CAN'T SCAN DEVICE -0005");
  EXPECT_EQ(err_Notified(), 1);
  EXPECT_EQ(err_State(1), 1u);
  // A marker in the SYSER header's time stamp shows whether the channel part ran again.
  unsigned char marker[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(shm_WriteTable(suite_Section("kt_SY"), marker, 8, 12), 0);

  err_Report("CAN'T SCAN DEVICE -%04d", 5);
  err_Report("can't scan device -0005");
  EXPECT_EQ(err_Notified(), 1) << "an unchanged text notifies nobody";
  ChannelTableHeader h;
  ASSERT_TRUE(suite_ReadHeader("SY", &h));
  EXPECT_EQ(h.time.seconds, 1);

  err_Report("%s", "");  // an empty text clears
  EXPECT_EQ(err_GetSlot(0, false).text, "");
  EXPECT_EQ(err_Notified(), 2);
  EXPECT_EQ(err_State(1), 0u);
  EXPECT_EQ(err_High(1), "CAN'T SCAN DEVICE -0005");

  err_SetState(1, 1);
  err_Clear();  // nothing to clear: the channel is not lowered
  EXPECT_EQ(err_Notified(), 2);
  EXPECT_EQ(err_State(1), 1u);

  EXPECT_EQ(errno, 4321);
  EXPECT_EQ(os_GetLastError(), winerr::XML_PARSE_ERROR);
}

TEST(ErrReport, LongTextsAreCutAndNeverCompareEqual) {
  ASSERT_EQ(suite_Create(err_Desc()), 0);
  err_Channels({{1, "SYS.DOVU1", "DOVU1"}});
  err_AddReader();
  err_Register(ERR_SOURCE_SCANNER, "DOVU1");
  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('A' + i % 26);
  err_Report("%s", text.c_str());
  EXPECT_EQ(err_GetSlot(0, false).text, text.substr(0, 80));
  EXPECT_EQ(err_Field(1, CHAN_D(high_state_text)), text.substr(0, 32)) << "full, unterminated";
  EXPECT_EQ(err_Field(1, CHAN_D(alarm_text)), text.substr(0, 32));
  EXPECT_EQ(err_Notified(), 1);
  err_Report("%s", text.c_str());
  EXPECT_EQ(err_Notified(), 2) << "the stored 80 characters differ from the new 100";

  // At most 121 characters are formatted; a shorter text pads the record's fields with zeros.
  err_Report("%s%s", text.c_str(), text.c_str());
  EXPECT_EQ(err_GetSlot(0, false).text, text.substr(0, 80));
  err_Report("short");
  EXPECT_EQ(err_Field(1, CHAN_D(alarm_text)), std::string("short") + std::string(27, '\0'));
}

// Which slot a registration claims, in both forms of the section. Each case is a process of
// its own: the sections are made once per process.
struct ErrSlotCase {
  const char* what;
  bool old;
  uint32_t slots;
  std::vector<std::pair<uint32_t, ErrSlot>> before;
  uint8_t type;
  std::string name;
  int expect;          // slot index, -1 for none
  std::string stored;  // its name afterwards
};
void PrintTo(const ErrSlotCase& c, std::ostream* o) { *o << c.what; }

const std::string kLong129(129, 'n');
const ErrSlotCase kSlotCases[] = {
    {"another type's slot of that name is not taken", false, 3, {{0, {3, "DOVU1", "x"}}}, 2,
     "DOVU1", 1, "DOVU1"},
    {"a restarted source reclaims its slot in any case", false, 3, {{1, {2, "dovu1", "old"}}}, 2,
     "DOVU1", 1, "DOVU1"},
    {"names are kept to 129 characters and found again by them", false, 3,
     {{2, {2, kLong129, ""}}}, 2, kLong129 + "tail", 2, kLong129},
    {"no free slot", false, 2, {{0, {1, "A", ""}}, {1, {1, "B", ""}}}, 2, "C", -1, ""},
    {"old form: the last free slot", true, 4, {{3, {5, "X", ""}}}, 2, "NEW", 2, "NEW"},
    {"old form: reclaimed by type and name", true, 4, {{0, {2, "NEW", "t"}}}, 2, "new", 0, "new"},
    {"old form: names are kept to 24 characters", true, 4, {}, 2,
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 3, "ABCDEFGHIJKLMNOPQRSTUVWX"},
    {"old form: no free slot", true, 1, {{0, {1, "A", ""}}}, 2, "C", -1, ""},
};

class ErrSlotChoice : public ::testing::TestWithParam<ErrSlotCase> {};

TEST_P(ErrSlotChoice, Claims) {
  const ErrSlotCase& c = GetParam();
  SuiteDesc d = err_Desc(c.slots, c.old);
  d.with_processors = false;  // no SYSER: only the slot part
  d.tables.clear();
  ASSERT_EQ(suite_Create(d), 0);
  for (const auto& [i, s] : c.before) err_PutSlot(i, c.old, s);
  std::vector<ErrSlot> want;
  for (uint32_t i = 0; i < c.slots; ++i) want.push_back(err_GetSlot(i, c.old));

  err_Register(c.type, c.name.c_str());
  errno = 77;
  err_Report("E1");
  EXPECT_EQ(errno, 77);
  if (c.expect >= 0) want[c.expect] = {c.type, c.stored, "E1"};
  for (uint32_t i = 0; i < c.slots; ++i) EXPECT_EQ(err_GetSlot(i, c.old), want[i]) << i;
}
INSTANTIATE_TEST_SUITE_P(ErrReport, ErrSlotChoice, ::testing::ValuesIn(kSlotCases));

// Old form, 3 slots: the last slot's text would end 4 bytes past L, in the reader slots.
TEST(ErrReport, LastOldSlotEndsInsideTheSection) {
  ASSERT_EQ(suite_Create(err_Desc(3, true)), 0);
  const uint32_t L = err_L();
  ASSERT_EQ(L, 171u);
  const char* beyond = reinterpret_cast<const char*>(err_Errors() + SHM_USER_OFFSET + L);
  const std::string past(beyond, 4);
  const std::string text30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
  err_Register(ERR_SOURCE_SCANNER, "LAST");
  err_Report("%s", text30.c_str());
  EXPECT_EQ(err_GetSlot(2, true), (ErrSlot{2, "LAST", text30.substr(0, 26)}));
  EXPECT_EQ(std::string(beyond, 4), past);
  err_Register(ERR_SOURCE_SCANNER, "MIDDLE");
  err_Report("%s", text30.c_str());
  EXPECT_EQ(err_GetSlot(1, true), (ErrSlot{2, "MIDDLE", text30}));
}

// Sections whose count word promises slots that are not there: nothing is written anywhere.
struct ErrBoundCase {
  const char* what;
  uint32_t length;
  uint32_t count;
  uint32_t taken;  // new slots filled beforehand
};
void PrintTo(const ErrBoundCase& c, std::ostream* o) { *o << c.what; }
const ErrBoundCase kBoundCases[] = {
    {"new form, 2 slots, count 5", 4 + 443 * 2, 5, 2},
    {"new form, room for 1 new slot, count 7", 4 + 443 * 2 - 386, 7, 1},
    {"shorter than the count word", 2, 9, 0},
    {"empty", 0, 0, 0},
};

class ErrSlotBounds : public ::testing::TestWithParam<ErrBoundCase> {};

TEST_P(ErrSlotBounds, NothingWritten) {
  const ErrBoundCase& c = GetParam();
  std::string user(4, '\0');
  le_StoreU32(user.data(), c.count);
  ASSERT_NE(suite_CreateRaw("kt_errors", c.length, user), nullptr);
  for (uint32_t i = 0; i < c.taken; ++i) err_PutSlot(i, false, {1, "S" + std::to_string(i), ""});
  unsigned char* base = err_Errors();
  const uint32_t size = le_U32At(base, offsetof(SectionHeader, data_size)) + SHM_HEADER_SIZE;
  const std::string all(reinterpret_cast<const char*>(base), size);
  err_Register(ERR_SOURCE_SCANNER, "DOVU1");
  err_Report("E1");
  err_Clear();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(base), size), all);
}
INSTANTIATE_TEST_SUITE_P(ErrReport, ErrSlotBounds, ::testing::ValuesIn(kBoundCases));

TEST(ErrReport, NothingBeforeRegistration) {
  ASSERT_EQ(suite_Create(err_Desc()), 0);
  err_Channels({{1, "SYS.DOVU1", "DOVU1"}});
  err_AddReader();
  errno = 1460;
  err_Report("CAN'T READ CONFIGURATION -%04d", 2);
  err_Clear();
  EXPECT_EQ(errno, 1460);
  EXPECT_EQ(err_GetSlot(0, false), (ErrSlot{}));
  EXPECT_EQ(err_Notified(), 0);
  EXPECT_EQ(err_State(1), 0u);
}

TEST(ErrReport, WithoutTheErrorsSectionNothingHappens) {
  SuiteDesc d = err_Desc();
  d.with_errors = false;
  ASSERT_EQ(suite_Create(d), 0);
  err_Channels({{1, "SYS.DOVU1", "DOVU1"}});
  errno = 5;
  err_Register(ERR_SOURCE_SCANNER, "DOVU1");
  err_Report("E1");
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(err_State(1), 0u);
}

TEST(ErrReport, SourceNameShortening) {
  struct Case {
    const char* type;  // the logger's code; nullptr: no logger entry
    const char* name;
    const char* shortened;
  } cases[] = {
      {"resub", "a_bc_defghijklmnop_qr_stu_v", "bc_defghijklmno_qr_stu_v"},
      {"RESUB_7", "site_ab_cdefghijklmnopq_rst_uvw", "ab_cdefghijklmn_rst_uvw"},
      {"resub", "site_ab_cdefghijklmnopq_rst_uvw_", "ab_cdefghijklmn_rst_uvw"},  // nothing after
      {"resub", "s_a_b_cccccccccccccccccccc_dddddddddddddddddddd_e_f",
       "a_b            _cccccccccccccc_dddddddddddddd_e"},
      {"resub", "s_a_b_cccccccccccccccccccc_dddddddddddddddddddd",
       "a_b            _ccccccccccccccc_ddddddddddddddd"},
      {"resub", "x__b_c_d_eeeeeeeeeeee", " _b            _c_d_e"},  // an empty field is a blank
      {"resub", "abcdefghij_klmnop_qrs", "abcdefghij_klmnop_qrs"},  // fewer than 4 underscores
      {"resub", "a_b_c_d_e", "a_b_c_d_e"},                          // at most 15 characters
      {"hist", "a_bc_defghijklmnop_qr_stu_v", "a_bc_defghijklmnop_qr_stu_v"},
      {"res", "a_bc_defghijklmnop_qr_stu_v", "a_bc_defghijklmnop_qr_stu_v"},
      {nullptr, "a_bc_defghijklmnop_qr_stu_v", "a_bc_defghijklmnop_qr_stu_v"},
      {"hist", "0123456789012345678901234567890123456789012345678901234567890",
       "01234567890123456789012345678901234567890123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerEntry e{};
    if (c.type) memcpy(e.type, c.type, strnlen(c.type, sizeof e.type));
    const LoggerEntry* le = c.type ? &e : nullptr;
    EXPECT_EQ(std::string(err_ShortenSourceName(le, c.name)), c.shortened);
    EXPECT_EQ(std::string(err_ExportSourceName(le, c.name)),
              "EXP " + std::string(c.shortened).substr(0, 43));
  }
  // A logger type field of 9 characters without a terminator is read within its field.
  LoggerEntry full{};
  memcpy(full.type, "resubXXXX", 9);
  memset(full.name, 'Z', sizeof full.name);
  EXPECT_STREQ(err_ShortenSourceName(&full, "a_bc_defghijklmnop_qr_stu_v"),
               "bc_defghijklmno_qr_stu_v");
}

// The SYSER channel a source is matched with, by type.
TEST(ErrReport, SyserChannelMatching) {
  ASSERT_EQ(suite_Create(err_Desc(8)), 0);
  err_Channels({{1, "SYS.RESUB", "bc_defghijklmno_qr_stu_v"},
                {2, "EXP LONG_LOGGER", "_name_export"},
                {3, "SYS.DOVU1", "DOVU1"},
                {4, "SYS.PLAIN", "a_bc_defghijklmnop_qr_stu_v"},
                {5, "EXP LONG_LOGGER_x", "_NAME_EXPORT"}});
  struct Case {
    const char* what;
    uint8_t type;
    const char* name;
    uint16_t channel;  // 0: none
  } cases[] = {
      {"a resub logger under its shortened name", 4, "a_bc_defghijklmnop_qr_stu_v", 1},
      {"any other type under its plain name", 2, "a_bc_defghijklmnop_qr_stu_v", 4},
      {"an exporting logger by tag and description", 5, "LONG_LOGGER_NAME_EXPORT", 2},
      {"a logger type without a logger entry under its plain name", 4, "DOVU1", 3},
      {"no channel: the slot alone", 2, "NOBODY", 0},
  };
  uint32_t slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    err_Register(c.type, c.name);
    err_Report("E %s", c.name);
    EXPECT_EQ(err_GetSlot(slot, false).text, std::string("E ") + c.name);
    for (uint16_t ch = 1; ch <= 8; ++ch) EXPECT_EQ(err_State(ch), ch == c.channel ? 1u : 0u) << ch;
    err_Clear();
    EXPECT_EQ(err_GetSlot(slot, false).text, "");
    if (c.channel) {
      EXPECT_EQ(err_State(c.channel), 0u);
    }
    ++slot;
  }
}

// The old form matches every type by description against the name cut to 24 characters and
// keeps 30 characters of a text in a slot (26 in the last one, which ends at L); the channel
// gets its 32.
TEST(ErrReport, OldFormWithSyserChannel) {
  ASSERT_EQ(suite_Create(err_Desc(4, true)), 0);
  err_Channels({{1, "SYS.RESUB", "bc_defghijklmno_qr_stu_v"},
                {2, "SYS.CUT", "a_bc_defghijklmnop_qr_st"}});
  err_AddReader();
  err_Register(ERR_SOURCE_LOGGER, "a_bc_defghijklmnop_qr_stu_v");
  const std::string text = "0123456789012345678901234567890123456789";
  err_Report("%s", text.c_str());
  EXPECT_EQ(err_GetSlot(3, true), (ErrSlot{4, "a_bc_defghijklmnop_qr_st", text.substr(0, 26)}));
  EXPECT_EQ(err_Notified(), 1);
  EXPECT_EQ(err_State(1), 0u);
  EXPECT_EQ(err_State(2), 1u);
  EXPECT_EQ(err_Field(2, CHAN_D(alarm_text)), text.substr(0, 32));

  // A restart takes the raised channel's text back, cut to what the slot holds.
  err_PutSlot(3, true, {4, "a_bc_defghijklmnop_qr_st", ""});
  err_Register(ERR_SOURCE_LOGGER, "a_bc_defghijklmnop_qr_stu_v");
  EXPECT_EQ(err_GetSlot(3, true).text, text.substr(0, 26));
  // In a slot that is not the last, 30 characters.
  err_PutSlot(0, true, {4, "a_bc_defghijklmnop_qr_st", ""});
  err_PutSlot(3, true, {});
  err_Register(ERR_SOURCE_LOGGER, "a_bc_defghijklmnop_qr_stu_v");
  EXPECT_EQ(err_GetSlot(0, true).text, text.substr(0, 30));
  err_Clear();
  EXPECT_EQ(err_GetSlot(0, true).text, "");
  EXPECT_EQ(err_Notified(), 2);
  EXPECT_EQ(err_State(2), 0u);
}

// A SYSER data header whose count runs past the records of the configuration section.
TEST(ErrReport, SyserCountBoundedByItsSections) {
  SuiteDesc d = err_Desc();
  d.tables.clear();
  ASSERT_EQ(suite_Create(d), 0);
  const uint16_t count = 2000;
  std::string header(20, '\0');
  header[0] = 'S', header[1] = 'Y';
  le_SetU16At(header.data(), offsetof(ChannelTableHeader, bpc), 4);
  le_SetU16At(header.data(), offsetof(ChannelTableHeader, count), count);
  ASSERT_NE(suite_CreateRaw("kt_SY", 20 + 4 * count, header), nullptr);
  std::string records(2 * CHANNEL_RECORD_SIZE, '\0');
  ASSERT_NE(suite_CreateRaw("kt_SY_conf", static_cast<uint32_t>(records.size()), records), nullptr);
  ASSERT_NE(suite_CreateRaw("kt_SY_event", 8, ""), nullptr);
  err_Register(ERR_SOURCE_SCANNER, "DOVU1");  // no record matches; none beyond the two is read
  err_Report("E1");
  EXPECT_EQ(err_GetSlot(0, false), (ErrSlot{2, "DOVU1", "E1"}));
}
