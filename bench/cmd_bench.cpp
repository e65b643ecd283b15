// Command channel: a code posted to another process until its handler has run there and its
// answer's handler has run here (two mailslots, two reader threads), side by side with the
// plainest way two processes can do the same: a 4-byte datagram ping-pong between two connected
// AF_UNIX sockets, each side blocked in recv. Both are timed alternately in one run, so a
// loaded machine slows both alike; reported: cmd_us, raw_us and their ratio.
#include "framework/cmd/cmd.h"
#include "platform/event.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_run.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr CommandCode kPing = 301;
int g_answered = -1;
uint32_t g_parent = 0;
std::atomic<int64_t> g_answer_ns{0};

void echo(CommandCode code) {
  if (code == kPing) cmd_Send(g_parent, kPing);
}

void answered(CommandCode code) {
  if (code != kPing) return;
  g_answer_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  os_EventSet(g_answered);
}

int bound_socket(const std::string& path, const std::string& peer) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  sockaddr_un b{};
  b.sun_family = AF_UNIX;
  strncpy(b.sun_path, peer.c_str(), sizeof b.sun_path - 1);
  // The peer may not be bound yet: connect when it is.
  for (int i = 0; i < 5000; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) return fd;
    usleep(1000);
  }
  return -1;
}

void BM_PostedCodeRoundTripBesideRawPingPong(benchmark::State& state) {
  const std::string dir = getenv("KESTRAVA_RUN_DIR");
  const std::string pa = dir + "/raw.parent", pc = dir + "/raw.child";
  // Fork before this process has a channel: the child must build its own.
  g_parent = static_cast<uint32_t>(getpid());
  pid_t raw_child = fork();
  if (raw_child == 0) {
    int fd = bound_socket(pc, pa);
    char b[4];
    for (;;) {
      if (recv(fd, b, sizeof b, 0) == 4) send(fd, b, sizeof b, 0);
    }
  }
  pid_t cmd_child = fork();
  if (cmd_child == 0) {
    cmd_InstallHandler(echo);
    for (;;) cmd_Wait(0);
  }
  int raw = bound_socket(pa, pc);
  g_answered = os_EventCreate(false);
  cmd_InstallHandler(answered);
  // The echo process is ready once its mailslot takes a code.
  while (cmd_Send(static_cast<uint32_t>(cmd_child), 1) != 0) usleep(1000);
  double cmd_ns = 0, raw_ns = 0;
  int64_t n = 0;
  for (auto _ : state) {
    os_EventReset(g_answered);
    auto t0 = Clock::now();
    if (cmd_Send(static_cast<uint32_t>(cmd_child), kPing) != 0) {
      state.SkipWithError("send failed");
      break;
    }
    if (os_WaitAny(&g_answered, 1, 5000) != OS_WAIT_OBJECT_0) {
      state.SkipWithError("no answer");
      break;
    }
    cmd_ns += double(g_answer_ns.load() -
                     std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count());
    char b[4] = {1, 2, 3, 4};
    auto r0 = Clock::now();
    if (raw < 0 || send(raw, b, sizeof b, 0) != 4 || recv(raw, b, sizeof b, 0) != 4) {
      state.SkipWithError("raw ping-pong failed");
      break;
    }
    raw_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - r0).count());
    ++n;
  }
  kill(cmd_child, SIGKILL);
  kill(raw_child, SIGKILL);
  waitpid(cmd_child, nullptr, 0);
  waitpid(raw_child, nullptr, 0);
  cmd_RemoveHandler();
  os_EventClose(g_answered);
  if (raw >= 0) close(raw);
  if (n == 0) return;
  state.counters["cmd_us"] = cmd_ns / double(n) / 1000.0;
  state.counters["raw_us"] = raw_ns / double(n) / 1000.0;
  state.counters["ratio"] = cmd_ns / raw_ns;
}
BENCHMARK(BM_PostedCodeRoundTripBesideRawPingPong)->UseRealTime()->MinTime(2.0);
}  // namespace

int main(int argc, char** argv) {
  BenchRunFolder run;
  if (!run.ok) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
