#include "framework/config/history.h"

#include "cfg_fixture.h"
#include "framework/config/devcfg.h"
#include "platform/security.h"
#include "support/child.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The CURRENT_CONFIG folder of the test roots and a configuration folder in it.
std::string hs_Current() { return test_Root() + "/config"; }
std::string hs_Folder(const std::string& name) {
  std::string f = hs_Current() + "/" + name;
  EXPECT_EQ(system(("mkdir -p '" + f + "'").c_str()), 0);
  return f;
}
std::string hs_History() { return hs_Current() + "/recent_history.txt"; }

// The history file's lines, each checked to be one whole line of the form, as
// "<user>|<rest of the line>".
std::string hs_Lines(const std::string& path) {
  return cfg_Python(
      "import re\n"
      "data = open('" + path + "', 'rb').read()\n"
      "out = []\n"
      "for line in data.split(b'\\r\\n')[:-1]:\n"
      "    m = re.fullmatch(rb'\\d{4}/\\d{2}/\\d{2}\\t\\d{2}:\\d{2}:\\d{2}\\t([^\\t]*)\\t(.*)', line, re.S)\n"
      "    out.append(m.group(1).decode('latin-1') + '|' + m.group(2).decode('latin-1') if m else 'BAD ' + repr(line))\n"
      "if not data.endswith(b'\\r\\n') and data: out.append('UNTERMINATED')\n"
      "print('\\n'.join(out))\n");
}

std::string hs_Me() { return getpwuid(geteuid())->pw_name; }

