// The serial link against the controller simulator on a pseudo-terminal, through the platform
// layer: what it reads, writes, counts in the diagnostics table and traces.
#include "scanner/comm.h"

#include "framework/chan/stats.h"
#include "framework/sys/product.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/serial.h"
#include "platform/winerr.h"
#include "scanner/debug.h"
#include "scanner/dovu_protocol.h"
#include "support/testenv.h"
#include "tools/dovusim/dovusim_client.h"
#include "tools/suitestub/suitestub.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char kFolder[] = "tarix_3";

// Statistics rows as channels of the diagnostics table (port 0).
constexpr uint16_t kST = 1, kRB = 3, kRP = 4, kRT = 5, kRE = 6, kRC = 7, kTB = 8, kTP = 9, kTE = 10;

void comm_SetTraceValue(const char* suffix, const char* value) {
  std::string key = std::string("SOFTWARE\\Brontel\\") + sys_ProductName();
  HKEY k;
  uint32_t disp;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              os_SharedSecurity(), &k, &disp),
            0u);
  std::string name = std::string(kFolder) + suffix;
  EXPECT_EQ(os_RegSetValueEx(k, name.c_str(), 0, REG_SZ, value, uint32_t(strlen(value) + 1)), 0u);
  os_RegCloseKey(k);
}

std::string comm_Hex(const uint8_t* b, size_t n) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(t, sizeof t, " %02x", b[i]);
    s += t;
  }
  return s;
}

class CommTest : public ::testing::Test {
 protected:
  DovusimProcess sim;
  DeviceRecord* rec = nullptr;
  std::string trace_path;
  size_t trace_mark = 0;

  void SetUp() override {
    // The device with its port in the DeviceConfig, and a diagnostics table of one port.
    SuiteDesc d;
    SuiteDevice dev;
    dev.driver = "tarix";
    dev.name = "DOVU1";
    dev.number = 3;
    dev.folder = kFolder;
    dev.diag = "DC";
    dev.config = std::string("\0\0\0\0COM3", 8);
    d.devices = {dev};
    SuiteTable t;
    t.code = "DC";
    t.count = 10;
    d.tables = {t};
    ASSERT_EQ(suite_Create(d), 0);
    rec = dev_Find("tarix", 3);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(stats_Init(rec, "DC"), 0);
    // The trace into a file (the trace refuses a name that passes through a link).
    char real[PATH_MAX];
    ASSERT_NE(realpath(test_Root().c_str(), real), nullptr);
    trace_path = std::string(real) + "/trace.txt";
    comm_SetTraceValue("_Debug", "ON");
    comm_SetTraceValue("_DebugType", "FILE");
    comm_SetTraceValue("_DebugFile", trace_path.c_str());
    dbg_Open(kFolder);
    comm_SetOpenDelayMs(0);
  }
  void TearDown() override {
    comm_Close();
    if (sim.pid > 0) {
      EXPECT_EQ(dovusim_Stop(&sim), 0);
    }
    stats_Shutdown();
    dbg_Close();
  }
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--port", "COM3"};
    a.insert(a.end(), args.begin(), args.end());
    ASSERT_EQ(dovusim_Start(test_BinPath("dovusim"), test_Root() + "/run/sim.ctl", a, &sim), 0);
  }
  std::string Ctl(const std::string& command) {
    std::string reply;
    EXPECT_EQ(dovusim_Command(&sim, command, &reply), 0) << command << ": " << reply;
    return reply;
  }
  long SimField(const std::string& key) { return atol(dovusim_Field(Ctl("state"), key).c_str()); }
  // Waits until the simulator has written n bytes in all, and the line has carried them.
  void AwaitSent(long n) {
    for (int i = 0; i < 500 && SimField("bytes") < n; ++i) usleep(5000);
    ASSERT_GE(SimField("bytes"), n);
    usleep(20000);
  }
  void AwaitCommands(long n) {
    for (int i = 0; i < 500 && SimField("commands") + SimField("rejected") < n; ++i) usleep(5000);
    ASSERT_GE(SimField("commands") + SimField("rejected"), n);
  }
  static float Count(uint16_t ch) {
    float v = -1;
    EXPECT_TRUE(suite_ReadValue("DC", ch - 1, &v));
    return v;
  }
  static uint32_t Status() {
    uint32_t s = 0;
    EXPECT_TRUE(suite_ReadState("DC", kST - 1, &s));
    return s & 1;
  }
  // What the trace gained since the last call.
  std::string Trace() {
    std::string all = test_ReadFile(trace_path);
    std::string fresh = all.size() > trace_mark ? all.substr(trace_mark) : "";
    trace_mark = all.size();
    return fresh;
  }
  int Read(uint8_t* buf, uint32_t n = DOVU_PACKET_SIZE) { return comm_Read(buf, n); }
};

