// The stand-in server in a process of its own (helper srv_stand), driven over its stdin and
// stdout: rules for the next requests, the request log and the connection counters.
#pragma once

#include "support/testenv.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a helper process and talks to it in text lines: one command line goes out, and one or more
// lines come back. Start() must succeed first; each command then reads its whole answer before
// returning, because unread lines would be taken as the answer to the next command. Replies pass
// through one shared buffer, and binary data travels as hex. Nothing here locks, so one object
// must not be used by several threads at once.
extern char** environ;

struct StandRequest {
  uint32_t connection = 0, pid = 0, tid = 0;
  std::string bytes;
};

struct StandStats {
  uint32_t accepted = 0, refused = 0, max_in_flight = 0, served = 0;
};

struct StandChunks {
  uint32_t first_size = 0;
  bool complete = false;
  std::vector<uint32_t> sizes;
  std::vector<std::string> acks;
};

// The actions of the stand-in's rules (tools/suitestub/server.h).
enum StandAction { kReply = 0, kSilent = 1, kDrop = 2, kReplyDrop = 3 };

// Hex keeps NULs, blanks and newlines from breaking the line protocol: "QE," becomes "51452c".
// Empty input becomes "-", since an empty word would vanish between blanks.
inline std::string stand_Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

inline std::string stand_Unhex(const std::string& s) {
  std::string out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

class StandIn {
 public:
  // Starts the helper with the options (--mailslots, --busy, --no-suite, --raw); prefix runs it
  // through another program first (setpriv). False when it did not say "ready".
  bool Start(const std::vector<std::string>& options = {},
             const std::vector<std::string>& prefix = {}) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the helper; the copies made by adddup2 as
    // descriptors 0 and 1 stay open across the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = prefix;
    args.push_back(test_BinPath("srv_stand"));
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change until the spawn is done.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copies of the child's ends closed, reading from_ reports end of file once
    // the helper is gone, instead of waiting out the poll.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return pid_ > 0 && Line() == "ready";
  }

  // Ends the helper: its exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    Send("quit");
    close(to_);
    to_ = -1;
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    close(from_);
    from_ = -1;
    // Death by a signal is told apart from an exit: signal 9 gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  ~StandIn() {
    if (pid_ > 0) Stop();
  }

  // A rule for requests beginning with prefix: reply the bytes (or the usual answer when
  // use_default), after delay_ms, for `times` requests (-1: all).
  void Rule(const std::string& prefix, StandAction action, const std::string& reply,
            int times = -1, uint32_t delay_ms = 0, bool use_default = false) {
    // A rule for "CV," replying "7" once without delay is sent as "rule 43562c 0 1 0 37".
    Send("rule " + stand_Hex(prefix) + " " + std::to_string(action) + " " + std::to_string(times) +
         " " + std::to_string(delay_ms) + " " + (use_default ? "default" : stand_Hex(reply)));
    Line();
  }
  void Clear() {
    Send("clear");
    Line();
  }
  void Reset() {
    Send("reset");
    Line();
  }

  std::vector<StandRequest> Log() {
    Send("log");
    std::vector<StandRequest> out;
    // The first line carries the number of entry lines that follow. An empty line, from a helper
    // that ended, counts as zero entries.
    size_t n = Count(Line(), "log");
    for (size_t i = 0; i < n; ++i) {
      std::istringstream in(Line());
      StandRequest r;
      std::string h;
      in >> r.connection >> r.pid >> r.tid >> h;
      r.bytes = stand_Unhex(h);
      out.push_back(r);
    }
    return out;
  }

  StandStats Stats() {
    Send("stats");
    std::istringstream in(Line());
    std::string word;
    StandStats s;
    in >> word >> s.accepted >> s.refused >> s.max_in_flight >> s.served;
    return s;
  }

  std::vector<StandChunks> Chunks() {
    Send("chunks");
    std::vector<StandChunks> out;
    size_t n = Count(Line(), "chunks");
    for (size_t i = 0; i < n; ++i) {
      std::istringstream in(Line());
      StandChunks c;
      int complete = 0;
      std::string sizes, acks;
      in >> c.first_size >> complete >> sizes >> acks;
      c.complete = complete != 0;
      for (const std::string& s : Split(sizes)) c.sizes.push_back(static_cast<uint32_t>(std::stoul(s)));
      for (const std::string& a : Split(acks)) c.acks.push_back(stand_Unhex(a));
      out.push_back(c);
    }
    return out;
  }

  // One command of the helper's own (the bare server's "answer"): its reply line.
  std::string Ask(const std::string& line) {
    Send(line);
    return Line();
  }

  pid_t Pid() const { return pid_; }

 private:
  void Send(const std::string& line) {
    std::string l = line + "\n";
    if (write(to_, l.data(), l.size()) < 0) {
    }
  }

  // One line of the helper's output; empty when it ended or stayed silent for 20 s.
  std::string Line() {
    // One read may bring part of a line or several lines, so bytes are collected until a newline
    // appears and the rest stays in buf_ for the next call. The time limit starts anew with each
    // poll.
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return "";
      char tmp[4096];
      ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // "log 3" with the word "log" gives 3; a line that starts otherwise gives 0.
  static size_t Count(const std::string& line, const std::string& word) {
    if (line.compare(0, word.size() + 1, word + " ") != 0) return 0;
    return std::stoul(line.substr(word.size() + 1));
  }

  // "4089,4093" gives two items; "-" and empty text give none.
  static std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    if (s == "-" || s.empty()) return out;
    size_t start = 0;
    for (;;) {
      size_t p = s.find(',', start);
      out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) return out;
      start = p + 1;
    }
  }

  // A positive value means a helper is running and still has to be waited for.
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};
