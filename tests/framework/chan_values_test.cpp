#include "framework/chan/values.h"

#include "framework/chan/alarm.h"
#include "framework/cmd/cmd.h"
#include "framework/config/chanrec.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "chan_fixture.h"
#include "support/child.h"
#include "support/testenv.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kWait = 2000;
constexpr uint32_t kReader = 4100020;  // a reader registered for one-shot notifications
const float kNaN = std::numeric_limits<float>::quiet_NaN();

ChannelRecord digital(uint32_t flags, uint8_t priority = 0, uint16_t delay = 0) {
  ChannelRecord r{};
  r.bytes[CHAN_D(type)] = CHAN_KIND_DO;
  le_SetU32At(r.bytes, CHAN_D(flags), flags);
  r.bytes[CHAN_D(alarm_priority)] = priority;
  le_SetU16At(r.bytes, CHAN_D(alarm_delay), delay);
  return r;
}

ChannelRecord analog(uint32_t flags, std::vector<std::pair<uint32_t, float>> limits = {},
                     uint8_t type = CHAN_KIND_AO) {
  ChannelRecord r{};
  r.bytes[CHAN_A(type)] = type;
  le_SetU32At(r.bytes, CHAN_A(flags), flags);
  for (auto [off, v] : limits) le_StoreF32(r.bytes + off, v);
  r.bytes[CHAN_A(high_alarm_priority)] = 9;
  r.bytes[CHAN_A(low_alarm_priority)] = 4;
  return r;
}

// A decoded alarm message: its channel field, kind word and value bits.
struct Msg {
  uint16_t channel;
  uint32_t kind;
  uint32_t value;
  uint16_t delay;
  std::string table, computer, user;
  bool operator==(const Msg&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Msg& m) {
  return o << "{ch " << m.channel << " kind 0x" << std::hex << m.kind << " value 0x" << m.value
           << std::dec << " delay " << m.delay << " " << m.table << "}";
}

class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(suite_Create(chan_Desc()), 0);
    ASSERT_TRUE(peer_StartAlarm());
    ASSERT_TRUE(peer_StartLogger(1));
  }
  void TearDown() override { peer_StopAll(); }

  static void rec(const char* code, uint16_t ch, const ChannelRecord& r) {
    ASSERT_TRUE(suite_WriteRecord(code, ch - 1, &r));
  }
  static uint32_t state(const char* code, uint16_t ch) {
    uint32_t s = 0xDEADBEEF;
    EXPECT_TRUE(suite_ReadState(code, ch - 1, &s));
    return s;
  }
  static void set_state(const char* code, uint16_t ch, uint32_t s) {
    le_StoreU32(chan_User(std::string("kt_") + code) + 20 + 4 * (ch - 1), s);
  }
  static float value(const char* code, uint16_t ch) {
    float v = -1;
    EXPECT_TRUE(suite_ReadValue(code, ch - 1, &v));
    return v;
  }
  // The event row of logger 0 of a table with 1-byte rows: it watches channel index `ch`.
  static void watch(const char* code, uint32_t ch) {
    ASSERT_TRUE(suite_SetEventBit(code, 1, static_cast<uint16_t>(ch), true));
  }
  static std::vector<Msg> alarms() {
    std::vector<Msg> v;
    std::string m;
    while (peer_Waiting("xalarms") > 0 && peer_ReadAlarm(&m, 0)) {
      v.push_back({le_U16At(m.data(), 2), le_U32At(m.data(), 8), le_U32At(m.data(), 12),
                   le_U16At(m.data(), 4), m.substr(0, 2), std::string(m.data() + 16),
                   std::string(m.data() + 32)});
    }
    return v;
  }
  static std::vector<uint32_t> codes(uint32_t pid) {
    std::vector<uint32_t> v;
    uint32_t c;
    while (peer_WaitingCommands(pid) > 0 && peer_ReadCommand(pid, &c, 0)) v.push_back(c);
    return v;
  }
  // A one-shot registration of another process on the table, delivering `code` to kReader.
  static void register_reader(const char* code, int16_t c) {
    shm_SetOwnPidForTests(kReader);
    ASSERT_EQ(shm_RegisterNotify(suite_Section((std::string("kt_") + code).c_str()), c), 0);
    shm_SetOwnPidForTests(0);
  }
  static uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
};

