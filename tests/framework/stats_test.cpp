// Communication statistics published into a diagnostics table that the suite stand-in made.
#include "framework/chan/stats.h"
#include "framework/chan/values.h"
#include "framework/config/chanrec.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"
#include "platform/winerr.h"
#include "support/testenv.h"
#include "tools/suitestub/peers.h"
#include "tools/suitestub/suitestub.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kReader = 4100020;  // a reader registered for one-shot notifications

// One device on a diagnostics table "DC". The driver code decides the extension library:
// "stcom" has one naming COM1, "nolib" has none.
SuiteDesc stats_Desc(const std::string& driver, uint16_t bpc, uint16_t count,
                     const std::vector<SuiteTable>& extra) {
  SuiteDesc d;
  SuiteDevice dev;
  dev.driver = driver;
  dev.name = "DOVU1";
  dev.number = 3;
  dev.folder = driver + "_3";
  dev.diag = "DC";
  d.devices = {dev};
  SuiteTable t;
  t.code = "DC";
  t.bpc = bpc;
  t.count = count;
  d.tables = {t};
  d.tables.insert(d.tables.end(), extra.begin(), extra.end());
  return d;
}

std::string text32(const ChannelRecord& r, uint32_t off) {
  return std::string(reinterpret_cast<const char*>(r.bytes + off),
                     strnlen(reinterpret_cast<const char*>(r.bytes + off), 32));
}

class StatsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stats_Shutdown();
    peer_StopAll();
  }
  void Make(const std::string& driver, uint16_t bpc = 8, uint16_t count = 20, bool running = false,
            const std::vector<SuiteTable>& extra = {}) {
    ASSERT_EQ(suite_Create(stats_Desc(driver, bpc, count, extra)), 0);
    rec_ = dev_Find(driver.c_str(), 3);
    ASSERT_NE(rec_, nullptr);
    rec_->running = running ? 1 : 0;
  }
  // Channels are 1-based as the diagnostics rows number them.
  static uint32_t State(uint16_t ch) {
    uint32_t s = 0xDEADBEEF;
    EXPECT_TRUE(suite_ReadState("DC", ch - 1, &s));
    return s;
  }
  static float Value(uint16_t ch) {
    float v = -1;
    EXPECT_TRUE(suite_ReadValue("DC", ch - 1, &v));
    return v;
  }
  static std::string Tag(const char* code, uint16_t ch) {
    ChannelRecord r{};
    EXPECT_TRUE(suite_ReadRecord(code, ch - 1, &r));
    return chan_GetTag(&r);
  }
  static std::string Tag(uint16_t ch) { return Tag("DC", ch); }
  static ChannelRecord Record(uint16_t ch) {
    ChannelRecord r{};
    EXPECT_TRUE(suite_ReadRecord("DC", ch - 1, &r));
    return r;
  }
  static std::vector<uint32_t> Codes() {
    std::vector<uint32_t> v;
    uint32_t c;
    while (peer_WaitingCommands(kReader) > 0 && peer_ReadCommand(kReader, &c, 0)) v.push_back(c);
    return v;
  }
  static void RegisterReader(int16_t code) {
    shm_SetOwnPidForTests(kReader);
    ASSERT_EQ(shm_RegisterNotify(suite_Section("kt_DC"), code), 0);
    shm_SetOwnPidForTests(0);
  }
  DeviceRecord* rec_ = nullptr;
};

