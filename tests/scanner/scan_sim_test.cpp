#include "scanner/scan.h"

#include "scanner/comm.h"
#include "scan_fixture.h"
#include "support/testenv.h"
#include "tools/dovusim/dovusim_client.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// The scan over the real serial link, against the controller simulator on a pseudo-terminal
// that sends a packet only when told to.
class ScanSim : public ::testing::Test {
 protected:
  DovusimProcess sim;
  void SetUp() override {
    ASSERT_EQ(suite_Create(scan_Desc()), 0);
    DeviceRecord* dev = dev_Find("tarix", 1);
    ASSERT_NE(dev, nullptr);
    scan_SetDevice(dev);
    for (int k = 0; k < 4; ++k) {
      scan_Attach(k);
      for (uint16_t i = 0; i < scan_Kinds[k].count; ++i) scan_SetRecord(k, i, 0, 0);
    }
    scan_SetRecord(CHAN_KIND_AI, 0, CHAN_A_ENABLE, 2);  // front-panel set point
    scan_SetRecord(CHAN_KIND_DI, 0, CHAN_D_ENABLE, 1);  // active
    scan_SetRecord(CHAN_KIND_AO, 0, CHAN_A_ENABLE, 0);  // temperature set point
    scan_SetRecord(CHAN_KIND_DO, 0, CHAN_D_ENABLE, 0);  // activation state
    dovu_SetLink(nullptr);
    dovu_Reset();
    ASSERT_EQ(dovusim_Start(test_BinPath("dovusim"), test_Root() + "/run/sim.ctl",
                            {"--port", "COM3", "--on-demand", "--setpoint", "25", "--active", "1"},
                            &sim),
              0);
    comm_SetOpenDelayMs(0);
    ASSERT_EQ(comm_Open("COM3"), 0);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(dovu_Handlers[k].init(nullptr, 0, nullptr), 0);
  }
  void TearDown() override {
    comm_Close();
    if (sim.pid > 0) {
      EXPECT_EQ(dovusim_Stop(&sim), 0);
    }
    for (KindTables& kt : scan_Kinds) kt = KindTables{};
  }
  std::string Ctl(const std::string& command) {
    std::string reply;
    EXPECT_EQ(dovusim_Command(&sim, command, &reply), 0) << command << ": " << reply;
    return reply;
  }
  long Field(const std::string& key) { return atol(dovusim_Field(Ctl("state"), key).c_str()); }
  int Scan(int force) {
    Ctl("send");
    return scan_Cycle(force);
  }
};

}  // namespace

TEST_F(ScanSim, SetPointAndActivationReachTheController) {
  ASSERT_EQ(Scan(1), 0);
  float v = 0;
  uint32_t st = 0;
  ASSERT_TRUE(suite_ReadValue("XA", 0, &v));
  EXPECT_EQ(v, 25.0f);
  ASSERT_TRUE(suite_ReadValue("XC", 0, &v));
  EXPECT_EQ(v, 25.0f);  // the first pass takes the device's set point
  ASSERT_TRUE(suite_ReadState("XD", 0, &st));
  EXPECT_EQ(st, 1u);
  EXPECT_EQ(Field("commands"), 0);

  // A consumer writes a set point and switches the activation off.
  le_StoreF32(tbl_States("XC") + 4 * 2, 40.0f);
  le_SetU32At(tbl_States("XD"), 0, 0);
  ASSERT_EQ(Scan(0), 0);
  for (int i = 0; i < 400 && Field("commands") + Field("rejected") < 1; ++i) usleep(5000);
  EXPECT_EQ(Field("commands"), 1);
  EXPECT_EQ(Field("rejected"), 0);
  EXPECT_EQ(Field("setpoint"), 40);
  EXPECT_EQ(Field("active"), 0);

  // The next packet shows the controller's new state in the inputs and outputs.
  ASSERT_EQ(Scan(0), 0);
  ASSERT_TRUE(suite_ReadValue("XA", 0, &v));
  EXPECT_EQ(v, 40.0f);
  ASSERT_TRUE(suite_ReadState("XB", 0, &st));
  EXPECT_EQ(st, 0u);
  ASSERT_TRUE(suite_ReadState("XD", 0, &st));
  EXPECT_EQ(st, 0u);
}