// A kind-1 table (the device's diagnostics table): the writer evaluates, sends and notifies.
TEST_F(ValuesTest, DigitalWritesEvaluatedByTheWriter) {
  ASSERT_TRUE(peer_StartCommands(kReader));
  rec("DG", 1, digital(CHAN_D_ENABLE | CHAN_D_ALARM_ENABLE | CHAN_D_ALARM_STATE, 7, 0));
  rec("DG", 2, digital(CHAN_D_ENABLE | CHAN_D_EVENT_ENABLE | CHAN_D_EVENT_STATE));
  rec("DG", 3, analog(CHAN_A_ENABLE, {}, CHAN_KIND_AI));  // not a digital output: skipped
  rec("DG", 4, digital(CHAN_D_ALARM_ENABLE | CHAN_D_ALARM_STATE));  // not enabled
  rec("DG", 5, digital(CHAN_D_ENABLE | CHAN_D_ALARM_ENABLE | CHAN_D_ALARM_STATE, 2, 30));
  watch("DG", 1);
  set_state("DG", 3, 0x5A);

  // Written 1 with AlarmDelay 0: alarm, high side, acknowledged and sent.
  register_reader("DG", 77);
  const uint32_t ones[5] = {1, 1, 1, 1, 1};
  ASSERT_EQ(chan_PutDigitalOutputsAs("DG", 1, 5, ones, "opstation", "operator"), 0);
  EXPECT_EQ(state("DG", 1), 0x847u);
  EXPECT_EQ(state("DG", 2), 0x19u);  // event, high side
  EXPECT_EQ(state("DG", 3), 0x5Au);
  EXPECT_EQ(state("DG", 4), 0x21u);  // invalid: not enabled
  EXPECT_EQ(state("DG", 5), 0x805u);  // delayed: neither acknowledged nor marked sent
  std::vector<Msg> want = {{1, 0x390, bits(1.0f), 0, "DG", "opstation", "operator"},
                           {5, 0x110, bits(1.0f), 30, "DG", "opstation", "operator"}};
  EXPECT_EQ(alarms(), want);
  EXPECT_EQ(codes(kChanLogger0), std::vector<uint32_t>{200001u});
  EXPECT_EQ(codes(kReader), std::vector<uint32_t>{77u});

  // The same value again changes nothing, but the readers are told all the same.
  register_reader("DG", 78);
  ASSERT_EQ(chan_PutDigitalOutputs("DG", 1, 2, ones), 0);
  EXPECT_EQ(state("DG", 1), 0x847u);
  EXPECT_TRUE(alarms().empty());
  EXPECT_EQ(codes(kReader), std::vector<uint32_t>{78u});
  // Forced, it is evaluated again; its alarm neither came nor went, so nothing is sent.
  ASSERT_EQ(chan_ForceDigitalOutputs("DG", 1, 1, ones), 0);
  EXPECT_EQ(state("DG", 1), 0x847u);
  EXPECT_TRUE(alarms().empty());

  // Written 0: alarm off with the published word, event left (one reset).
  const uint32_t zeros[2] = {0, 0};
  ASSERT_EQ(chan_PutDigitalOutputs("DG", 1, 2, zeros), 0);
  EXPECT_EQ(state("DG", 1), 0x44u);
  EXPECT_EQ(state("DG", 2), 0x10u);
  std::vector<Msg> got = alarms();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, 1u);
  EXPECT_EQ(got[0].kind, 0x11u);
  EXPECT_EQ(got[0].value, bits(0.0f));
  EXPECT_EQ(codes(kChanLogger0), std::vector<uint32_t>{199999u});

  // An invalid channel written unforced takes bit 0 only; forced it is evaluated.
  rec("DG", 4, digital(CHAN_D_ENABLE | CHAN_D_ALARM_ENABLE | CHAN_D_ALARM_STATE));
  ASSERT_EQ(chan_PutDigitalOutputs("DG", 4, 4, zeros), 0);
  EXPECT_EQ(state("DG", 4), 0x20u);
  ASSERT_EQ(chan_ForceDigitalOutputs("DG", 4, 4, ones), 0);
  EXPECT_EQ(state("DG", 4), 0x847u);
  EXPECT_EQ(alarms().size(), 1u);
}

