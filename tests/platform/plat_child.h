// Child processes for the cross-process tests: spawn with stdout on a pipe, read what they say.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct TestChild {
  pid_t pid = -1;
  int out = -1;  // the child's stdout
};

inline TestChild child_Spawn(const std::string& path, const std::vector<std::string>& args) {
  TestChild c;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return c;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  if (posix_spawn(&c.pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  c.out = p[0];
  return c;
}

// One line of the child's output (without the newline); empty at end of output.
inline std::string child_ReadLine(const TestChild& c) {
  std::string line;
  char ch;
  while (read(c.out, &ch, 1) == 1) {
    if (ch == '\n') break;
    line.push_back(ch);
  }
  return line;
}

// Waits for the child: its exit status, 128 + signal when killed, -1 when it could not be run.
inline int child_Wait(TestChild* c) {
  if (c->out >= 0) close(c->out);
  c->out = -1;
  if (c->pid <= 0) return -1;
  int st = 0;
  while (waitpid(c->pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  c->pid = -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Runs a program to its end and gives all it wrote on stdout.
inline std::string child_Output(const std::string& path, const std::vector<std::string>& args,
                                int* status = nullptr) {
  TestChild c = child_Spawn(path, args);
  std::string all;
  char buf[512];
  ssize_t n;
  while (c.out >= 0 && (n = read(c.out, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  int st = child_Wait(&c);
  if (status) *status = st;
  return all;
}

// Privilege tests drop to the unprivileged account in a child; that needs root and setpriv.
inline bool child_CanDropPrivileges() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}
inline std::vector<std::string> child_AsNobody(const std::string& gid, std::vector<std::string> rest) {
  std::vector<std::string> a = {"--reuid=65534", "--regid=" + gid, "--clear-groups"};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}
