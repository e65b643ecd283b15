#include "framework/sys/evlog.h"

#include "framework/config/xmldoc.h"
#include "platform/winerr.h"
#include "support/testenv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The syslog socket the test environment names, bound by the test: what arrives there.
class EvlogSink {
 public:
  explicit EvlogSink(int type = SOCK_DGRAM) : type_(type) {
    path_ = getenv("KESTRAVA_SYSLOG_SOCKET");
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    bound_ = bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (type == SOCK_STREAM) listen(fd_, 4);
  }
  ~EvlogSink() {
    close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // The next datagram (or the next connection's bytes) within timeout_ms; "" when none came.
  std::string Next(int timeout_ms = 2000, uid_t* uid = nullptr) {
    int fd = fd_;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    if (type_ == SOCK_STREAM) {
      fd = accept(fd_, nullptr, nullptr);
      if (fd < 0) return "";
      struct timeval tv = {2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string all;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
      close(fd);
      return all;
    }
    char buf[8192];
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec iov = {buf, sizeof buf};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &mh, 0);
    if (n < 0) return "";
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (uid && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        struct ucred cred;
        memcpy(&cred, CMSG_DATA(c), sizeof cred);
        *uid = cred.uid;
      }
    }
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int type_;
  int fd_ = -1;
  bool bound_ = false;
  std::string path_;
};

// <PRI>Mmm dd hh:mm:ss TAG[PID]: [102] TEXT
const std::regex kEntry(R"(<(\d+)>([A-Z][a-z]{2}) ([ 123]\d) (\d\d):(\d\d):(\d\d) )"
                        R"(([^ \[]+)\[(\d+)\]: \[102\] (.*))");

// What a reference syslog client frames for the same priority and tag (hostname dropped).
std::string evlog_LoggerEntry(EvlogSink& sink, const char* text) {
  std::string cmd = std::string("logger -u '") + getenv("KESTRAVA_SYSLOG_SOCKET") +
                    "' --rfc3164 -i -t Kestrava -p user.err '" + text + "'";
  if (system(cmd.c_str()) != 0) return "";
  return sink.Next();
}

}  // namespace

TEST(Evlog, EntryFramingAgainstAReferenceClient) {
  EvlogSink sink;
  ASSERT_TRUE(sink.bound());
  std::string ref = evlog_LoggerEntry(sink, "[102] reference");
  evlog_ReportError(".", EVLOG_ERROR, "Xml Load Failed (/cfg/tarix_1/ai.xml)");
  uid_t uid = static_cast<uid_t>(-1);
  std::string got = sink.Next(2000, &uid);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got, m, kEntry)) << got;
  EXPECT_EQ(m[1], "11");
  EXPECT_EQ(m[7], "Kestrava");
  EXPECT_EQ(m[8], std::to_string(getpid()));
  EXPECT_EQ(m[9], "Xml Load Failed (/cfg/tarix_1/ai.xml)");
  EXPECT_EQ(uid, geteuid());
  // The reference puts the host name between time and tag; everything else frames alike.
  std::smatch r;
  const std::regex kRef(R"(<(\d+)>([A-Z][a-z]{2}) ([ 123]\d) (\d\d):(\d\d):(\d\d) )"
                        R"([^ ]+ Kestrava\[\d+\]: \[102\] reference)");
  ASSERT_TRUE(std::regex_match(ref, r, kRef)) << ref;
  EXPECT_EQ(r[1], m[1]);
  EXPECT_EQ(r[2], m[2]);
  EXPECT_EQ(r[3], m[3]);
  int ref_s = std::stoi(r[4]) * 3600 + std::stoi(r[5]) * 60 + std::stoi(r[6]);
  int got_s = std::stoi(m[4]) * 3600 + std::stoi(m[5]) * 60 + std::stoi(m[6]);
  EXPECT_LE(got_s - ref_s, 2);
  EXPECT_GE(got_s - ref_s, 0);
}

TEST(Evlog, TypesServersAndEscapes) {
  EvlogSink sink;
  ASSERT_TRUE(sink.bound());
  struct Type {
    int type;
    const char* pri;
  } types[] = {{EVLOG_ERROR, "11"}, {EVLOG_WARNING, "12"}, {EVLOG_INFORMATION, "14"},
               {EVLOG_AUDIT_SUCCESS, "13"}, {EVLOG_AUDIT_FAILURE, "12"}};
  for (const Type& t : types) {
    evlog_ReportError(".", t.type, "x");
    std::smatch m;
    std::string got = sink.Next();
    ASSERT_TRUE(std::regex_match(got, m, kEntry)) << got;
    EXPECT_EQ(m[1], t.pri) << t.type;
  }

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  struct Server {
    const char* name;
    bool local;
  } servers[] = {{".", true},        {"", true},          {nullptr, true},
                 {"localhost", true}, {"\\\\localhost", true}, {"OTHERPC", false},
                 {"\\\\OTHERPC", false}};
  for (const Server& s : servers) {
    evlog_ReportError(s.name, EVLOG_ERROR, "where");
    EXPECT_EQ(!sink.Next(s.local ? 2000 : 200).empty(), s.local) << (s.name ? s.name : "null");
  }

  // Control characters cannot start a forged entry; the text is capped without cutting an escape.
  struct Text {
    std::string in;
    std::string out;
  } texts[] = {
      {"bad\nMar  1 00:00:00 Kestrava[1]: forged", "bad\\x0aMar  1 00:00:00 Kestrava[1]: forged"},
      {"a\r\tb\x1b[2J\x7f\x01 \xe9", "a\\x0d\\x09b\\x1b[2J\\x7f\\x01 \xe9"},
      {std::string(5000, 'a'), std::string(EVLOG_TEXT_MAX, 'a')},
      {"x" + std::string(400, '\n'), "x" + [] {
         std::string s;
         while (s.size() + 4 <= EVLOG_TEXT_MAX - 1) s += "\\x0a";
         return s;
       }()},
  };
  for (const Text& t : texts) {
    evlog_ReportError(".", EVLOG_ERROR, t.in.c_str());
    std::smatch m;
    std::string got = sink.Next();
    ASSERT_TRUE(std::regex_match(got, m, kEntry)) << got;
    EXPECT_EQ(m[9], t.out);
  }

  // The caller's errno and last error stay, whatever the event log does.
  errno = 1465;
  os_SetLastError(winerr::XML_PARSE_ERROR);
  evlog_ReportError("OTHERPC", EVLOG_ERROR, "dropped");
  evlog_ReportError(".", EVLOG_ERROR, "sent");
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(os_GetLastError(), winerr::XML_PARSE_ERROR);
}

