#include "framework/chan/alarm.h"
#include "framework/sys/util.h"  // bit_Set, bit_Clear, bit_Test

#include "framework/cmd/cmd.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "platform/sysinfo.h"
#include "chan_fixture.h"
#include "support/testenv.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kWait = 2000;  // ms for a message that must come

class AlarmTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(suite_Create(chan_Desc()), 0); }
  void TearDown() override {
    if (evt_InBatch()) evt_End();
    peer_StopAll();
  }
  static const ChannelTableHeader* header(const char* code) { return tbl_Header(code); }
  // Row r of the event section of a table with the given stride.
  static unsigned char* row(const char* code, uint32_t r, uint32_t stride) {
    return chan_User(std::string("kt_") + code + "_event") + r * stride;
  }
  std::vector<std::string> drain_alarms() {
    std::vector<std::string> v;
    std::string m;
    while (peer_Waiting("xalarms") > 0 && peer_ReadAlarm(&m, 0)) v.push_back(m);
    return v;
  }
};

// Every kind of message, decoded by python3 from what the stand-in alarm processor received.
TEST_F(AlarmTest, MessagesDecodedByAnIndependentReader) {
  ASSERT_TRUE(peer_StartAlarm());
  const std::string comp = "PLANT-COMPUTER-NUMBER-7";  // cut to 15
  const std::string user(40, 'u');                      // cut to 32
  const float one = 1.0f, two5 = 2.5f, three = 3.0f;
  ASSERT_EQ(evt_Begin(header("CA")), 0);
  uint32_t s;
  s = 0xA4;  // analogue, invalid, high
  EXPECT_EQ(alm_AlarmOn(4, &s, 1, 3, 10, comp.c_str(), user.c_str(), nullptr), 0);
  s = 0x25;  // digital, invalid, high
  EXPECT_EQ(alm_AlarmOff(0, &s, "pc", "op", &one), 0);
  s = 0x280;
  EXPECT_EQ(alm_WarningOn(2, &s, 200, "pc", "op", &two5), 0);
  s = 0x2A0;  // invalid: warnings never mark it
  EXPECT_EQ(alm_WarningOff(3, &s, "pc", "op", nullptr), 0);
  s = 0x20;
  EXPECT_EQ(alm_WarningOff(11, &s, "pc", "op", nullptr), 0);
  s = 0x80;
  EXPECT_EQ(alm_SendFlaggedValue(1234, &s, "pc", "op", &three), 0);
  EXPECT_EQ(evt_End(), 0);
  alm_SendText("XY", 77, "pc", "op", std::string(300, 'x').c_str());
  alm_SendNoTable("pc", "op");
  EXPECT_EQ(alm_SendKind6("Q", 9, "pc", "op"), 0);  // a NUL ends the code early
  EXPECT_EQ(alm_SendKind7("AB", 65535, "pc", "op"), 0);

  std::vector<std::string> got = chan_DecodeAlarms(drain_alarms(), test_Root());
  std::string u32s(32, 'u');
  std::vector<std::string> want = {
      "4341 ch=0x8005 delay=10 kind=0x1b8 value=0x7fffffff comp=PLANT-COMPUTER- user=" + u32s +
          " text=0: flags=0",
      "4341 ch=0x8001 delay=0 kind=0x11 value=0x3f800000 comp=pc user=op text=0: flags=0",
      "4341 ch=0x3 delay=0 kind=0x641c value=0x40200000 comp=pc user=op text=0: flags=0",
      "4341 ch=0x4 delay=0 kind=0x1d value=0x7fffffff comp=pc user=op text=0: flags=0",
      "4341 ch=0xc delay=0 kind=0x5 value=0x7fffffff comp=pc user=op text=0: flags=0",
      "4341 ch=0x4d2 delay=0 kind=0x8 value=0x40400000 comp=pc user=op text=0: flags=1",
      "5859 ch=0x4d delay=0 kind=0x2 value=0x00000000 comp=pc user=op text=226:xxx flags=0",
      "2020 ch=0x0 delay=0 kind=0x3 value=0x00000000 comp=pc user=op text=0: flags=0",
      "5100 ch=0x9 delay=0 kind=0x6 value=0x00000000 comp=pc user=op text=0: flags=0",
      "4142 ch=0xffff delay=0 kind=0x7 value=0x00000000 comp=pc user=op text=0: flags=0",
  };
  EXPECT_EQ(got, want);
}

