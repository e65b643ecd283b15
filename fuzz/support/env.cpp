/*
 * Gives the fuzz targets a private root folder, files written below it, corpus output and the
 * abort that ends a run on a failed check. The root comes from the tests' own setup, which runs
 * once per process and is undone at exit. Paths for fuzz_WriteFile are relative to that root, so a
 * target calls fuzz_Roots first.
 */
#include "fuzz/support/env.h"

#include "support/testenv.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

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
  std::string p = test_Root() + "/" + relative;
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) {
    // The folders are made only after a failed open, which spares later inputs the directory
    // calls.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
    fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  }
  if (fd < 0) fuzz_Fail("cannot write a file of the private root");
  const char* b = static_cast<const char*>(data);
  while (size > 0) {
    // write may take only a part, so the loop goes on from where it stopped.
    ssize_t w = write(fd, b, size);
    if (w <= 0) fuzz_Fail("cannot write a file of the private root");
    b += w;
    size -= static_cast<size_t>(w);
  }
  close(fd);
}

void fuzz_Fail(const char* what) {
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

void fuzz_WriteCorpusFile(const char* folder, const std::string& name, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void fuzz_HoldTestLibrary() {
  char self[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  FUZZ_CHECK(n > 0);
  self[n] = '\0';
  std::string lib = std::string(self).substr(0, std::string(self).rfind('/')) + "/cfgfk_ex.so";
  FUZZ_CHECK(dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr);
}