// Kind 0 (a device's output table): values only, and 305 to the device's driver.
TEST_F(ValuesTest, DeviceTableIsPostedToItsOwner) {
  ASSERT_TRUE(chan_SetDevicePid(0, kChanDevicePid));
  ASSERT_TRUE(peer_StartCommands(kChanDevicePid));
  ASSERT_EQ(tbl_Kind("DD"), 0);
  rec("DD", 1, digital(CHAN_D_ENABLE | CHAN_D_ALARM_ENABLE | CHAN_D_ALARM_STATE));
  rec("DA", 1, analog(CHAN_A_ENABLE | CHAN_A_HIGH_ALARM_ENABLE, {{CHAN_A(high_alarm_limit), 1}}));
  set_state("DD", 1, 0x0);
  set_state("DA", 1, 0x80);
  const uint32_t one = 1;
  const float big = 50.0f;
  ASSERT_EQ(chan_PutDigitalOutputs("DD", 1, 1, &one), 0);
  EXPECT_EQ(state("DD", 1), 0x1u);
  ASSERT_EQ(chan_PutDigitalOutputs("DD", 1, 1, &one), 0);  // unchanged: posted all the same
  ASSERT_EQ(chan_PutAnalogOutputs("DA", 1, 1, &big), 0);
  EXPECT_EQ(state("DA", 1), 0x80u);
  EXPECT_EQ(value("DA", 1), 50.0f);
  ASSERT_EQ(chan_PutDigitalOutputs("DD", 2, 1, &one), 0);  // first above last: posts only
  EXPECT_EQ(codes(kChanDevicePid), std::vector<uint32_t>(4, CMD_OUTPUTS_CHANGED));
  EXPECT_TRUE(alarms().empty());
  // An unlisted owner pid (the driver is not running: -1) is posted nothing.
  ASSERT_TRUE(chan_SetDevicePid(0, 0xFFFFFFFFu));
  ASSERT_EQ(chan_PutDigitalOutputs("DD", 1, 1, &one), 0);
  EXPECT_TRUE(codes(kChanDevicePid).empty());
}

