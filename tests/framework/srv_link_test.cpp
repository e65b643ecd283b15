// The server client against the stand-in server in another process, over the real pipe and,
// in the Windows 9x form, the real mailslots.
#include "srv_fixture.h"

#include "framework/cmd/cmd.h"
#include "framework/config/xmldoc.h"
#include "framework/server/srvlink.h"
#include "platform/mailslot.h"
#include "platform/objname.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::mutex g_trace_lock;
std::vector<std::string> g_trace;

void capture(const char* text) {
  std::lock_guard<std::mutex> lock(g_trace_lock);
  g_trace.push_back(text);
}

std::vector<std::string> traced() {
  std::lock_guard<std::mutex> lock(g_trace_lock);
  return g_trace;
}

struct Result {
  int rc;
  int err;
  std::string reply;
};

Result call(const char* location, const std::string& request, uint32_t size = 256) {
  std::vector<char> buf(size ? size : 1);
  uint32_t len = size;
  int rc = srv_Call(location, request.data(), static_cast<uint32_t>(request.size()), buf.data(), &len);
  int e = errno;
  return {rc, rc < 0 ? e : 0, std::string(buf.data(), len <= size ? len : 0)};
}

std::string text(const std::string& s) { return s + std::string(1, '\0'); }

class ServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    srv_SetTrace(capture);
  }
};

