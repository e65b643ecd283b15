#include "scanner/scan.h"

#include "framework/chan/alarm.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "scan_fixture.h"
#include "scan_link.h"
#include "support/testenv.h"
#include "tools/suitestub/peers.h"
#include "tools/suitestub/suitestub.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

uint16_t scan_Owner(int kind) { return le_U16At(scan_Kinds[kind].data, SHM_TC_OWNER); }
uint16_t scan_LastError(int kind) {
  return le_U16At(scan_Kinds[kind].header, offsetof(ChannelTableHeader, last_error));
}
uint32_t scan_ScanMs(int kind) {
  return le_U32At(scan_Kinds[kind].header, offsetof(ChannelTableHeader, scan_ms));
}
int32_t scan_Achieved() {
  return le_LoadI32(reinterpret_cast<unsigned char*>(scan_Device()) +
                    offsetof(DeviceRecord, achieved_ms));
}

// --- Stand-in handlers that note the order and the table's lock owner ----------------------------
struct ScanCall {
  int kind;
  uint16_t owner;
};
std::vector<ScanCall> g_calls;
int g_result[DOVU_KINDS];
int g_errno[DOVU_KINDS];
int g_stopAfter = -1;  // kind after whose handler the scanner is told to stop
int g_running = 1;

template <int K>
int scan_FakeHandler(const uint8_t*, uint16_t count, const ChannelRecord*, uint32_t* states,
                     float* values, const uint32_t*, const float*) {
  g_calls.push_back({K, scan_Owner(K)});
  for (uint16_t i = 0; i < count; ++i) states[i] &= ~SCAN_ST_INVALID;
  if (values && count) values[0] = 40.0f + K;
  if (K == g_stopAfter) g_running = 0;
  if (g_result[K] == -1) errno = g_errno[K];
  return g_result[K];
}

const DeviceHandlers kFakeHandlers[DOVU_KINDS] = {
    {16, dovu_Nop, scan_FakeHandler<0>}, {8, dovu_Nop, scan_FakeHandler<1>},
    {8, dovu_Nop, scan_FakeHandler<2>},  {8, dovu_Nop, scan_FakeHandler<3>},
    {0, dovu_Nop, scan_FakeHandler<4>},
};

class ScanPass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(suite_Create(scan_Desc()), 0);
    DeviceRecord* dev = dev_Find("tarix", 1);
    ASSERT_NE(dev, nullptr);
    scan_SetDevice(dev);
    scan_SetNames("HOST", "operator");
    g_running = 1;
    scan_SetRunningCheck([] { return g_running; });
    for (int k = 0; k < 4; ++k) {
      scan_Attach(k);
      for (uint16_t i = 0; i < scan_Kinds[k].count; ++i) scan_SetRecord(k, i, CHAN_A_ENABLE, 0);
      le_SetU16At(scan_Kinds[k].header, offsetof(ChannelTableHeader, last_error), 77);
      le_SetU32At(scan_Kinds[k].header, offsetof(ChannelTableHeader, scan_ms), 4321);
    }
    le_StoreI32(reinterpret_cast<unsigned char*>(dev) + offsetof(DeviceRecord, achieved_ms), 555);
    g_calls.clear();
    memset(g_result, 0, sizeof g_result);
    g_stopAfter = -1;
  }
  void TearDown() override {
    scan_SetHandlers(nullptr);
    scan_SetRunningCheck(nullptr);
    dovu_SetLink(nullptr);
    for (KindTables& kt : scan_Kinds) kt = KindTables{};
    peer_StopAll();
  }
  static std::vector<int> kinds() {
    std::vector<int> v;
    for (const ScanCall& c : g_calls) v.push_back(c.kind);
    return v;
  }
};

}  // namespace

