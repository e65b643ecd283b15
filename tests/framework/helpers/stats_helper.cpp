// Helper process for the statistics tests, with the sections that the test made.
//   press CODE CHANNEL     an operator sets the digital output CHANNEL of table CODE to 1
//   count DRIVER NUMBER CODE
//                          sets statistics up for that device on table CODE, counts 100 bytes
//                          received on port 1 and 2 packets sent on port 0, and exits without
//                          shutting down (what it published stays)
// Exit status 0 when every call succeeded.
#include "framework/chan/stats.h"
#include "framework/chan/values.h"
#include "framework/shm/directory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "press") == 0) {
    const uint32_t one = 1;
    uint16_t ch = static_cast<uint16_t>(atoi(argv[3]));
    return chan_PutDigitalOutputs(argv[2], ch, ch, &one) == 0 ? 0 : 1;
  }
  if (argc == 5 && strcmp(argv[1], "count") == 0) {
    DeviceRecord* rec = dev_Find(argv[2], static_cast<uint16_t>(atoi(argv[3])));
    if (!rec) return 2;
    if (stats_Init(rec, argv[4]) != 0) return 3;
    stats_RxBytes(1, 100);
    stats_TxPackets(0, 2);
    return 0;
  }
  fprintf(stderr, "usage: stats_helper press CODE CHANNEL | count DRIVER NUMBER CODE\n");
  return 64;
}
