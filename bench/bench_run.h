// A run folder of the benchmark's own, so that it meets no other suite; removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>

struct BenchRunFolder {
  char dir[32] = "/tmp/kbench.XXXXXX";
  bool ok = false;
  BenchRunFolder() {
    ok = mkdtemp(dir) != nullptr;
    if (ok) setenv("KESTRAVA_RUN_DIR", dir, 1);
  }
  ~BenchRunFolder() {
    std::error_code ec;
    if (ok) std::filesystem::remove_all(dir, ec);
  }
};
