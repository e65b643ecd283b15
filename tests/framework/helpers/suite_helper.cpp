// Helper process for the directory tests: plays the suite's server in a process of its own.
//   create          builds the standard directory and tables, fills a few channel records
//   expect PID      checks what the driver side wrote for device "tarix" number 3 and its tables
// Exit status 0 when all is as expected; the first difference is printed on stderr.
#include "../suite_fixture.h"

#include "framework/sys/le.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int fail(const char* what) {
  fprintf(stderr, "suite_helper: %s (errno %d)\n", what, errno);
  return 2;
}

int create() {
  if (suite_Create(suite_StandardDesc()) != 0) return fail("create");
  ChannelRecord rec{};
  chan_SetTag(&rec, "TI-101.PV");
  chan_SetDescription(&rec, "Reactor inlet temperature");
  chan_SetUnits(&rec, "degC");
  if (!suite_WriteRecord("AI", 1, &rec)) return fail("record");
  return 0;
}

int expect(uint32_t pid) {
  DeviceRecord dev;
  if (!suite_ReadDevice(0, &dev)) return fail("device 0");
  if (dev.running != 1 || dev.started != 1 || dev.busy != 0) return fail("flags");
  if (le_U32At(&dev, offsetof(DeviceRecord, pid)) != pid) return fail("pid");
  if (static_cast<int32_t>(le_U32At(&dev, offsetof(DeviceRecord, achieved_ms))) != 250)
    return fail("achieved");
  TimeStamp next;
  time_Load(reinterpret_cast<unsigned char*>(&dev) + offsetof(DeviceRecord, next_scan), &next);
  if (next.seconds != 1000000 || next.ms != 500) return fail("next scan");
  ChannelTableHeader h;
  if (!suite_ReadHeader("ai", &h)) return fail("header");
  if (h.last_error != 1460 || h.scan_ms != 123) return fail("header fields");
  uint32_t state = 0;
  float value = 0;
  if (!suite_ReadState("AI", 2, &state) || state != 0x21) return fail("state");
  if (!suite_ReadValue("AI", 2, &value) || value != 1.5f) return fail("value");
  if (!suite_ReadState("DI", 15, &state) || state != 1) return fail("digital state");
  if (suite_ReadValue("DI", 0, &value)) return fail("a digital table has no values");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "create") == 0) return create();
  if (argc == 3 && strcmp(argv[1], "expect") == 0)
    return expect(static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)));
  fprintf(stderr, "usage: suite_helper create | expect PID\n");
  return 1;
}