// Kinds in the order DO, AO, DI, AI; outputs are locked around their handler, inputs only
// after it; each kind is published, stamped and unlocked.
TEST_F(ScanPass, OrderLocksAndPublishing) {
  scan_SetHandlers(kFakeHandlers);
  ASSERT_EQ(scan_Cycle(0), 0);
  EXPECT_EQ(kinds(), (std::vector<int>{3, 2, 1, 0}));
  const uint16_t own = static_cast<uint16_t>(getpid() & 0xFFFF);
  for (const ScanCall& c : g_calls) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.owner, (c.kind == CHAN_KIND_AO || c.kind == CHAN_KIND_DO) ? own : 0);
  }
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(scan_Owner(k), 0);
    EXPECT_EQ(le_U32At(scan_Kinds[k].data, SHM_TC_COUNT), 0u);
    EXPECT_EQ(scan_LastError(k), 0);
    EXPECT_LT(scan_ScanMs(k), 4321u);
  }
  EXPECT_GE(scan_Achieved(), 0);
  EXPECT_LT(scan_Achieved(), 555);
  // The inputs' private words and values are in the table, the outputs' table in their copy.
  uint32_t st;
  float v;
  ASSERT_TRUE(suite_ReadState("XA", 0, &st));
  ASSERT_TRUE(suite_ReadValue("XA", 0, &v));
  EXPECT_EQ(st, SCAN_ST_ANALOG);
  EXPECT_EQ(v, 40.0f);
  ASSERT_TRUE(suite_ReadState("XB", 1, &st));
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(g_private[CHAN_KIND_AO].values[0], 42.0f);
  EXPECT_EQ(g_private[CHAN_KIND_AO].states[0], SCAN_ST_ANALOG);
}

// A failing handler ends the scan at once: its output table unlocked, errno kept, the kinds
// scanned before it published, the later ones and the achieved time untouched.
TEST_F(ScanPass, HandlerFailure) {
  scan_SetHandlers(kFakeHandlers);
  g_result[CHAN_KIND_AO] = -1;
  g_errno[CHAN_KIND_AO] = 1460;
  errno = 0;
  EXPECT_EQ(scan_Cycle(0), -1);
  EXPECT_EQ(errno, 1460);
  EXPECT_EQ(kinds(), (std::vector<int>{3, 2}));
  EXPECT_EQ(scan_Owner(CHAN_KIND_AO), 0);
  EXPECT_EQ(le_U32At(scan_Kinds[CHAN_KIND_AO].data, SHM_TC_COUNT), 0u);
  EXPECT_EQ(scan_LastError(CHAN_KIND_DO), 0);
  EXPECT_EQ(scan_LastError(CHAN_KIND_AO), 77);
  EXPECT_EQ(scan_LastError(CHAN_KIND_AI), 77);
  EXPECT_EQ(scan_Achieved(), 555);
}

// No new data: the kind keeps its published state and scan time; the achieved time stays when
// that kind was the last one scanned.
TEST_F(ScanPass, NoNewData) {
  scan_SetHandlers(kFakeHandlers);
  uint32_t st;
  g_result[CHAN_KIND_AI] = 2;
  ASSERT_EQ(scan_Cycle(0), 0);
  EXPECT_EQ(scan_ScanMs(CHAN_KIND_AI), 4321u);
  EXPECT_EQ(scan_LastError(CHAN_KIND_AI), 77);
  ASSERT_TRUE(suite_ReadState("XA", 0, &st));
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(scan_LastError(CHAN_KIND_DI), 0);
  EXPECT_EQ(scan_Achieved(), 555);
  EXPECT_EQ(scan_Owner(CHAN_KIND_AI), 0);

  g_result[CHAN_KIND_AI] = 0;
  g_result[CHAN_KIND_DO] = 2;
  le_SetU32At(scan_Kinds[CHAN_KIND_DO].header, offsetof(ChannelTableHeader, scan_ms), 4321);
  ASSERT_EQ(scan_Cycle(0), 0);
  EXPECT_EQ(scan_Owner(CHAN_KIND_DO), 0);
  EXPECT_EQ(scan_ScanMs(CHAN_KIND_DO), 4321u);
  EXPECT_LT(scan_Achieved(), 555);
}

// A stop during the pass ends it after the current kind, still writing the achieved time; a
// scanner that is not running scans nothing.
TEST_F(ScanPass, StopDuringThePass) {
  scan_SetHandlers(kFakeHandlers);
  g_stopAfter = CHAN_KIND_AO;
  ASSERT_EQ(scan_Cycle(0), 0);
  EXPECT_EQ(kinds(), (std::vector<int>{3, 2}));
  EXPECT_EQ(scan_LastError(CHAN_KIND_AO), 0);
  EXPECT_EQ(scan_LastError(CHAN_KIND_DI), 77);
  EXPECT_LT(scan_Achieved(), 555);

  g_calls.clear();
  ASSERT_EQ(scan_Cycle(1), 0);
  EXPECT_TRUE(g_calls.empty());
}