TEST(Evlog, StreamSocketGetsOneEntryPerConnection) {
  EvlogSink sink(SOCK_STREAM);
  ASSERT_TRUE(sink.bound());
  evlog_ReportError(".", EVLOG_ERROR, "over a stream");
  std::string got = sink.Next();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\0');
  got.pop_back();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got, m, kEntry)) << got;
  EXPECT_EQ(m[9], "over a stream");
}

TEST(Evlog, NoReceiverDropsTheEntry) {
  errno = 0;
  evlog_ReportError(".", EVLOG_ERROR, "nobody listens");
  EXPECT_EQ(errno, 0);
}

// The XML wrapper's failures reach the event log without any set-up by the program.
TEST(Evlog, XmlFailuresAreReported) {
  EvlogSink sink;
  ASSERT_TRUE(sink.bound());
  xml_SetDevice("tarix_1");
  xml_SetContext("Dev/Proc Config");
  xml_SetError(-1, "bad <x>\nline");
  EXPECT_EQ(xml_ReportError(), -1);
  EXPECT_EQ(errno, 1465);
  std::smatch m;
  std::string got = sink.Next();
  ASSERT_TRUE(std::regex_match(got, m, kEntry)) << got;
  EXPECT_EQ(m[9], "tarix_1Dev/Proc Config - bad <x>\\x0aline");
}

// Windows 9x: the product's log file in the "KSV_" folder gets the entries appended, each after
// the time and date; the event log gets nothing. A process of its own reads the platform id.
TEST(Evlog, Windows9xLogFileIsAppended) {
  EvlogSink sink;
  ASSERT_TRUE(sink.bound());
  const std::string dir = test_Root() + "/logs/";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string file = dir + "Kestrava.log";
  test_WriteFile(file, "earlier entry\n");
  setenv("KESTRAVA_TEST_PLATFORM_ID", "1", 1);
  setenv("KSV_", dir.c_str(), 1);
  const std::string helper = test_BinPath("err_helper");
  EXPECT_EQ(test_Run(helper, {"evlog", ".", "1", "first\nforged", "evlog", ".", "1", "second"}), 0);

  // A writer holding the file: the entry is dropped, as a sharing violation drops it.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_EQ(test_Run(helper, {"evlog", ".", "1", "while held"}), 0);
  close(fd);
  unsetenv("KESTRAVA_TEST_PLATFORM_ID");
  unsetenv("KSV_");
  EXPECT_EQ(sink.Next(200), "");

  std::string all = test_ReadFile(file);
  std::string date;
  FILE* p = popen("python3 -c 'import time; print(time.strftime(\"%m/%d/%y\"))'", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  date.assign(buf, strcspn(buf, "\n"));
  const std::regex kLines(R"(earlier entry\n(\d\d:\d\d:\d\d) (\d\d/\d\d/\d\d) first\\x0aforged\n)"
                          R"((\d\d:\d\d:\d\d) (\d\d/\d\d/\d\d) second\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(all, m, kLines)) << all;
  EXPECT_EQ(m[2], date);
  EXPECT_EQ(m[4], date);
}

// A FIFO in place of the log file holds no reporter up, and a link there is not followed.
TEST(Evlog, Windows9xLogFileThatIsNoRegularFileGetsNothing) {
  const std::string dir = test_Root() + "/logs/";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string file = dir + "Kestrava.log";
  const std::string victim = test_Root() + "/victim";
  test_WriteFile(victim, "keep me\n");
  setenv("KESTRAVA_TEST_PLATFORM_ID", "1", 1);
  setenv("KSV_", dir.c_str(), 1);
  const std::string helper = test_BinPath("err_helper");
  ASSERT_EQ(mkfifo(file.c_str(), 0660), 0);
  // A reporter still waiting in the open after a generous bound is ended by timeout (124).
  EXPECT_EQ(test_Run("/usr/bin/timeout", {"20", helper, "evlog", ".", "1", "to a fifo"}), 0);
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
  EXPECT_EQ(test_Run(helper, {"evlog", ".", "1", "through a link"}), 0);
  unsetenv("KESTRAVA_TEST_PLATFORM_ID");
  unsetenv("KSV_");
  EXPECT_EQ(test_ReadFile(victim), "keep me\n");
}