TEST(History, ObjectNamesAndLines) {
  cfg_SetReadXml("OFF");
  struct {
    const char* folder;
    std::vector<std::string> files;  // files of the folder
    const char* xml;                 // the ReadXML switch
    int kind_plus_one;
    int channel;
    const char* user;
    const char* field;
    const char* want;  // "<user>|<rest>"; "me" stands for this process's user
  } cases[] = {
      {"cfgfk_1", {"ai"}, "OFF", 1, 3, "operator", "HighAlarmLimit",
       "operator|cfgfk_1.Channels.3.HighAlarmLimit 80 -> 85"},
      {"cfgfk_2", {"ai", "di"}, "OFF", 1, 3, nullptr, "HighAlarmLimit",
       "me|cfgfk_2.AI.Channels.3.HighAlarmLimit 80 -> 85"},
      {"cfgfk_3", {"ai", "di"}, "ON", 1, 1, "", "Tag", "me|cfgfk_3.Channels.1.Tag 80 -> 85"},
      {"cfgfk_4", {"ai", "di.xml"}, "ON", 1, 1, "op", "Tag", "op|cfgfk_4.AI.Channels.1.Tag 80 -> 85"},
      {"cfgfk_5", {"ao", "ci"}, "OFF", 3, 2, "op", "Tag", "op|cfgfk_5.AO.Channels.2.Tag 80 -> 85"},
      // Both diagnostics kinds keep their channels in "dc": it is no other kind's file.
      {"cfgfk_6", {"dc"}, "OFF", 7, 1, "op", "Tag", "op|cfgfk_6.Channels.1.Tag 80 -> 85"},
      {"cfgfk_7", {"dc", "ai"}, "OFF", 6, 1, "op", "Tag", "op|cfgfk_7.DC.Channels.1.Tag 80 -> 85"},
      {"cfgfk_8", {"ai", "di"}, "OFF", 0, 0, "op", "SaveRate", "op|cfgfk_8.SaveRate 80 -> 85"},
      {"plain", {"ai", "di"}, "OFF", 1, 2, "op", "Tag", "op|plain.2.Tag 80 -> 85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string f = hs_Folder(c.folder);
    for (const std::string& name : c.files) test_WriteFile(f + "/" + name, "");
    cfg_SetReadXml(c.xml);
    remove(hs_History().c_str());
    ASSERT_EQ(hist_OpenIn(f.c_str(), c.kind_plus_one), 1);
    hist_WriteLine(c.user, c.channel, c.field, "80", "85");
    hist_Close();
    std::string want = c.want;
    if (want.compare(0, 3, "me|") == 0) want = hs_Me() + want.substr(2);
    EXPECT_EQ(hs_Lines(hs_History()), want);
  }

  // A save of the CURRENT_CONFIG folder itself: its own file, no object.
  std::string cc = hs_Current();
  remove(hs_History().c_str());
  ASSERT_EQ(hist_OpenIn((cc + "/").c_str(), 0), 1);
  hist_WriteLine("op", 0, "SaveRate", "1000", "2000");
  // Open until closed: a second open keeps the file and its object.
  EXPECT_EQ(hist_OpenIn(hs_Folder("cfgfk_9").c_str(), 1), 1);
  hist_WriteLine("op", 4, "Tag", "a", "b");
  hist_Close();
  hist_Close();
  EXPECT_EQ(hs_Lines(hs_History()), "op|SaveRate 1000 -> 2000\nop|4.Tag a -> b");
  // After the close the next save gets its own object.
  remove(hs_History().c_str());
  ASSERT_EQ(hist_OpenIn(hs_Folder("cfgfk_9").c_str(), 0), 1);
  hist_WriteLine("op", 0, "AutoEnable", "OFF", "ON");
  hist_Close();
  EXPECT_EQ(hs_Lines(hs_History()), "op|cfgfk_9.AutoEnable OFF -> ON");
}

TEST(History, LineLimitEscapesAndRights) {
  std::string f = hs_Folder("cfgfk_1");
  remove(hs_History().c_str());
  ASSERT_EQ(hist_OpenIn(f.c_str(), 0), 1);
  // "YYYY/MM/DD\tHH:MM:SS\t" + "u\t" + "cfgfk_1." + "F" + " " + "o" + " -> " + text + "\r\n"
  const size_t fixed = 20 + 2 + 8 + 1 + 1 + 1 + 4 + 2;
  hist_WriteLine("u", 0, "F", "o", std::string(4999 - fixed, 'a').c_str());  // fits with its NUL
  hist_WriteLine("u", 0, "F", "o", std::string(5000 - fixed, 'b').c_str());  // one too many
  hist_WriteLine("u\n", 0, "Tag\r\nforged", "x\x01", "y\x7f\ty");
  hist_Close();
  EXPECT_EQ(hs_Lines(hs_History()), "u|cfgfk_1.F o -> " + std::string(4999 - fixed, 'a') +
                                        "\nu\\x0a|cfgfk_1.Tag\\x0d\\x0aforged x\\x01 -> y\\x7f\\x09y");
  struct stat st;
  ASSERT_EQ(stat(hs_History().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, os_SharedSecurity()->gid);

  // An existing file keeps its rights; a file that cannot be opened stays closed.
  chmod(hs_History().c_str(), 0640);
  ASSERT_EQ(hist_OpenIn(f.c_str(), 0), 1);
  hist_Close();
  ASSERT_EQ(stat(hs_History().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  remove(hs_History().c_str());
  ASSERT_EQ(mkdir(hs_History().c_str(), 0700), 0);
  EXPECT_EQ(hist_OpenIn(f.c_str(), 0), 0);
  rmdir(hs_History().c_str());

  // A FIFO in its place is refused at once, never waited on for a reader. A call still waiting
  // after a generous bound is let go by opening the other end.
  ASSERT_EQ(mkfifo(hs_History().c_str(), 0660), 0);
  auto opened = std::async(std::launch::async, [&] { return hist_OpenIn(f.c_str(), 0); });
  bool blocked = opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
  int other = blocked ? open(hs_History().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  EXPECT_EQ(opened.get(), 0);
  EXPECT_FALSE(blocked);
  if (other >= 0) close(other);
  hist_Close();
  remove(hs_History().c_str());
}

TEST(History, TwoProcessesAppendingKeepEveryLine) {
  std::string f = hs_Folder("cfgfk_1");
  remove(hs_History().c_str());
  test_Child a = test_SpawnChild(test_BinPath("hist_helper"), {"append", f, "2000", "A"});
  test_Child b = test_SpawnChild(test_BinPath("hist_helper"), {"append", f, "2000", "B"});
  int sa = -1, sb = -1;
  waitpid(a.pid, &sa, 0);
  waitpid(b.pid, &sb, 0);
  close(a.out);
  close(b.out);
  ASSERT_EQ(sa, 0);
  ASSERT_EQ(sb, 0);
  std::string pad(300, 'x');
  EXPECT_EQ(cfg_Python(
                "import re\n"
                "lines = open('" + hs_History() + "', 'rb').read().split(b'\\r\\n')\n"
                "seen = {b'A': set(), b'B': set()}\n"
                "bad = 0\n"
                "for line in lines[:-1]:\n"
                "    m = re.fullmatch(rb'\\d{4}/\\d{2}/\\d{2}\\t\\d{2}:\\d{2}:\\d{2}\\thelper\\tcfgfk_1\\.Channels\\.(\\d+)\\.([AB]) (\\d+) -> " + pad + "', line)\n"
                "    if not m or int(m.group(1)) != int(m.group(3)) + 1: bad += 1\n"
                "    else: seen[m.group(2)].add(int(m.group(3)))\n"
                "print(len(lines) - 1, bad, len(seen[b'A']), len(seen[b'B']), lines[-1])\n"),
            "4000 0 2000 2000 b''");
}

TEST(History, SwitchIsReadFromTheFolderGiven) {
  std::string cc = hs_Current();
  std::string f = hs_Folder("cfgfk_1");
  auto read_switch = [](const std::string& folder) {
    test_Child c = test_SpawnChild(test_BinPath("hist_helper"), {"switch", folder});
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int st;
    waitpid(c.pid, &st, 0);
    close(c.out);
    return out;
  };
  // The helper's current folder is not the configuration tree: only the folder given counts.
  remove((cc + "/config").c_str());
  EXPECT_EQ(read_switch(f), "0\n");  // no "config"
  test_WriteFile(cc + "/config", std::string("\x00\x01", 2));
  EXPECT_EQ(read_switch(f), "1\n");
  EXPECT_EQ(read_switch(cc), "1\n");
  test_WriteFile(cc + "/config", std::string("\x01\x00", 2));
  EXPECT_EQ(read_switch(f + "/"), "0\n");
  test_WriteFile(cc + "/config", std::string("\x00", 1));  // no record byte
  EXPECT_EQ(read_switch(f), "0\n");
  // In this process: read once, then what hist_SetEnabled gives.
  test_WriteFile(cc + "/config", std::string("\x00\x07", 2));
  EXPECT_EQ(hist_IsEnabledIn(f.c_str()), 7);
  test_WriteFile(cc + "/config", std::string("\x00\x00", 2));
  EXPECT_EQ(hist_IsEnabledIn(f.c_str()), 7);
  hist_SetEnabled(0);
  EXPECT_EQ(hist_IsEnabled(), 0);
  hist_SetEnabled(1);
  EXPECT_EQ(hist_IsEnabledIn(f.c_str()), 1);
}

TEST(History, TouchingTheParentConfig) {
  std::string cc = hs_Current();
  std::string f = hs_Folder("cfgfk_1");
  std::string content("\x05\x01\x02\x03", 4);
  test_WriteFile(cc + "/config", content);
  struct timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes((cc + "/config").c_str(), past), 0);
  errno = 0;
  EXPECT_EQ(cfg_TouchParentConfigOf(f.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat((cc + "/config").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000000);
  EXPECT_EQ(test_ReadFile(cc + "/config"), content);

  // The forms without a folder work on the current one.
  char here[PATH_MAX];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(f.c_str()), 0);
  ASSERT_EQ(utimes((cc + "/config").c_str(), past), 0);
  EXPECT_EQ(cfg_TouchParentConfig(), 0);
  remove(hs_History().c_str());
  EXPECT_EQ(hist_Open(1), 1);
  hist_WriteLine("op", 2, "Tag", "a", "b");
  hist_Close();
  ASSERT_EQ(chdir(here), 0);
  ASSERT_EQ(stat((cc + "/config").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000000);
  EXPECT_EQ(hs_Lines(hs_History()), "op|cfgfk_1.Channels.2.Tag a -> b");

  // Failures: an empty file, none at all; nothing is created.
  test_WriteFile(cc + "/config", "");
  EXPECT_EQ(cfg_TouchParentConfigOf(f.c_str()), -1);
  EXPECT_EQ(errno, 38);
  remove((cc + "/config").c_str());
  EXPECT_EQ(cfg_TouchParentConfigOf(f.c_str()), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_NE(access((cc + "/config").c_str(), F_OK), 0);
}

}  // namespace
