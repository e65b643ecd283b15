#include "platform/serial.h"
#include "platform/winerr.h"
#include "support/testenv.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A pseudo-terminal whose slave DEVICE_DIR/COM3 links to; the test holds the master end.
struct SerialPty {
  int master = -1;
  std::string slave;
  SerialPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    char name[128];
    ptsname_r(master, name, sizeof name);
    slave = name;
    std::string link = std::string(getenv("KESTRAVA_DEVICE_DIR")) + "/COM3";
    EXPECT_EQ(symlink(name, link.c_str()), 0);
  }
  ~SerialPty() {
    if (master >= 0) close(master);
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  std::string Take(size_t n) const {
    std::string got;
    while (got.size() < n) {
      char b[256];
      ssize_t r = read(master, b, std::min(sizeof b, n - got.size()));
      if (r <= 0) break;
      got.append(b, size_t(r));
    }
    return got;
  }
};

OsPortState serial_Dovu() {
  OsPortState st{};
  st.baud = 28800;
  st.byte_size = 8;
  st.parity = OS_NOPARITY;
  st.stop_bits = OS_ONESTOPBIT;
  st.dtr = 1;
  st.rts = 1;
  return st;
}

int serial_OpenRaw() {
  int port = os_PortOpen("\\\\.\\COM3");
  EXPECT_GE(port, 0) << errno;
  OsPortState st = serial_Dovu();
  EXPECT_EQ(os_PortSetState(port, &st), 0) << errno;
  return port;
}

double serial_CpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

TEST(SerialPort, PortNamesArePlainNamesBelowTheDeviceFolder) {
  const std::string dir = getenv("KESTRAVA_DEVICE_DIR");
  std::string path;
  ASSERT_EQ(os_PortPath("\\\\.\\COM3", &path), 0);
  EXPECT_EQ(path, dir + "/COM3");
  ASSERT_EQ(os_PortPath("COM12", &path), 0);
  EXPECT_EQ(path, dir + "/COM12");
  const char* bad[] = {"", ".", "..", "\\\\.\\", "\\\\.\\..", "../COM3", "a/b", "COM\\3", "COM\x01", "\\\\.\\x/y"};
  for (const char* name : bad) {
    errno = 0;
    EXPECT_EQ(os_PortPath(name, &path), -1) << name;
    EXPECT_EQ(errno, 123) << name;
    EXPECT_EQ(os_PortOpen(name), -1) << name;
    EXPECT_EQ(os_GetLastError(), 123u) << name;
  }
}

TEST(SerialPort, PortListHoldsTheCharacterDevicesNamedComAndDigits) {
  const std::string dir = getenv("KESTRAVA_DEVICE_DIR");
  auto link = [&](const char* name, const char* target) {
    ASSERT_EQ(symlink(target, (dir + "/" + name).c_str()), 0) << name;
  };
  link("COM3", "/dev/null");
  link("COM10", "/dev/zero");
  link("COM2", (dir + "/COM10").c_str());  // a link to a link: the device at its end
  link("COM5", (dir + "/unplugged").c_str());
  link("COM", "/dev/null");
  link("COMa", "/dev/null");
  link("com4", "/dev/null");
  link("COM4x", "/dev/null");
  test_WriteFile(dir + "/COM7", "not a device");
  ASSERT_EQ(mkdir((dir + "/COM8").c_str(), 0700), 0);

  std::vector<OsPortEntry> ports{{"stale", "entry"}};
  ASSERT_EQ(os_PortList(&ports), 0);
  std::vector<std::string> names, devices;
  for (const OsPortEntry& p : ports) {
    names.push_back(p.name);
    devices.push_back(p.device);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"COM10", "COM2", "COM3"}));
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/zero", "/dev/zero", "/dev/null"}));

  // A device folder that cannot be read lists nothing and says why.
  std::filesystem::remove_all(dir);
  errno = 0;
  EXPECT_EQ(os_PortList(&ports), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_TRUE(ports.empty());
  mkdir(dir.c_str(), 0770);
}

