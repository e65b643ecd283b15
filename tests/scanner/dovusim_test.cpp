#include "platform/serial.h"
#include "scanner/dovu_protocol.h"
#include "support/testenv.h"
#include "tools/dovusim/dovusim_client.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A simulator on COM3 and the port opened on it as the scanner opens it.
class DovuSim : public ::testing::Test {
 protected:
  DovusimProcess sim;
  int port = -1;

  void Start(const std::vector<std::string>& args) {
    ASSERT_EQ(dovusim_Start(test_BinPath("dovusim"), test_Root() + "/run/sim.ctl", args, &sim), 0);
    port = os_PortOpen("\\\\.\\COM3");
    ASSERT_GE(port, 0) << errno;
    OsPortState st{};
    st.baud = 28800;
    st.byte_size = 8;
    st.dtr = st.rts = 1;
    ASSERT_EQ(os_PortSetState(port, &st), 0);
    ASSERT_EQ(os_PortPurge(port, OS_PURGE_TXCLEAR | OS_PURGE_RXCLEAR), 0);
  }
  void TearDown() override {
    if (port >= 0) os_PortClose(port);
    if (sim.pid > 0) {
      EXPECT_EQ(dovusim_Stop(&sim), 0);
    }
  }
  std::string Ctl(const std::string& command) {
    std::string reply;
    EXPECT_EQ(dovusim_Command(&sim, command, &reply), 0) << command << ": " << reply;
    return reply;
  }
  std::string State(const std::string& key) { return dovusim_Field(Ctl("state"), key); }
  // Reads up to n bytes within the time; returns what came.
  std::vector<uint8_t> Read(uint32_t n, uint32_t ms) {
    std::vector<uint8_t> b(n);
    uint32_t got = 0;
    EXPECT_EQ(os_PortRead(port, b.data(), n, ms, &got), 0) << errno;
    b.resize(got);
    return b;
  }
  DovuStatusPacket Packet() {
    std::vector<uint8_t> b = Read(DOVU_PACKET_SIZE, 3000);
    EXPECT_EQ(b.size(), DOVU_PACKET_SIZE);
    b.resize(DOVU_PACKET_SIZE);
    EXPECT_TRUE(dovu_FramingOk(b.data(), b.size()));
    DovuStatusPacket p;
    dovu_PacketFromBytes(&p, b.data());
    return p;
  }
  void Send(std::initializer_list<uint8_t> frame) {
    std::vector<uint8_t> b(frame);
    uint32_t written = 0;
    ASSERT_EQ(os_PortPurge(port, OS_PURGE_TXCLEAR | OS_PURGE_RXCLEAR), 0);
    ASSERT_EQ(os_PortWrite(port, b.data(), uint32_t(b.size()), 1000, &written), 0);
  }
  // Waits until the simulator has taken n commands (valid or not).
  void AwaitCommands(int n) {
    for (int i = 0; i < 300; ++i) {
      std::string s = Ctl("state");
      if (std::atoi(dovusim_Field(s, "commands").c_str()) + std::atoi(dovusim_Field(s, "rejected").c_str()) >= n)
        return;
      usleep(10000);
    }
    FAIL() << "the simulator took no command";
  }
  float AI(const DovuStatusPacket& p, uint8_t type) {
    float v = NAN;
    EXPECT_TRUE(dovu_DecodeAI(&p, type, &v));
    return v;
  }
};

}  // namespace

