/*
 * Answers request texts out of g_stub.desc and the live sections. Each accepted pipe connection
 * gets its own thread, while one further thread takes the mailslot requests one after another.
 * Both hand the request to plan_for, which logs it and picks a rule or the default answer under
 * g_stub.mu, and then wait and send without the lock. The handles are set up before the threads
 * start and closed after they have all been joined. The eventfd in g_stub.stop is what ends every
 * wait except the one for an acknowledgement.
 */
#include "tools/suitestub/server.h"

#include "framework/shm/table.h"
#include "platform/mailslot.h"
#include "platform/pipe.h"
#include "platform/winerr.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kPipe[] = "\\\\.\\pipe\\kestrava";
const char kRequestSlot[] = "\\\\.\\mailslot\\qelnovar";
const char kAckSlot[] = "\\\\.\\mailslot\\qelnovaa";
// Room for 32768 bytes of request text and the 8 bytes of pid and tid that slot_loop cuts off the
// end.
constexpr uint32_t kRequestSlotSize = 32776;
constexpr uint32_t kFirstData = 4089;  // after the 4-byte total
// The upper size of one chunk message. The first spends 4 bytes on the total, 4 + 4089 = 4093, so
// first and later messages share this limit.
constexpr uint32_t kMessage = 4093;
constexpr uint32_t kAckWaitMs = 10000;
constexpr uint32_t kAckSliceMs = 100;
constexpr uint32_t kAckGiveUpMs = 1000;
// The step from one logger to the next in "kt_loggers", after the section's 4-byte count.
constexpr size_t kLoggerEntry = 172;