// Every name of this computer reaches the one server over one connection, and the server gets
// the request's bytes exactly as given.
TEST_F(ServerLinkTest, LocalNamesShareOneConnectionAndRequestsArriveByteForByte) {
  // The debugger output of the connection's opening.
  int sys = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", getenv("KESTRAVA_SYSLOG_SOCKET"));
  unlink(sa.sun_path);
  ASSERT_EQ(bind(sys, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);

  StandIn stand;
  ASSERT_TRUE(stand.Start());
  char host[OS_COMPUTER_NAME_MAX + 1];
  ASSERT_EQ(os_ComputerName(host), 0);
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const char* names[] = {nullptr, "", ".", "localhost", "LocalHost", "127.0.0.1", host, upper.c_str()};
  for (const char* n : names) {
    char reply[32];
    uint32_t len = sizeof reply;
    EXPECT_EQ(srv_CallText(n, "QE,", reply, &len), 3) << (n ? n : "NULL");
    EXPECT_EQ(std::string(reply, len), text("3"));
    EXPECT_EQ(os_GetLastError(), 0u);
  }
  // A request with bytes past its text (UTF-16 after the NUL), and one of the largest size.
  std::string sv = std::string("SV,AI1,PC,user,", 15) + std::string("A\0b\0\0\0", 6);
  EXPECT_EQ(call(".", sv).rc, 0);
  std::string big = "CV," + std::string(32764, 'q');
  big.push_back('\0');
  Result r = call(".", big, 32768);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, text("0," + std::string(32764, 'q')));

  auto log = stand.Log();
  ASSERT_EQ(log.size(), 10u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(log[i].bytes, text("QE,"));
  EXPECT_EQ(log[8].bytes, sv);
  EXPECT_EQ(log[9].bytes, big);
  for (const StandRequest& q : log) EXPECT_EQ(q.connection, 1u);
  EXPECT_EQ(stand.Stats().accepted, 1u);
  EXPECT_TRUE(traced().empty());

  int opened = 0;
  char msg[6000];
  ssize_t n;
  while ((n = recv(sys, msg, sizeof msg, MSG_DONTWAIT)) > 0)
    if (std::string(msg, static_cast<size_t>(n)).ends_with(": >>. Opening pipe connection")) ++opened;
  EXPECT_EQ(opened, 1);
  close(sys);
}

// The reply's leading number, the server's error codes, and replies that carry no result.
TEST_F(ServerLinkTest, ReplyForms) {
  StandIn stand;
  ASSERT_TRUE(stand.Start());
  struct Case {
    const char* name;
    std::string reply;
    uint32_t size;
    int rc;
    int err;
  } cases[] = {
      {"number and data", text("3,abc"), 256, 3, 0},
      {"error", text("-1,2"), 256, -1, 2},
      {"negative, not -1", text("-5,x"), 256, -5, -1},
      {"blanks and sign", text(" +12"), 256, 12, 0},
      {"beyond int", text("99999999999"), 256, 2147483647, 0},
      {"without its NUL, filling the buffer", "7", 1, 7, 0},
      {"-1 alone", "-1", 256, -1, static_cast<int>(winerr::SERVER_NO_RESULT)},
      {"-1 and comma, cut", "-1,", 256, -1, static_cast<int>(winerr::SERVER_NO_RESULT)},
      {"no number", text("abc"), 256, -1, static_cast<int>(winerr::SERVER_NO_RESULT)},
      {"empty text", text(""), 256, -1, static_cast<int>(winerr::SERVER_NO_RESULT)},
      {"empty record", "", 256, -1, static_cast<int>(winerr::SERVER_NO_RESULT)},
  };
  for (const Case& c : cases) {
    stand.Rule("CV,", kReply, c.reply, 1);
    Result r = call(".", text("CV,x"), c.size);
    EXPECT_EQ(r.rc, c.rc) << c.name;
    if (c.err >= 0) {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_EQ(r.reply, c.reply) << c.name;
    if (c.rc >= 0) {
      EXPECT_EQ(os_GetLastError(), 0u) << c.name;
    }
  }
  // None of these closed the connection.
  EXPECT_EQ(stand.Stats().accepted, 1u);
  auto t = traced();
  ASSERT_EQ(t.size(), 5u);
  for (const std::string& line : t) EXPECT_EQ(line, "<<. No Result to CV\r\n");

  // The server's XML parse error becomes the XML error text; without a text none is kept.
  xml_SetDevice("DEV");
  xml_SetContext("CTX");
  xml_SetError(7, "old");
  stand.Rule("CV,", kReply, text("-1,1465,Line 3: bad"), 1);
  Result r = call(".", text("CV,x"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, 1465);
  EXPECT_EQ(os_GetLastError(), 1465u);
  EXPECT_STREQ(xml_GetErrorText(), " - Line 3: bad");
  stand.Rule("CV,", kReply, "-1,1465", 1);
  EXPECT_EQ(call(".", text("CV,x")).err, 1465);
  EXPECT_STREQ(xml_GetErrorText(), " - ");
}

// A reply that does not fit fails, and the rest of it is never read as the next reply.
TEST_F(ServerLinkTest, ReplyLongerThanTheBuffer) {
  StandIn stand;
  ASSERT_TRUE(stand.Start());
  stand.Rule("CV,", kReply, text("0,12345678901234"), 1);  // 17 bytes
  Result r = call(".", text("CV,a"), 16);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, static_cast<int>(winerr::MORE_DATA));
  EXPECT_EQ(traced(), std::vector<std::string>{"<<. Error 234 to CV\r\n"});
  r = call(".", text("CV,b"), 16);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, text("0,b"));
  EXPECT_EQ(stand.Stats().accepted, 2u);
}

// A server that does not answer in time: the call fails, the connection is closed, and the late
// reply never reaches the next request.
TEST_F(ServerLinkTest, SilentServerTimesOutAndTheNextRequestIsServed) {
  setenv("KESTRAVA_SERVER_TIMEOUT_MS", "300", 1);
  StandIn stand;
  ASSERT_TRUE(stand.Start());
  stand.Rule("CV,late", kReply, text("0,late"), 1, 1500);
  stand.Rule("CV,never", kSilent, "", 1);
  for (const char* req : {"CV,late", "CV,never"}) {
    Result r = call(".", text(req));
    EXPECT_EQ(r.rc, -1) << req;
    EXPECT_EQ(r.err, static_cast<int>(winerr::TIMEOUT)) << req;
    r = call(".", text("CV,next"));
    EXPECT_EQ(r.rc, 0) << req;
    EXPECT_EQ(r.reply, text("0,next")) << req;
  }
  EXPECT_EQ(stand.Stats().accepted, 3u);
  EXPECT_EQ(traced(), (std::vector<std::string>{"<<. Error 1460 to CV\r\n",
                                                "<<. Error 1460 to CV\r\n"}));
}

// The server closes the connection: before the reply, or after it (the next call finds it gone).
TEST_F(ServerLinkTest, DroppedConnection) {
  StandIn stand;
  ASSERT_TRUE(stand.Start());
  stand.Rule("QE", kReplyDrop, "", 1, 0, true);
  EXPECT_EQ(call(".", text("QE,")).rc, 3);
  Result r = call(".", text("QE,"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, static_cast<int>(winerr::BROKEN_PIPE));
  EXPECT_EQ(call(".", text("QE,")).rc, 3);
  stand.Rule("QP", kDrop, "", 1);
  r = call(".", text("QP,"));
  EXPECT_EQ(r.err, static_cast<int>(winerr::BROKEN_PIPE));
  EXPECT_EQ(call(".", text("QP,")).rc, 2);
  EXPECT_EQ(stand.Stats().accepted, 3u);
  EXPECT_EQ(traced(), (std::vector<std::string>{"<<. Error 109 to QE\r\n",
                                                "<<. Error 109 to QP\r\n"}));
}

// A server that answers one request with two messages: the second is no reply to the next
// request. That call fails as pipe busy without sending, and the one after it reconnects.
TEST_F(ServerLinkTest, MessageBeyondTheReplyIsNeverTheNextReply) {
  StandIn stand;
  ASSERT_TRUE(stand.Start({"--raw"}));
  ASSERT_EQ(stand.Ask("answer " + stand_Hex(text("5")) + " " + stand_Hex(text("7"))), "ok");
  EXPECT_EQ(call(".", text("CV,a")).rc, 5);
  // Both messages are on their way before the next call.
  for (int i = 0; i < 2000 && stand.Stats().served < 2; ++i) usleep(10000);
  ASSERT_EQ(stand.Stats().served, 2u);
  Result r = call(".", text("CV,b"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, static_cast<int>(winerr::PIPE_BUSY));
  for (const char* req : {"CV,c", "CV,d"}) {
    r = call(".", text(req));
    EXPECT_EQ(r.rc, 0) << req;
    EXPECT_EQ(r.reply, text(std::string("0,") + req)) << req;
  }
  auto log = stand.Log();
  ASSERT_EQ(log.size(), 3u);  // "CV,b" was never sent
  EXPECT_EQ(log[0].bytes, text("CV,a"));
  EXPECT_EQ(log[1].bytes, text("CV,c"));
  EXPECT_EQ(log[1].connection, 2u);
  EXPECT_EQ(traced(), std::vector<std::string>{"<<. Error 231 to CV\r\n"});
}

// No server, a busy one: no connection, at once, and nothing in the trace.
TEST_F(ServerLinkTest, NoServerAndBusyServer) {
  setenv("KESTRAVA_SERVER_TIMEOUT_MS", "0", 1);  // busy must not mean waiting
  Result r = call(".", text("QE,"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, static_cast<int>(winerr::FILE_NOT_FOUND));
  EXPECT_EQ(srv_CanConnect("."), 0);

  StandIn stand;
  ASSERT_TRUE(stand.Start({"--busy"}));
  std::string file;
  ASSERT_EQ(os_ObjectPath("kestrava", "pipe", false, &file), 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", file.c_str());
  int dummy = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(connect(dummy, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
  r = call(".", text("QE,"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, static_cast<int>(winerr::PIPE_BUSY));
  EXPECT_TRUE(traced().empty());
  close(dummy);
}

// Locations that can never connect take no slot; a full table refuses new names.
TEST_F(ServerLinkTest, LocationsAndTheTable) {
  StandIn stand;
  ASSERT_TRUE(stand.Start());
  struct Case {
    const char* location;
    int err;
  } cases[] = {
      {"http://x/y", static_cast<int>(winerr::BAD_NETPATH)},
      {"h1", static_cast<int>(winerr::BAD_NETPATH)},                      // another computer
      {"abcdefghijklmnopqrstuvwx", static_cast<int>(winerr::FILENAME_EXCED_RANGE)},  // 24
      {"a\\pipe\\b", static_cast<int>(winerr::INVALID_NAME)},
  };
  for (const Case& c : cases) {
    Result r = call(c.location, text("QE,"));
    EXPECT_EQ(r.rc, -1) << c.location;
    EXPECT_EQ(r.err, c.err) << c.location;
  }
  for (int i = 0; i < 150; ++i) EXPECT_EQ(call(("http://h/" + std::to_string(i)).c_str(), text("QE,")).rc, -1);
  EXPECT_EQ(call("abcdefghijklmnopqrstuvw", text("QE,")).err, static_cast<int>(winerr::BAD_NETPATH));  // 23 fits
  EXPECT_EQ(call(".", text("QE,")).rc, 3);
  EXPECT_EQ(srv_CanConnect("localhost"), 1);

  // Closing every connection: the next call opens a new one.
  srv_CloseAll();
  EXPECT_EQ(call(".", text("QE,")).rc, 3);
  EXPECT_EQ(stand.Stats().accepted, 2u);
  EXPECT_EQ(srv_Disconnect("."), 0);
  EXPECT_EQ(srv_GetLevel(), 12);
}

// Names of other computers can never connect here, so they take no slot either: a table of one
// record still serves this computer after them.
TEST_F(ServerLinkTest, OtherComputersTakeNoSlot) {
  StandIn stand;
  ASSERT_TRUE(stand.Start());
  EXPECT_EQ(srv_InitTable(1), 1);
  EXPECT_EQ(srv_InitTable(100), 1);  // the table stays as it is
  for (const char* other : {"h1", "h2", "H1"}) {
    Result r = call(other, text("QE,"));
    EXPECT_EQ(r.rc, -1) << other;
    EXPECT_EQ(r.err, static_cast<int>(winerr::BAD_NETPATH)) << other;
  }
  EXPECT_EQ(call(".", text("QE,")).rc, 3);
  EXPECT_EQ(call("localhost", text("QE,")).rc, 3);
  EXPECT_EQ(stand.Stats().accepted, 1u);
  EXPECT_TRUE(traced().empty());
}

// Two threads on one connection: one exchange at a time, each thread gets its own reply, and a
// failed exchange leaves no lock held.
TEST_F(ServerLinkTest, TwoThreadsShareOneConnection) {
  StandIn stand;
  ASSERT_TRUE(stand.Start());
  stand.Rule("CV,", kReply, "", -1, 20, true);
  std::atomic<int> wrong{0};
  auto worker = [&](char id) {
    for (int i = 0; i < 15; ++i) {
      std::string token = std::string(1, id) + std::to_string(i);
      Result r = call(".", text("CV," + token));
      if (r.rc != 0 || r.reply != text("0," + token)) ++wrong;
    }
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  StandStats s = stand.Stats();
  EXPECT_EQ(s.accepted, 1u);
  EXPECT_EQ(s.max_in_flight, 1u);

  // The first request's connection is dropped while a second thread waits for it.
  stand.Clear();
  stand.Rule("CV,drop", kDrop, "", 1, 300);
  Result first{}, second{};
  std::thread t1([&] { first = call(".", text("CV,drop")); });
  std::thread t2([&] { second = call(".", text("CV,wait")); });
  t1.join();
  t2.join();
  EXPECT_EQ(first.err, static_cast<int>(winerr::BROKEN_PIPE));
  // The waiting thread either found the connection closed or was served on a new one.
  EXPECT_TRUE(second.rc == 0 || second.err == static_cast<int>(winerr::PIPE_NOT_CONNECTED))
      << second.rc << " " << second.err;
  EXPECT_EQ(call(".", text("CV,after")).reply, text("0,after"));
}

// The Windows 9x form: the request on the server's mailslot with the sender's ids, the reply
// chunked to the thread's own mailslot and acknowledged message by message.
TEST_F(ServerLinkTest, Windows9xChunkedReplies) {
  setenv("KESTRAVA_TEST_PLATFORM_ID", "1", 1);
  setenv("KESTRAVA_SERVER_TIMEOUT_MS", "2000", 1);
  ASSERT_EQ(os_PlatformId(), OS_PLATFORM_WIN9X);
  StandIn stand;
  ASSERT_TRUE(stand.Start({"--mailslots"}));
  std::string big = "5," + std::string(9998, 'x');  // 10000 bytes
  stand.Rule("CV,big", kReply, big, 1);
  Result r = call(".", text("CV,big"), 10000);
  EXPECT_EQ(r.rc, 5);
  EXPECT_EQ(r.reply, big);
  EXPECT_EQ(call(".", text("QE,")).rc, 3);

  auto log = stand.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, 0u);  // not the pipe
  EXPECT_EQ(log[0].bytes, text("CV,big"));
  EXPECT_EQ(log[0].pid, os_ProcessId());
  EXPECT_EQ(log[0].tid, os_ThreadId());
  // The stand-in logs a transfer once it has read the last acknowledgement, which may be after
  // the client has gone on.
  auto chunks = stand.Chunks();
  for (int i = 0; i < 2000 && chunks.size() < 2; ++i) {
    usleep(10000);
    chunks = stand.Chunks();
  }
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(chunks[0].complete);
  EXPECT_EQ(chunks[0].first_size, 4093u);
  EXPECT_EQ(chunks[0].sizes, (std::vector<uint32_t>{4089, 4093, 1818}));
  EXPECT_EQ(chunks[0].acks, (std::vector<std::string>(3, " ")));
  EXPECT_EQ(chunks[1].sizes, std::vector<uint32_t>{2});

  // A thread of its own has its own reply mailslot.
  std::thread t([&] { EXPECT_EQ(call(".", text("QP,")).rc, 2); });
  t.join();
  log = stand.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[2].tid, os_ThreadId());

  // A reply larger than the buffer fails the transfer; the next request is served.
  stand.Rule("CV,", kReply, big, 1);
  r = call(".", text("CV,x"), 9999);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, static_cast<int>(winerr::MORE_DATA));
  EXPECT_EQ(call(".", text("QE,")).rc, 3);
  // No reply at all: the bounded wait.
  stand.Rule("CV,", kSilent, "", 1);
  EXPECT_EQ(call(".", text("CV,x")).err, static_cast<int>(winerr::TIMEOUT));
  EXPECT_EQ(call(".", text("QL")).rc, 2);
  // Too long for the request mailslot: refused before anything is sent.
  size_t before = stand.Log().size();
  EXPECT_EQ(call(".", "CV," + std::string(32766, 'y')).err, static_cast<int>(winerr::BUFFER_OVERFLOW));
  EXPECT_EQ(stand.Log().size(), before);
}

// Windows 9x: a reply that comes after its request timed out, before the thread's next request,
// finds no reply mailslot: it is refused at once, so the server is not held waiting for an
// acknowledgement, and the next requests get their own replies.
TEST_F(ServerLinkTest, Windows9xLateReplyIsDroppedBeforeTheNextRequest) {
  setenv("KESTRAVA_TEST_PLATFORM_ID", "1", 1);
  setenv("KESTRAVA_SERVER_TIMEOUT_MS", "500", 1);
  StandIn stand;
  ASSERT_TRUE(stand.Start({"--raw", "--mailslots"}));
  ASSERT_EQ(stand.Ask("hold"), "ok");
  Result r = call(".", text("CV,a"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, static_cast<int>(winerr::TIMEOUT));
  for (int i = 0; i < 2000 && stand.Log().empty(); ++i) usleep(10000);
  EXPECT_EQ(stand.Ask("late " + stand_Hex(text("1,reply to a"))), "refused 2");
  for (const char* req : {"CV,b", "CV,c"}) {
    r = call(".", text(req));
    EXPECT_EQ(r.rc, 0) << req;
    EXPECT_EQ(r.reply, text(std::string("0,") + req)) << req;
  }
}

// --- The chunk protocol against receivers and senders of the test's own ------------------------

// Sends one chunked transfer with the test's own code, as a server would.
bool send_raw_chunks(const char* target, const std::vector<std::string>& messages, OsMailslot* acks) {
  int fd = os_MailslotOpenWrite(target);
  if (fd < 0) return false;
  for (const std::string& m : messages) {
    if (os_MailslotWrite(fd, m.data(), m.size()) != static_cast<int>(m.size())) break;
    char ack[16];
    uint32_t n = 0;
    if (os_MailslotRead(acks, ack, sizeof ack, &n, 500) != 0) break;
  }
  os_MailslotCloseWrite(fd);
  return true;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST_F(ServerLinkTest, ChunkReceiverRefusesTransfersBeyondTheirTotal) {
  setenv("KESTRAVA_SERVER_TIMEOUT_MS", "500", 1);
  OsMailslot* acks = os_MailslotCreate("\\\\.\\mailslot\\qelnovaa", 0);
  ASSERT_NE(acks, nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    uint32_t size;
    int ok;
    std::string data;
  } cases[] = {
      {"whole", {le32(6) + "abc", "def"}, 16, 1, "abcdef"},
      {"empty", {le32(0)}, 16, 1, ""},
      {"first message past its total", {le32(2) + "abc"}, 16, 0, ""},
      {"later message past the total", {le32(4) + "ab", "cde"}, 16, 0, "ab"},
      {"total past the buffer", {le32(17) + "a"}, 16, 0, ""},
      {"shorter than the total", {le32(3)}, 2, 0, ""},
      {"no total", {"ab"}, 16, 0, ""},
      {"sender stops", {le32(8) + "abcd"}, 16, 0, "abcd"},
  };
  for (const Case& c : cases) {
    OsMailslot* slot = os_MailslotCreate("\\\\.\\mailslot\\rx", 65536);
    ASSERT_NE(slot, nullptr);
    std::thread sender([&] { send_raw_chunks("\\\\.\\mailslot\\rx", c.messages, acks); });
    char out[16] = {};
    uint32_t got = 99;
    EXPECT_EQ(mslot_ReceiveChunked(slot, out, c.size, &got), c.ok) << c.name;
    EXPECT_EQ(std::string(out, got <= 16 ? got : 0), c.data) << c.name;
    sender.join();
    os_MailslotClose(slot);
    uint32_t n = 0;
    char drain[16];
    while (os_MailslotRead(acks, drain, sizeof drain, &n, 0) == 0) {
    }
  }
  os_MailslotClose(acks);
}

TEST_F(ServerLinkTest, ChunkSenderAgainstAnIndependentReceiver) {
  setenv("KESTRAVA_SERVER_TIMEOUT_MS", "500", 1);
  OsMailslot* target = os_MailslotCreate("\\\\.\\mailslot\\tx", 0);
  OsMailslot* acks = os_MailslotCreate("\\\\.\\mailslot\\txack", 0);
  ASSERT_NE(target, nullptr);
  ASSERT_NE(acks, nullptr);
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The receiver: its own reading of the messages, acknowledging with what it is told.
  auto receive = [&](std::vector<std::string> reply_acks, std::vector<std::string>* got) {
    int ack = os_MailslotOpenWrite("\\\\.\\mailslot\\txack");
    for (const std::string& a : reply_acks) {
      std::string m(8192, '\0');
      uint32_t n = 0;
      if (os_MailslotRead(target, m.data(), 8192, &n, 2000) != 0) break;
      got->push_back(m.substr(0, n));
      os_MailslotWrite(ack, a.data(), a.size());
    }
    os_MailslotCloseWrite(ack);
  };
  std::vector<std::string> msgs;
  std::thread rx(receive, std::vector<std::string>(3, " "), &msgs);
  int fd = mslot_OpenWrite("tx");
  uint32_t sent = 0;
  EXPECT_EQ(mslot_SendChunked(fd, acks, data.data(), 10000, &sent), 1);
  rx.join();
  EXPECT_EQ(sent, 10000u);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], le32(10000) + data.substr(0, 4089));
  EXPECT_EQ(msgs[1], data.substr(4089, 4093));
  EXPECT_EQ(msgs[2], data.substr(8182));
  // Success closed the target handle: the descriptor is free again.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  // A two-byte acknowledgement fails the send; it does not stay behind to fail the next one.
  msgs.clear();
  std::thread rx2(receive, std::vector<std::string>{"  "}, &msgs);
  fd = mslot_OpenWrite("tx");
  EXPECT_EQ(mslot_SendChunked(fd, acks, data.data(), 10, &sent), 0);
  EXPECT_EQ(errno, static_cast<int>(winerr::INVALID_DATA));
  rx2.join();
  EXPECT_NE(fcntl(fd, F_GETFD), -1);  // the caller keeps it
  msgs.clear();
  std::thread rx3(receive, std::vector<std::string>{" "}, &msgs);
  EXPECT_EQ(mslot_SendChunked(fd, acks, data.data(), 10, &sent), 1);
  rx3.join();
  EXPECT_EQ(sent, 10u);
  os_MailslotClose(target);
  os_MailslotClose(acks);
}

// --- Peers of another user ----------------------------------------------------------------------

bool can_drop() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

std::string run_output(const std::vector<std::string>& args) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "";
  std::vector<char*> argv;
  std::vector<std::string> a = args;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  return out;
}

TEST_F(ServerLinkTest, PeerOfAnotherUserRefused) {
  if (!can_drop()) GTEST_SKIP() << "needs root and setpriv for the other account";
  // Let the other account reach the socket: the peer check alone must refuse it.
  chmod(test_Root().c_str(), 0711);
  chmod(os_RunDir().c_str(), 0711);
  std::string pipe_dir = os_RunDir() + "/pipe";
  StandIn stand;
  ASSERT_TRUE(stand.Start());
  chmod(pipe_dir.c_str(), 0711);
  chmod((pipe_dir + "/kestrava").c_str(), 0666);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65533",
                                           "--clear-groups"};
  std::vector<std::string> a = nobody;
  a.insert(a.end(), {test_BinPath("srv_client"), ".", "QE,"});
  EXPECT_EQ(run_output(a), "-1 109\n");  // the server closed at once
  EXPECT_EQ(stand.Stats().refused, 1u);
  EXPECT_EQ(stand.Stats().accepted, 0u);
  // With the suite group among its groups the same account is served.
  a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65533", "--groups=0"};
  a.insert(a.end(), {test_BinPath("srv_client"), ".", "QE,"});
  EXPECT_EQ(run_output(a), "3 0\n");
  EXPECT_EQ(stand.Stats().accepted, 1u);
  stand.Stop();

  // A server of another account is refused by the client's peer check. The folder stays one the
  // client uses (root's, not writable by others); its group lets that account make its socket.
  ASSERT_EQ(rmdir(pipe_dir.c_str()), 0);
  ASSERT_EQ(mkdir(pipe_dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(pipe_dir.c_str(), 0, 65533), 0);
  ASSERT_EQ(chmod(pipe_dir.c_str(), 02770), 0);
  StandIn other;
  ASSERT_TRUE(other.Start({"--no-suite"}, nobody));
  Result r = call(".", text("QE,"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, static_cast<int>(winerr::ACCESS_DENIED));
  // The client did reach the socket: the server took the connection that it then closed.
  for (int i = 0; i < 2000 && other.Stats().accepted == 0; ++i) usleep(10000);
  EXPECT_EQ(other.Stats().accepted, 1u);
  EXPECT_TRUE(other.Log().empty());
}

}  // namespace