TEST(SerialPort, OpenFailuresCarryWindowsNumbers) {
  errno = 0;
  EXPECT_EQ(os_PortOpen("\\\\.\\COM9"), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(os_GetLastError(), 2u);
  // A file that is no tty is no port.
  test_WriteFile(std::string(getenv("KESTRAVA_DEVICE_DIR")) + "/COM4", "x");
  EXPECT_EQ(os_PortOpen("COM4"), -1);
  EXPECT_EQ(errno, 1);
  // Calls on a handle that is not an open port.
  OsPortState st;
  uint32_t got;
  char b[4];
  EXPECT_EQ(os_PortGetState(0, &st), -1);
  EXPECT_EQ(errno, 6);
  EXPECT_EQ(os_PortRead(12345, b, 4, 0, &got), -1);
  EXPECT_EQ(errno, 6);
  EXPECT_EQ(os_PortWrite(12345, b, 4, 0, &got), -1);
  EXPECT_EQ(errno, 6);
  EXPECT_EQ(os_PortClose(12345), -1);
  EXPECT_EQ(errno, 6);
}

TEST(SerialPort, LineSettingsReadBackFromTheFarEnd) {
  SerialPty pty;
  int port = serial_OpenRaw();
  OsPortState st;
  ASSERT_EQ(os_PortGetState(port, &st), 0);
  EXPECT_EQ(st.baud, 28800u);
  EXPECT_EQ(st.byte_size, 8);
  EXPECT_EQ(st.parity, OS_NOPARITY);
  EXPECT_EQ(st.stop_bits, OS_ONESTOPBIT);
  // An independent reader: python3 asks the kernel for termios2 on a descriptor of its own.
  std::string out = std::string(getenv("KESTRAVA_DEVICE_DIR")) + "/tcgets2.txt";
  std::string script =
      "import fcntl, os, struct\n"
      "fd = os.open('" + pty.slave + "', os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
      "b = fcntl.ioctl(fd, 0x802C542A, bytes(44))\n"
      "i, o, c, l, line, cc, isp, osp = struct.unpack('<IIIIB19sII', b)\n"
      "open('" + out + "', 'w').write('%d %d %o %o %o %o %d %d' % (isp, osp, c & 0o60, c & 0o100, c & 0o20000000000, l & 0o113, i & 0o2000, o & 1))\n";
  ASSERT_EQ(test_Run("/usr/bin/python3", {"-c", script}), 0);
  // speeds, CSIZE = CS8, CSTOPB, CRTSCTS, ECHO|ICANON|ISIG|ECHONL, IXON, OPOST
  EXPECT_EQ(test_ReadFile(out), "28800 28800 60 0 0 0 0 0");

  // Another rate and stop bits round-trip. (A pseudo-terminal keeps 8 bits without parity
  // whatever it is told, so those two cannot be read back here.)
  OsPortState other = serial_Dovu();
  other.baud = 9600;
  other.parity = OS_EVENPARITY;
  other.stop_bits = OS_TWOSTOPBITS;
  other.byte_size = 7;
  ASSERT_EQ(os_PortSetState(port, &other), 0);
  ASSERT_EQ(os_PortGetState(port, &st), 0);
  EXPECT_EQ(st.baud, 9600u);
  EXPECT_EQ(st.stop_bits, OS_TWOSTOPBITS);
  other.byte_size = 9;
  EXPECT_EQ(os_PortSetState(port, &other), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(os_PortClose(port), 0);
}

TEST(SerialPort, OnlyOneOpenerAtATimeAndReopenWhileTheFarEndStays) {
  SerialPty pty;
  int port = serial_OpenRaw();
  errno = 0;
  EXPECT_EQ(os_PortOpen("COM3"), -1);
  EXPECT_EQ(errno, 5);  // a port in use, as Windows reports it
  ASSERT_EQ(os_PortClose(port), 0);
  // The far end held the line throughout: the port opens again and still carries bytes.
  port = serial_OpenRaw();
  pty.Send("abc");
  char b[3];
  uint32_t got = 0;
  ASSERT_EQ(os_PortRead(port, b, 3, 2000, &got), 0);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(b, 3), "abc");
  os_PortClose(port);
}

TEST(SerialPort, ReadCollectsPiecesAndEndsAtTheTimeLimit) {
  SerialPty pty;
  int port = serial_OpenRaw();
  // A packet in two pieces with a gap is collected whole.
  std::thread writer([&] {
    pty.Send(std::string(10, 'a'));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pty.Send(std::string(14, 'b'));
  });
  char buf[24];
  uint32_t got = 0;
  ASSERT_EQ(os_PortRead(port, buf, 24, 2000, &got), 0);
  writer.join();
  EXPECT_EQ(got, 24u);
  EXPECT_EQ(std::string(buf, 24), std::string(10, 'a') + std::string(14, 'b'));

  // Time-out 0 takes only what is waiting and never blocks.
  pty.Send("xyz");
  ASSERT_EQ(os_PortWaitInput(port, 2000), 1);
  ASSERT_EQ(os_PortRead(port, buf, 24, 0, &got), 0);
  EXPECT_EQ(got, 3u);
  ASSERT_EQ(os_PortRead(port, buf, 24, 0, &got), 0);
  EXPECT_EQ(got, 0u);

  // A silent line: the read ends after the limit with what it has, and waits without spinning.
  pty.Send("12345");
  double cpu0 = serial_CpuMs();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(os_PortRead(port, buf, 24, 400, &got), 0);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  double cpu = serial_CpuMs() - cpu0;
  EXPECT_EQ(got, 5u);
  EXPECT_GE(waited, 398);  // the limit runs on the whole-millisecond tick
  EXPECT_LT(cpu, waited / 4.0) << "the wait must sleep, not spin";

  EXPECT_EQ(os_PortWaitInput(port, 50), 0);
  pty.Send("q");
  EXPECT_EQ(os_PortWaitInput(port, 2000), 1);
  os_PortClose(port);
}

TEST(SerialPort, QueueStatusAndPurge) {
  SerialPty pty;
  int port = serial_OpenRaw();
  pty.Send(std::string(7, 'z'));
  ASSERT_EQ(os_PortWaitInput(port, 2000), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint32_t errors = 99;
  OsPortStatus status{};
  ASSERT_EQ(os_PortClearError(port, &errors, &status), 0);
  EXPECT_EQ(errors, 0u);  // a pseudo-terminal keeps no error counters: none to report
  EXPECT_EQ(status.in_queue, 7u);
  ASSERT_EQ(os_PortPurge(port, OS_PURGE_TXCLEAR | OS_PURGE_RXCLEAR), 0);
  ASSERT_EQ(os_PortClearError(port, &errors, &status), 0);
  EXPECT_EQ(status.in_queue, 0u);
  char b[8];
  uint32_t got = 1;
  ASSERT_EQ(os_PortRead(port, b, 8, 0, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(os_PortPurge(port, 0x100), -1);
  EXPECT_EQ(errno, 87);
  os_PortClose(port);
}

TEST(SerialPort, WriteDeliversAllOrTimesOut) {
  SerialPty pty;
  int port = serial_OpenRaw();
  const uint8_t frame[4] = {0x02, 0xA2, 0xE0, 0x00};
  uint32_t written = 0;
  ASSERT_EQ(os_PortWrite(port, frame, 4, 1000, &written), 0);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(pty.Take(4), std::string("\x02\xA2\xE0\x00", 4));

  // Nobody reads the far end: the line fills up and the write gives up after its time.
  std::vector<uint8_t> big(4 << 20, 0x55);
  errno = 0;
  EXPECT_EQ(os_PortWrite(port, big.data(), uint32_t(big.size()), 200, &written), -1);
  EXPECT_EQ(errno, 1460);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  os_PortClose(port);
}

TEST(SerialPort, AHungUpLineFails) {
  SerialPty pty;
  int port = serial_OpenRaw();
  close(pty.master);
  pty.master = -1;
  uint32_t errors;
  OsPortStatus status;
  errno = 0;
  EXPECT_EQ(os_PortClearError(port, &errors, &status), -1);
  EXPECT_EQ(errno, 31);
  char b[4];
  uint32_t got;
  EXPECT_EQ(os_PortRead(port, b, 4, 100, &got), -1);
  EXPECT_EQ(errno, 31);
  EXPECT_EQ(os_PortWaitInput(port, 100), -1);
  EXPECT_EQ(os_PortClose(port), 0);
}