// Processor tables of another evaluation kind: the value, a request record when the processor
// asks for its output queue, and 305 to the processor.
TEST_F(ValuesTest, ProcessorTablesWithAndWithoutOutputQueue) {
  ASSERT_TRUE(peer_StartCommands(kChanQueuePid));
  ASSERT_TRUE(peer_StartCommands(kChanPlainPid));
  for (const char* code : {"QO", "PO"}) {
    rec(code, 2, analog(CHAN_A_ENABLE | CHAN_A_HIGH_ALARM_ENABLE, {{CHAN_A(high_alarm_limit), 1}}));
    rec(code, 3, digital(CHAN_D_ENABLE));
    set_state(code, 2, 0xA0);
  }
  const float v[2] = {12.5f, 7.0f};
  ASSERT_EQ(chan_PutAnalogOutputs("QO", 2, 3, v), 0);
  ASSERT_EQ(chan_PutAnalogOutputs("PO", 2, 3, v), 0);
  for (const char* code : {"QO", "PO"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(state(code, 2), 0xA0u);  // the owner evaluates
    EXPECT_EQ(value(code, 2), 12.5f);
    EXPECT_EQ(value(code, 3), 0.0f);   // a digital record: not an analogue output
  }
  uint16_t rc = 0;
  ASSERT_TRUE(suite_ReadRequestCode("QO", 1, &rc));
  EXPECT_EQ(rc, TBL_REQUEST_NEW_VALUE);
  const unsigned char* r = chan_User("kt_QO") + 20 + 8 * 8 + 264 * 1;
  EXPECT_EQ(le_U32At(r, 8), bits(12.5f));
  ASSERT_TRUE(suite_ReadRequestCode("QO", 2, &rc));
  EXPECT_EQ(rc, 0u);
  ASSERT_TRUE(suite_ReadRequestCode("PO", 1, &rc));
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(codes(kChanQueuePid), std::vector<uint32_t>{CMD_OUTPUTS_CHANGED});
  EXPECT_EQ(codes(kChanPlainPid), std::vector<uint32_t>{CMD_OUTPUTS_CHANGED});
  EXPECT_TRUE(alarms().empty());
}

// Analogue evaluation on a kind-1 table, one channel per rule.
TEST_F(ValuesTest, AnalogueAlarmWarningEventAndSignificantChange) {
  const uint32_t EN = CHAN_A_ENABLE;
  // 1: high alarm at 100, held down to its deadband level 95.
  rec("CA", 1, analog(EN | CHAN_A_HIGH_ALARM_ENABLE | CHAN_A_HIGH_ALARM_DEADBAND_ENABLE,
                      {{CHAN_A(high_alarm_limit), 100}, {CHAN_A(high_alarm_deadband), 95}}));
  // 2: high warning at 90, held by the alarm's band width (100 - 95) down to 85.
  rec("CA", 2, analog(EN | CHAN_A_HIGH_WARNING_ENABLE | CHAN_A_HIGH_ALARM_DEADBAND_ENABLE |
                          CHAN_A_HIGH_ALARM_ENABLE,
                      {{CHAN_A(high_warning_limit), 90},
                       {CHAN_A(high_alarm_limit), 100},
                       {CHAN_A(high_alarm_deadband), 95}}));
  // 3: low alarm and event: NaN counts as low.
  rec("CA", 3, analog(EN | CHAN_A_LOW_ALARM_ENABLE | CHAN_A_EVENT_ENABLE,
                      {{CHAN_A(low_alarm_limit), 0}, {CHAN_A(high_event_limit), 10},
                       {CHAN_A(low_event_limit), 5}}));
  // 4: significant change of at least |-2| from the table's value.
  rec("CA", 4, analog(EN | CHAN_A_SIG_CHANGE_ENABLE, {{CHAN_A(sig_change_value), -2}}));
  // 5: both alarms; the side changes from high to low.
  rec("CA", 5, analog(EN | CHAN_A_HIGH_ALARM_ENABLE | CHAN_A_LOW_ALARM_ENABLE,
                      {{CHAN_A(high_alarm_limit), 100}, {CHAN_A(low_alarm_limit), 10}}));
  watch("CA", 2);  // logger 0 watches channel indexes 2 and 3
  watch("CA", 3);
  for (uint16_t ch = 1; ch <= 5; ++ch) set_state("CA", ch, 0x80);

  struct Step {
    uint16_t ch;
    float v;
    uint32_t want_state;
    std::vector<uint32_t> want_kinds;  // kind words of the messages
    std::vector<uint32_t> want_logger;
  };
  std::vector<Step> steps = {
      {1, 101, 0x80 | 0x800 | 0x4 | 0x2 | 0x40, {0x10 | 0x8 | (9 << 7)}, {}},
      {1, 97, 0x80 | 0x800 | 0x4 | 0x2 | 0x40, {}, {}},  // held by the deadband level
      {1, 94, 0x80 | 0x4 | 0x40, {0x1 | 0x8 | 0x10}, {}},
      {2, 91, 0x80 | 0x600, {0x4 | 0x8 | 0x10 | (9 << 7)}, {}},
      {2, 86, 0x80 | 0x600, {}, {}},  // held: 90 - (100 - 95) = 85
      {2, 84, 0x80 | 0x200, {0x5 | 0x8 | 0x10}, {}},
      {3, kNaN, 0x80 | 0x800 | 0x2 | 0x40 | 0x8, {0x0 | 0x8 | (4 << 7)}, {200001u}},
      {3, 7, 0x80 | 0x40, {0x1 | 0x8}, {199999u}},
      {3, 12, 0x80 | 0x40 | 0x18, {}, {200001u}},
      {4, 1, 0x80, {}, {}},
      {4, 3.5f, 0x81, {}, {2147683648u}},
      {4, 4.0f, 0x80, {}, {}},
      {5, 150, 0x80 | 0x800 | 0x4 | 0x2 | 0x40, {0x10 | 0x8 | (9 << 7)}, {}},
      {5, 5, 0x80 | 0x800 | 0x2 | 0x40, {0x8 | (4 << 7)}, {}},  // one on-message, no off
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("channel " + std::to_string(s.ch) + " value " + std::to_string(s.v));
    ASSERT_EQ(chan_PutAnalogOutputs("CA", s.ch, s.ch, &s.v), 0);
    EXPECT_EQ(state("CA", s.ch), s.want_state);
    std::vector<uint32_t> kinds;
    for (const Msg& m : alarms()) {
      kinds.push_back(m.kind);
      EXPECT_EQ(m.channel, s.ch);
      EXPECT_EQ(m.value, bits(s.v));
    }
    EXPECT_EQ(kinds, s.want_kinds);
    EXPECT_EQ(codes(kChanLogger0), s.want_logger);
  }
}

// The writers' warning hold needs only the deadband flag and an active warning of that side;
// the scan cycle also asks for the warning and alarm enables. Pinned here.
TEST_F(ValuesTest, WarningHoldGroupedAsTheWritersHaveIt) {
  auto limits = std::vector<std::pair<uint32_t, float>>{{CHAN_A(high_warning_limit), 90},
                                                        {CHAN_A(high_alarm_limit), 100},
                                                        {CHAN_A(high_alarm_deadband), 95},
                                                        {CHAN_A(low_warning_limit), 10},
                                                        {CHAN_A(low_alarm_limit), 0},
                                                        {CHAN_A(low_alarm_deadband), 5}};
  // Only a low warning is enabled; the high one is active from before and held by its band.
  rec("CA", 1, analog(CHAN_A_ENABLE | CHAN_A_LOW_WARNING_ENABLE | CHAN_A_HIGH_ALARM_DEADBAND_ENABLE,
                      limits));
  // The same without the deadband flag: the warning ends.
  rec("CA", 2, analog(CHAN_A_ENABLE | CHAN_A_LOW_WARNING_ENABLE, limits));
  // The low side: held up to 10 + (5 - 0) = 15 without LowWarningEnable's partner LowAlarmEnable.
  rec("CA", 3, analog(CHAN_A_ENABLE | CHAN_A_HIGH_WARNING_ENABLE | CHAN_A_LOW_ALARM_DEADBAND_ENABLE,
                      limits));
  set_state("CA", 1, 0x680);
  set_state("CA", 2, 0x680);
  set_state("CA", 3, 0x480);
  const float v[3] = {86, 86, 14};
  ASSERT_EQ(chan_PutAnalogOutputs("CA", 1, 3, v), 0);
  EXPECT_EQ(state("CA", 1), 0x680u);  // the scan cycle's rule would end it: 0x280
  EXPECT_EQ(state("CA", 2), 0x280u);
  EXPECT_EQ(state("CA", 3), 0x480u);
  std::vector<Msg> got = alarms();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, 2u);
  EXPECT_EQ(got[0].kind, 0x5u | 0x8 | 0x10);
}

