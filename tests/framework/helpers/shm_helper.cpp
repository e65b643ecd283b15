// Helper process for the shared-section tests: attaches or creates a section in a process of
// its own (its own registry, its own mappings) and reports on stdout.
#include "framework/shm/section.h"
#include "framework/sys/le.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 3 && strcmp(argv[1], "open") == 0) {
    // Checks the header and the test's pattern (i * 7 + 3), then writes the inverse back.
    unsigned char* b = static_cast<unsigned char*>(shm_Open(argv[2]));
    if (b == kShmFailed) {
      printf("error %d\n", errno);
      return 0;
    }
    uint32_t size = le_U32At(b, 4);
    bool header = le_U16At(b, 0) == SHM_MAGIC && le_U32At(b, 8) == 76 && le_U32At(b, 32) == 108 &&
                  strncmp(reinterpret_cast<char*>(b + 76), argv[2], 32) == 0;
    bool pattern = true;
    for (uint32_t i = 0; i < size; ++i)
      if (b[108 + i] != static_cast<unsigned char>(i * 7 + 3)) pattern = false;
    for (uint32_t i = 0; i < size; ++i) b[108 + i] = static_cast<unsigned char>(~b[108 + i]);
    printf("size %u header %s pattern %s\n", size, header ? "ok" : "bad", pattern ? "ok" : "bad");
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "create") == 0) {
    void* b = shm_Create(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)));
    if (b == kShmFailed) printf("error %d\n", errno);
    else printf("created\n");
    return 0;
  }
  fprintf(stderr, "usage: shm_helper open NAME | create NAME SIZE\n");
  return 1;
}
