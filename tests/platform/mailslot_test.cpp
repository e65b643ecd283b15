/*
 * Checks mailslots from the name to the last message, mostly with reader and writer in the same
 * process. A path is mapped to a socket file below the run folder; the reader creates that socket,
 * a writer opens it by the same path, and messages wait in the kernel's queue or in the reader
 * until they are read. Failures come back as -1 or null with a Windows error number in errno. The
 * last test needs a second process, since only a killed reader leaves its socket file behind.
 */
#include "platform/mailslot.h"

#include "platform/objname.h"
#include "platform/security.h"
#include "platform/winerr.h"
#include "support/child.h"
#include "support/testenv.h"

#include <cerrno>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

TEST(Mailslot, PathsMapBelowTheRunFolder) {
  const std::string run = os_RunDir();
  struct Case { const char* path; const char* rel; };
  // The word "mailslot" matches in either case, backslashes become folders, and a ".." part is
  // escaped to %2E%2E so that a name cannot climb out of the mailslot folder.
  const Case cases[] = {
      {"\\\\.\\mailslot\\kt_1234.slt", "/mailslot/kt_1234.slt"},
      {"\\\\.\\MAILSLOT\\xalarms", "/mailslot/xalarms"},
      {"\\\\.\\mailslot\\process\\4D2", "/mailslot/process/4D2"},
      {"\\\\.\\mailslot\\..\\x", "/mailslot/%2E%2E/x"},
  };
  for (const Case& c : cases) {
    std::string file;
    ASSERT_EQ(os_MailslotFile(c.path, false, &file), 0) << c.path;
    EXPECT_EQ(file, run + c.rel) << c.path;
  }
  // Paths that are not local mailslot names give 123. The 120 characters of the last one exceed by
  // themselves the 108 bytes Linux has for a socket path, whatever the run folder's length.
  struct Bad { std::string path; uint32_t err; };
  const Bad bad[] = {
      {"kt_1234.slt", 123},
      {"\\\\.\\mailslot\\", 123},
      {"\\\\.\\pipe\\kt_1", 123},
      {"\\\\host\\mailslot\\kt_1", 123},
      {"\\\\.\\mailslot\\" + std::string(120, 'x'), 206},  // no room in a socket address
  };
  for (const Bad& b : bad) {
    std::string file;
    EXPECT_EQ(os_MailslotFile(b.path.c_str(), false, &file), -1) << b.path;
    EXPECT_EQ(static_cast<uint32_t>(errno), b.err) << b.path;
    // Opening and creating must refuse the same paths as the mapping does.
    EXPECT_EQ(os_MailslotOpenWrite(b.path.c_str()), -1);
    EXPECT_EQ(os_MailslotCreate(b.path.c_str(), 0), nullptr);
  }
}

