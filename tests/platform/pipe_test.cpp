// Named pipes: the client's and the listener's calls against raw sequenced-packet sockets of
// the test's own (and of another user's, through setpriv).
#include "plat_child.h"
#include "support/child.h"
#include "support/testenv.h"

#include "platform/objname.h"
#include "platform/pipe.h"
#include "platform/sysinfo.h"
#include "platform/winerr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char kPath[] = "\\\\.\\pipe\\tp";

std::string file_of(const char* name) {
  std::string f;
  EXPECT_EQ(os_ObjectPath(name, "pipe", true, &f), 0);
  return f;
}

// A raw socket of the given type bound at file, listening when asked.
int raw_bound(const std::string& file, int type, bool listening, int backlog = 4) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", file.c_str());
  unlink(sa.sun_path);
  EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
  if (listening) {
    EXPECT_EQ(listen(fd, backlog), 0);
  }
  return fd;
}

int raw_connect(const std::string& file) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", file.c_str());
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Pipe, PathsMapToTheRunFolder) {
  char host[OS_COMPUTER_NAME_MAX + 1];
  ASSERT_EQ(os_ComputerName(host), 0);
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::string want = os_RunDir() + "/pipe/kestrava";
  struct Case {
    std::string path;
    int rc;
    uint32_t err;
    std::string file;
  } cases[] = {
      {"\\\\.\\pipe\\kestrava", 0, 0, want},
      {"\\\\.\\PIPE\\kestrava", 0, 0, want},
      {"\\\\localhost\\pipe\\kestrava", 0, 0, want},
      {"\\\\LOCALHOST\\pipe\\kestrava", 0, 0, want},
      {"\\\\127.0.0.1\\pipe\\kestrava", 0, 0, want},
      {"\\\\" + std::string(host) + "\\pipe\\kestrava", 0, 0, want},
      {"\\\\" + upper + "\\pipe\\kestrava", 0, 0, want},
      {"\\\\.\\pipe\\a\\b", 0, 0, os_RunDir() + "/pipe/a/b"},
      {"\\\\.\\pipe\\..", 0, 0, os_RunDir() + "/pipe/%2E%2E"},
      {"\\\\otherhost\\pipe\\kestrava", -1, winerr::BAD_NETPATH, ""},
      {"\\\\.\\mailslot\\kestrava", -1, winerr::INVALID_NAME, ""},
      {"\\\\.\\pipe\\", -1, winerr::INVALID_NAME, ""},
      {"\\\\\\pipe\\x", -1, winerr::INVALID_NAME, ""},
      {"pipe\\kestrava", -1, winerr::INVALID_NAME, ""},
      {"\\\\.\\pipe\\" + std::string(120, 'n'), -1, winerr::FILENAME_EXCED_RANGE, ""},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(os_PipeFile(c.path.c_str(), false, &out), c.rc) << c.path;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.file) << c.path;
    } else {
      EXPECT_EQ(static_cast<uint32_t>(errno), c.err) << c.path;
      EXPECT_EQ(out, "untouched") << c.path;
    }
  }
  EXPECT_EQ(os_PipeOpen("\\\\otherhost\\pipe\\kestrava"), -1);
  EXPECT_EQ(errno, static_cast<int>(winerr::BAD_NETPATH));
}

// What the client's open finds at the name: nobody, a stale socket, a socket of another kind,
// a full backlog.
TEST(Pipe, OpenErrors) {
  const std::string file = file_of("tp");
  struct Case {
    const char* name;
    int type;     // of the socket found; 0: none, -1: a regular file
    bool listening;
    uint32_t err;
  } cases[] = {
      {"no socket", 0, false, winerr::FILE_NOT_FOUND},
      {"regular file", -1, false, winerr::FILE_NOT_FOUND},
      {"stale socket", SOCK_SEQPACKET, false, winerr::FILE_NOT_FOUND},
      {"datagram socket", SOCK_DGRAM, false, winerr::BAD_PIPE},
      {"stream listener", SOCK_STREAM, true, winerr::BAD_PIPE},
  };
  for (const Case& c : cases) {
    unlink(file.c_str());
    int fd = -1;
    if (c.type == -1) test_WriteFile(file, "x");
    if (c.type > 0) fd = raw_bound(file, c.type, c.listening);
    EXPECT_EQ(os_PipeOpen(kPath), -1) << c.name;
    EXPECT_EQ(static_cast<uint32_t>(errno), c.err) << c.name;
    if (fd >= 0) close(fd);
  }
  // Every instance busy: the least backlog filled by one waiting client.
  int srv = raw_bound(file, SOCK_SEQPACKET, true, 0);
  int waiting = raw_connect(file);
  ASSERT_GE(waiting, 0);
  EXPECT_EQ(os_PipeOpen(kPath), -1);
  EXPECT_EQ(errno, static_cast<int>(winerr::PIPE_BUSY));
  close(waiting);
  close(srv);
}

