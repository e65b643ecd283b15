// The serial link over a pseudo-terminal: the processor time of a read while the controller is
// silent for the whole limit (it must stay near zero: the read sleeps in poll), and of a read
// whose packet is already waiting.
#include "scanner/comm.h"
#include "scanner/dovu_protocol.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

int g_master = -1;

// A pseudo-terminal linked as DEVICE_DIR/COM3, its slave held open so that the line never hangs
// up; the link folder is set before the platform layer first reads it.
bool bench_MakePort() {
  static bool done = false, ok = false;
  if (done) return ok;
  done = true;
  char dir[] = "/tmp/comm_bench.XXXXXX";
  if (!mkdtemp(dir)) return false;
  setenv("KESTRAVA_DEVICE_DIR", dir, 1);
  g_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (g_master < 0 || grantpt(g_master) != 0 || unlockpt(g_master) != 0) return false;
  const char* slave = ptsname(g_master);
  if (!slave || open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC) < 0) return false;
  std::string link = std::string(dir) + "/COM3";
  if (symlink(slave, link.c_str()) != 0) return false;
  comm_SetOpenDelayMs(0);
  ok = comm_Open("COM3") == 0;
  // The open port needs neither the link nor its folder any more.
  unlink(link.c_str());
  rmdir(dir);
  return ok;
}

double bench_CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_SilentRead(benchmark::State& state) {
  if (!bench_MakePort()) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  uint8_t buf[DOVU_PACKET_SIZE];
  double cpu = 0;
  for (auto _ : state) {
    double c0 = bench_CpuSeconds();
    benchmark::DoNotOptimize(comm_Read(buf, sizeof buf));
    cpu += bench_CpuSeconds() - c0;
  }
  state.counters["cpu_us_per_read"] = cpu * 1e6 / double(state.iterations());
}
BENCHMARK(BM_SilentRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadWaitingPacket(benchmark::State& state) {
  if (!bench_MakePort()) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  DovuStatusPacket p;
  dovu_PacketInit(&p);
  uint8_t packet[DOVU_PACKET_SIZE], buf[DOVU_PACKET_SIZE];
  dovu_PacketToBytes(&p, packet);
  for (auto _ : state) {
    state.PauseTiming();
    if (write(g_master, packet, sizeof packet) != ssize_t(sizeof packet)) state.SkipWithError("write");
    state.ResumeTiming();
    benchmark::DoNotOptimize(comm_Read(buf, sizeof buf));
  }
}
BENCHMARK(BM_ReadWaitingPacket)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
