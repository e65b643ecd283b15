// Command channel: a code posted to another process until its handler has run there and its
// answer has been handled here (one round trip through two mailslots and two reader threads).
#include "framework/cmd/cmd.h"
#include "platform/event.h"

#include <cstdlib>
#include <filesystem>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_run.h"

namespace {
constexpr CommandCode kPing = 301;
int g_answered = -1;
uint32_t g_parent = 0;

void echo(CommandCode code) {
  if (code == kPing) cmd_Send(g_parent, kPing);
}

void answered(CommandCode code) {
  if (code == kPing) os_EventSet(g_answered);
}

void BM_PostedCodeRoundTrip(benchmark::State& state) {
  // Fork before this process has a channel: the child must build its own.
  g_parent = static_cast<uint32_t>(getpid());
  pid_t child = fork();
  if (child == 0) {
    cmd_InstallHandler(echo);
    for (;;) cmd_Wait(0);
  }
  g_answered = os_EventCreate(false);
  cmd_InstallHandler(answered);
  // The echo process is ready once its mailslot takes a code.
  while (cmd_Send(static_cast<uint32_t>(child), 1) != 0) usleep(1000);
  for (auto _ : state) {
    os_EventReset(g_answered);
    if (cmd_Send(static_cast<uint32_t>(child), kPing) != 0) {
      state.SkipWithError("send failed");
      break;
    }
    if (os_WaitAny(&g_answered, 1, 5000) != OS_WAIT_OBJECT_0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  cmd_RemoveHandler();
  os_EventClose(g_answered);
}
BENCHMARK(BM_PostedCodeRoundTrip)->UseRealTime();
}  // namespace

int main(int argc, char** argv) {
  BenchRunFolder run;
  if (!run.ok) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
