// The communication statistics name the configured port through the real plug-in.
#include "framework/chan/stats.h"
#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"
#include "support/testenv.h"
#include "tools/suitestub/suitestub.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {
std::string Text32(const ChannelRecord& r, uint32_t off) {
  const char* p = reinterpret_cast<const char*>(r.bytes + off);
  return std::string(p, strnlen(p, 32));
}
// Sections are attached once per process, so each port is checked in a test of its own.
void CheckPort(const char* port, const char* on, const char* off) {
  SuiteDesc d;
  SuiteDevice dev;
  dev.driver = "tarix";
  dev.name = "DOVU1";
  dev.number = 1;
  dev.folder = "tarix_1";
  dev.diag = "DC";
  std::string cfg(704, '\0');
  memcpy(&cfg[4], port, strlen(port));  // "Com Port", six characters at 4
  dev.config = cfg;
  d.devices = {dev};
  SuiteTable t;
  t.code = "DC";
  t.bpc = 8;
  t.count = 10;
  d.tables = {t};
  ASSERT_EQ(suite_Create(d), 0);
  DeviceRecord* rec = dev_Find("tarix", 1);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(stats_Init(rec, "DC"), 0);
  ChannelRecord st{};
  ASSERT_TRUE(suite_ReadRecord("DC", 0, &st));
  EXPECT_EQ(Text32(st, CHAN_D(high_state_text)), on);
  EXPECT_EQ(Text32(st, CHAN_D(low_state_text)), off);
  stats_Shutdown();
}

}  // namespace

TEST(StatsPort, StatusTextsCarryTheConfiguredPort) { CheckPort("COM3", "ENABLED COM3", "DISABLED COM3"); }

// A port field of six characters has no terminator: all six are shown.
TEST(StatsPort, FullSixCharacterPortField) { CheckPort("COM123", "ENABLED COM123", "DISABLED COM123"); }
