// One scan over 16 AI, 8 DI, 8 AO and 8 DO channels in the suite stand-in's tables, with a packet
// source whose packet is always there: the CPU cost of the cycle without the line's wait. Idle:
// the values do not change (the per-channel shortcut); changing: two packets alternate, so every
// analogue channel crosses its limits and the digital ones flip; forced: every channel is
// evaluated and every warning re-sent.
#include "framework/sys/le.h"
#include "scanner/scan.h"
#include "tools/suitestub/suitestub.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_run.h"

namespace {

const char* const kCodes[4] = {"BA", "BB", "BC", "BD"};
uint8_t g_packets[2][DOVU_PACKET_SIZE];
unsigned g_next = 0;
bool g_alternate = false;

// The copy comes before the toggle, so an alternating run starts with the packet currently
// selected and flips for the next read. The caller's len must not exceed DOVU_PACKET_SIZE, as
// nothing here clips it. Without alternation g_next stays put and the same packet repeats.
int benchRead(void* buf, uint32_t len) {
  memcpy(buf, g_packets[g_next], len);
  if (g_alternate) g_next ^= 1;
  return 0;
}
int benchWrite(const void*, uint32_t) { return 0; }
// A clock that stands still: a difference between two of its readings is zero.
uint32_t benchTick() { return 0; }

// Process-local halves of the work/previous pairs. scan_Kinds keeps raw pointers into these
// vectors, so they must not be resized once setUp has filled them.
struct Private {
  std::vector<uint32_t> states;
  std::vector<float> values, logged, refs;
} g_private[4];

bool setUp() {
  SuiteDesc d;
  SuiteDevice dev;
  dev.driver = "tarix";
  dev.name = "BENCH";
  dev.number = 1;
  dev.folder = "tarix_1";
  for (int k = 0; k < 4; ++k) dev.codes[k] = kCodes[k];
  d.devices = {dev};
  const uint16_t counts[4] = {16, 8, 8, 8};
  for (int k = 0; k < 4; ++k) {
    SuiteTable t;
    t.code = kCodes[k];
    // Odd kinds are digital and hold a 4-byte state per channel; even kinds add a 4-byte float.
    // For AI that makes 16 * 8 = 128 bytes: states in the first 64, values from byte 64 on.
    t.bpc = (k & 1) ? 4 : 8;
    t.count = counts[k];
    d.tables.push_back(t);
  }
  if (suite_Create(d) != 0) return false;
  DeviceRecord* rec = dev_Find("tarix", 1);
  if (!rec) return false;
  scan_SetDevice(rec);
  scan_SetNames("BENCH", "bench");
  for (int k = 0; k < 4; ++k) {
    KindTables& kt = scan_Kinds[k];
    kt.data = tbl_Data(kCodes[k]);
    kt.header = tbl_Header(kCodes[k]);
    kt.records = tbl_ConfRecords(kCodes[k]);
    if (!kt.data || !kt.header || !kt.records) return false;
    kt.count = counts[k];
    auto* table = reinterpret_cast<uint32_t*>(tbl_States(kCodes[k]));
    Private& p = g_private[k];
    p.states.assign(kt.count, 0);
    const bool input = k == CHAN_KIND_AI || k == CHAN_KIND_DI;
    // Inputs work in the private array and take the suite table as the previous side; outputs swap
    // the two. The value pointers below must follow the same choice.
    kt.workStates = input ? p.states.data() : table;
    kt.prevStates = input ? table : p.states.data();
    if (!(k & 1)) {
      p.values.assign(kt.count, 0.0f);
      // SCAN_UNLOGGED is a bit pattern, so it is carried over bit for bit; a numeric conversion
      // would store a different pattern.
      p.logged.assign(kt.count, std::bit_cast<float>(SCAN_UNLOGGED));
      p.refs.assign(kt.count, 0.0f);
      float* values = reinterpret_cast<float*>(table + kt.count);
      kt.workValues = input ? p.values.data() : values;
      kt.prevValues = input ? values : p.values.data();
      kt.lastLogged = p.logged.data();
      if (k == CHAN_KIND_AI) kt.references = p.refs.data();
    }
    for (uint16_t i = 0; i < kt.count; ++i) {
      ChannelRecord* r = &kt.records[i];
      memset(r, 0, sizeof *r);
      r->bytes[CHAN_A(type)] = static_cast<uint8_t>(k);
      if (k & 1) {
        chan_SetFlags(r, CHAN_D_ENABLE | CHAN_D_ALARM_ENABLE | CHAN_D_EVENT_ENABLE);
        // Channels share the device numbers in turn: DI gives 0 1 2 3 0 1 2 3, DO alternates 0 and
        // 1.
        r->bytes[CHAN_D(device)] = static_cast<uint8_t>(i % (k == CHAN_KIND_DI ? 4 : 2));
      } else {
        chan_SetFlags(r, CHAN_A_ENABLE | CHAN_A_HIGH_ALARM_ENABLE | CHAN_A_LOW_ALARM_ENABLE |
                             CHAN_A_HIGH_WARNING_ENABLE | CHAN_A_EVENT_ENABLE |
                             CHAN_A_SIG_CHANGE_ENABLE | CHAN_A_SCALING_ENABLE);
        le_StoreF32(r->bytes + CHAN_A(gain), 1.0f);
        // The limits sit between the two packets' values: a set point of 25 is inside -80 to 80
        // while -150 passes both low limits, and the sensor jumps from below -100 to above 100.
        le_StoreF32(r->bytes + CHAN_A(high_alarm_limit), 100.0f);
        le_StoreF32(r->bytes + CHAN_A(high_warning_limit), 90.0f);
        le_StoreF32(r->bytes + CHAN_A(low_alarm_limit), -100.0f);
        le_StoreF32(r->bytes + CHAN_A(high_event_limit), 80.0f);
        le_StoreF32(r->bytes + CHAN_A(low_event_limit), -80.0f);
        le_StoreF32(r->bytes + CHAN_A(sig_change_value), 1.0f);
        r->bytes[CHAN_A(device)] = static_cast<uint8_t>(k == CHAN_KIND_AI ? i % 10 : 0);
      }
    }
  }
  // Two packets far apart: set point 25 / -150, sensor -199 / 150, states 0 / 1.
  for (int n = 0; n < 2; ++n) {
    DovuStatusPacket p;
    dovu_PacketInit(&p);
    const uint8_t bit = static_cast<uint8_t>(n);
    p.present = p.active = p.manualChange = p.mode = bit;
    dovu_StoreU16(p.sensorTemp, n ? 4096 : 0);
    dovu_StoreU16(p.setPoint, n ? 49 : 224);
    dovu_StoreU16(p.frequency, n ? 60000 : 10);
    dovu_PacketToBytes(&p, g_packets[n]);
  }
  // Static, so the link outlives setUp and stays valid for the timed scans.
  static const DovuLink link = {benchRead, benchWrite, benchTick};
  dovu_SetLink(&link);
  for (int k = 0; k < 4; ++k) dovu_Handlers[k].init(nullptr, 0, nullptr);
  // The first, forced scan runs untimed on packet 0, so the idle benchmark starts from tables that
  // have already seen its packet.
  return scan_Cycle(1) == 0;
}

void run(benchmark::State& state, int force, bool alternate) {
  g_alternate = alternate;
  for (auto _ : state) {
    if (scan_Cycle(force) != 0) {
      state.SkipWithError("scan failed");
      break;
    }
  }
  // Reached after a failed scan too, so alternation does not leak into the next benchmark.
  g_alternate = false;
}

void BM_ScanCycleIdle(benchmark::State& state) { run(state, 0, false); }
void BM_ScanCycleChanging(benchmark::State& state) { run(state, 0, true); }
void BM_ScanCycleForced(benchmark::State& state) { run(state, 1, false); }
BENCHMARK(BM_ScanCycleIdle);
BENCHMARK(BM_ScanCycleChanging);
BENCHMARK(BM_ScanCycleForced);

}  // namespace

int main(int argc, char** argv) {
  // Declared before setUp so that the run folder and its environment variable exist when the suite
  // is created. Leave main by return: exit() would skip the destructor that removes the folder.
  BenchRunFolder run;
  if (!run.ok) return 2;
  int rc = 0;
  if (!setUp()) {
    rc = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return rc;
}