TEST_F(AlarmTest, LocalFormsCarryThisMachinesNames) {
  ASSERT_TRUE(peer_StartAlarm());
  char comp[16], user[33];
  ASSERT_EQ(os_ComputerName(comp), 0);
  ASSERT_EQ(os_UserName(user), 0);
  ASSERT_EQ(evt_Begin(header("CA")), 0);
  uint32_t s = 0x4;
  EXPECT_EQ(alm_AlarmOnLocalNoDelay(0, &s, 0, 1), 0);
  EXPECT_EQ(evt_End(), 0);
  alm_SendEmptyTextLocal("CA", 3);
  std::vector<std::string> msgs = drain_alarms();
  ASSERT_EQ(msgs.size(), 2u);
  for (const std::string& m : msgs) {
    EXPECT_STREQ(m.data() + 16, comp);
    EXPECT_STREQ(m.data() + 32, user);
  }
  EXPECT_EQ(le_U32At(msgs[0].data(), 8), 0x90u);  // kind 0, high, priority 1
}

// Senders need a batch and a channel below the count; the index is compared as 16 bits.
TEST_F(AlarmTest, RangeAndBatchChecks) {
  ASSERT_TRUE(peer_StartAlarm());
  ASSERT_TRUE(peer_StartDerived());
  ASSERT_TRUE(peer_StartLogger(1));
  uint32_t s = 0;
  const float v = 1.0f;
  errno = 5;
  EXPECT_EQ(evt_Set(0), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(evt_Reset(0), -1);
  EXPECT_EQ(evt_Deadband(0), -1);
  EXPECT_EQ(evt_End(), -1);
  EXPECT_EQ(alm_AlarmOn(0, &s, 0, 0, 0, "", "", nullptr), -1);
  EXPECT_EQ(alm_AlarmOff(0, &s, "", "", nullptr), -1);
  EXPECT_EQ(alm_WarningOn(0, &s, 0, "", "", nullptr), -1);
  EXPECT_EQ(alm_WarningOff(0, &s, "", "", nullptr), -1);
  EXPECT_EQ(alm_SendFlaggedValue(0, &s, "", "", &v), -1);

  // Every channel of the table is watched by DERIVED and logger 0 (12 channels: 1-byte rows).
  row("CA", 0, 1)[0] = 0xFF;
  row("CA", 1, 1)[0] = 0xFF;
  ASSERT_EQ(evt_Begin(header("CA")), 0);
  EXPECT_EQ(evt_Set(12), -1);
  EXPECT_EQ(alm_AlarmOn(12, &s, 0, 0, 0, "", "", nullptr), -1);
  EXPECT_EQ(alm_AlarmOff(12, &s, "", "", nullptr), -1);
  EXPECT_EQ(alm_SendFlaggedValue(0, &s, "", "", nullptr), -1);
  EXPECT_EQ(evt_Set(65536 + 1), 0);  // channel 1
  EXPECT_EQ(evt_End(), 0);
  uint32_t code = 0;
  ASSERT_TRUE(peer_ReadLogger(1, &code, kWait));
  EXPECT_EQ(code, 200001u);
  EXPECT_EQ(peer_WaitingCommands(kChanLogger0), 0u);
  EXPECT_EQ(peer_Waiting("xalarms"), 0u);
  std::string m;
  ASSERT_TRUE(peer_ReadDerived(&m, kWait));  // one change: channel 1's evt_Set
  EXPECT_EQ(m, "CA");
  EXPECT_EQ(peer_Waiting("derived"), 0u);
}

// Logger codes of one batch: the net count of event changes plus the deadband mark.
TEST_F(AlarmTest, LoggerCodes) {
  ASSERT_TRUE(peer_StartLogger(1));
  ASSERT_TRUE(peer_StartLogger(2));
  ASSERT_TRUE(peer_StartLogger(3));
  // Logger 0 watches channels 0-3, logger 1 channels 4-7, the inactive logger 2 all of them.
  row("CA", 1, 1)[0] = 0xF0;
  row("CA", 2, 1)[0] = 0x0F;
  row("CA", 3, 1)[0] = 0xFF;
  struct Case {
    const char* what;
    std::vector<std::pair<char, uint32_t>> ops;  // 's' set, 'r' reset, 'd' deadband
    std::vector<uint32_t> want0, want1;
  };
  std::vector<Case> cases = {
      {"one set and one reset", {{'s', 0}, {'r', 1}}, {}, {}},
      {"a single reset", {{'r', 2}}, {199999u}, {}},
      {"two deadbands", {{'d', 0}, {'d', 3}}, {2147683648u}, {}},
      {"reset and deadband", {{'r', 0}, {'d', 1}}, {2147683647u}, {}},
      {"two loggers", {{'s', 0}, {'s', 3}, {'s', 5}, {'d', 6}}, {200002u}, {2147683649u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(evt_Begin(header("CA")), 0);
    for (auto [op, ch] : c.ops)
      EXPECT_EQ(op == 's' ? evt_Set(ch) : op == 'r' ? evt_Reset(ch) : evt_Deadband(ch), 0);
    ASSERT_EQ(evt_End(), 0);
    std::vector<uint32_t> got0, got1;
    uint32_t code;
    while (peer_WaitingCommands(kChanLogger0) > 0 && peer_ReadCommand(kChanLogger0, &code, 0))
      got0.push_back(code);
    while (peer_WaitingCommands(kChanLogger1) > 0 && peer_ReadCommand(kChanLogger1, &code, 0))
      got1.push_back(code);
    EXPECT_EQ(got0, c.want0);
    EXPECT_EQ(got1, c.want1);
    // The inactive logger is told nothing, and its counters start every batch at zero.
    EXPECT_EQ(peer_WaitingCommands(kChanLogger2), 0u);
  }
  // Activated now, it gets only what the next batch counts.
  chan_User("kt_loggers")[4 + 2 * 172 + 9] = 1;
  ASSERT_EQ(evt_Begin(header("CA")), 0);
  EXPECT_EQ(evt_Set(7), 0);
  ASSERT_EQ(evt_End(), 0);
  uint32_t code = 0;
  ASSERT_TRUE(peer_ReadCommand(kChanLogger2, &code, kWait));
  EXPECT_EQ(code, 200001u);
}

// A logger counted during a batch starts the next one at zero, also when the loggers section
// lists fewer entries by the batch's end.
TEST_F(AlarmTest, CountersClearedWhenTheLoggersShrinkDuringABatch) {
  ASSERT_TRUE(peer_StartLogger(2));
  row("CA", 2, 1)[0] = 0x80;  // logger 1 watches channel 0
  unsigned char* count = chan_User("kt_loggers");
  ASSERT_EQ(evt_Begin(header("CA")), 0);
  EXPECT_EQ(evt_Set(0), 0);
  le_StoreU32(count, 1);
  ASSERT_EQ(evt_End(), 0);
  EXPECT_EQ(peer_WaitingCommands(kChanLogger1), 0u);
  le_StoreU32(count, 3);
  ASSERT_EQ(evt_Begin(header("CA")), 0);
  EXPECT_EQ(evt_Deadband(0), 0);
  ASSERT_EQ(evt_End(), 0);
  uint32_t code = 0;
  ASSERT_TRUE(peer_ReadCommand(kChanLogger1, &code, kWait));
  EXPECT_EQ(code, 2147683648u);
}

// Rows keep the server's stride of count >> 3; a bit outside the section counts as clear.
TEST_F(AlarmTest, RowAddressing) {
  ASSERT_TRUE(peer_StartLogger(1));
  ASSERT_TRUE(peer_StartLogger(2));
  // 12 channels: 1-byte rows, so channel 9 of logger 0 is bit 0x40 two bytes after the start.
  ASSERT_TRUE(suite_SetEventBit("CA", 1, 7, true));
  EXPECT_EQ(row("CA", 1, 1)[0], 0x01);
  row("CA", 0, 1)[2] = 0x40;
  ASSERT_EQ(evt_Begin(header("CA")), 0);
  EXPECT_EQ(evt_Set(9), 0);  // row 2 + bit 1 = logger 0's channel 9
  ASSERT_EQ(evt_End(), 0);
  uint32_t code = 0;
  ASSERT_TRUE(peer_ReadCommand(kChanLogger0, &code, kWait));
  EXPECT_EQ(code, 200001u);
  EXPECT_EQ(peer_WaitingCommands(kChanLogger1), 0u);

  // Logger 2's row starts at byte 3 of a 4-byte section: its channel 9 lies beyond the user
  // data, in the table's trailer, whatever that holds.
  ASSERT_TRUE(peer_StartLogger(3));
  chan_User("kt_loggers")[4 + 2 * 172 + 9] = 1;  // active
  unsigned char* ev = chan_User("kt_CA_event");
  uint32_t L = le_U32At(ev - 128, SHM_TC_LENGTH);
  ASSERT_EQ(L, 4u);
  unsigned char saved[2];
  memcpy(saved, ev + 4, 2);
  ev[4] = 0xFF, ev[5] = 0xFF;
  ASSERT_EQ(evt_Begin(header("CA")), 0);
  EXPECT_EQ(evt_Set(9), 0);   // logger 0 (byte 2: 0x40) and logger 2 (byte 4: beyond L)
  EXPECT_EQ(evt_Set(10), 0);  // logger 1 (byte 3 bit 2: clear)
  ASSERT_EQ(evt_End(), 0);
  memcpy(ev + 4, saved, 2);
  ASSERT_TRUE(peer_ReadCommand(kChanLogger0, &code, kWait));
  EXPECT_EQ(code, 200001u);
  EXPECT_EQ(peer_WaitingCommands(kChanLogger1), 0u);
  EXPECT_EQ(peer_WaitingCommands(kChanLogger2), 0u);

  // Five channels: stride 0, an empty event section; nothing is read or counted.
  ASSERT_EQ(le_U32At(suite_Section("kt_T5_event"), SHM_TC_LENGTH), 0u);
  ASSERT_EQ(evt_Begin(header("T5")), 0);
  for (uint32_t ch = 0; ch < 5; ++ch) {
    EXPECT_EQ(evt_Set(ch), 0);
    EXPECT_EQ(evt_CountDerived(ch), 0);
  }
  EXPECT_EQ(evt_Set(5), -1);
  ASSERT_EQ(evt_End(), 0);
  EXPECT_EQ(peer_WaitingCommands(kChanLogger0), 0u);
}

// The alarm processor is looked up again while it is unreachable: one that starts late, or
// whose mailslot appears after it is listed, or that restarts, gets the next message.
TEST_F(AlarmTest, AlarmProcessorStartingLateGetsTheNextMessage) {
  ASSERT_TRUE(peer_StartDerived());
  row("CA", 0, 1)[0] = 0x80;  // DERIVED watches channel 0
  uint32_t s = 0;
  auto alarm_on = [&](uint32_t ch) {
    EXPECT_EQ(evt_Begin(header("CA")), 0);
    int r = alm_AlarmOn(ch, &s, 0, 0, 0, "", "", nullptr);
    EXPECT_EQ(evt_End(), 0);
    return r;
  };
  // Stopped: dropped silently, the derived change still counted.
  EXPECT_EQ(alarm_on(0), 0);
  std::string m;
  ASSERT_TRUE(peer_ReadDerived(&m, kWait));
  EXPECT_EQ(m, "CA");
  ASSERT_TRUE(peer_StartAlarm());
  EXPECT_EQ(alarm_on(1), 0);
  ASSERT_TRUE(peer_ReadAlarm(&m, kWait));
  EXPECT_EQ(le_U16At(m.data(), 2), 2u);

  // Listed as running before its mailslot exists.
  peer_StopAlarm();
  ASSERT_TRUE(peer_SetRunning("ALARM", true));
  EXPECT_EQ(alarm_on(2), -1);  // the write to the old reader fails and closes the mailslot
  EXPECT_EQ(alarm_on(3), 0);   // the open fails: not latched
  ASSERT_TRUE(peer_OpenSlot("xalarms"));
  EXPECT_EQ(alarm_on(4), 0);
  ASSERT_TRUE(peer_ReadAlarm(&m, kWait));
  EXPECT_EQ(le_U16At(m.data(), 2), 5u);

  // A restart: the message that meets the gone reader is lost, the next one arrives.
  peer_CloseSlot("xalarms");
  ASSERT_TRUE(peer_OpenSlot("xalarms"));
  EXPECT_EQ(alarm_on(5), -1);
  EXPECT_EQ(alarm_on(6), 0);
  ASSERT_TRUE(peer_ReadAlarm(&m, kWait));
  EXPECT_EQ(le_U16At(m.data(), 2), 7u);
  EXPECT_EQ(peer_Waiting("xalarms"), 0u);

  // Off-messages report success when the write fails.
  ASSERT_EQ(evt_Begin(header("CA")), 0);
  peer_CloseSlot("xalarms");
  EXPECT_EQ(alm_AlarmOff(0, &s, "", "", nullptr), 0);
  EXPECT_EQ(alm_WarningOn(0, &s, 0, "", "", nullptr), 0);  // reopen fails: unreachable, 0
  EXPECT_EQ(evt_End(), 0);
}

// The table code goes to DERIVED once per batch with derived changes; one that is absent at
// first is told at a later batch end.
TEST_F(AlarmTest, DerivedProcessorPosts) {
  row("CA", 0, 1)[0] = 0xC0;  // channels 0 and 1
  auto batch = [&](std::vector<uint32_t> sets) {
    ASSERT_EQ(evt_Begin(header("CA")), 0);
    for (uint32_t ch : sets) EXPECT_EQ(evt_Set(ch), 0);
    uint32_t s = 0;
    EXPECT_EQ(alm_WarningOn(0, &s, 0, "", "", nullptr), 0);  // warnings count no derived change
    ASSERT_EQ(evt_End(), 0);
  };
  batch({0, 1});  // DERIVED stopped: nothing, and nothing latched
  ASSERT_TRUE(peer_StartDerived());
  batch({2, 3});  // no derived change
  EXPECT_EQ(peer_Waiting("derived"), 0u);
  batch({0, 1});
  std::string m;
  ASSERT_TRUE(peer_ReadDerived(&m, kWait));
  EXPECT_EQ(m, "CA");
  EXPECT_EQ(peer_Waiting("derived"), 0u);

  // Listed as running without its mailslot: the bounded open fails, and the next try waits.
  peer_StopDerived();
  ASSERT_TRUE(peer_SetRunning("DERIVED", true));
  batch({0});  // the write to the gone reader fails and closes the handle
  batch({0});  // ten tries fail
  ASSERT_TRUE(peer_OpenSlot("derived"));
  batch({0});  // within the pause: not tried
  EXPECT_EQ(peer_Waiting("derived"), 0u);
  evt_SetDerivedRetryForTests(0);
  batch({1});
  ASSERT_TRUE(peer_ReadDerived(&m, kWait));
  EXPECT_EQ(m, "CA");
}

TEST_F(AlarmTest, BeginRules) {
  // No event section: no batch.
  ASSERT_TRUE(suite_CreateRaw("kt_NE", 20 + 8 * 8, std::string("NE\x08\0\x08\0", 6)));
  EXPECT_EQ(evt_Begin(tbl_Header("NE")), -1);
  EXPECT_FALSE(evt_InBatch());
  EXPECT_EQ(evt_Begin(nullptr), -1);
  // An event section that cannot be locked (not a locked table): no batch either.
  ASSERT_TRUE(suite_CreateRaw("kt_LF", 20 + 8 * 8, std::string("LF\x08\0\x08\0", 6)));
  ASSERT_NE(shm_Create("kt_LF_event", 64), kShmFailed);
  EXPECT_EQ(evt_Begin(tbl_Header("LF")), -1);
  EXPECT_FALSE(evt_InBatch());
  EXPECT_EQ(evt_Set(0), -1);
  // A second begin is refused and leaves the first batch as it was.
  ASSERT_TRUE(peer_StartLogger(1));
  row("CA", 1, 1)[0] = 0x80;
  ASSERT_EQ(evt_Begin(header("CA")), 0);
  EXPECT_EQ(evt_Set(0), 0);
#ifdef NDEBUG
  EXPECT_EQ(evt_Begin(header("T5")), -1);
#else
  EXPECT_DEATH(evt_Begin(header("T5")), "do not nest");
#endif
  EXPECT_EQ(evt_Set(11), 0);  // still the 12-channel table
  ASSERT_EQ(evt_End(), 0);
  uint32_t code = 0;
  ASSERT_TRUE(peer_ReadCommand(kChanLogger0, &code, kWait));
  EXPECT_EQ(code, 200001u);
  // The event section was unlocked once: another batch takes it again.
  void* ev = suite_Section("kt_CA_event");
  EXPECT_EQ(le_U32At(ev, SHM_TC_COUNT), 0u);
  EXPECT_EQ(le_U16At(ev, SHM_TC_OWNER), 0u);
}

// Loggers beyond the 2000 counters are not served; the first 2000 are.
TEST(AlarmLoggers, AtMostTwoThousandAreServed) {
  SuiteDesc d = chan_Desc();
  d.loggers.clear();
  for (uint32_t i = 0; i < 2001; ++i)
    d.loggers.push_back({"hist", "L" + std::to_string(i), 1, 4200000 + i});
  d.tables = {d.tables[0]};
  ASSERT_EQ(suite_Create(d), 0);
  ASSERT_TRUE(peer_StartLogger(2000));
  ASSERT_TRUE(peer_StartLogger(2001));
  unsigned char* rows = chan_User("kt_CA_event");
  rows[2000] = 0x80;
  rows[2001] = 0x80;
  ASSERT_EQ(evt_Begin(tbl_Header("CA")), 0);
  EXPECT_EQ(evt_Deadband(0), 0);
  ASSERT_EQ(evt_End(), 0);
  uint32_t code = 0;
  ASSERT_TRUE(peer_ReadLogger(2000, &code, kWait));
  EXPECT_EQ(code, 2147683648u);
  EXPECT_EQ(peer_WaitingCommands(4200000 + 2000), 0u);
  peer_StopAll();
}

TEST(AlarmBits, MsbFirst) {
  unsigned char b[3] = {0, 0, 0};
  bit_Set(b, 10);
  EXPECT_EQ(b[1], 0x20);
  EXPECT_EQ(bit_Test(b, 10), 1);
  EXPECT_EQ(bit_Test(b, 11), 0);
  bit_Set(b, 0);
  bit_Set(b, 23);
  EXPECT_EQ(b[0], 0x80);
  EXPECT_EQ(b[2], 0x01);
  bit_Clear(b, 10);
  EXPECT_EQ(b[1], 0);
  // A negative bit number names no bit.
  bit_Set(b + 1, -1);
  bit_Clear(b + 1, -8);
  EXPECT_EQ(bit_Test(b + 1, -1), 0);
  EXPECT_EQ(b[0], 0x80);
}

}  // namespace