TEST_F(DovuSim, StreamsPacketsAndChecksTheLineSettings) {
  ASSERT_EQ(dovusim_Start(test_BinPath("dovusim"), test_Root() + "/run/sim.ctl",
                          {"--port", "COM3", "--period", "50", "--setpoint", "40", "--active", "1"}, &sim),
            0);
  char target[256];
  ssize_t n = readlink((std::string(getenv("KESTRAVA_DEVICE_DIR")) + "/COM3").c_str(), target, sizeof target);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, size_t(n)), sim.slavePath);
  // Before the port is set up the controller's side sees the pseudo-terminal's own rate.
  EXPECT_EQ(dovusim_Field(Ctl("lines"), "right"), "0");
  port = os_PortOpen("COM3");
  ASSERT_GE(port, 0);
  OsPortState st{};
  st.baud = 28800;
  st.byte_size = 8;
  ASSERT_EQ(os_PortSetState(port, &st), 0);
  std::string lines = Ctl("lines");
  EXPECT_EQ(dovusim_Field(lines, "speed"), "28800") << lines;
  EXPECT_EQ(dovusim_Field(lines, "right"), "1") << lines;
  ASSERT_EQ(os_PortPurge(port, OS_PURGE_RXCLEAR), 0);
  DovuStatusPacket p = Packet();
  EXPECT_EQ(p.present, 1);
  EXPECT_EQ(p.active, 1);
  EXPECT_EQ(AI(p, 2), 40.0f);
  EXPECT_EQ(AI(p, 4), 5.0f);
  EXPECT_EQ(AI(p, 5), -5.0f);
  EXPECT_EQ(AI(p, 8), -9.7f);
  EXPECT_EQ(AI(p, 6), 16303.0f);
}

// On demand, so that every packet read shows the state after the commands taken.
TEST_F(DovuSim, AppliesCommandsAndRefusesBadOnes) {
  Start({"--port", "COM3", "--on-demand", "--slew", "1000", "--temp", "20"});
  auto next = [&] {
    Ctl("send");
    return Packet();
  };
  DovuStatusPacket p = next();
  EXPECT_EQ(p.active, 0);
  EXPECT_EQ(AI(p, 2), 25.0f);

  Send({0x03, 0xA2, 0xEF, 0x00});  // toggle and set point 40
  AwaitCommands(1);
  EXPECT_EQ(State("last"), "03a2ef00");
  usleep(50000);
  p = next();
  EXPECT_EQ(p.active, 1);
  EXPECT_EQ(AI(p, 2), 40.0f);
  // Active, the sensor has followed the set point (fast here: 1000 degrees per second).
  EXPECT_NEAR(AI(p, 1), 40.0f, 0.1f);

  Send({0x10, 0xA2, 0x00, 0x00});  // mode 1
  AwaitCommands(2);
  EXPECT_EQ(next().mode, 1);
  Send({0x30, 0xA2, 0x00, 0x00});  // mode 0
  AwaitCommands(3);
  EXPECT_EQ(next().mode, 0);

  Send({0x02, 0xA3, 0xE0, 0x00});  // wrong marker
  AwaitCommands(4);
  Send({0x02, 0xA2, 0x2C, 0x01});  // 300: above the range
  AwaitCommands(5);
  std::string s = Ctl("state");
  EXPECT_EQ(dovusim_Field(s, "commands"), "3") << s;
  EXPECT_EQ(dovusim_Field(s, "rejected"), "2") << s;
  EXPECT_EQ(dovusim_Field(s, "setpoint"), "40") << s;
  EXPECT_EQ(dovusim_Field(s, "lines"), "1") << s;
  EXPECT_EQ(AI(next(), 2), 40.0f);

  // Inactive again, the sensor drifts back to the ambient temperature.
  Send({0x01, 0xA2, 0x00, 0x00});
  AwaitCommands(6);
  usleep(50000);
  p = next();
  EXPECT_EQ(p.active, 0);
  EXPECT_NEAR(AI(p, 1), 20.0f, 0.1f);
}

TEST_F(DovuSim, SilentAndOnDemand) {
  Start({"--port", "COM3", "--period", "30", "--silent"});
  EXPECT_TRUE(Read(DOVU_PACKET_SIZE, 200).empty());
  Ctl("silent off");
  Packet();
  Ctl("ondemand on");
  usleep(50000);
  ASSERT_EQ(os_PortPurge(port, OS_PURGE_RXCLEAR), 0);
  EXPECT_TRUE(Read(DOVU_PACKET_SIZE, 200).empty());
  Ctl("send 2");
  Packet();
  Packet();
  EXPECT_TRUE(Read(1, 100).empty());
  // A delayed packet is not there before its time (bounded from below only: a loaded machine
  // delays the reader, never the packet's own delay).
  Ctl("delay 300");
  auto sent = std::chrono::steady_clock::now();
  Ctl("send");
  Packet();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
}

