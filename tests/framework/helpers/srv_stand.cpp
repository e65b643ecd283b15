// Helper process for the server client's tests: the stand-in server in a process of its own,
// serving the standard suite on the test's pipe. Options: --mailslots (the Windows 9x form too),
// --busy (never accepts, least backlog), --no-suite (no sections: values cannot be read),
// --raw (instead of the stand-in, a bare server of its own: each request is answered "0," and
// its text, on the pipe as the messages of the next "answer" command instead, and with
// --mailslots in the Windows 9x form too, where "hold" keeps the next request unanswered and
// "late HEX" then sends it that reply, printing "sent" or "refused N"; it takes only answer,
// hold, late, log, stats and quit).
// It says "ready" (or "error N") and then takes one command per line on stdin:
//   rule PREFIX ACTION TIMES DELAY REPLY   add a rule (PREFIX, REPLY in hex, "-" for empty,
//                                          REPLY "default" for the usual answer)
//   clear | reset                          drop the rules | forget log and counters
//   log                                    "log N", then per request "CONN PID TID HEX"
//   stats                                  "stats ACCEPTED REFUSED MAX_IN_FLIGHT SERVED"
//   chunks                                 "chunks N", then "FIRST COMPLETE SIZES ACKS" per reply
//                                          (SIZES comma-separated, ACKS hex comma-separated)
//   quit                                   stop and exit 0
//   answer HEX... | hold | late HEX        (--raw) see above
#include "../suite_fixture.h"

#include "platform/mailslot.h"
#include "platform/pipe.h"
#include "tools/suitestub/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

std::string unhex(const std::string& s) {
  std::string out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// --- The bare server (--raw) ------------------------------------------------------------------

struct RawRequest {
  uint32_t connection, pid, tid;
  std::string bytes;
};

std::mutex g_raw_lock;
std::deque<std::vector<std::string>> g_answers;
std::vector<RawRequest> g_raw_log;
uint32_t g_raw_accepted = 0, g_raw_sent = 0;
bool g_hold = false;
uint32_t g_held_pid = 0, g_held_tid = 0;
OsMailslot* g_acks = nullptr;

std::string echo_reply(const std::string& request) {
  return "0," + request.substr(0, request.find('\0')) + std::string(1, '\0');
}

uint32_t le32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

// A reply of one message (its total, then the data) to the thread's reply mailslot: 0, or the
// error of the open or the write.
int send_reply(uint32_t pid, uint32_t tid, const std::string& data) {
  char path[64];
  snprintf(path, sizeof path, "\\\\.\\mailslot\\%X\\%X", pid, tid);
  int fd = os_MailslotOpenWrite(path);
  if (fd < 0) return errno;
  uint32_t n = static_cast<uint32_t>(data.size());
  std::string msg = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
  msg += data;
  int rc = os_MailslotWrite(fd, msg.data(), msg.size()) == static_cast<int>(msg.size()) ? 0 : errno;
  os_MailslotCloseWrite(fd);
  return rc;
}

// The Windows 9x form: one request at a time, each reply one message, its acknowledgement read.
void raw_slots(OsMailslot* requests) {
  std::vector<char> buf(32776);
  for (;;) {
    uint32_t n = 0;
    if (os_MailslotRead(requests, buf.data(), static_cast<uint32_t>(buf.size()), &n,
                        OS_MAILSLOT_WAIT_FOREVER) != 0 ||
        n < 8)
      continue;
    RawRequest r = {0, le32(buf.data() + n - 8), le32(buf.data() + n - 4),
                    std::string(buf.data(), n - 8)};
    {
      std::lock_guard<std::mutex> lock(g_raw_lock);
      g_raw_log.push_back(r);
      if (g_hold) {
        g_hold = false;
        g_held_pid = r.pid;
        g_held_tid = r.tid;
        continue;
      }
    }
    if (send_reply(r.pid, r.tid, echo_reply(r.bytes)) != 0) continue;
    char ack[16];
    if (os_MailslotRead(g_acks, ack, sizeof ack, &n, 5000) == 0) {
      std::lock_guard<std::mutex> lock(g_raw_lock);
      ++g_raw_sent;
    }
  }
}

// One connection after the other, one request at a time.
void raw_serve(OsPipeListener* l) {
  for (;;) {
    int fd = os_PipeAccept(l, OS_PIPE_WAIT_FOREVER);
    if (fd < 0) continue;
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(g_raw_lock);
      id = ++g_raw_accepted;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string request(buf, static_cast<size_t>(n));
      std::vector<std::string> out;
      {
        std::lock_guard<std::mutex> lock(g_raw_lock);
        g_raw_log.push_back({id, 0, 0, request});
        if (!g_answers.empty()) {
          out = g_answers.front();
          g_answers.pop_front();
        } else {
          out.push_back(echo_reply(request));
        }
      }
      for (const std::string& m : out) {
        if (send(fd, m.data(), m.size(), MSG_NOSIGNAL) < 0) break;
        std::lock_guard<std::mutex> lock(g_raw_lock);
        ++g_raw_sent;
      }
    }
    close(fd);
  }
}