TEST(StatsChannels, TagsDescriptionsTypesAndTexts) {
  struct Case {
    const char* text;
    uint16_t d, p;
    const char* tag0;   // row 0
    const char* desc5;  // row 5
  } cases[] = {
      {"TARIX", 3, 1, "TARIX_3_001_ST", "TARIX_3_001_RECEIVE COMM ERRORS"},
      {"TARIX", 3, 0, "TARIX_3_ST", "TARIX_3_RECEIVE COMM ERRORS"},
      {"TARIX", 0, 2, "TARIX_002_ST", "TARIX_002_RECEIVE COMM ERRORS"},
      {"TARIX", 0, 0, "TARIX_ST", "TARIX_RECEIVE COMM ERRORS"},
      // Cut at 15 and 32 characters.
      {"TARIX", 123, 45, "TARIX_123_045_S", "TARIX_123_045_RECEIVE COMM ERROR"},
      // The code is cut by each format's precision.
      {"ABCDEFGHIJKLM", 0, 0, "ABCDEFGHIJKL_ST", "ABCDEFGHIJKL_RECEIVE COMM ERRORS"},
      {"ABCDEFGHIJKLM", 3, 1, "ABCDE_3_001_ST", "ABCDE_3_001_RECEIVE COMM ERRORS"},
      {"ABCDEFGHIJKLM", 3, 0, "ABCDEFGHI_3_ST", "ABCDEFGHI_3_RECEIVE COMM ERRORS"},
      {"ABCDEFGHIJKLM", 0, 7, "ABCDEFGH_007_ST", "ABCDEFGH_007_RECEIVE COMM ERRORS"},
  };
  const char* suffixes[STATS_ROWS] = {"ST", "RS", "RB", "RP", "RT", "RE", "RC", "TB", "TP", "TE"};
  const char* units[STATS_ROWS] = {"", "", "BYTES", "PACKETS", "TIMEOUTS", "ERRORS", "ERRORS",
                                   "BYTES", "PACKETS", "ERRORS"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.d) + " " + std::to_string(c.p));
    ChannelRecord recs[STATS_ROWS];
    memset(recs, 0xA5, sizeof recs);  // every byte is rewritten
    stats_MakeChannels(c.text, c.d, c.p, recs);
    EXPECT_STREQ(chan_GetTag(&recs[0]), c.tag0);
    EXPECT_STREQ(chan_GetDescription(&recs[5]), c.desc5);
    for (uint32_t r = 0; r < STATS_ROWS; ++r) {
      std::string tag = chan_GetTag(&recs[r]);
      if (strlen(c.tag0) < CHAN_TAG_MAX) {
        EXPECT_EQ(tag.substr(tag.size() - 2), suffixes[r]) << r;
      }
      EXPECT_EQ(le_U32At(recs[r].bytes, CHAN_D(flags)), CHAN_D_ENABLE) << r;
      EXPECT_EQ(recs[r].bytes[CHAN_D(type)], r < 2 ? CHAN_KIND_DO : CHAN_KIND_AO) << r;
      if (r >= 2) {
        EXPECT_STREQ(chan_GetUnits(&recs[r]), units[r]) << r;
      }
    }
    EXPECT_EQ(text32(recs[0], CHAN_D(high_state_text)), "ENABLED");
    EXPECT_EQ(text32(recs[0], CHAN_D(low_state_text)), "DISABLED");
    EXPECT_EQ(text32(recs[1], CHAN_D(high_state_text)), "RESET");
    EXPECT_EQ(text32(recs[1], CHAN_D(low_state_text)), "NORESET");
    EXPECT_EQ(recs[9].bytes[200], 0);  // zeroed first
  }
}

// 20 channels: two ports, port 0 carrying the totals; the extension library's port name in the
// ST texts of every port; port 0's status from the device's running flag.
TEST_F(StatsTest, TwoPortsPublishedWithPortNameAndTotals) {
  Make("stcom", 8, 20, true);
  ASSERT_EQ(stats_Init(rec_, "DC"), 0);
  EXPECT_EQ(Tag(1), "STCOM_3_ST");
  EXPECT_EQ(Tag(11), "STCOM_3_001_ST");
  ChannelRecord last = Record(20);
  EXPECT_STREQ(chan_GetDescription(&last), "STCOM_3_001_TRANSMIT ERRORS");
  for (uint16_t ch : {1, 11}) {
    EXPECT_EQ(text32(Record(ch), CHAN_D(high_state_text)), "ENABLED COM1");
    EXPECT_EQ(text32(Record(ch), CHAN_D(low_state_text)), "DISABLED COM1");
  }
  EXPECT_EQ(text32(Record(2), CHAN_D(high_state_text)), "RESET");
  EXPECT_EQ(State(1) & 1, 1u);   // running
  EXPECT_EQ(State(11) & 1, 0u);  // no traffic yet
  for (uint16_t ch = 3; ch <= 20; ++ch)
    if (ch != 11 && ch != 12) {
      EXPECT_EQ(Value(ch), 0.0f) << ch;
    }

  stats_RxBytes(1, 100);
  EXPECT_EQ(Value(13), 100.0f);  // RB of port 1
  EXPECT_EQ(Value(3), 100.0f);   // and of port 0
  EXPECT_EQ(State(11) & 1, 1u);
  EXPECT_EQ(State(1) & 1, 1u);
  stats_TxErrors(0, 3);
  EXPECT_EQ(Value(10), 3.0f);
  EXPECT_EQ(Value(20), 0.0f);
  // A port or counter outside the table is ignored.
  stats_Add(2, 5, STATS_RX_BYTES);
  stats_Add(0, 5, 2);
  stats_Add(0, 5, 11);
  EXPECT_EQ(Value(3), 100.0f);
  EXPECT_EQ(Value(2), 0.0f);
}