// The thread holds its own reference to `done`, so the flag stays valid while this entry is moved
// or erased in the vector.
struct Connection {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// mu guards desc, rules, log, chunks, stats, next_connection and connections once the threads run.
// The options and the handles are written before the threads start and are read without the lock,
// so they must not change until the threads have been joined. `running` is not under the lock:
// start and stop must not overlap.
struct Stub {
  std::mutex mu;
  SuiteDesc desc;
  SrvStubOptions opt;
  std::vector<SrvStubRule> rules;
  std::vector<SrvStubRequest> log;
  std::vector<SrvStubChunks> chunks;
  SrvStubStats stats;
  uint32_t next_connection = 1;
  OsPipeListener* listener = nullptr;
  OsMailslot* requests = nullptr;
  OsMailslot* acks = nullptr;
  // Since the count stays in it, a poll in every thread finds it readable, whichever of them wakes
  // first.
  int stop = -1;  // an eventfd set once at the stop, never drained
  std::thread acceptor;
  std::thread slots;
  std::vector<Connection> connections;
  bool running = false;
};

Stub g_stub;

// --- Text helpers (the server's own, apart from the client's) -------------------------------

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The size check keeps a prefix from matching: "AB" and "ABC" differ, though their first two
// characters agree.
bool same(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Empty fields are kept and the result has at least one element: "CP," gives "CP" and "", and an
// empty text gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// An empty text is not a number, so an empty selector or channel field never reaches strtoul.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The NUL belongs to the bytes sent: "0" goes out as two bytes.
std::string text_reply(const std::string& s) { return s + std::string(1, '\0'); }

// --- The suite's objects --------------------------------------------------------------------

const SuiteTable* table_of(const std::string& code) {
  // Only the first two characters count, in any case, and the first match wins. The pointer leads
  // into g_stub.desc, so it is good only while the caller holds the lock.
  for (const SuiteTable& t : g_stub.desc.tables)
    if (same(t.code.substr(0, 2), code.substr(0, 2)) && !code.empty()) return &t;
  return nullptr;
}

// For example, "ai" with a table of 64 channels gives "AI:64", and a code without a table "AI:0".
// An empty code gives an empty field.
std::string range(const std::string& code) {
  if (code.empty()) return "";
  const SuiteTable* t = table_of(code);
  return upper(code.substr(0, 2)) + ":" + std::to_string(t ? t->count : 0);
}

// Driver "abc" with number 2 gives "ABC_2", one of the two names find_device accepts.
std::string identifier(const SuiteDevice& d) {
  return upper(d.driver + "_" + std::to_string(d.number));
}

// A logger's active flag as the section holds it (the description's when there is none).
uint8_t logger_active(size_t i) {
  // The flag is byte 9 of the entry: the first logger's is at 4 + 9 = 13, the second's at 4 + 172
  // + 9 = 185.
  void* base = suite_Section("kt_loggers");
  uint8_t v = g_stub.desc.loggers[i].active;
  if (base) shm_ReadTable(base, &v, 1, static_cast<uint32_t>(4 + kLoggerEntry * i + 9));
  return v;
}

// Writes both places, so that the description and the section agree and logger_active gives the
// same answer if the section goes away. The caller holds g_stub.mu.
void set_logger_active(size_t i, uint8_t on) {
  g_stub.desc.loggers[i].active = on;
  void* base = suite_Section("kt_loggers");
  if (base) shm_WriteTable(base, &on, 1, static_cast<uint32_t>(4 + kLoggerEntry * i + 9));
}

// Which of n entries a selector names: "*,n" all, a number the k-th (from 1), any other text
// the entries whose print name equals it or whose name's first five characters are its.
template <typename NameOf, typename PrintOf>
std::vector<size_t> select(size_t n, const std::string& sel, NameOf name_of, PrintOf print_of) {
  std::vector<size_t> out;
  if (!sel.empty() && sel[0] == '*') {
    for (size_t i = 0; i < n; ++i) out.push_back(i);
  } else if (all_digits(sel)) {
    // "0" and numbers above n select nothing. A number too large for strtoul comes back as its
    // maximum and fails the same range check.
    unsigned long k = strtoul(sel.c_str(), nullptr, 10);
    if (k >= 1 && k <= n) out.push_back(k - 1);
  } else {
    // Stops at the first match. A selector of five or more characters matches on its first five,
    // so "PUMPS01" finds "PUMPS2"; a shorter one must equal the whole name, because the comparison
    // then includes the terminator.
    for (size_t i = 0; i < n; ++i)
      if (same(print_of(i), sel) || strncasecmp(name_of(i).c_str(), sel.c_str(), 5) == 0) {
        out.push_back(i);
        break;
      }
  }
  return out;
}

// Two entries give "2,a;b" and none gives "0,", each with the closing NUL.
std::string list_reply(const std::vector<std::string>& entries) {
  std::string r = std::to_string(entries.size()) + ",";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) r += ";";
    r += entries[i];
  }
  return text_reply(r);
}

// The index of the first processor whose name or print name matches, or -1, which `known` in
// answer_locked turns into "-1,2".
int find_processor(const std::string& name) {
  const auto& ps = g_stub.desc.processors;
  for (size_t i = 0; i < ps.size(); ++i)
    if (same(ps[i].name, name) || same(ps[i].print_name, name)) return static_cast<int>(i);
  return -1;
}

int find_device(const std::string& name) {
  const auto& ds = g_stub.desc.devices;
  for (size_t i = 0; i < ds.size(); ++i)
    if (same(ds[i].name, name) || same(identifier(ds[i]), name)) return static_cast<int>(i);
  return -1;
}

int find_logger(const std::string& name) {
  const auto& ls = g_stub.desc.loggers;
  for (size_t i = 0; i < ls.size(); ++i)
    if (same(ls[i].name, name)) return static_cast<int>(i);
  return -1;
}

// The running flag is the description's, not the section's; for loggers the TL answer asks the
// section instead.
std::string processor_entry(size_t i) {
  const SuiteProcessor& p = g_stub.desc.processors[i];
  const SuiteTable* t = table_of(p.code);
  // A table with at least 8 bytes per channel has a value beside each state word and counts as
  // "A", a smaller one as "D". Without a table the field stays empty.
  std::string type = !t ? "" : t->bpc >= 8 ? "A" : "D";
  return p.name + "," + p.print_name + "," + range(p.code) + "," +
         std::to_string(p.running ? 1 : 0) + "," + type;
}