// One transaction against a raw server that answers each request with the given record.
TEST(Pipe, TransactReplies) {
  const std::string file = file_of("tp");
  int srv = raw_bound(file, SOCK_SEQPACKET, true);
  int cli = os_PipeOpen(kPath);
  ASSERT_GE(cli, 0);
  EXPECT_EQ(os_PipeCheckMessageMode(cli), 0);
  int conn = accept(srv, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  struct Case {
    const char* name;
    std::string reply;
    uint32_t size;
    int rc;
    uint32_t err;
    std::string got;
  } cases[] = {
      {"text", std::string("3,abc\0", 6), 64, 0, 0, std::string("3,abc\0", 6)},
      {"binary filling the buffer", std::string("\0\1\2\3", 4), 4, 0, 0, std::string("\0\1\2\3", 4)},
      {"empty record", "", 64, 0, 0, ""},
      {"longer than the buffer", "0123456789", 4, -1, winerr::MORE_DATA, "0123"},
      {"after the long one", "next", 64, 0, 0, "next"},  // its rest was not kept
  };
  for (const Case& c : cases) {
    std::string request = std::string("QE,\0\xff", 5) + c.name;
    std::thread server([&] {
      char buf[256];
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), request) << c.name;
      send(conn, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
    });
    char reply[64];
    uint32_t got = 99;
    EXPECT_EQ(os_PipeTransact(cli, request.data(), static_cast<uint32_t>(request.size()), reply,
                              c.size, &got, 20000),
              c.rc)
        << c.name;
    if (c.rc != 0) {
      EXPECT_EQ(static_cast<uint32_t>(errno), c.err) << c.name;
    }
    EXPECT_EQ(std::string(reply, got), c.got) << c.name;
    server.join();
  }

  // A record the server sent beyond its reply (empty or not) is no reply to the next request:
  // that transaction finds the pipe busy and sends nothing.
  char reply[64];
  uint32_t got = 99;
  char buf[16];
  for (const std::string& extra : {std::string("7"), std::string()}) {
    std::thread server([&] {
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      EXPECT_EQ(n, 2);
      send(conn, "5", 1, MSG_NOSIGNAL);
      send(conn, extra.data(), extra.size(), MSG_NOSIGNAL);
    });
    ASSERT_EQ(os_PipeTransact(cli, "a", 2, reply, sizeof reply, &got, 20000), 0);
    EXPECT_EQ(std::string(reply, got), "5");
    server.join();  // the second record is on its way: both were sent
    got = 99;
    EXPECT_EQ(os_PipeTransact(cli, "b", 2, reply, sizeof reply, &got, 20000), -1);
    EXPECT_EQ(errno, static_cast<int>(winerr::PIPE_BUSY));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(recv(conn, buf, sizeof buf, MSG_DONTWAIT), -1);  // no request reached the server
    EXPECT_EQ(recv(cli, buf, sizeof buf, 0), static_cast<ssize_t>(extra.size()));
  }

  // A server that keeps silent: the wait ends; one that hangs up: 109, told apart from an
  // empty reply.
  got = 99;
  EXPECT_EQ(os_PipeTransact(cli, "x", 1, reply, sizeof reply, &got, 100), -1);
  EXPECT_EQ(errno, static_cast<int>(winerr::TIMEOUT));
  EXPECT_EQ(recv(conn, buf, sizeof buf, 0), 1);
  close(conn);
  EXPECT_EQ(os_PipeTransact(cli, "x", 1, reply, sizeof reply, &got, 20000), -1);
  EXPECT_EQ(errno, static_cast<int>(winerr::BROKEN_PIPE));
  EXPECT_EQ(got, 0u);
  os_PipeClose(cli);
  close(srv);
}