// Without the extension library the texts are plain; a port that is not running starts at 0.
TEST_F(StatsTest, NoLibraryPlainTextsAndStatusFromFirstTraffic) {
  Make("nolib", 8, 10, false);
  ASSERT_EQ(stats_Init(rec_, "DC"), 0);
  EXPECT_EQ(text32(Record(1), CHAN_D(high_state_text)), "ENABLED");
  EXPECT_EQ(text32(Record(1), CHAN_D(low_state_text)), "DISABLED");
  EXPECT_EQ(Tag(1), "NOLIB_3_ST");
  EXPECT_EQ(State(1) & 1, 0u);
  stats_RxTimeouts(0, 1);
  EXPECT_EQ(State(1) & 1, 1u);
  EXPECT_EQ(Value(5), 1.0f);
}

// An operator presses RS of port 1 from another process; the next counted event zeroes port 1,
// and that publish already shows RS and ST of port 1 at 0. Port 0's totals stay.
TEST_F(StatsTest, ResetButtonPressedByAnotherProcess) {
  Make("nolib", 8, 20, true);
  ASSERT_EQ(stats_Init(rec_, "DC"), 0);
  stats_RxBytes(1, 100);
  stats_RxCrcErrors(1, 2);
  ASSERT_EQ(test_Run(test_BinPath("stats_helper"), {"press", "DC", "12"}), 0);
  EXPECT_EQ(State(12) & 1, 1u);
  EXPECT_EQ(Value(13), 100.0f);  // nothing happens before the next counted event

  stats_TxBytes(0, 4);
  EXPECT_EQ(State(12) & 1, 0u);
  EXPECT_EQ(State(11) & 1, 0u);
  EXPECT_EQ(Value(13), 0.0f);
  EXPECT_EQ(Value(17), 0.0f);
  EXPECT_EQ(Value(3), 100.0f);
  EXPECT_EQ(Value(7), 2.0f);
  EXPECT_EQ(Value(8), 4.0f);
  EXPECT_EQ(State(1) & 1, 1u);
  // It stays inactive until its next traffic.
  stats_TxBytes(0, 1);
  EXPECT_EQ(State(11) & 1, 0u);
  stats_RxBytes(1, 1);
  EXPECT_EQ(State(11) & 1, 1u);
  EXPECT_EQ(Value(13), 1.0f);
}

// Readers are told only when something changed; the counters convert as unsigned and wrap.
TEST_F(StatsTest, PublishOnlyOnChangeAndUnsignedCounters) {
  Make("nolib", 8, 10, true);
  ASSERT_TRUE(peer_StartCommands(kReader));
  ASSERT_EQ(stats_Init(rec_, "DC"), 0);
  RegisterReader(77);
  stats_Publish();
  EXPECT_TRUE(Codes().empty());
  stats_RxBytes(0, 16777217);
  EXPECT_EQ(Codes(), std::vector<uint32_t>{77u});
  EXPECT_EQ(Value(3), 16777216.0f);
  stats_RxBytes(0, 0xFFFFFFFFu - 16777217);
  EXPECT_EQ(Value(3), 4294967296.0f);  // never negative
  stats_RxBytes(0, 1);
  EXPECT_EQ(Value(3), 0.0f);  // wrapped at 2^32
}

// A table of 25 channels has two ports; channels 21..25 are never written.
TEST_F(StatsTest, ChannelsBeyondTheLastPortUntouched) {
  Make("nolib", 8, 25, true);
  unsigned char* data = static_cast<unsigned char*>(suite_Section("kt_DC")) + 128;
  unsigned char* conf = static_cast<unsigned char*>(suite_Section("kt_DC_conf")) + 128;
  for (uint32_t i = 20; i < 25; ++i) {
    memset(conf + 216 * i, 0x5A, 216);
    le_SetU32At(data, 20 + 4 * i, 0x12345678u + i);
    le_SetU32At(data, 20 + 4 * 25 + 4 * i, 0x9ABCDEF0u + i);
  }
  std::vector<unsigned char> before_conf(conf + 216 * 20, conf + 216 * 25);
  std::vector<unsigned char> before_data(data + 20, data + 20 + 8 * 25);
  ASSERT_EQ(stats_Init(rec_, "DC"), 0);
  stats_RxBytes(1, 7);
  stats_Shutdown();
  EXPECT_EQ(Value(13), 7.0f);
  EXPECT_EQ(std::vector<unsigned char>(conf + 216 * 20, conf + 216 * 25), before_conf);
  for (uint32_t i = 20; i < 25; ++i) {
    EXPECT_EQ(le_U32At(data, 20 + 4 * i), 0x12345678u + i);
    EXPECT_EQ(le_U32At(data, 20 + 4 * 25 + 4 * i), 0x9ABCDEF0u + i);
  }
}