// The real device layer and the framework's alarm and event senders over a packet source: the
// stand-in alarm processor and logger receive what a forced scan after initialisation finds, and
// later scans send only changes.
TEST_F(ScanPass, DeviceToAlarmProcessorAndLogger) {
  ASSERT_TRUE(peer_StartAlarm());
  ASSERT_TRUE(peer_StartLogger(1));
  ASSERT_TRUE(suite_SetEventBit("XA", 1, 0, true));  // the logger watches AI channel 0
  scan_InstallLink();
  // AI 0: sensor temperature, high alarm at 100 with delay 0, high event at 120.
  scan_SetRecord(CHAN_KIND_AI, 0,
                 CHAN_A_ENABLE | CHAN_A_HIGH_ALARM_ENABLE | CHAN_A_EVENT_ENABLE, 1,
                 [](ChannelRecord* r) {
                   le_StoreF32(r->bytes + CHAN_A(high_alarm_limit), 100.0f);
                   le_StoreF32(r->bytes + CHAN_A(high_event_limit), 120.0f);
                   le_StoreF32(r->bytes + CHAN_A(low_event_limit), -500.0f);
                   r->bytes[CHAN_A(high_alarm_priority)] = 12;
                 });
  for (uint16_t i = 1; i < scan_Kinds[CHAN_KIND_AI].count; ++i) scan_SetRecord(0, i, 0, 0);
  scan_SetRecord(CHAN_KIND_DO, 1, 0, 0);
  scan_SetRecord(CHAN_KIND_AO, 1, 0, 0);
  const std::string packet = scan_Packet({{1, 1}, {4, 0x00}, {5, 0x10}, {6, 0xe0}});
  scan_Link().packets = {packet, packet, packet};
  for (int k = 0; k < 4; ++k) ASSERT_EQ(dovu_Handlers[k].init(nullptr, 0, nullptr), 0);
  ASSERT_EQ(scan_Cycle(1), 0);
  EXPECT_TRUE(scan_Link().written.empty());

  uint32_t st;
  float v;
  ASSERT_TRUE(suite_ReadState("XA", 0, &st));
  ASSERT_TRUE(suite_ReadValue("XA", 0, &v));
  EXPECT_EQ(v, 150.0f);
  EXPECT_EQ(st, 0x8deu);  // analogue, alarm high with 0x2 and 0x40, event high
  ASSERT_TRUE(suite_ReadState("XA", 1, &st));
  EXPECT_EQ(st, SCAN_ST_ANALOG | SCAN_ST_INVALID);  // disabled, evaluated by the forced scan
  ASSERT_TRUE(suite_ReadState("XD", 0, &st));
  EXPECT_EQ(st, 1u);  // the device's activation state

  std::string m;
  ASSERT_TRUE(peer_ReadAlarm(&m, kWait));
  ASSERT_EQ(m.size(), sizeof(AlarmMessage));
  AlarmMessage a;
  memcpy(&a, m.data(), sizeof a);
  EXPECT_EQ(std::string(a.table, 2), "XA");
  EXPECT_EQ(a.channel, 1);
  EXPECT_EQ(a.delay, 0);
  EXPECT_EQ(a.kind, ALM_ALARM_ON | ALM_KIND_ANALOG | ALM_KIND_HIGH | (12u << ALM_KIND_PRIORITY_SHIFT));
  EXPECT_EQ(a.value, std::bit_cast<uint32_t>(150.0f));
  EXPECT_STREQ(a.computer, "HOST");
  EXPECT_STREQ(a.user, "operator");
  uint32_t code;
  ASSERT_TRUE(peer_ReadLogger(1, &code, kWait));
  EXPECT_EQ(code, 200001u);

  // Unchanged: nothing more is sent. A consumer's toggle of the activation becomes the frame.
  ASSERT_EQ(scan_Cycle(0), 0);
  le_SetU32At(tbl_States("XD"), 0, 0);
  ASSERT_EQ(scan_Cycle(0), 0);
  EXPECT_EQ(scan_Link().written, std::vector<std::string>{"01 a2 00 00"});
  EXPECT_EQ(peer_Waiting("xalarms"), 0u);
  EXPECT_EQ(peer_WaitingCommands(kLoggerPid), 0u);
  // The packet source ran dry: the scan fails with the link's error.
  errno = 0;
  EXPECT_EQ(scan_Cycle(0), -1);
  EXPECT_EQ(errno, 1460);
  EXPECT_EQ(scan_Owner(CHAN_KIND_DO), 0);
}
