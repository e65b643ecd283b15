/*
 * Builds the shared sections and channel files of one small device, puts the fuzzed parts in their
 * place and runs the scanner over them. fz_ScanRun is the entry: its first call installs a
 * simulated line, a tick source and a sink, and each call then writes the files, attaches the
 * sections, loads the configuration and scans. Packets for the scanner come from g_packets, and
 * the frames it writes are checked and collected in g_frames. Both are globals refilled per run,
 * so runs must not overlap.
 */
#include "fuzz/support/scan.h"

#include "framework/chan/alarm.h"
#include "framework/chan/values.h"
#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"
#include "framework/sys/le.h"
#include "platform/winerr.h"
#include "scanner/dovu.h"
#include "scanner/scan.h"
#include "scanner/scanner.h"

#include <cstring>
#include <deque>

#include <unistd.h>

const char* const fz_ScanSectionNames[FZ_SCAN_SECTIONS] = {
    "kt_device", "kt_datproc", "kt_loggers", "kt_XA", "kt_XA_conf", "kt_XA_event",
    "kt_XB",     "kt_XB_conf", "kt_XB_event", "kt_XC", "kt_XC_conf", "kt_XC_event",
    "kt_XD",     "kt_XD_conf", "kt_XD_event"};

namespace {

const char* const kCodes[4] = {"XA", "XB", "XC", "XD"};
constexpr uint16_t kBpc[4] = {8, 4, 8, 4};
constexpr uint16_t kCount[4] = {8, 2, 2, 2};
const char* const kFiles[4] = {"ai", "di", "ao", "do"};

// Puts a four-byte count of 1 in front of the single entry, the form the three list sections use
// here.
std::string with_count(const std::string& entry) {
  std::string user(4, '\0');
  le_SetU32At(user.data(), 0, 1);
  return user + entry;
}

// --- The line ---
std::deque<std::string> g_packets;
std::vector<std::string> g_frames;

int link_read(void* buf, uint32_t len) {
  // Zeroed first because a packet may be shorter than the read: 10 bytes served to a read of 24
  // leave 14 zero bytes. A longer packet is cut, and its rest is lost with the pop.
  memset(buf, 0, len);
  if (g_packets.empty()) {
    os_Fail(winerr::TIMEOUT);
    return -1;
  }
  memcpy(buf, g_packets.front().data(), g_packets.front().size() < len ? g_packets.front().size() : len);
  g_packets.pop_front();
  return 0;
}

int link_write(const void* bytes, uint32_t len) {
  FUZZ_CHECK(len == DOVU_COMMAND_SIZE);
  DovuCommand c;
  dovu_CommandFromBytes(&c, static_cast<const uint8_t*>(bytes));
  if (dovu_CommandCheck(&c) != DOVU_CMD_OK) {
    fprintf(stderr, "frame refused by the controller: %s\n", dovu_CommandCheckText(dovu_CommandCheck(&c)));
    fuzz_Fail("every frame written is one the controller takes");
  }
  g_frames.emplace_back(static_cast<const char*>(bytes), len);
  return 0;
}

uint32_t g_tick = 0;
// The tick does not follow the real clock: each call moves it on by 15000. It is not reset between
// runs and wraps at 32 bits.
uint32_t link_tick() { return g_tick += 15000; }

// --- What a pass sends: counted, nothing goes out ---
int sink_begin(const ChannelTableHeader*) { return 0; }
int sink_end() { return 0; }
int sink_ch(uint32_t) { return 0; }
int sink_alarm_on(uint32_t, const uint32_t*, int, uint8_t, uint16_t, const char*, const char*,
                  const float*) { return 0; }
int sink_off(uint32_t, const uint32_t*, const char*, const char*, const float*) { return 0; }
int sink_warn_on(uint32_t, const uint32_t*, uint8_t, const char*, const char*, const float*) {
  return 0;
}

void setup() {
  fuzz_Roots();
  fz_MakeMutexes(fz_ScanSectionNames, FZ_SCAN_SECTIONS);
  // The configuration folder: the device record (AutoEnable, then the record) and the save
  // settings; the channel files are written per input.
  std::string config(1 + DEVICE_CONFIG_SIZE, '\0');
  config[0] = 1;
  fuzz_WriteFile("config/tarix_1/config", config.data(), config.size());
  const char save[6] = {0, 0, 0, 0, 0, 0};
  fuzz_WriteFile("config/tarix_1/saveconfig", save, sizeof save);
  // The working directory of the whole process changes here, so relative paths resolve in the
  // device's folder from now on.
  FUZZ_CHECK(chdir((fuzz_Root() + "/config/tarix_1").c_str()) == 0);
  scan_SetFolder("tarix_1");
  // Static, because only the address is handed over and the link must outlive this function; the
  // same goes for the sink.
  static const DovuLink link = {link_read, link_write, link_tick};
  dovu_SetLink(&link);
  static const ScanSink sink = {sink_begin, sink_end, sink_ch, sink_ch, sink_ch,
                                sink_alarm_on, sink_off, sink_warn_on, sink_off};
  scan_SetSink(&sink);
  scan_SetNames("FUZZHOST", "fuzz");
  evt_SetDerivedRetryForTests(UINT32_MAX);
}

}  // namespace

