// Helper process for the locked-table tests: holds table locks, dies holding them, waits on a
// reader slot or for its registration's code, each in a process of its own.
#include "framework/cmd/cmd.h"
#include "framework/shm/table.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {
std::atomic<uint32_t> g_codes[64];
std::atomic<uint32_t> g_count{0};

void record(CommandCode code) {
  uint32_t n = g_count.load();
  if (n < 64) g_codes[n].store(code);
  g_count.store(n + 1);
}

// Whether the handler has seen `code` among the codes after the first `from`.
bool seen_since(uint32_t from, CommandCode code) {
  uint32_t n = g_count.load();
  for (uint32_t i = from; i < n && i < 64; ++i)
    if (g_codes[i].load() == code) return true;
  return false;
}

// Waits until the handler has seen `n` codes in all.
void wait_codes(uint32_t n) {
  while (g_count.load() < n) cmd_Wait(1000);
}

void* open_table(const char* name) {
  void* t = shm_Open(name);
  if (t == kShmFailed) {
    printf("error open %d\n", errno);
    exit(2);
  }
  return t;
}
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) {
    fprintf(stderr,
            "usage: tbl_helper hold NAME MS | die NAME | reader NAME SLOT | loop NAME SLOT N"
            " | register NAME CODE\n");
    return 1;
  }
  const char* cmd = argv[1];
  void* t = open_table(argv[2]);
  if (strcmp(cmd, "hold") == 0 && argc == 4) {
    // Holds the lock for MS milliseconds.
    if (shm_Lock(t) != 0) return printf("error lock %d\n", errno), 2;
    printf("locked\n");
    usleep(static_cast<useconds_t>(atoi(argv[3])) * 1000);
    if (shm_Unlock(t) != 0) return printf("error unlock %d\n", errno), 2;
    printf("unlocked\n");
    return 0;
  }
  if (strcmp(cmd, "die") == 0) {
    // Locks twice and waits to be killed holding the lock.
    if (shm_Lock(t) != 0 || shm_Lock(t) != 0) return printf("error lock %d\n", errno), 2;
    printf("locked\n");
    for (;;) pause();
  }
  if (strcmp(cmd, "reader") == 0 && argc == 4) {
    // Waits on the slot for a notification; then, told by code 77, waits once more (the
    // test has made the notification before that wait).
    uint32_t slot = static_cast<uint32_t>(atoi(argv[3]));
    cmd_InstallHandler(record);
    if (shm_WaitReader(t, slot) != 0) return printf("error wait %d\n", errno), 2;
    // Counted before the line goes out: the test sends 77 only once it has read it, so a 77
    // handled before this thread runs on is still seen as new.
    uint32_t seen = g_count.load();
    printf("woke %u\n", seen ? g_codes[0].load() : 0);
    while (!seen_since(seen, 77)) cmd_Wait(1000);
    seen = g_count.load();
    if (shm_WaitReader(t, slot) != 0) return printf("error wait %d\n", errno), 2;
    printf("woke again, codes %u\n", g_count.load() - seen);
    cmd_RemoveHandler();
    return 0;
  }
  if (strcmp(cmd, "loop") == 0 && argc == 5) {
    // Waits on the slot COUNT times, counting the rounds in the first user data word.
    uint32_t slot = static_cast<uint32_t>(atoi(argv[3]));
    int count = atoi(argv[4]);
    cmd_InstallHandler(record);
    printf("ready\n");
    for (uint32_t i = 1; i <= static_cast<uint32_t>(count); ++i) {
      if (shm_WaitReader(t, slot) != 0) return printf("error wait %d\n", errno), 2;
      if (shm_WriteTable(t, &i, 4, 0) != 0) return printf("error write %d\n", errno), 2;
    }
    printf("done %d\n", count);
    cmd_RemoveHandler();
    return 0;
  }
  if (strcmp(cmd, "register") == 0 && argc == 4) {
    // Registers, then reports every code it gets until 999 arrives.
    cmd_InstallHandler(record);
    if (shm_RegisterNotify(t, static_cast<int16_t>(atoi(argv[3]))) != 0)
      return printf("error register %d\n", errno), 2;
    printf("registered\n");
    for (uint32_t n = 1;; ++n) {
      wait_codes(n);
      uint32_t code = g_codes[n - 1].load();
      printf("code %d\n", static_cast<int32_t>(code));
      if (code == 999 || n == 64) break;
    }
    cmd_RemoveHandler();
    return 0;
  }
  fprintf(stderr, "tbl_helper: bad arguments\n");
  return 1;
}
