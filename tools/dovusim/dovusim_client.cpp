/*
 * Runs the simulator as a child process and drives it over its control socket. dovusim_Start takes
 * the first line the child prints as the terminal's path and as the sign that it is ready. Each
 * dovusim_Command makes its own connection for one line out and one line back, from which
 * dovusim_Field picks a value. A successful start needs a dovusim_Stop, which ends and reaps the
 * child.
 */
#include "tools/dovusim/dovusim_client.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kWaitMs = 5000;

// Reads one line within the time limit; false on time-out, end or error.
bool client_ReadLine(int fd, std::string* line) {
  line->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, kWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    // One byte at a time, so nothing after the newline is consumed; the wait starts anew for each
    // byte.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

}  // namespace

int dovusim_Start(const std::string& program, const std::string& controlPath,
                  const std::vector<std::string>& args, DovusimProcess* sim, bool ownGroup) {
  int out[2];
  // Close-on-exec keeps both ends out of the program; the copy made on its standard output lacks
  // the flag and stays open.
  if (pipe2(out, O_CLOEXEC) < 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<std::string> all = {program, "--control", controlPath};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // With this end still open, a child that died before printing would cause a time-out instead of
  // an end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  std::string line;
  bool ready = client_ReadLine(out[0], &line);
  close(out[0]);  // the simulator prints nothing more on standard output
  if (!ready || line.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  sim->pid = pid;
  sim->slavePath = line;
  sim->controlPath = controlPath;
  return 0;
}

int dovusim_Command(const DovusimProcess* sim, const std::string& command, std::string* reply) {
  reply->clear();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (sim->controlPath.size() >= sizeof a.sun_path) return -1;
  memcpy(a.sun_path, sim->controlPath.c_str(), sim->controlPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::string msg = command + "\n";
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size()) &&
            client_ReadLine(fd, reply);
  close(fd);
  return ok && reply->compare(0, 2, "ok") == 0 ? 0 : -1;
}

// The added spaces make only a whole key match. In "ok mode=1 active=0" the key "active" is found
// at 10, so its value starts at 10 + 8 - 1 = 17.
std::string dovusim_Field(const std::string& reply, const std::string& key) {
  std::string k = " " + key + "=";
  size_t at = (" " + reply).find(k);
  if (at == std::string::npos) return "";
  size_t start = at + k.size() - 1;
  size_t end = reply.find(' ', start);
  return reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int dovusim_Stop(DovusimProcess* sim) {
  // kill() with 0 or -1 would signal a whole group or every process it may reach.
  if (sim->pid <= 0) return -1;
  kill(sim->pid, SIGTERM);
  int st = 0;
  pid_t r;
  while ((r = waitpid(sim->pid, &st, 0)) < 0 && errno == EINTR) {
  }
  sim->pid = -1;
  if (r < 0) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child ended by SIGTERM (15) gives 143.
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}