// A table code the device lacks still takes its place as an empty field, so the later fields keep
// their positions. The diagnostic range is added at the end only when there is one.
std::string device_entry(size_t i) {
  const SuiteDevice& d = g_stub.desc.devices[i];
  std::string e = d.driver + "," + std::to_string(d.number) + "," + d.name + "," + identifier(d);
  for (uint32_t k = 0; k < DEVICE_TABLES; ++k) e += "," + range(d.codes[k]);
  if (!d.diag.empty()) e += "," + range(d.diag);
  return e;
}

// Channel values: per channel a state word, and the value when the state says it has one.
std::string read_values(const std::vector<std::string>& f) {
  // The fields are the code RV, the table and then the channels. One bad channel fails the whole
  // request, so a reply never holds part of the values.
  if (f.size() < 2) return text_reply("-1,87");
  const SuiteTable* t = table_of(f[1]);
  if (!t) return text_reply("-1,2");
  std::string body;
  for (size_t i = 2; i < f.size(); ++i) {
    if (!all_digits(f[i])) return text_reply("-1,87");
    unsigned long c = strtoul(f[i].c_str(), nullptr, 10);
    uint32_t state = 0;
    // Requests count channels from 1 and the section from 0. The lower bound is tested first so
    // that c - 1 cannot wrap, and the upper one before the cast to 16 bits could cut the number.
    if (c < 1 || c > t->count || !suite_ReadState(t->code.c_str(), static_cast<uint16_t>(c - 1), &state))
      return text_reply("-1,87");
    unsigned char w[4] = {static_cast<unsigned char>(state), static_cast<unsigned char>(state >> 8),
                          static_cast<unsigned char>(state >> 16),
                          static_cast<unsigned char>(state >> 24)};
    body.append(reinterpret_cast<char*>(w), 4);
    // State 0x80 is followed by a value and 0xA0 is not. A channel therefore takes 8 or 4 bytes,
    // and a reader has to look at each state to find the next one.
    if ((state & 0x80) && !(state & 0x20)) {
      // When the value cannot be read, for instance because the table does not have 8 bytes per
      // channel, 0 is sent. The four bytes must be there whenever the state announces them.
      float v = 0;
      suite_ReadValue(t->code.c_str(), static_cast<uint16_t>(c - 1), &v);
      uint32_t bits = 0;
      memcpy(&bits, &v, 4);
      unsigned char b[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                            static_cast<unsigned char>(bits >> 16),
                            static_cast<unsigned char>(bits >> 24)};
      body.append(reinterpret_cast<char*>(b), 4);
    }
  }
  // The count and its comma are padded with NULs to 8 bytes, where the body begins. Two channels
  // of which one has a value make 8 + 8 + 4 = 20 bytes; no closing NUL is added.
  std::string head = std::to_string(f.size() - 2) + ",";
  head.resize(8, '\0');
  return head + body;
}