// Tables that leave the statistics off: every call then does nothing, errno untouched.
TEST_F(StatsTest, MalformedOrMissingTableLeavesStatisticsOff) {
  SuiteTable four, nine;
  four.code = "D4", four.bpc = 4, four.count = 20;
  nine.code = "D9", nine.bpc = 8, nine.count = 9;
  Make("nolib", 8, 20, true, {four, nine});
  for (const char* code : {"D4", "D9", "ZZ"}) {
    SCOPED_TRACE(code);
    errno = 4242;
    EXPECT_EQ(stats_Init(rec_, code), -1);
    stats_RxBytes(0, 100);
    stats_Publish();
    stats_Shutdown();
    EXPECT_EQ(errno, 4242);
    if (code[1] != 'Z') {
      EXPECT_EQ(Tag(code, 1), "");
      uint32_t s = 1;
      EXPECT_TRUE(suite_ReadState(code, 0, &s));
      EXPECT_EQ(s, 0u);
    }
  }
}

// A data header that claims more channels than the sections hold: only what they hold is
// written (the records of a third port would lie beyond the configuration section).
TEST_F(StatsTest, PortsBoundedBySectionSizes) {
  Make("nolib", 8, 10, true);
  le_SetU16At(static_cast<unsigned char*>(suite_Section("kt_DC")) + 128, 4, 30);
  ASSERT_EQ(stats_Init(rec_, "DC"), 0);
  stats_RxBytes(0, 1);
  stats_Add(1, 1, STATS_RX_BYTES);
  stats_Shutdown();
  le_SetU16At(static_cast<unsigned char*>(suite_Section("kt_DC")) + 128, 4, 10);
  EXPECT_EQ(Tag(1), "NOLIB_3_ST");
  EXPECT_EQ(Tag(10), "NOLIB_3_TE");
}

// A re-initialisation that fails keeps the statistics in force; one that succeeds starts over.
TEST_F(StatsTest, ReinitFailureKeepsTheOldStatistics) {
  Make("stcom", 8, 10, true);
  ASSERT_EQ(stats_Init(rec_, "DC"), 0);
  stats_RxBytes(0, 10);
  EXPECT_EQ(stats_Init(rec_, "ZZ"), -1);
  stats_RxBytes(0, 1);
  EXPECT_EQ(Value(3), 11.0f);
  EXPECT_EQ(text32(Record(1), CHAN_D(high_state_text)), "ENABLED COM1");
  ASSERT_EQ(stats_Init(rec_, "DC"), 0);
  EXPECT_EQ(Value(3), 0.0f);  // the first publish writes everything
}

// Shutdown shows every port inactive and switches the statistics off.
TEST_F(StatsTest, ShutdownMarksEveryPortInactive) {
  stats_Shutdown();  // never initialised: nothing
  Make("nolib", 8, 20, true);
  ASSERT_EQ(stats_Init(rec_, "DC"), 0);
  stats_RxBytes(1, 5);
  ASSERT_EQ(State(1) & 1, 1u);
  ASSERT_EQ(State(11) & 1, 1u);
  stats_Shutdown();
  EXPECT_EQ(State(1) & 1, 0u);
  EXPECT_EQ(State(11) & 1, 0u);
  EXPECT_EQ(Value(13), 5.0f);
  stats_RxBytes(1, 5);
  EXPECT_EQ(Value(13), 5.0f);
}

// A driver in another process publishes; this process reads the channels back.
TEST_F(StatsTest, PublishedByAnotherProcess) {
  Make("stcom", 8, 20, false);
  ASSERT_EQ(test_Run(test_BinPath("stats_helper"), {"count", "stcom", "3", "DC"}), 0);
  EXPECT_EQ(Value(13), 100.0f);
  EXPECT_EQ(Value(3), 100.0f);
  EXPECT_EQ(Value(9), 2.0f);
  EXPECT_EQ(State(11) & 1, 1u);
  EXPECT_EQ(State(1) & 1, 1u);
  EXPECT_EQ(text32(Record(11), CHAN_D(low_state_text)), "DISABLED COM1");
}

}  // namespace
