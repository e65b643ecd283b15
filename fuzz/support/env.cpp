#include "fuzz/fuzz_env.h"

#include "support/testenv.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {
std::once_flag g_once;
}

void fuzz_Roots() {
  std::call_once(g_once, [] {
    test_SetupRoots();
    atexit(test_RemoveRoots);
  });
}

const std::string& fuzz_Root() { return test_Root(); }

void fuzz_WriteFile(const std::string& relative, const void* data, size_t size) {
  std::filesystem::path p = std::filesystem::path(test_Root()) / relative;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void fuzz_Fail(const char* what) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}