int raw_main(bool mailslots) {
  OsPipeListener* l = os_PipeListen("\\\\.\\pipe\\kestrava", 4);
  OsMailslot* requests = nullptr;
  if (l && mailslots) {
    requests = os_MailslotCreate("\\\\.\\mailslot\\qelnovar", 32776);
    g_acks = requests ? os_MailslotCreate("\\\\.\\mailslot\\qelnovaa", 0) : nullptr;
  }
  if (!l || (mailslots && !g_acks)) {
    printf("error %d\n", errno);
    return 1;
  }
  std::thread(raw_serve, l).detach();
  if (mailslots) std::thread(raw_slots, requests).detach();
  printf("ready\n");
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::lock_guard<std::mutex> lock(g_raw_lock);
    if (cmd == "answer") {
      std::vector<std::string> msgs;
      for (std::string h; in >> h;) msgs.push_back(unhex(h));
      g_answers.push_back(msgs);
      printf("ok\n");
    } else if (cmd == "hold") {
      g_hold = true;
      printf("ok\n");
    } else if (cmd == "late") {
      std::string h;
      in >> h;
      int rc = send_reply(g_held_pid, g_held_tid, unhex(h));
      if (rc == 0)
        printf("sent\n");
      else
        printf("refused %d\n", rc);
    } else if (cmd == "log") {
      printf("log %zu\n", g_raw_log.size());
      for (const RawRequest& r : g_raw_log)
        printf("%u %u %u %s\n", r.connection, r.pid, r.tid, hex(r.bytes).c_str());
    } else if (cmd == "stats") {
      printf("stats %u 0 1 %u\n", g_raw_accepted, g_raw_sent);
    } else if (cmd == "quit") {
      break;
    } else {
      printf("unknown\n");
    }
    fflush(stdout);
  }
  // The serving thread may be waiting on the listener: both end with the process.
  fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false, mailslots = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--raw") == 0) raw = true;
    if (strcmp(argv[i], "--mailslots") == 0) mailslots = true;
  }
  if (raw) return raw_main(mailslots);
  SrvStubOptions o;
  bool suite = true;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--mailslots") == 0) o.mailslots = true;
    if (strcmp(argv[i], "--busy") == 0) o.accepting = false;
    if (strcmp(argv[i], "--no-suite") == 0) suite = false;
  }
  SuiteDesc d = suite_StandardDesc();
  if (suite) {
    suite_Clear();
    if (suite_Create(d) != 0) {
      printf("error %d\n", errno);
      return 1;
    }
  }
  if (srvstub_Start(d, o) != 0) {
    printf("error %d\n", errno);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "rule") {
      std::string prefix, reply;
      int action = 0, times = -1;
      uint32_t delay = 0;
      in >> prefix >> action >> times >> delay >> reply;
      SrvStubRule r;
      r.prefix = unhex(prefix);
      r.action = static_cast<SrvStubAction>(action);
      r.times = times;
      r.delay_ms = delay;
      if (reply == "default")
        r.use_default = true;
      else
        r.reply = unhex(reply);
      srvstub_AddRule(r);
      printf("ok\n");
    } else if (cmd == "clear") {
      srvstub_ClearRules();
      printf("ok\n");
    } else if (cmd == "reset") {
      srvstub_Reset();
      printf("ok\n");
    } else if (cmd == "log") {
      auto log = srvstub_Log();
      printf("log %zu\n", log.size());
      for (const SrvStubRequest& r : log)
        printf("%u %u %u %s\n", r.connection, r.pid, r.tid, hex(r.bytes).c_str());
    } else if (cmd == "stats") {
      SrvStubStats s = srvstub_Stats();
      printf("stats %u %u %u %u\n", s.accepted, s.refused, s.max_in_flight, s.served);
    } else if (cmd == "chunks") {
      auto chunks = srvstub_Chunks();
      printf("chunks %zu\n", chunks.size());
      for (const SrvStubChunks& c : chunks) {
        std::string sizes, acks;
        for (uint32_t n : c.data_sizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(n);
        for (const std::string& a : c.acks) acks += (acks.empty() ? "" : ",") + hex(a);
        printf("%u %d %s %s\n", c.first_size, c.complete ? 1 : 0, sizes.empty() ? "-" : sizes.c_str(),
               acks.empty() ? "-" : acks.c_str());
      }
    } else if (cmd == "quit") {
      break;
    } else {
      printf("unknown\n");
    }
    fflush(stdout);
  }
  srvstub_Stop();
  if (suite) suite_Clear();
  return 0;
}