TEST(Pipe, Listener) {
  const std::string file = file_of("tp");
  // A stale socket file is replaced; a live listener keeps its name.
  close(raw_bound(file, SOCK_SEQPACKET, false));
  OsPipeListener* l = os_PipeListen(kPath, 4);
  ASSERT_NE(l, nullptr);
  struct stat st = {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, getegid());

  EXPECT_EQ(os_PipeAccept(l, 50), -1);
  EXPECT_EQ(errno, static_cast<int>(winerr::TIMEOUT));
  int cli = raw_connect(file);
  ASSERT_GE(cli, 0);
  int conn = os_PipeAccept(l, 20000);
  ASSERT_GE(conn, 0);
  ASSERT_EQ(send(cli, "QL", 3, MSG_NOSIGNAL), 3);
  char buf[8];
  EXPECT_EQ(recv(conn, buf, sizeof buf, 0), 3);
  os_PipeClose(conn);
  close(cli);
  // Its probe shows up at the live server as a connection that ends at once.
  EXPECT_EQ(os_PipeListen(kPath, 4), nullptr);
  EXPECT_EQ(errno, static_cast<int>(winerr::ALREADY_EXISTS));
  conn = os_PipeAccept(l, 20000);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(recv(conn, buf, sizeof buf, 0), 0);
  os_PipeClose(conn);

  // Closing removes the own name only: a later server's socket stays.
  OsPipeListener* other = nullptr;
  unlink(file.c_str());
  other = os_PipeListen(kPath, 4);
  ASSERT_NE(other, nullptr);
  os_PipeListenerClose(l);
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
  os_PipeListenerClose(other);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
}

// Both sides accept root, the own user and the suite group (as the peer's group or one of its
// groups), and refuse any other peer with 5.
TEST(Pipe, PeersOfAnotherUser) {
  if (!child_CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv for the other account";
  setenv("KESTRAVA_GROUP", "65532", 1);  // the suite group is neither root's group nor the peer's
  chmod(test_Root().c_str(), 0711);
  chmod(os_RunDir().c_str(), 0711);
  const std::string file = file_of("tp");
  const std::string dir = file.substr(0, file.rfind('/'));
  const std::string setpriv = "/usr/bin/setpriv";
  const std::string helper = test_BinPath("pipe_helper");

  // The client's check of a server of another user.
  struct Server {
    std::vector<std::string> ids;
    bool accepted;
  } servers[] = {
      {{"--reuid=65534", "--regid=65533", "--clear-groups"}, false},
      {{"--reuid=65534", "--regid=65532", "--clear-groups"}, true},
      {{"--reuid=65534", "--regid=65533", "--groups=65531,65532"}, true},
  };
  for (const Server& c : servers) {
    // The folder stays root's, as the suite's own folders are; its group lets this server in.
    const gid_t gid = static_cast<gid_t>(atoi(c.ids[1].c_str() + strlen("--regid=")));
    ASSERT_EQ(chown(dir.c_str(), 0, gid), 0);
    chmod(dir.c_str(), 0770);
    std::vector<std::string> a = c.ids;
    a.insert(a.end(), {helper, "listen", file});
    test_Child srv = test_SpawnChild(setpriv, a);
    ASSERT_EQ(test_ReadLine(srv), "ready");
    int fd = os_PipeOpen(kPath);
    if (c.accepted) {
      ASSERT_GE(fd, 0) << a[1] << " " << a[2];
      char reply[8];
      uint32_t got = 0;
      EXPECT_EQ(os_PipeTransact(fd, "QL", 3, reply, sizeof reply, &got, 20000), 0);
      EXPECT_EQ(std::string(reply, got), std::string("ok\0", 3));
      os_PipeClose(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, static_cast<int>(winerr::ACCESS_DENIED));
    }
    kill(srv.pid, SIGTERM);
    test_WaitChild(srv);
  }

  // The listener's check of a client of another user.
  ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
  chmod(dir.c_str(), 0755);  // every client may reach the socket
  OsPipeListener* l = os_PipeListen(kPath, 4);
  ASSERT_NE(l, nullptr);
  chmod(file.c_str(), 0666);  // the rights let everybody in: the peer check must decide
  struct Client {
    std::vector<std::string> ids;
    bool accepted;
  } clients[] = {
      {{"--reuid=65534", "--regid=65533", "--clear-groups"}, false},
      {{"--reuid=65534", "--regid=65532", "--clear-groups"}, true},
      {{"--reuid=65534", "--regid=65533", "--groups=65531,65532"}, true},
  };
  for (const Client& c : clients) {
    std::vector<std::string> a = c.ids;
    a.insert(a.end(), {helper, "connect", file});
    test_Child cli = test_SpawnChild(setpriv, a);
    int conn = os_PipeAccept(l, 20000);
    if (c.accepted) {
      ASSERT_GE(conn, 0) << a[1] << " " << a[2];
      char buf[8];
      EXPECT_EQ(recv(conn, buf, sizeof buf, 0), 2);
      send(conn, "yes", 3, MSG_NOSIGNAL);
      EXPECT_EQ(test_ReadLine(cli), "reply 3");
      os_PipeClose(conn);
    } else {
      EXPECT_EQ(conn, -1);
      EXPECT_EQ(errno, static_cast<int>(winerr::ACCESS_DENIED));
      EXPECT_EQ(test_ReadLine(cli), "closed");
    }
    test_WaitChild(cli);
  }
  os_PipeListenerClose(l);
}

}  // namespace