// The debug counters' variant: no unchanged check, invalid bits ignored, notifies only others,
// holds an alarm by 0x4 and 0x2 of the published word, never posts.
TEST_F(ValuesTest, UpdateAnalogOutputs) {
  const uint32_t hold = CHAN_A_ENABLE | CHAN_A_HIGH_ALARM_ENABLE | CHAN_A_HIGH_ALARM_DEADBAND_ENABLE;
  std::vector<std::pair<uint32_t, float>> lim = {{CHAN_A(high_alarm_limit), 100},
                                                 {CHAN_A(high_alarm_deadband), 95}};
  rec("CA", 1, analog(hold, lim));
  rec("CA", 2, analog(hold, lim));
  set_state("CA", 1, 0xA6);  // invalid, high side and acknowledged, but no alarm bit
  set_state("CA", 2, 0xA6);
  const float v = 97;
  ASSERT_EQ(chan_UpdateAnalogOutputs("CA", 1, 1, &v), 0);
  EXPECT_EQ(state("CA", 1), 0x80u | 0x800 | 0x4 | 0x2 | 0x40);
  EXPECT_EQ(alarms().size(), 1u);
  ASSERT_EQ(chan_ForceAnalogOutputs("CA", 2, 2, &v), 0);  // the writer needs 0x804 to hold
  EXPECT_EQ(state("CA", 2), 0x84u);
  EXPECT_TRUE(alarms().empty());

  // Nothing posted to another kind's owner; notifications skip this process.
  ASSERT_TRUE(peer_StartCommands(kChanQueuePid));
  rec("QO", 1, analog(CHAN_A_ENABLE));
  ASSERT_EQ(chan_UpdateAnalogOutputs("QO", 1, 1, &v), 0);
  EXPECT_EQ(value("QO", 1), 97.0f);
  EXPECT_EQ(peer_WaitingCommands(kChanQueuePid), 0u);
  void* ca = suite_Section("kt_CA");
  ASSERT_EQ(shm_RegisterNotify(ca, 55), 0);
  ASSERT_EQ(chan_UpdateAnalogOutputs("CA", 1, 1, &v), 0);
  EXPECT_EQ(shm_UnregisterNotify(ca), 0);  // still registered: not delivered

  EXPECT_EQ(chan_UpdateAnalogOutputs("CA", 2, 1, &v), -1);
  EXPECT_EQ(chan_UpdateAnalogOutputs("CA", 0, 1, &v), -1);
  EXPECT_EQ(chan_UpdateAnalogOutputs("CA", 12, 13, &v), -1);
}