// Opening: a missing or refused name, a port that another holder has, the port of the
// DeviceConfig with the controller's line settings as the far end sees them.
TEST_F(CommTest, OpenFailuresAndLineSettings) {
  struct Case {
    const char* name;
    uint32_t code;
  } cases[] = {{"COM9", winerr::FILE_NOT_FOUND}, {"..", winerr::INVALID_NAME}, {"", winerr::INVALID_NAME}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(comm_Open(c.name), -1);
    EXPECT_EQ(uint32_t(errno), c.code);
    EXPECT_EQ(os_GetLastError(), c.code);
    EXPECT_EQ(comm_IsOpen(), 0);
    EXPECT_EQ(Trace(), "Open Port Error " + std::to_string(c.code) + "\r\n");
  }

  Start({"--on-demand"});
  // Another holder of the port keeps it: refused as a port in use.
  int other = os_PortOpen("COM3");
  ASSERT_GE(other, 0);
  EXPECT_EQ(comm_Open("COM3"), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(Trace(), "Open Port Error 5\r\n");
  os_PortClose(other);

  ASSERT_EQ(scan_OpenPort(rec), 0);
  EXPECT_EQ(comm_IsOpen(), 1);
  std::string lines = Ctl("lines");
  EXPECT_EQ(dovusim_Field(lines, "speed"), "28800");
  EXPECT_EQ(dovusim_Field(lines, "bits"), "8");
  EXPECT_EQ(dovusim_Field(lines, "parity"), "0");
  EXPECT_EQ(dovusim_Field(lines, "stop"), "0");
  EXPECT_EQ(dovusim_Field(lines, "rtscts"), "0");
  EXPECT_EQ(dovusim_Field(lines, "xonxoff"), "0");
  EXPECT_EQ(dovusim_Field(lines, "right"), "1") << lines;
  // Opening again closes the port first (its lock goes with it), also from the wrapper.
  ASSERT_EQ(comm_Open("COM3"), 0);
  EXPECT_EQ(scan_ClosePort(), 0);
  EXPECT_EQ(comm_IsOpen(), 0);
  int probe = os_PortOpen("COM3");
  EXPECT_GE(probe, 0);
  os_PortClose(probe);
  EXPECT_EQ(Trace(), "");
}

// A closed port: a read is a time-out at once, a write a transmit error with errno 6.
TEST_F(CommTest, ClosedPort) {
  uint8_t buf[DOVU_PACKET_SIZE];
  memset(buf, 0xFF, sizeof buf);
  EXPECT_EQ(Read(buf), -1);
  EXPECT_EQ(errno, 1460);
  EXPECT_EQ(buf[0], 0);  // zero-filled
  EXPECT_EQ(Trace(), "Timeout - device not responding\r\n");
  const uint8_t frame[4] = {0x01, 0xA2, 0, 0};
  errno = 0;
  EXPECT_EQ(comm_Write(frame, 4), -1);
  EXPECT_EQ(errno, 6);
  EXPECT_EQ(os_GetLastError(), 6u);
  EXPECT_EQ(Trace(), "");
  EXPECT_EQ(Count(kRT), 1.0f);
  EXPECT_EQ(Count(kTE), 1.0f);
  EXPECT_EQ(Count(kTB), 0.0f);
}

// Packets read and checked: whole, in pieces, late; short lengths; the counts and the trace.
TEST_F(CommTest, PacketsWholeSplitAndDelayed) {
  Start({"--on-demand"});
  ASSERT_EQ(comm_Open("COM3"), 0);
  const char* faults[] = {nullptr, "split 10 30", "split 1 200", "delay 600"};
  float n = 0;
  for (const char* fault : faults) {
    SCOPED_TRACE(fault ? fault : "whole");
    if (fault) Ctl(fault);
    Ctl("send");
    uint8_t buf[DOVU_PACKET_SIZE];
    ASSERT_EQ(Read(buf), 0) << errno;
    EXPECT_TRUE(dovu_FramingOk(buf, sizeof buf));
    EXPECT_EQ(dovu_LoadU16(buf + DOVU_OFS_SET_POINT), 25 + 199);
    EXPECT_EQ(Trace(), "Received" + comm_Hex(buf, sizeof buf) + "\r\n");
    ++n;
    EXPECT_EQ(Count(kRP), n);
    EXPECT_EQ(Count(kRB), 24 * n);
  }
  EXPECT_EQ(Status(), 1u);
  // Lengths below 16 are not checked for framing; one byte is a packet of its own.
  Ctl("send");
  uint8_t b[DOVU_PACKET_SIZE];
  ASSERT_EQ(Read(b, 1), 0);
  EXPECT_EQ(Trace(), "Received 01\r\n");
  ASSERT_EQ(Read(b + 1, 13), 0);
  ASSERT_EQ(Read(b + 14, 10), 0);
  EXPECT_EQ(b[14], DOVU_FRAMING_0);
  EXPECT_EQ(Count(kRB), 24 * n + 24);
  EXPECT_EQ(Count(kRC), 0.0f);
  EXPECT_EQ(Count(kRT), 0.0f);
}

// A silent controller: the read waits the whole limit (asleep, not spinning), then fails with
// 1460 and one time-out counted.
TEST_F(CommTest, SilenceTimesOut) {
  Start({"--silent"});
  ASSERT_EQ(comm_Open("COM3"), 0);
  uint8_t buf[DOVU_PACKET_SIZE];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(buf), -1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(errno, 1460);
  EXPECT_EQ(os_GetLastError(), 1460u);
  EXPECT_GE(ms, 1999);
  EXPECT_EQ(Trace(), "Timeout - device not responding\r\n");
  EXPECT_EQ(Count(kRT), 1.0f);
  EXPECT_EQ(Count(kRB), 0.0f);
  // Bytes that came but too few are counted, and still a time-out.
  Ctl("split 10 5000");
  Ctl("send");
  EXPECT_EQ(Read(buf), -1);
  EXPECT_EQ(errno, 1460);
  EXPECT_EQ(Count(kRT), 2.0f);
  EXPECT_EQ(Count(kRB), 10.0f);
}

// Bad framing: rejected after all 24 bytes were taken, so the next read gets the next packet.
TEST_F(CommTest, CorruptPacketCountedAndSkipped) {
  Start({"--on-demand"});
  ASSERT_EQ(comm_Open("COM3"), 0);
  Ctl("corrupt");
  Ctl("send 2");
  uint8_t buf[DOVU_PACKET_SIZE];
  errno = 0;
  EXPECT_EQ(Read(buf), -1);
  EXPECT_EQ(errno, 23);
  EXPECT_EQ(os_GetLastError(), 23u);
  EXPECT_EQ(Trace(), "Incorrect Packet Framing\r\n");
  EXPECT_EQ(Count(kRC), 1.0f);
  EXPECT_EQ(Count(kRB), 24.0f);
  EXPECT_EQ(Count(kRP), 0.0f);
  EXPECT_EQ(Read(buf), 0);
  EXPECT_EQ(Count(kRP), 1.0f);
  EXPECT_EQ(Count(kRB), 48.0f);
}

// A command frame: traced, counted, taken by the controller; what was queued before it is
// purged, so the next read gets a packet sent after the command.
TEST_F(CommTest, CommandWrittenAndReceiveQueuePurged) {
  Start({"--on-demand", "--setpoint", "40"});
  ASSERT_EQ(comm_Open("COM3"), 0);
  Ctl("send");
  AwaitSent(24);  // a packet with set point 40 waits in our queue

  DovuCommand cmd;
  float sp = 25.0f;
  uint16_t code = 0;
  ASSERT_TRUE(dovu_EncodeSetPoint(&sp, &code));
  dovu_CommandEncode(&cmd, DOVU_REQ_SETPOINT, code);
  uint8_t frame[DOVU_COMMAND_SIZE];
  dovu_CommandToBytes(&cmd, frame);
  ASSERT_EQ(comm_Write(frame, sizeof frame), 0);
  EXPECT_EQ(Trace(), "Sent 02 a2 e0 00\r\n");
  EXPECT_EQ(Count(kTB), 4.0f);
  EXPECT_EQ(Count(kTP), 1.0f);
  AwaitCommands(1);
  std::string state = Ctl("state");
  EXPECT_EQ(dovusim_Field(state, "last"), "02a2e000");
  EXPECT_EQ(dovusim_Field(state, "setpoint"), "25");
  EXPECT_EQ(dovusim_Field(state, "lines"), "1");

  Ctl("send");
  uint8_t buf[DOVU_PACKET_SIZE];
  ASSERT_EQ(Read(buf), 0);
  EXPECT_EQ(dovu_LoadU16(buf + DOVU_OFS_SET_POINT), 25 + 199);
  EXPECT_EQ(Count(kRB), 24.0f);  // the purged bytes were never read
  EXPECT_EQ(Count(kRP), 1.0f);
}

// The purge of a command write lands inside a packet: the controller sent 10 bytes, waits for
// the command, then sends the rest. The next read starts mid-packet: one CRC error; the
// re-opened port (as re-initialisation does it) reads the following packets again.
TEST_F(CommTest, MisalignedByPurgeThenRecovered) {
  Start({"--on-demand"});
  ASSERT_EQ(comm_Open("COM3"), 0);
  Ctl("split 10 cmd");
  Ctl("send");
  AwaitSent(10);
  const uint8_t toggle[DOVU_COMMAND_SIZE] = {DOVU_REQ_TOGGLE, DOVU_COMMAND_MARKER, 0, 0};
  ASSERT_EQ(comm_Write(toggle, sizeof toggle), 0);
  AwaitCommands(1);
  AwaitSent(24);
  Ctl("send");
  AwaitSent(48);
  uint8_t buf[DOVU_PACKET_SIZE];
  EXPECT_EQ(Read(buf), -1);
  EXPECT_EQ(errno, 23);
  EXPECT_EQ(Count(kRC), 1.0f);
  EXPECT_EQ(Count(kRB), 24.0f);

  ASSERT_EQ(comm_Open("COM3"), 0);
  for (int i = 0; i < 2; ++i) {
    Ctl("send");
    ASSERT_EQ(Read(buf), 0) << i;
    EXPECT_EQ(buf[DOVU_OFS_ACTIVE], 1);  // the toggle was taken
  }
  EXPECT_EQ(Count(kRC), 1.0f);
  EXPECT_EQ(Count(kRP), 2.0f);
}

// The controller's end goes away: the read fails as a receive communication error, the write
// as a transmit error.
TEST_F(CommTest, HungUpLineIsACommError) {
  Start({"--on-demand"});
  ASSERT_EQ(comm_Open("COM3"), 0);
  ASSERT_EQ(dovusim_Stop(&sim), 0);
  sim.pid = -1;
  uint8_t buf[DOVU_PACKET_SIZE];
  EXPECT_EQ(Read(buf), -1);
  EXPECT_EQ(errno, int(winerr::GEN_FAILURE));
  EXPECT_EQ(Count(kRE), 1.0f);
  EXPECT_EQ(Count(kRT), 0.0f);
  const uint8_t frame[DOVU_COMMAND_SIZE] = {DOVU_REQ_TOGGLE, DOVU_COMMAND_MARKER, 0, 0};
  errno = 0;
  EXPECT_EQ(comm_Write(frame, sizeof frame), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(Count(kTE), 1.0f);
  EXPECT_EQ(Count(kTB), 0.0f);
  EXPECT_EQ(Trace(), "");
  EXPECT_EQ(comm_IsOpen(), 1);  // the caller decides to re-open
}

}  // namespace
