// The XML channel loader on a 256-channel "ai.xml" (every analogue item and the device part's
// value type per channel, through the XML-capable test extension library), side by side with
// libxml2 alone parsing and freeing the same file. Both are timed alternately in one run;
// reported: load_us, parse_us and their ratio.
#include "framework/config/chancfg.h"
#include "framework/config/chanrec.h"
#include "framework/config/xmldoc.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "support/testenv.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include <benchmark/benchmark.h>

namespace {
using Clock = std::chrono::steady_clock;
// The ids run from 1 to this count. The tag check after the timed loop spells out the last tag,
// "AI_256", so a new count needs a new text there.
constexpr int kChannels = 256;

// Filled by set_up before the benchmarks run. The loader is given the folder and libxml2 the file
// inside it, so both read the same ai.xml.
std::string g_folder, g_file;

std::string channel_file() {
  std::string x = "<?xml version='1.0' encoding='UTF-8'?>\n<Channels>\n";
  // Must hold one whole Channel element: snprintf cuts longer text short, which would lose the
  // closing tags and leave the XML malformed.
  char ch[2048];
  for (int i = 1; i <= kChannels; ++i) {
    // The value type cycles through 0 to 3 by i % 4: channel 1 gets 1, channel 4 gets 0, channel
    // 256 gets 0.
    snprintf(ch, sizeof ch,
             "<Channel id='%d'><Enable>On</Enable><Tag>AI_%03d</Tag><Description>Analogue input %d"
             "</Description><Type>AI</Type><ErrorAlarmEnable>Off</ErrorAlarmEnable>"
             "<ErrorAlarmDriveCommon>Off</ErrorAlarmDriveCommon><ErrorAlarmPriority>1"
             "</ErrorAlarmPriority><ErrorAlarmDelay>0</ErrorAlarmDelay><EventEnable>Off</EventEnable>"
             "<Units>degC</Units><MinimumUnits>0</MinimumUnits><MaximumUnits>100</MaximumUnits>"
             "<ReferenceEnable>Off</ReferenceEnable><SigChangeEnable>On</SigChangeEnable>"
             "<SigChangeValue>0.5</SigChangeValue>"
             "<ScalingEnable>On</ScalingEnable><Gain>2.5</Gain><Offset>-1</Offset>"
             "<LowAlarmEnable>Off</LowAlarmEnable><HighAlarmEnable>On</HighAlarmEnable>"
             "<HighAlarmDriveCommon>Off</HighAlarmDriveCommon><HighAlarmLimit>90</HighAlarmLimit>"
             "<HighWarningEnable>On</HighWarningEnable><HighWarningLimit>80</HighWarningLimit>"
             "<HighAlarmDeadbandEnable>Off</HighAlarmDeadbandEnable><HighAlarmPriority>2"
             "</HighAlarmPriority><HighAlarmDelay>0</HighAlarmDelay><HighAlarmText>Too hot"
             "</HighAlarmText>"
             "<ValueType>%d</ValueType></Channel>\n",
             i, i, i, i % 4);
    x += ch;
  }
  return x + "</Channels>\n";
}

bool set_up() {
  test_SetupRoots();
  HKEY k;
  if (os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brontel\\Kestrava", 0, nullptr, 0,
                        KEY_ALL_ACCESS, os_SharedSecurity(), &k, nullptr) != 0)
    return false;
  // The length 3 counts the terminator of "ON".
  os_RegSetValueEx(k, "ReadXML", 0, REG_SZ, "ON", 3);
  os_RegCloseKey(k);
  setenv("CFG_FAKE_MODE", "hwtype", 1);
  unsetenv("CFG_FAKE_LOG");
  g_folder = test_Root() + "/cfgs/cfgfk_1";
  // With -p, missing parents are made and an existing folder is no error.
  std::string cmd = "mkdir -p '" + g_folder + "'";
  if (system(cmd.c_str()) != 0) return false;
  g_file = g_folder + "/ai.xml";
  test_WriteFile(g_file, channel_file());
  return true;
}

// The library may call this several times with growing iteration counts, so the sums are locals
// that start at zero on each call.
void BM_XmlChannelLoadBesideLibxml2Parse(benchmark::State& state) {
  std::vector<ChannelRecord> recs(kChannels);
  double load_ns = 0, parse_ns = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (cfg_LoadChannelConfig(g_folder.c_str(), 0, recs.data(), 0, kChannels, nullptr, 0, nullptr) != 0) {
      state.SkipWithError(("load failed: " + std::string(xml_GetErrorText())).c_str());
      break;
    }
    // One time stamp ends the load and starts the parse, so nothing between the two goes
    // uncounted.
    auto t1 = Clock::now();
    xmlDocPtr doc = xmlReadFile(g_file.c_str(), nullptr, XML_PARSE_NONET);
    if (!doc) {
      state.SkipWithError("libxml2 could not parse the file");
      break;
    }
    // Freed before t2 is taken, so the parse time includes releasing the tree.
    xmlFreeDoc(doc);
    auto t2 = Clock::now();
    load_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    parse_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
    ++n;
  }
  // Without a completed iteration the averages below would divide by zero.
  if (n == 0) return;
  // Index 255 holds channel id 256, so this checks that the load reached the last record.
  if (strcmp(chan_GetTag(&recs[kChannels - 1]), "AI_256") != 0) state.SkipWithError("records differ");
  // Total nanoseconds become microseconds per iteration: 3,000,000 ns over 2 iterations give 1500.
  state.counters["load_us"] = load_ns / double(n) / 1000.0;
  state.counters["parse_us"] = parse_ns / double(n) / 1000.0;
  state.counters["ratio"] = load_ns / parse_ns;
}
BENCHMARK(BM_XmlChannelLoadBesideLibxml2Parse)->UseRealTime()->MinTime(2.0);
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    fprintf(stderr, "xmlload_bench: cannot set up the configuration folder\n");
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Only after the runs, since each iteration reads ai.xml again.
  test_RemoveRoots();
  return 0;
}