// Notification mode 1 skips this process's registration, which stays in place, and tells the
// others; mode 0 tells everyone.
std::vector<CommandCode> g_own;
void own_handler(CommandCode c) { g_own.push_back(c); }

TEST_F(ValuesTest, NotificationModes) {
  ASSERT_TRUE(peer_StartCommands(kReader));
  ASSERT_EQ(cmd_InstallHandler(own_handler), nullptr);
  rec("MB", 1, analog(CHAN_A_ENABLE));
  void* mb = suite_Section("kt_MB");
  const float v = 3;
  chan_SetAnalogNotify(1);
  register_reader("MB", 91);
  ASSERT_EQ(shm_RegisterNotify(mb, 92), 0);
  ASSERT_EQ(chan_PutAnalogOutputs("MB", 1, 1, &v), 0);
  EXPECT_EQ(codes(kReader), std::vector<uint32_t>{91u});
  EXPECT_TRUE(g_own.empty());
  chan_SetAnalogNotify(0);
  register_reader("MB", 93);
  ASSERT_EQ(chan_PutAnalogOutputs("MB", 1, 1, &v), 0);
  EXPECT_EQ(codes(kReader), std::vector<uint32_t>{93u});
  EXPECT_EQ(g_own, std::vector<CommandCode>{92u});
  EXPECT_EQ(le_U16At(mb, SHM_TC_PENDING), 0u);  // each write's pending change taken back
  cmd_RemoveHandler();
}

