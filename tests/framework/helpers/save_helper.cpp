// Saver processes for the configuration savers' cross-process tests. Each mode prints one line
// "<rc> <errno>" per failure or at its end and exits 0 when every save succeeded.
//   uniform <folder> <count> <rounds>        count records whose every byte is the round number
//   tags <folder> <first> <count> <rounds>   records tagged "C<channel>R<round>" (update mode)
//   fsize <folder> <count> <limit>           one save under a file-size limit, SIGXFSZ ignored
//   once <folder> <count>                    one save of count records tagged "ONCE"
//   rewrite <folder> <count>                 the same in rewrite mode
//   device <folder> <size>                   one save of the AutoEnable byte and a zero record
// An XML failure reported to the event log (a schema's, which fails no save) prints "report
// <text>" and counts as a failure.
#include "framework/config/chansave.h"
#include "framework/config/devsave.h"
#include "framework/config/xmldoc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

int g_reports = 0;
void report(const char*, int, const char* text) {
  printf("report %s\n", text);
  ++g_reports;
}

int save(const char* folder, const std::vector<ChannelRecord>& recs, int first) {
  errno = 0;
  int rc = cfg_SaveChannelConfig(nullptr, folder, 0, recs.data(), first,
                                 static_cast<int>(recs.size()), nullptr, 0, nullptr, 1);
  if (rc != 0) printf("%d %d\n", rc, errno);
  return rc;
}

ChannelRecord tagged(const std::string& tag) {
  ChannelRecord r{};
  chan_SetTag(&r, tag.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const char* folder = argv[2];
  int failures = 0;
  xml_SetEventLogReporter(report);
  if (mode == "uniform" && argc == 5) {
    const int count = atoi(argv[3]), rounds = atoi(argv[4]);
    std::vector<ChannelRecord> recs(static_cast<size_t>(count));
    for (int r = 1; r <= rounds; ++r) {
      for (ChannelRecord& rec : recs) memset(rec.bytes, r % 250 + 1, sizeof rec.bytes);
      failures += save(folder, recs, 0) != 0;
    }
  } else if (mode == "tags" && argc == 6) {
    const int first = atoi(argv[3]), count = atoi(argv[4]), rounds = atoi(argv[5]);
    std::vector<ChannelRecord> recs(static_cast<size_t>(count));
    for (int r = 1; r <= rounds; ++r) {
      for (int i = 0; i < count; ++i)
        recs[static_cast<size_t>(i)] =
            tagged("C" + std::to_string(first + i + 1) + "R" + std::to_string(r));
      failures += save(folder, recs, first) != 0;
    }
  } else if (mode == "fsize" && argc == 5) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {static_cast<rlim_t>(atol(argv[4])), static_cast<rlim_t>(atol(argv[4]))};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    std::vector<ChannelRecord> recs(static_cast<size_t>(atoi(argv[3])), tagged("NEW"));
    errno = 0;
    int rc = cfg_SaveChannelConfig(nullptr, folder, 0, recs.data(), 0, static_cast<int>(recs.size()),
                                   nullptr, 0, nullptr, 1);
    printf("%d %d\n", rc, errno);
    return 0;
  } else if (mode == "once") {
    std::vector<ChannelRecord> recs(static_cast<size_t>(atoi(argv[3])), tagged("ONCE"));
    errno = 0;
    int rc = cfg_SaveChannelConfig(nullptr, folder, 0, recs.data(), 0, static_cast<int>(recs.size()),
                                   nullptr, 0, nullptr, 1);
    printf("%d %d\n", rc, errno);
    return 0;
  } else if (mode == "rewrite") {
    std::vector<ChannelRecord> recs(static_cast<size_t>(atoi(argv[3])), tagged("NEW"));
    errno = 0;
    int rc = cfg_SaveChannelConfig(nullptr, folder, 0, recs.data(), 0, static_cast<int>(recs.size()),
                                   nullptr, 0, nullptr, 0);
    printf("%d %d\n", rc, errno);
    return 0;
  } else if (mode == "device") {
    std::vector<unsigned char> rec(static_cast<size_t>(atoi(argv[3])), 0);
    const uint8_t on = 1;
    errno = 0;
    int rc = cfg_SaveDeviceConfig(nullptr, folder, rec.data(), static_cast<int>(rec.size()), nullptr,
                                  0, nullptr, &on, nullptr, nullptr, nullptr);
    printf("%d %d\n", rc, errno);
    return 0;
  } else {
    return 2;
  }
  failures += g_reports;
  printf("done %d\n", failures);
  return failures ? 1 : 0;
}