std::string fz_ScanSound(int i) {
  const char* name = fz_ScanSectionNames[i];
  if (i == 0) {
    // Zeroed first, as the copies below leave out the terminators.
    DeviceRecord r{};
    memcpy(r.driver, "tarix", 5);
    memcpy(r.name, "DOVU1", 5);
    r.number = 1;
    memcpy(r.folder, "tarix_1", 7);
    for (int k = 0; k < 4; ++k) memcpy(r.codes[k], kCodes[k], 2);
    return fz_Table(name, dev_SectionLength(1, false),
                    with_count(std::string(reinterpret_cast<const char*>(&r), sizeof r)));
  }
  if (i == 1) {
    ProcessorEntry p{};
    memcpy(p.name, "ALARM", 5);
    memcpy(p.print_name, "ALARM PROCESSOR", 15);
    memcpy(p.code, "AL", 2);
    p.evaluation = -1;
    std::string user = with_count(std::string(reinterpret_cast<const char*>(&p), sizeof p));
    return fz_Table(name, static_cast<uint32_t>(user.size()), user);
  }
  if (i == 2) {
    LoggerEntry l{};
    memcpy(l.type, "resub", 5);
    l.active = 1;
    l.pid = 4200001;
    memcpy(l.name, "LOG_A", 5);
    std::string user = with_count(std::string(reinterpret_cast<const char*>(&l), sizeof l));
    return fz_Table(name, static_cast<uint32_t>(user.size()), user);
  }
  // From index 3 on the sections come in threes per kind: i = 7 gives k = 4 / 3 = 1 and part = 4 %
  // 3 = 1, which is kt_XB_conf.
  int k = (i - 3) / 3, part = (i - 3) % 3;
  if (part == 0) {
    ChannelTableHeader h{};
    memcpy(h.code, kCodes[k], 2);
    h.bpc = kBpc[k];
    h.count = kCount[k];
    // Only the header is passed; fz_Table leaves the channel data behind it zero.
    return fz_Table(name, tbl_DataLength(kBpc[k], kCount[k], true),
                    std::string(reinterpret_cast<const char*>(&h), sizeof h));
  }
  if (part == 1) return fz_Table(name, kCount[k] * CHANNEL_RECORD_SIZE, std::string());
  // Event rows: one for the table, one per logger, each count / 8 bytes (at least one).
  return fz_Table(name, 2 * (kCount[k] / 8 + 1), std::string(2 * (kCount[k] / 8 + 1), '\xff'));
}

std::string fz_ScanChannelFile(int k) {
  std::string f(8, '\0');
  for (uint16_t ch = 0; ch < kCount[k]; ++ch) {
    ChannelRecord r{};
    r.bytes[CHAN_A(type)] = static_cast<uint8_t>(k);
    // Enabled, with alarms, events and the next value type of the kind.
    chan_SetFlags(&r, (k & 1) ? 0x3Fu : 0xFFFFu);
    // Odd kinds are the digital ones, with a flag mask and a field offset of their own. With the
    // counts in kCount, kind 0 gets 0 to 7 and the others 0 and 1, so the modulus matters only if
    // a count grows.
    r.bytes[(k & 1) ? CHAN_D(device) : CHAN_A(device)] = static_cast<uint8_t>(ch % (k == 0 ? 10 : 3));
    f.append(reinterpret_cast<const char*>(r.bytes), CHANNEL_RECORD_SIZE);
  }
  return f;
}

std::vector<std::string> fz_ScanRun(const FzScan& s) {
  // The static's initialiser runs setup on the first call only; the comma gives it a value to
  // store.
  static bool once = (setup(), true);
  (void)once;
  // The last input's mappings must go before the files are rewritten: truncating a file that is
  // still mapped takes the pages away under the mapping.
  fz_DetachAll();
  for (int k = 0; k < 4; ++k) {
    const std::string f = s.channelFiles[k].empty() ? fz_ScanChannelFile(k) : s.channelFiles[k];
    fuzz_WriteFile(std::string("config/tarix_1/") + kFiles[k], f.data(), f.size());
  }
  for (int i = 0; i < FZ_SCAN_SECTIONS; ++i)
    fz_Put(fz_ScanSectionNames[i], i == s.fuzzed ? s.section : fz_ScanSound(i));
  // Attached before the scanner looks at them, so that the area behind each section is already
  // poisoned when its code runs.
  for (int i = 0; i < FZ_SCAN_SECTIONS; ++i) fz_Attach(fz_ScanSectionNames[i]);

  g_packets.assign(s.packets.begin(), s.packets.end());
  g_frames.clear();
  dovu_Reset();
  DeviceRecord* dev = dev_Find("tarix", 1);
  // A fuzzed device section can leave the device unfindable; the run then ends before any scan.
  if (!dev) return g_frames;
  scan_SetDeviceRecord(dev);
  scan_SetDevice(dev);
  if (scan_LoadConfiguration() == 0) {
    // Only the output kinds count, so requests = 0x0C asks for both XC and XD. The digital request
    // writes 1 and takes nothing from values.
    for (int k = 2; k <= 3; ++k)
      if ((s.requests >> k) & 1) {
        if (k == 2) chan_PutAnalogOutputs("XC", 1, 1, &s.values[k]);
        else {
          uint32_t on = 1;
          chan_PutDigitalOutputs("XD", 1, 1, &on);
        }
      }
    // The first pass runs with 1 whatever the input says; force applies from the second on.
    for (int p = 0; p < s.passes; ++p) scan_Cycle(p == 0 ? 1 : s.force);
  }
  scan_FreeTables();
  return g_frames;
}
