// Locked tables: the uncontended lock pair, and a notification that reaches ten waiting
// reader slots in ten other processes.
#include "framework/cmd/cmd.h"
#include "framework/shm/table.h"
#include "framework/sys/le.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_run.h"

namespace {
void BM_LockUnlock(benchmark::State& state) {
  void* t = shm_CreateTable("bench_lock", 64);
  if (!t) {
    state.SkipWithError("no table");
    return;
  }
  for (auto _ : state) {
    shm_Lock(t);
    shm_Unlock(t);
  }
}
BENCHMARK(BM_LockUnlock);

void sink(CommandCode) {}

// Ten reader processes, each with its command channel; every slot stays marked waiting, so
// each notification sends ten codes.
void BM_NotifyTenWaitingSlots(benchmark::State& state) {
  void* t = shm_CreateTable("bench_notify", 64);
  if (!t) {
    state.SkipWithError("no table");
    return;
  }
  std::vector<pid_t> readers;
  for (int i = 0; i < 10; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      cmd_InstallHandler(sink);
      for (;;) cmd_Wait(0);
    }
    readers.push_back(pid);
  }
  const uint32_t first = le_U32At(t, SHM_TC_SLOTS) + SHM_NT_OLD_SLOTS_SIZE;
  for (int i = 0; i < 10; ++i) {
    // A reader is ready once its mailslot takes a code.
    while (cmd_Send(static_cast<uint32_t>(readers[i]), 1) != 0) usleep(1000);
    le_SetU32At(t, first + 8 * i, static_cast<uint32_t>(readers[i]));
    le_SetU16At(t, first + 8 * i + 4, 1);
  }
  for (auto _ : state) shm_Notify(t, 0);
  state.SetItemsProcessed(state.iterations() * 10);
  for (pid_t pid : readers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_NotifyTenWaitingSlots)->UseRealTime();
}  // namespace

int main(int argc, char** argv) {
  BenchRunFolder run;
  if (!run.ok) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