// Refusals take no lock: another process holds the table's lock meanwhile.
TEST_F(ValuesTest, RefusalsTakeNoLock) {
  // A table whose header claims more channels than its section holds, one without a
  // configuration section, one whose configuration section is too short.
  std::string hdr("BH\x08\0\x64\0", 6);
  ASSERT_TRUE(suite_CreateRaw("kt_BH", 20 + 8 * 8, hdr));
  ASSERT_TRUE(suite_CreateRaw("kt_BH_conf", 216 * 100, ""));
  ASSERT_TRUE(suite_CreateRaw("kt_NC", 20 + 8 * 8, std::string("NC\x08\0\x08\0", 6)));
  ASSERT_TRUE(suite_CreateRaw("kt_SC", 20 + 8 * 8, std::string("SC\x08\0\x08\0", 6)));
  ASSERT_TRUE(suite_CreateRaw("kt_SC_conf", 216 * 8 - 1, ""));
  std::vector<test_Child> holders;
  for (const char* name : {"kt_CA", "kt_DD", "kt_BH", "kt_NC", "kt_SC"}) {
    holders.push_back(test_SpawnChild(test_BinPath("tbl_helper"), {"hold", name, "60000"}));
    ASSERT_EQ(test_ReadLine(holders.back()), "locked");
  }
  const uint32_t d[13] = {};
  const float a[13] = {};
  uint32_t out[13];
  struct Case {
    const char* what;
    int r;
  };
  std::vector<Case> cases = {
      {"first 0", chan_PutAnalogOutputs("CA", 0, 1, a)},
      {"last above count", chan_PutAnalogOutputs("CA", 1, 13, a)},
      {"first above count", chan_ForceDigitalOutputs("CA", 13, 12, d)},
      {"last 0", chan_PutDigitalOutputs("CA", 1, 0, d)},
      {"analogue on 4 bytes per channel", chan_PutAnalogOutputs("DD", 1, 1, a)},
      {"header beyond section", chan_PutDigitalOutputs("BH", 1, 1, d)},
      {"no configuration section", chan_PutDigitalOutputs("NC", 1, 1, d)},
      {"configuration too short", chan_PutAnalogOutputs("SC", 1, 1, a)},
      {"no data section", chan_PutDigitalOutputs("ZZ", 1, 1, d)},
      {"update past count", chan_UpdateAnalogOutputs("CA", 1, 13, a)},
      {"values of a digital table", chan_GetValues("DD", 1, 1, out)},
      {"values first above last", chan_GetValues("CA", 2, 1, out)},
      {"values past count", chan_GetValues("CA", 12, 13, out)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.r, -1);
  }
  errno = 5;
  EXPECT_EQ(chan_PutAnalogOutputs("SC", 1, 1, a), -1);
  EXPECT_EQ(errno, 0);
  for (test_Child& c : holders) {
    kill(c.pid, SIGKILL);
    test_WaitChild(c);
  }
}

// A data section that ends inside its table control block is refused without a read past its
// end (the sanitizer build guards the rest of the mapped page).
TEST_F(ValuesTest, SectionEndingInsideItsControlBlock) {
  void* b = shm_Create("kt_TS", 2);
  ASSERT_NE(b, kShmFailed);
  unsigned char* end = static_cast<unsigned char*>(b) + SHM_HEADER_SIZE + 2;
  const size_t rest = static_cast<size_t>(sysconf(_SC_PAGESIZE)) - SHM_HEADER_SIZE - 2;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(end, rest);
#endif
  uint32_t out[1];
  const float a[1] = {};
  EXPECT_EQ(chan_GetValues("TS", 1, 1, out), -1);
  EXPECT_EQ(chan_PutAnalogOutputs("TS", 1, 1, a), -1);
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(end, rest);
#endif
  (void)end;
  (void)rest;
}

TEST_F(ValuesTest, GetValuesCopiesRawBits) {
  unsigned char* vals = chan_User("kt_CA") + 20 + 4 * 12;
  le_StoreU32(vals + 4 * 1, 0x7FC01234u);  // a NaN with a payload
  le_StoreU32(vals + 4 * 2, bits(-2.5f));
  uint32_t out[2] = {};
  ASSERT_EQ(chan_GetValues("CA", 2, 3, out), 0);
  EXPECT_EQ(out[0], 0x7FC01234u);
  EXPECT_EQ(out[1], bits(-2.5f));
}

// Inside a batch of the caller's own, a write stores and publishes but sends nothing into it.
TEST_F(ValuesTest, WriteInsideACallersBatchSendsNothingIntoIt) {
  rec("DG", 1, digital(CHAN_D_ENABLE | CHAN_D_ALARM_ENABLE | CHAN_D_ALARM_STATE));
  ASSERT_EQ(evt_Begin(tbl_Header("CA")), 0);
  const uint32_t one = 1;
  ASSERT_EQ(chan_PutDigitalOutputs("DG", 1, 1, &one), 0);
  EXPECT_EQ(state("DG", 1), 0x847u);
  EXPECT_TRUE(evt_InBatch());
  ASSERT_EQ(evt_End(), 0);
  EXPECT_TRUE(alarms().empty());
}

}  // namespace