TEST_F(DovuSim, SplitsAndCorruptsPackets) {
  Start({"--port", "COM3", "--on-demand"});
  // Arrival times are only bounded from below: a loaded machine delays the reader, never the
  // line's own gaps.
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  Ctl("split 10 200");
  Clock::time_point sent = Clock::now();
  Ctl("send");
  EXPECT_EQ(Read(10, 5000).size(), 10u);
  EXPECT_EQ(Read(1, 5000).size(), 1u);
  EXPECT_GE(since(sent), 200) << "the second piece came without its gap";
  EXPECT_EQ(Read(13, 5000).size(), 13u);

  // Held until a command frame arrives: the misaligned line after a purge.
  Ctl("split 10 cmd");
  Ctl("send");
  EXPECT_EQ(Read(10, 5000).size(), 10u);
  EXPECT_TRUE(Read(1, 300).empty());
  uint8_t frame[4] = {0x01, 0xA2, 0, 0};
  uint32_t written;
  ASSERT_EQ(os_PortWrite(port, frame, 4, 1000, &written), 0);
  EXPECT_EQ(Read(14, 5000).size(), 14u);

  // Paced bytes trickle in as on a real line: 24 bytes take 23 byte times at least.
  Ctl("byteus 3000");
  sent = Clock::now();
  Ctl("send");
  EXPECT_EQ(Read(DOVU_PACKET_SIZE, 5000).size(), DOVU_PACKET_SIZE);
  EXPECT_GE(since(sent), 23 * 3);
  // Back to back, the next packet's first byte comes a byte's time after the last one, never
  // with it: the line carries no more than its rate.
  Ctl("byteus 30000");
  sent = Clock::now();
  Ctl("send 2");
  EXPECT_EQ(Read(2 * DOVU_PACKET_SIZE, 10000).size(), 2 * DOVU_PACKET_SIZE);
  EXPECT_GE(since(sent), (2 * DOVU_PACKET_SIZE - 1) * 30);
  Ctl("byteus 0");

  Ctl("corrupt 1");
  Ctl("send 2");
  std::vector<uint8_t> bad = Read(DOVU_PACKET_SIZE, 5000);
  ASSERT_EQ(bad.size(), DOVU_PACKET_SIZE);
  EXPECT_FALSE(dovu_FramingOk(bad.data(), bad.size()));
  Packet();  // the next one is sound again
}

TEST_F(DovuSim, HeldBytesFeedTheDecodingTable) {
  Start({"--port", "COM3", "--on-demand"});
  Ctl("poke 4 0 0");
  Ctl("poke 19 7");
  Ctl("send");
  DovuStatusPacket p = Packet();
  EXPECT_EQ(AI(p, 1), -199.0f);
  EXPECT_EQ(AI(p, 8), -9.7f);
  Ctl("poke 4 0x00 0x10");
  Ctl("send");
  EXPECT_EQ(AI(Packet(), 1), 150.0f);
  Ctl("unpoke");
  Ctl("set temp 20");
  Ctl("send");
  EXPECT_NEAR(AI(Packet(), 1), 20.0f, 0.05f);
  // Bad control input gets an error and changes nothing.
  std::string reply;
  EXPECT_EQ(dovusim_Command(&sim, "poke 23 1 2", &reply), -1);
  EXPECT_EQ(reply.rfind("error", 0), 0u) << reply;
  EXPECT_EQ(dovusim_Command(&sim, "set setpoint 101", &reply), -1);
  EXPECT_EQ(dovusim_Command(&sim, "bogus", &reply), -1);
  EXPECT_EQ(State("setpoint"), "25");
}

TEST_F(DovuSim, ThePortReopensWhileTheSimulatorRuns) {
  Start({"--port", "COM3", "--period", "30"});
  Packet();
  ASSERT_EQ(os_PortClose(port), 0);
  port = os_PortOpen("COM3");
  ASSERT_GE(port, 0) << errno;
  ASSERT_EQ(os_PortPurge(port, OS_PURGE_RXCLEAR), 0);
  Packet();
  // Ending the simulator takes its link away.
  EXPECT_EQ(dovusim_Stop(&sim), 0);
  struct stat st;
  EXPECT_NE(lstat((std::string(getenv("KESTRAVA_DEVICE_DIR")) + "/COM3").c_str(), &st), 0);
}