// The caller holds g_stub.mu, since EL and DL change the description that the other answers read.
// The two-letter code must be in capitals.
std::string answer_locked(const std::string& request) {
  // The text up to its NUL; SV carries UTF-16 after it, which no answer looks at.
  std::string text = request.substr(0, request.find('\0'));
  if (text.size() < 2) return text_reply("-1,1");
  std::string code = text.substr(0, 2);
  // Everything after "XX,", commas included, so "IP,*,5" leaves "*,5". "IP" and "IP," both leave
  // an empty text.
  std::string rest = text.size() > 3 && text[2] == ',' ? text.substr(3) : "";
  std::vector<std::string> f = split(text, ',');
  const SuiteDesc& d = g_stub.desc;
  auto known = [](int i) { return text_reply(i >= 0 ? "0" : "-1,2"); };

  if (code == "QP") return text_reply(std::to_string(d.processors.size()));
  if (code == "QE") return text_reply(std::to_string(d.devices.size()));
  if (code == "QL") return text_reply(std::to_string(d.loggers.size()));
  if (code == "IP" || code == "TP") {
    auto sel = select(
        d.processors.size(), rest, [&](size_t i) { return d.processors[i].name; },
        [&](size_t i) { return d.processors[i].print_name; });
    std::vector<std::string> e;
    for (size_t i : sel)
      e.push_back(code == "IP" ? processor_entry(i)
                               : std::to_string(i + 1) + "," +
                                     std::to_string(d.processors[i].running ? 1 : 0) + "," +
                                     d.processors[i].name + "," + d.processors[i].print_name);
    return list_reply(e);
  }
  if (code == "IE" || code == "TE") {
    // Devices have no print name here, so the full name stands in for it: a selector matches on
    // the whole name or on five characters.
    auto sel = select(
        d.devices.size(), rest, [&](size_t i) { return d.devices[i].name; },
        [&](size_t i) { return d.devices[i].name; });
    std::vector<std::string> e;
    for (size_t i : sel)
      e.push_back(code == "IE" ? device_entry(i)
                               : std::to_string(i + 1) + ",0," + std::to_string(d.devices[i].number) +
                                     "," + d.devices[i].name + "," + d.devices[i].folder);
    return list_reply(e);
  }
  if (code == "TL") {
    auto sel = select(
        d.loggers.size(), rest, [&](size_t i) { return d.loggers[i].name; },
        [&](size_t i) { return d.loggers[i].name; });
    std::vector<std::string> e;
    for (size_t i : sel)
      e.push_back(d.loggers[i].name + "," + std::to_string(logger_active(i) ? 1 : 0) + "," +
                  std::to_string(i + 1) + ",0," + std::to_string(d.loggers[i].pid) + "," +
                  d.loggers[i].type);
    return list_reply(e);
  }
  if (code == "NL") {
    // A missing or non-numeric index becomes 0, which is outside the range from 1 and so gets "0",
    // like an index past the last logger.
    unsigned long k = all_digits(rest) ? strtoul(rest.c_str(), nullptr, 10) : 0;
    if (k >= 1 && k <= d.loggers.size()) return text_reply("1," + d.loggers[k - 1].name);
    return text_reply("0");
  }
  // These three only check that the processor exists; nothing in the description or the section
  // changes.
  if (code == "CP" || code == "DP" || code == "EP")
    return known(f.size() >= 2 ? find_processor(f[1]) : -1);
  if (code == "CE" || code == "DE" || code == "EE")
    return known(f.size() >= 2 ? find_device(f[1]) : -1);
  if (code == "CL") return known(f.size() >= 2 ? find_logger(f[1]) : -1);
  if (code == "DL" || code == "EL") {
    int i = f.size() >= 2 ? find_logger(f[1]) : -1;
    // EL and DL are the only requests that change anything. A later TL shows the new flag.
    if (i >= 0) set_logger_active(static_cast<size_t>(i), code == "EL" ? 1 : 0);
    return known(i);
  }
  if (code == "RV") return read_values(f);
  // Accepted without looking at the arguments and without any effect.
  if (code == "FV" || code == "SV" || code == "RL" || code == "ML" || code == "XL" || code == "YL")
    return text_reply("0");
  if (code == "SE" || code == "TC") return text_reply("0,");
  if (code == "CV") return text_reply("0," + rest);  // the text comes back, so callers tell replies apart
  return text_reply("-1,1");  // ERROR_INVALID_FUNCTION
}

