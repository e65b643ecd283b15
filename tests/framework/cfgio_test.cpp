// The files of a configuration folder and the saved values as found on disk: what is not a
// regular file is refused without waiting, links are never followed, new files get the shared
// rights whatever the umask.
#include "framework/chan/savedval.h"
#include "framework/config/cfgio.h"
#include "framework/config/chancfg.h"
#include "framework/config/devcfg.h"

#include "cfg_fixture.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char kFolder[] = "tarix_1";

std::string io_Saved(const char* sec, const char* ext) {
  return std::string(getenv("KSV_SAVED_VALUES")) + "/" + kFolder + "_" + sec + "." + ext;
}

struct FifoRun {
  int rc = 0;
  int err = 0;
  bool blocked = false;  // the call waited for the FIFO's other end
};

// Runs the call on a thread of its own. A call still waiting after a generous bound is let go by
// opening the FIFO's other end (read and write, so either kind of waiter is released) and counts
// as blocked; a sound call returns at once and the bound is never reached. After one call has
// blocked, the others get a short bound, so that the test ends well inside its time.
FifoRun io_RunAgainstFifo(const std::string& fifo, const std::function<int()>& call) {
  static int bound_s = 20;
  auto fut = std::async(std::launch::async, [&] {
    FifoRun r;
    r.rc = call();
    r.err = errno;
    return r;
  });
  bool blocked = false;
  int other = -1;
  if (fut.wait_for(std::chrono::seconds(bound_s)) != std::future_status::ready) {
    blocked = true;
    bound_s = 1;
    other = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  FifoRun r = fut.get();
  if (other >= 0) close(other);
  r.blocked = blocked;
  return r;
}

TEST(ConfigFiles, AFifoInPlaceOfAFileIsRefusedWithoutWaiting) {
  const std::string folder = cfg_Folder(kFolder);
  ChannelRecord recs[2] = {cfg_Record(2, "A", true), cfg_Record(2, "B", true)};
  uint32_t values[2] = {1, 2};
  uint32_t previous[2] = {0, 0};
  unsigned char record[64];
  uint8_t so = 0, bt = 0;
  uint32_t rate = 0;
  struct Case {
    std::string file;
    std::function<int()> call;
  };
  const Case cases[] = {
      {folder + "/config",
       [&] { return cfg_LoadDeviceRecord(folder.c_str(), record, sizeof record, nullptr, 0, nullptr); }},
      {folder + "/saveconfig",
       [&] {
         return cfg_LoadDeviceConfig(folder.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, &so,
                                     &bt, &rate);
       }},
      {folder + "/ai", [&] { return cfg_LoadChannelConfig(folder.c_str(), 0, recs, 0, 1, nullptr, 0, nullptr); }},
      {folder + "/di", [&] { return cfg_LoadChannelConfig(folder.c_str(), 1, recs, 0, 1, nullptr, 0, nullptr); }},
      {folder + "/ao", [&] { return cfg_LoadChannelConfig(folder.c_str(), 2, recs, 0, 1, nullptr, 0, nullptr); }},
      {folder + "/do", [&] { return cfg_LoadChannelConfig(folder.c_str(), 3, recs, 0, 1, nullptr, 0, nullptr); }},
      {io_Saved("ao", "bin"), [&] { return sv_Read(kFolder, 2, recs, 2, 0, values); }},
      {io_Saved("do", "bin"), [&] { return sv_Update(kFolder, 3, recs, 2, previous, values); }},
      {io_Saved("ao", "tag"), [&] { return sv_WriteAll(kFolder, 2, recs, 2, values); }},
      // The change history's ways in.
      {folder + "/appended", [&] { return cfgio_OpenAppend((folder + "/appended").c_str()); }},
      {folder + "/rewritten", [&] { return cfgio_OpenReadWrite((folder + "/rewritten").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(mkfifo(c.file.c_str(), 0660), 0);
    FifoRun r = io_RunAgainstFifo(c.file, c.call);
    EXPECT_FALSE(r.blocked);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, 5);
    unlink(c.file.c_str());
  }
  // The reload of the current folder's table opens the same way.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  ASSERT_EQ(mkfifo("ai", 0660), 0);
  ChannelTableHeader header = {};
  FifoRun r = io_RunAgainstFifo(folder + "/ai", [&] { return cfg_ReloadIfChanged(0, &header); });
  EXPECT_FALSE(r.blocked);
  EXPECT_EQ(r.err, 5);
}

// A new file's rights are the suite's, whatever the umask; an existing file keeps its own.
TEST(ConfigFiles, NewFilesGetTheSharedRightsWhateverTheUmask) {
  // As root the suite group is another group than ours, so that applying it shows.
  if (geteuid() == 0) setenv("KESTRAVA_GROUP", "65534", 1);
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  ChannelRecord recs[1] = {cfg_Record(2, "A", true)};
  uint32_t values[1] = {5};
  const int kinds[2] = {2, 3};
  const mode_t masks[2] = {0, 022};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(masks[i]);
    mode_t old = umask(masks[i]);
    EXPECT_GT(sv_WriteAll(kFolder, kinds[i], recs, 1, values), 0);
    umask(old);
    for (const char* ext : {"bin", "tag"}) {
      struct stat st;
      ASSERT_EQ(stat(io_Saved(kinds[i] == 2 ? "ao" : "do", ext).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0660u) << ext;
      EXPECT_EQ(st.st_gid, group) << ext;
    }
  }
  // Found already there: written, its rights untouched.
  const std::string bin = io_Saved("ci", "bin");
  int fd = open(bin.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chmod(bin.c_str(), 0604), 0);
  EXPECT_GT(sv_WriteAll(kFolder, 4, recs, 1, values), 0);
  struct stat st;
  ASSERT_EQ(stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_size, 16);
}

// A link planted in place of a file is never followed, for reading or for writing.
TEST(ConfigFiles, ALinkInTheLastStepIsNeverFollowed) {
  const std::string folder = cfg_Folder(kFolder);
  const std::string victim = test_Root() + "/victim";
  test_WriteFile(victim, std::string(8 + 216, 'v'));
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  ChannelRecord recs[1] = {cfg_Record(2, "A", true)};
  uint32_t values[1] = {5};
  uint32_t previous[1] = {0};
  for (const std::string& link : {io_Saved("ao", "bin"), io_Saved("do", "tag")})
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (folder + "/ai").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (folder + "/config").c_str()), 0);
  // A link to nothing yet is not created through either.
  const std::string absent = test_Root() + "/absent";
  ASSERT_EQ(symlink(absent.c_str(), io_Saved("ci", "bin").c_str()), 0);

  struct Case {
    const char* name;
    std::function<int()> call;
  };
  unsigned char record[64];
  const Case cases[] = {
      {"write all", [&] { return sv_WriteAll(kFolder, 2, recs, 1, values); }},
      {"write all, tag file", [&] { return sv_WriteAll(kFolder, 3, recs, 1, values); }},
      {"update", [&] { return sv_Update(kFolder, 2, recs, 1, previous, values); }},
      {"write all, dangling", [&] { return sv_WriteAll(kFolder, 4, recs, 1, values); }},
      {"read", [&] { return sv_Read(kFolder, 2, recs, 1, 0, values); }},
      {"channels", [&] { return cfg_LoadChannelConfig(folder.c_str(), 0, recs, 0, 1, nullptr, 0, nullptr); }},
      {"device", [&] { return cfg_LoadDeviceRecord(folder.c_str(), record, sizeof record, nullptr, 0, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, 5);
  }
  EXPECT_EQ(test_ReadFile(victim), std::string(8 + 216, 'v'));
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(absent));
  // The helpers themselves, both ways.
  EXPECT_EQ(cfgio_OpenRead((folder + "/ai").c_str()), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(cfgio_OpenWrite((folder + "/ai").c_str(), 0), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(cfgio_OpenAppend((folder + "/ai").c_str()), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(cfgio_OpenReadWrite((folder + "/ai").c_str()), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(cfgio_OpenAppend(io_Saved("ci", "bin").c_str()), -1);  // dangling
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(test_ReadFile(victim), std::string(8 + 216, 'v'));
  EXPECT_FALSE(std::filesystem::exists(absent));
}

}  // namespace