TEST(Mailslot, MessagesKeepBoundariesAndOrder) {
  const char* path = "\\\\.\\mailslot\\order";
  OsMailslot* s = os_MailslotCreate(path, 0);
  ASSERT_NE(s, nullptr);
  int w = os_MailslotOpenWrite(path);
  ASSERT_GE(w, 0);
  // The empty message must arrive as a message of its own, and the 65536-byte one in a single
  // piece.
  const std::string msgs[] = {"a", "", "hello", std::string(65536, 'z')};
  for (const std::string& m : msgs)
    ASSERT_EQ(os_MailslotWrite(w, m.data(), m.size()), static_cast<int>(m.size()));

  // max starts at 7 so that the 0 expected below proves the call wrote it.
  uint32_t max = 7, next = 0, count = 0;
  ASSERT_EQ(os_MailslotInfo(s, &max, &next, &count), 0);
  EXPECT_EQ(max, 0u);
  // The size of the first waiting message, "a", not of the largest or the last.
  EXPECT_EQ(next, 1u);
  EXPECT_EQ(count, 4u);

  std::string buf(70000, '\0');
  uint32_t got = 0;
  for (const std::string& m : msgs) {
    // "a" and "" would fit into one byte, so a short read would consume them; only "hello" and the
    // long message can be tried this way.
    if (m.size() > 1) {  // a buffer too small is refused and the message stays
      EXPECT_EQ(os_MailslotRead(s, buf.data(), 1, &got, 0), -1);
      EXPECT_EQ(errno, 122);
    }
    ASSERT_EQ(os_MailslotRead(s, buf.data(), static_cast<uint32_t>(buf.size()), &got, 0), 0);
    EXPECT_EQ(std::string(buf.data(), got), m);
  }
  ASSERT_EQ(os_MailslotInfo(s, nullptr, &next, &count), 0);
  // An empty mailslot needs its own marker, because a size of 0 already stands for a waiting empty
  // message.
  EXPECT_EQ(next, OS_MAILSLOT_NO_MESSAGE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(os_MailslotRead(s, buf.data(), 10, &got, 30), -1);
  EXPECT_EQ(errno, 121);  // the read's time-out
  os_MailslotCloseWrite(w);
  os_MailslotClose(s);
}

TEST(Mailslot, LongerThanTheMaximumIsDroppedWhole) {
  const char* path = "\\\\.\\mailslot\\small";
  OsMailslot* s = os_MailslotCreate(path, 4);
  ASSERT_NE(s, nullptr);
  int w = os_MailslotOpenWrite(path);
  ASSERT_GE(w, 0);
  // The writer is not told about the drop: its 5 bytes count as sent. The reader discards them
  // against its limit of 4, while the next message of exactly 4 bytes passes.
  ASSERT_EQ(os_MailslotWrite(w, "12345", 5), 5);
  ASSERT_EQ(os_MailslotWrite(w, "abcd", 4), 4);
  char buf[8];
  uint32_t got = 0;
  ASSERT_EQ(os_MailslotRead(s, buf, sizeof buf, &got, 1000), 0);
  EXPECT_EQ(std::string(buf, got), "abcd");
  EXPECT_EQ(os_MailslotDropped(s), 1u);
  os_MailslotCloseWrite(w);
  os_MailslotClose(s);
}

TEST(Mailslot, WriterToAFullReaderGivesUpAndDrainMakesRoom) {
  const char* path = "\\\\.\\mailslot\\full";
  OsMailslot* s = os_MailslotCreate(path, 0);
  ASSERT_NE(s, nullptr);
  int w = os_MailslotOpenWrite(path);
  ASSERT_GE(w, 0);
  // Nobody drains: the kernel's small queue fills and the writer returns with the time-out.
  int sent = 0;
  while (sent < 1000 && os_MailslotWrite(w, &sent, sizeof sent) == sizeof sent) ++sent;
  // Reaching the cap of 1000 would mean the queue never filled. Each message carries its own
  // sequence number, so 0 to sent - 1 are queued now.
  ASSERT_LT(sent, 1000);
  EXPECT_EQ(errno, 1460);
  EXPECT_GE(sent, 1);
  // Draining moves the queued messages into the reader without losing them, which frees the
  // kernel's queue for another write.
  EXPECT_EQ(os_MailslotDrain(s), sent);
  EXPECT_FALSE(os_MailslotFull(s));
  // The extra message continues the numbering. If 11 writes succeeded, 0 to 10 were drained and
  // this one is 11, so the loop below reads 12 messages in order.
  int more = sent;
  ASSERT_EQ(os_MailslotWrite(w, &more, sizeof more), static_cast<int>(sizeof more));
  for (int i = 0; i <= sent; ++i) {
    int v = -1;
    uint32_t got = 0;
    ASSERT_EQ(os_MailslotRead(s, &v, sizeof v, &got, 1000), 0);
    EXPECT_EQ(v, i);
  }
  os_MailslotCloseWrite(w);
  os_MailslotClose(s);
}

TEST(Mailslot, RightsLiveStaleAndGoneReaders) {
  const char* path = "\\\\.\\mailslot\\kt_42.slt";
  std::string file;
  ASSERT_EQ(os_MailslotFile(path, false, &file), 0);
  EXPECT_EQ(os_MailslotOpenWrite(path), -1);
  EXPECT_EQ(errno, 2);  // no such mailslot

  test_Child c = test_SpawnChild(test_BinPath("mslot_helper"), {"hold", path});
  ASSERT_GT(c.pid, 0);
  // "ready" comes after the create, so the socket file exists before it is examined.
  ASSERT_EQ(test_ReadLine(c), "ready");
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, os_SharedSecurity()->gid);
  EXPECT_EQ(os_MailslotCreate(path, 0), nullptr);
  EXPECT_EQ(errno, 183);  // a live reader keeps its name

  int w = os_MailslotOpenWrite(path);
  ASSERT_GE(w, 0);
  // SIGKILL cannot be caught, so the helper gets no chance to remove its socket file.
  kill(c.pid, SIGKILL);
  EXPECT_EQ(test_WaitChild(c), 128 + SIGKILL);
  EXPECT_EQ(os_MailslotWrite(w, "x", 1), -1);
  EXPECT_EQ(errno, 2);  // the reader died after the open
  os_MailslotCloseWrite(w);
  ASSERT_EQ(lstat(file.c_str(), &st), 0);  // its file is left behind
  EXPECT_EQ(os_MailslotOpenWrite(path), -1);
  EXPECT_EQ(errno, 2);

  OsMailslot* s = os_MailslotCreate(path, 0);  // replaces the stale file
  ASSERT_NE(s, nullptr);
  w = os_MailslotOpenWrite(path);
  ASSERT_GE(w, 0);
  EXPECT_EQ(os_MailslotWrite(w, "y", 1), 1);
  // Only the name goes away: new writers find nothing, while the open reader keeps its queue.
  os_MailslotUnlink(s);
  EXPECT_NE(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(os_MailslotOpenWrite(path), -1);
  EXPECT_EQ(errno, 2);
  char b;
  uint32_t got = 0;
  EXPECT_EQ(os_MailslotRead(s, &b, 1, &got, 1000), 0);  // still reads what came before
  EXPECT_EQ(b, 'y');
  os_MailslotClose(s);
  // The writer's handle outlives the reader, so the loss shows up at the write, with the same
  // error as a missing mailslot.
  EXPECT_EQ(os_MailslotWrite(w, "z", 1), -1);
  EXPECT_EQ(errno, 2);
  os_MailslotCloseWrite(w);
}
