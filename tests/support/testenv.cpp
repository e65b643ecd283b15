#include "support/testenv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
std::string g_root;
}

void test_SetupRoots() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kt.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    perror("mkdtemp");
    exit(2);
  }
  g_root = buf.data();
  struct Key { const char* env; const char* sub; };
  const Key keys[] = {
      {"KESTRAVA_RUN_DIR", "run"},       {"KESTRAVA_REGISTRY_DIR", "reg"},
      {"KESTRAVA_DEVICE_DIR", "dev"},    {"KSV_CURRENT_CONFIG", "config"},
      {"KSV_SAVED_VALUES", "saved"},     {"KSV_BIN", "bin"},
  };
  for (const Key& k : keys) {
    std::string p = g_root + "/" + k.sub;
    mkdir(p.c_str(), 0770);
    setenv(k.env, p.c_str(), 1);
  }
  // Nothing here may touch a real installation's probe file or write-filter manager.
  setenv("KESTRAVA_SDK_PROBE", (g_root + "/no-sdk.so").c_str(), 1);
  setenv("KESTRAVA_EWFMGR", (g_root + "/no-ewfmgr").c_str(), 1);
  setenv("KESTRAVA_SYSLOG_SOCKET", (g_root + "/run/syslog").c_str(), 1);
}

void test_RemoveRoots() {
  if (g_root.empty() || getenv("DOVU_KEEP_TEST_ROOT")) return;
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

const std::string& test_Root() {
  // A death test's child has no roots of its own: it works in its parent's.
  if (g_root.empty()) {
    const char* run = getenv("KESTRAVA_RUN_DIR");
    if (run && *run) g_root = std::filesystem::path(run).parent_path().string();
  }
  return g_root;
}

std::string test_BinPath(const std::string& name) {
  // The build puts every program of the tests beside the test programs: they are found from the
  // running program's own folder, so that a copy of that folder (the unprivileged end-to-end run
  // of a checkout that others cannot enter) runs as well as the build's own.
  static const std::string dir = [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string(DOVU_BIN_DIR);
    std::string self(buf, static_cast<size_t>(n));
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string(DOVU_BIN_DIR) : self.substr(0, slash);
  }();
  return dir + "/" + name;
}

int test_Run(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::string test_ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void test_WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::set<std::string> test_DefinedDynamic(const std::string& file) {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string addr, kind, name;
    if (in >> addr >> kind >> name) names.insert(name);
  }
  if (pclose(p) != 0) names.insert("<nm failed>");
  return names;
}