// The rule for a request, its use counted; false when none applies.
bool take_rule(const std::string& request, SrvStubRule* out) {
  // The caller holds g_stub.mu. An empty prefix matches every request, and a request shorter than
  // the prefix does not match.
  for (SrvStubRule& r : g_stub.rules) {
    if (r.times == 0 || request.compare(0, r.prefix.size(), r.prefix) != 0) continue;
    if (request.size() < r.prefix.size()) continue;
    // A negative count is never lowered and so never runs out. A used-up rule stays in the list
    // but is skipped: with a one-time rule ahead of a lasting one of the same prefix, the first
    // request gets the former and the second the latter.
    if (r.times > 0) --r.times;
    *out = r;
    return true;
  }
  return false;
}

// Waits ms or until the stop: false at the stop.
bool pause(uint32_t ms) {
  // Called without g_stub.mu, so a delayed answer holds up no other connection. An interrupted
  // wait starts again with the full time.
  if (ms == 0) return true;
  struct pollfd p = {g_stub.stop, POLLIN, 0};
  while (poll(&p, 1, static_cast<int>(ms)) < 0 && errno == EINTR) {
  }
  return !(p.revents & POLLIN);
}

// What to do with one request: the reply, and whether to send it and to close afterwards.
struct Plan {
  std::string reply;
  bool send = true;
  bool close_after = false;
  uint32_t delay_ms = 0;
};

// The request is logged before its answer is chosen, so a test that has a reply in hand also finds
// the request in the log, as it does for requests that are never answered.
Plan plan_for(const std::string& request, uint32_t connection, uint32_t pid, uint32_t tid) {
  std::lock_guard<std::mutex> lock(g_stub.mu);
  SrvStubRequest entry;
  entry.connection = connection;
  entry.bytes = request;
  entry.pid = pid;
  entry.tid = tid;
  g_stub.log.push_back(entry);
  Plan p;
  SrvStubRule r;
  if (!take_rule(request, &r)) {
    p.reply = answer_locked(request);
    return p;
  }
  // With use_default the answer is worked out even if the action does not send it, so an EL or DL
  // that is dropped still takes effect.
  p.reply = r.use_default ? answer_locked(request) : r.reply;
  p.delay_ms = r.delay_ms;
  p.send = r.action == SRVSTUB_REPLY || r.action == SRVSTUB_REPLY_DROP;
  p.close_after = r.action == SRVSTUB_DROP || r.action == SRVSTUB_REPLY_DROP;
  return p;
}

// --- The pipe -------------------------------------------------------------------------------

void serve_connection(int fd, uint32_t id, std::shared_ptr<std::atomic<bool>> done) {
  // This thread owns fd and closes it at the end. Requests on a connection are handled strictly in
  // turn, each with its delay and its reply before the next is taken.
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN | POLLRDHUP, 0}, {g_stub.stop, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop comes before a waiting request, which is then left unanswered.
    if (p[1].revents & POLLIN) break;
    // The record's length without taking it; 0 is an empty record or the client's hang-up.
    ssize_t len = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (len == 0 && (p[0].revents & (POLLHUP | POLLRDHUP))) break;
    std::string request(static_cast<size_t>(len), '\0');
    char dummy;
    // An empty record is taken with a spare byte as its buffer. It reaches plan_for as an empty
    // request, by default answered "-1,1".
    if (recv(fd, len ? request.data() : &dummy, len ? request.size() : 1, MSG_DONTWAIT) < 0) break;
    Plan plan = plan_for(request, id, 0, 0);
    if (!pause(plan.delay_ms)) break;
    // A second request already waiting means two exchanges met on one connection.
    if (recv(fd, &dummy, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      // Looked at after the delay and before the reply, so a rule with a delay widens the time in
      // which an overlap shows. The mark stops at 2, which stands for two or more.
      std::lock_guard<std::mutex> lock(g_stub.mu);
      if (g_stub.stats.max_in_flight < 2) g_stub.stats.max_in_flight = 2;
    }
    if (plan.send) {
      // MSG_NOSIGNAL turns a vanished client into an error here; otherwise SIGPIPE could end the
      // process that hosts the stub.
      if (send(fd, plan.reply.data(), plan.reply.size(), MSG_NOSIGNAL) < 0) break;
      // Counted after the send, so a client may hold its reply shortly before `served` shows it.
      std::lock_guard<std::mutex> lock(g_stub.mu);
      ++g_stub.stats.served;
    }
    if (plan.close_after) break;
  }
  close(fd);
  // Set last, when the thread needs neither fd nor g_stub.mu any more.
  done->store(true);
}

