// A small suite for the alarm, event and value-writer tests: the alarm and derived-value
// processors (listed, not running), a kind-1 processor table "CA" of 12 analogue channels, a
// 5-channel table "T5" (rows of stride 0), three loggers with made-up pids, the last inactive,
// and the owners of the writers' tables.
#pragma once

#include "framework/sys/le.h"
#include "tools/suitestub/peers.h"
#include "tools/suitestub/suitestub.h"

#include <cstdio>
#include <string>
#include <vector>

constexpr uint32_t kChanLogger0 = 4100001;
constexpr uint32_t kChanLogger1 = 4100002;
constexpr uint32_t kChanLogger2 = 4100003;  // inactive
constexpr uint32_t kChanDevicePid = 4100010;
constexpr uint32_t kChanQueuePid = 4100011;
constexpr uint32_t kChanPlainPid = 4100012;

inline SuiteDesc chan_Desc() {
  SuiteDesc d;
  d.processors = {
      {"ALARM", "Alarm processor", "AL", -1, 0, 0, 0},
      {"DERIVED", "Derived values", "DV", -1, 0, 0, 0},
      {"CALC", "Calculator", "CA", 0, 1, 0, 0},          // evaluation 0: kind 1
      {"QUEUE", "Queued outputs", "QO", 1, 1, 1, kChanQueuePid},  // kind 2, output queue
      {"PLAIN", "Plain outputs", "PO", 1, 1, 0, kChanPlainPid},   // kind 2, no output queue
      {"modbus", "Modbus link", "MB", 7, 1, 0, 0},         // "modb": kind 1
  };
  SuiteDevice dev;
  dev.driver = "tarix";
  dev.name = "DOVU1";
  dev.number = 1;
  dev.folder = "tarix_1";
  dev.codes[2] = "DA";  // AO
  dev.codes[3] = "DD";  // DO
  dev.diag = "DG";
  d.devices = {dev};
  d.loggers = {{"resub", "LOG_A", 1, kChanLogger0},
               {"hist", "LOG_B", 1, kChanLogger1},
               {"hist", "LOG_C", 0, kChanLogger2}};
  auto table = [](const char* code, uint16_t bpc, uint16_t count, bool requests) {
    SuiteTable t;
    t.code = code;
    t.bpc = bpc;
    t.count = count;
    t.requests = requests;
    return t;
  };
  d.tables = {table("CA", 8, 12, false), table("T5", 8, 5, false), table("QO", 8, 8, true),
              table("PO", 8, 8, true),   table("MB", 8, 8, false), table("DA", 8, 8, false),
              table("DD", 4, 8, false),  table("DG", 4, 8, false)};
  return d;
}

// The section's user data, for tests that look at or stage raw bytes.
inline unsigned char* chan_User(const std::string& name) {
  return static_cast<unsigned char*>(suite_Section(name.c_str())) + 128;
}

// Writes the device's pid as a running driver does.
inline bool chan_SetDevicePid(uint32_t index, uint32_t pid) {
  unsigned char* u = chan_User("kt_device");
  le_SetU32At(u, 4 + 788 * index + 780, pid);
  return true;
}

// Decodes 296-byte alarm messages with python3's struct, independently of the C++ layout:
// one line per message.
inline std::vector<std::string> chan_DecodeAlarms(const std::vector<std::string>& msgs,
                                                  const std::string& dir) {
  std::string path = dir + "/alarms.bin";
  FILE* f = fopen(path.c_str(), "wb");
  for (const std::string& m : msgs) fwrite(m.data(), 1, m.size(), f);
  fclose(f);
  std::string cmd =
      "python3 -c '\n"
      "import struct, sys\n"
      "fmt = \"<2sHHxxIf16s33s227sI\"\n"
      "assert struct.calcsize(fmt) == 296\n"
      "data = open(sys.argv[1], \"rb\").read()\n"
      "assert len(data) % 296 == 0\n"
      "z = lambda b: b.split(b\"\\0\")[0].decode()\n"
      "for i in range(0, len(data), 296):\n"
      "  t, ch, dl, k, v, c, u, x, fl = struct.unpack(fmt, data[i:i+296])\n"
      "  vb = struct.unpack(\"<I\", data[i+12:i+16])[0]\n"
      "  assert data[i+6:i+8] == bytes(2)\n"
      "  print(\"%s ch=0x%x delay=%d kind=0x%x value=0x%08x comp=%s user=%s text=%d:%s flags=%d\" %\n"
      "        (t.hex(), ch, dl, k, vb, z(c), z(u), len(z(x)), z(x)[:3], fl))\n"
      "' " + path;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  if (pclose(p) != 0) out.push_back("python3 failed");
  return out;
}
