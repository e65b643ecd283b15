// A child program whose standard output the test reads line by line.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct test_Child {
  pid_t pid = -1;
  int out = -1;
  std::string buf;
};

inline test_Child test_SpawnChild(const std::string& path, const std::vector<std::string>& args) {
  test_Child c;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  c.out = p[0];
  return c;
}

// One line of the child's output without its newline; empty when it ended or stayed silent
// for 20 s (a hung child must not hang the test).
inline std::string test_ReadLine(test_Child& c) {
  for (;;) {
    size_t nl = c.buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = c.buf.substr(0, nl);
      c.buf.erase(0, nl + 1);
      return line;
    }
    struct pollfd p = {c.out, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return "";
    char tmp[4096];
    ssize_t n = read(c.out, tmp, sizeof tmp);
    if (n <= 0) return "";
    c.buf.append(tmp, static_cast<size_t>(n));
  }
}

// Waits for the child; its exit status, or 128 + signal.
inline int test_WaitChild(test_Child& c) {
  int st = 0;
  while (waitpid(c.pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (c.out >= 0) close(c.out);
  c.out = -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}