void accept_loop() {
  int lfd = os_PipeListenerFd(g_stub.listener);
  for (;;) {
    // When not accepting, no event is asked of the listener: clients stay in its backlog and the
    // loop only waits for the stop.
    struct pollfd p[2] = {{lfd, static_cast<short>(g_stub.opt.accepting ? POLLIN : 0), 0},
                          {g_stub.stop, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents & POLLIN) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = os_PipeAccept(g_stub.listener, 0);
    std::lock_guard<std::mutex> lock(g_stub.mu);
    if (fd < 0) {
      // Only a refusal of the peer is counted; after any other failure the loop just waits again.
      if (errno == static_cast<int>(winerr::ACCESS_DENIED)) ++g_stub.stats.refused;
      continue;
    }
    ++g_stub.stats.accepted;
    // Starts at 1, because 0 in the log marks requests from the mailslots.
    uint32_t id = g_stub.next_connection++;
    // Threads of connections that have ended are joined here, so a long-running host keeps none.
    auto& cs = g_stub.connections;
    for (size_t i = 0; i < cs.size();) {
      // Joining under the lock cannot deadlock: a thread that has set `done` no longer takes
      // g_stub.mu. After the erase, index i already names the next entry.
      if (cs[i].done->load()) {
        cs[i].thread.join();
        cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    Connection c;
    c.done = std::make_shared<std::atomic<bool>>(false);
    c.thread = std::thread(serve_connection, fd, id, c.done);
    cs.push_back(std::move(c));
  }
}

// --- The Windows 9x form --------------------------------------------------------------------

void put_u32(unsigned char* p, uint32_t v) {
  // Lowest byte first whatever the host's order: 0x1234 becomes 34 12 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get_u32(const unsigned char* p) {
  // The top byte is widened to unsigned before its shift, since it could otherwise reach the sign
  // bit of an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The receiver's acknowledgement. A receiver that gave up sends none: the wait ends early when
// its mailslot is gone, or when acknowledgements have stayed away for a while and a new request
// waits (a client's thread reuses its mailslot's name for the next exchange).
bool read_ack(const char* receiver, char* ack, uint32_t size, uint32_t* n) {
  // At most 100 slices of 100 ms. The short slices let the loop check between them whether the
  // receiver still exists.
  for (uint32_t waited = 0; waited < kAckWaitMs; waited += kAckSliceMs) {
    if (os_MailslotRead(g_stub.acks, ack, size, n, kAckSliceMs) == 0) return true;
    if (os_GetLastError() != winerr::SEM_TIMEOUT) return false;
    // Opening the receiver's mailslot for writing serves only as a test that it exists; nothing is
    // written.
    int probe = os_MailslotOpenWrite(receiver);
    if (probe < 0) return false;
    os_MailslotCloseWrite(probe);
    if (waited >= kAckGiveUpMs && os_MailslotDrain(g_stub.requests) > 0) return false;
  }
  return false;
}

// Sends the reply in chunks to the client's mailslot, reading one acknowledgement after each.
void send_chunked(uint32_t pid, uint32_t tid, const std::string& data) {
  // Runs only on the slots thread, so no other transfer takes acknowledgements meanwhile. The log
  // entry is built locally and published under the lock at the end.
  SrvStubChunks log;
  char path[64];
  // The ids are in capital hexadecimal without padding: pid 4660 and tid 255 give the name
  // "1234\FF" below the mailslot prefix.
  snprintf(path, sizeof path, "\\\\.\\mailslot\\%X\\%X", pid, tid);
  int fd = os_MailslotOpenWrite(path);
  // Acknowledgements left over from an earlier transfer that broke off.
  unsigned char stale[64];
  uint32_t n = 0;
  // Each transfer has to start with an empty acknowledgement slot, or an old message would be
  // taken for the answer to its first chunk.
  while (os_MailslotRead(g_stub.acks, stale, sizeof stale, &n, 0) == 0) {
  }
  size_t done = 0;
  bool first = true;
  // `first` lets an empty reply go out as one message holding just a total of 0. If the client's
  // mailslot could not be opened, nothing is sent.
  while (fd >= 0 && (first || done < data.size())) {
    std::string msg;
    size_t take;
    if (first) {
      unsigned char total[4];
      // The total counts the reply's data, not these four bytes.
      put_u32(total, static_cast<uint32_t>(data.size()));
      msg.assign(reinterpret_cast<char*>(total), 4);
      take = data.size() < kFirstData ? data.size() : kFirstData;
    } else {
      // A reply of 10000 bytes goes out as 4089, 4093 and 1818 bytes of data.
      take = data.size() - done < kMessage ? data.size() - done : kMessage;
    }
    msg.append(data, done, take);
    if (os_MailslotWrite(fd, msg.data(), msg.size()) != static_cast<int>(msg.size())) break;
    if (first) log.first_size = static_cast<uint32_t>(msg.size());
    // Logged before the acknowledgement is awaited, so a transfer that breaks off there shows one
    // more size than acknowledgements.
    log.data_sizes.push_back(static_cast<uint32_t>(take));
    done += take;
    first = false;
    char ack[kMessage];
    if (!read_ack(path, ack, sizeof ack, &n)) break;
    log.acks.emplace_back(ack, n);
    // Complete means that the last chunk was acknowledged too, not merely written. Only then does
    // the reply count as served.
    if (done == data.size()) log.complete = true;
  }
  if (fd >= 0) os_MailslotCloseWrite(fd);
  std::lock_guard<std::mutex> lock(g_stub.mu);
  if (log.complete) ++g_stub.stats.served;
  // Broken transfers are recorded as well, so the list has one entry for each reply tried, in
  // order.
  g_stub.chunks.push_back(log);
}

// One request at a time: the acknowledgements carry no sender, so two transfers at once
// could not be told apart.
void slot_loop() {
  std::vector<unsigned char> buf(kRequestSlotSize);
  int sfd = os_MailslotFd(g_stub.requests);
  for (;;) {
    // The socket is polled only when nothing is queued in the mailslot; with a message queued the
    // read goes ahead at once.
    if (os_MailslotQueued(g_stub.requests) == 0) {
      struct pollfd p[2] = {{sfd, POLLIN, 0}, {g_stub.stop, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents & POLLIN) return;
    }
    uint32_t n = 0;
    if (os_MailslotRead(g_stub.requests, buf.data(), kRequestSlotSize, &n, 0) != 0) continue;
    if (n < 8) continue;  // not a request message
    // The ids are the last 8 bytes. In a message of 11 bytes the text is bytes 0 to 2, the pid
    // starts at 3 and the tid at 7.
    std::string request(reinterpret_cast<char*>(buf.data()), n - 8);
    uint32_t pid = get_u32(buf.data() + n - 8), tid = get_u32(buf.data() + n - 4);
    Plan plan = plan_for(request, 0, pid, tid);
    if (!pause(plan.delay_ms)) return;
    // There is no connection to close here, so close_after is not looked at and SRVSTUB_DROP acts
    // like SRVSTUB_SILENT.
    if (plan.send) send_chunked(pid, tid, plan.reply);
  }
}

}  // namespace

// Rules, log and counters are left as they are, so rules added beforehand apply from the first
// request. Connection numbers also run on from an earlier start.
int srvstub_Start(const SuiteDesc& d, const SrvStubOptions& o) {
  if (g_stub.running) return os_Fail(winerr::ALREADY_EXISTS);
  g_stub.desc = d;
  g_stub.opt = o;
  g_stub.stop = eventfd(0, EFD_CLOEXEC);
  if (g_stub.stop < 0) return os_FailErrno(errno);
  g_stub.listener = os_PipeListen(kPipe, o.accepting ? o.instances : 0);
  if (!g_stub.listener) {
    // Made before the cleanup, so that the caller gets the error of the failed step and not one
    // from closing.
    OsErrorKeeper keep;
    close(g_stub.stop);
    return -1;
  }
  if (o.mailslots) {
    g_stub.requests = os_MailslotCreate(kRequestSlot, kRequestSlotSize);
    // The second mailslot is tried only if the first exists, so the one test of acks covers the
    // failure of either.
    g_stub.acks = g_stub.requests ? os_MailslotCreate(kAckSlot, 0) : nullptr;
    if (!g_stub.acks) {
      OsErrorKeeper keep;
      os_MailslotClose(g_stub.requests);
      g_stub.requests = nullptr;
      os_PipeListenerClose(g_stub.listener);
      g_stub.listener = nullptr;
      close(g_stub.stop);
      return -1;
    }
  }
  g_stub.running = true;
  // The threads start last, because they use the listener, the mailslots and the eventfd without
  // taking the lock.
  g_stub.acceptor = std::thread(accept_loop);
  if (o.mailslots) g_stub.slots = std::thread(slot_loop);
  return 0;
}

void srvstub_Stop() {
  if (!g_stub.running) return;
  uint64_t one = 1;
  if (write(g_stub.stop, &one, sizeof one) < 0) {
  }
  // The acceptor goes first: once it has ended, no connection can be added to the list taken
  // below.
  g_stub.acceptor.join();
  if (g_stub.slots.joinable()) g_stub.slots.join();
  std::vector<Connection> threads;
  {
    std::lock_guard<std::mutex> lock(g_stub.mu);
    // The list is moved out so that the joins happen without the lock; the connection threads need
    // it in plan_for and could otherwise never finish.
    threads.swap(g_stub.connections);
  }
  for (Connection& c : threads) c.thread.join();
  os_PipeListenerClose(g_stub.listener);
  g_stub.listener = nullptr;
  os_MailslotClose(g_stub.requests);
  os_MailslotClose(g_stub.acks);
  g_stub.requests = g_stub.acks = nullptr;
  close(g_stub.stop);
  g_stub.stop = -1;
  // The log, chunks, counters and rules outlive the stop and can still be read afterwards.
  g_stub.running = false;
}

// May be called while serving; the rule counts from the next request that plan_for handles.
void srvstub_AddRule(const SrvStubRule& rule) {
  std::lock_guard<std::mutex> lock(g_stub.mu);
  g_stub.rules.push_back(rule);
}

void srvstub_ClearRules() {
  std::lock_guard<std::mutex> lock(g_stub.mu);
  g_stub.rules.clear();
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<SrvStubRequest> srvstub_Log() {
  std::lock_guard<std::mutex> lock(g_stub.mu);
  return g_stub.log;
}

SrvStubStats srvstub_Stats() {
  std::lock_guard<std::mutex> lock(g_stub.mu);
  return g_stub.stats;
}

std::vector<SrvStubChunks> srvstub_Chunks() {
  std::lock_guard<std::mutex> lock(g_stub.mu);
  return g_stub.chunks;
}

// Rules stay in force, and connection numbers go on counting.
void srvstub_Reset() {
  std::lock_guard<std::mutex> lock(g_stub.mu);
  g_stub.log.clear();
  g_stub.chunks.clear();
  g_stub.stats = SrvStubStats();
}

// Passes by the rules and the log, but an EL or DL given here changes the logger's flag all the
// same.
std::string srvstub_Answer(const std::string& request) {
  std::lock_guard<std::mutex> lock(g_stub.mu);
  return answer_locked(request);
}
