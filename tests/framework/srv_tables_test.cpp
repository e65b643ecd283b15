// The accessible table list: the objects come from the text files here (no server answers in
// these tests) or from the stand-in server; the folders and files are made with chosen rights.
#include "framework/server/srvtables.h"

#include "srv_fixture.h"

#include "framework/sys/path.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/winerr.h"
#include "support/child.h"
#include "support/testenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char kKestrava[] = "SOFTWARE\\Brontel\\Kestrava";

void tbl_PutRegistry(const char* key, const char* name, const std::string& text) {
  HKEY k;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS,
                              os_SharedSecurity(), &k, nullptr), 0u);
  ASSERT_EQ(os_RegSetValueEx(k, name, 0, REG_SZ, text.c_str(),
                             static_cast<uint32_t>(text.size() + 1)), 0u);
  os_RegCloseKey(k);
}

class SrvTables : public ::testing::Test {
 protected:
  const std::string cfg_ = getenv("KSV_CURRENT_CONFIG");

  // A file below the configuration folder (its folders made as needed).
  void Put(const std::string& rel, const std::string& text = "", mode_t mode = 0644) {
    std::string path = cfg_ + "/" + rel;
    std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(os_MakeDirs(dir.c_str()), 0) << dir;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // the other account's tests enter it
    test_WriteFile(path, text);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // The plant of most cases: devices and processors in DEVCAP.TXT and DATPROC.TXT, their folders
  // in the server's case while the files give the names upper-cased.
  void Plant() {
    Put("DEVCAP.TXT",
        "* devices\n"
        "xdev,3,DOVU1,AI:16\n"
        "xdev,4,DOVU2,AX:8,DX:4,OX:2,,,DC:3\n"
        "xdev,5,NOFOLDER,AI:2\n"
        "xdev,6,NOCONFIG,AI:2\n");
    Put("xdev_3/config");
    Put("xdev_3/ai");
    Put("XDev_4/config");
    Put("XDev_4/ai");
    Put("XDev_4/ao");  // no "di": that table is left out, the device still counts
    Put("xdev_6/ai");
    Put("DATPROC.TXT",
        "CALC1,MY CALC,A-CA:10\n"
        "MODB1,MODBUS,A-MB:4\n"
        "CALC2,NO TABLE\n");
    Put("calc1/config");
    Put("calc1/ao");
    Put("Modb1/config");
    Put("calc2/config");
  }

  // The text written, or "<untouched>" when the buffer is as it was.
  std::string List(const char* location, int* rc, size_t size = 4096) {
    std::string buf(size, '\x7f');
    errno = 0;
    *rc = srv_ListTables(location, buf.data(), size);
    if (buf == std::string(size, '\x7f')) return "<untouched>";
    return buf.substr(0, strnlen(buf.c_str(), size));
  }
};

// A device without a folder counts and its table is writable: what is missing is the folder,
// not the file.
const char kPlantTables[] =
    "6,DOVU1,AI,16,1;"
    "DOVU2 ANALOG INPUTS,AX,8,1;DOVU2 ANALOG OUTPUTS,OX,2,1;DOVU2 DIAGNOSTICS,DC,3,1;"
    "NOFOLDER,AI,2,1;MY CALC,CA,10,1;MODBUS DIAGNOSTICS,MB,4,1;";

TEST_F(SrvTables, ListFromTheTextFiles) {
  Plant();
  int rc;
  // The header counts the accepted objects, the result the table entries.
  EXPECT_EQ(List(nullptr, &rc), kPlantTables) << (txt_GetError() ? txt_GetError() : "");
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(errno, 0);
}

TEST_F(SrvTables, EnvironmentFilters) {
  Plant();
  int rc;
  setenv("KSV_DEVICES", "x;dovu2", 1);
  setenv("KSV_PROCESSORS", "MODBUS", 1);
  setenv("KSV_LOGGERS", "nothing", 1);  // no part of the table list
  EXPECT_EQ(List(nullptr, &rc),
            "2,DOVU2 ANALOG INPUTS,AX,8,1;DOVU2 ANALOG OUTPUTS,OX,2,1;DOVU2 DIAGNOSTICS,DC,3,1;"
            "MODBUS DIAGNOSTICS,MB,4,1;");
  EXPECT_EQ(rc, 4);
  setenv("KSV_DEVICES", "", 1);  // set to nothing: every name passes
  unsetenv("KSV_PROCESSORS");
  EXPECT_EQ(List(nullptr, &rc), kPlantTables);
  setenv("KSV_DEVICES", "NONE", 1);
  setenv("KSV_PROCESSORS", "none", 1);
  EXPECT_EQ(List(nullptr, &rc), "0,");
  EXPECT_EQ(rc, 0);
}

TEST_F(SrvTables, NameInFilter) {
  struct Case { const char* value; const char* name; int want; };
  const std::string long24(24, 'A'), long25(25, 'A');
  const std::string list24 = "x;" + long24, list25 = long25 + ";y";
  const Case cases[] = {
      {nullptr, "DOVU1", 1},          // not set
      {"", "DOVU1", 1},               // set to nothing
      {"DOVU1", "dovu1", 1},          // without regard to case
      {"a;;DOVU1", "DOVU1", 1},
      {"a;;DOVU1", "DOVU", 0},
      {"DOVU1;", "DOVU1", 1},
      {";", "DOVU1", 0},
      {list24.c_str(), long24.c_str(), 1},
      {list25.c_str(), long25.c_str(), 0},  // longer elements are skipped
      {"DOVU1", "", 0},
      {"DOVU1", nullptr, 0},
  };
  for (const Case& c : cases) {
    if (c.value)
      setenv("KSV_DEVICES", c.value, 1);
    else
      unsetenv("KSV_DEVICES");
    EXPECT_EQ(srv_NameInFilter("KSV_DEVICES", c.name), c.want)
        << (c.value ? c.value : "<unset>") << " / " << (c.name ? c.name : "<null>");
  }
  setenv("KSV_DEVICES", "OTHER", 1);
  EXPECT_EQ(srv_NameInFilter("", "OTHER"), 0);
  EXPECT_EQ(srv_NameInFilter(nullptr, "OTHER"), 0);
  EXPECT_EQ(srv_NameInFilter("ksv_devices", "OTHER"), 1);  // the variable's name in any case
}

TEST_F(SrvTables, CanOpenFile) {
  Put("f/file");
  unsetenv("KESTRAVA_NET_ROOT");
  struct Case { std::string path; uint32_t access; int want; };
  const Case cases[] = {
      {cfg_ + "/f/file", GENERIC_READ, 1},
      {cfg_ + "/f/file", GENERIC_WRITE, 1},
      {cfg_ + "/f/file", GENERIC_ALL, 0},            // neither read nor write alone
      {cfg_ + "/f/file", GENERIC_READ | GENERIC_WRITE, 0},
      {cfg_ + "/f", GENERIC_READ, 0},                // a folder is no file
      {cfg_ + "/f/missing", GENERIC_READ, 0},        // a missing file is not accessible
      {cfg_ + "/missing/file", GENERIC_READ, 1},     // a missing folder is ("path not found")
      {cfg_ + "/missing/deeper/file", GENERIC_WRITE, 1},
      {cfg_ + "/f/file/below", GENERIC_READ, 1},     // a file where a folder would be
      {"\\\\PLANT2\\share\\f", GENERIC_READ, 1},     // another computer: not judged
      {"\\\\PLANT2\\share\\f", GENERIC_ALL, 0},
      {"\\\\bad host\\share\\f", GENERIC_WRITE, 1},
      {"\\\\PLANT2", GENERIC_READ, 0},               // no share: no path at all
  };
  for (const Case& c : cases)
    EXPECT_EQ(srv_CanOpenFile(c.path.c_str(), c.access), c.want) << c.path << " " << c.access;
  EXPECT_EQ(srv_CanOpenFile(nullptr, GENERIC_READ), 0);
  // With a net root the other computer's files are judged as files.
  std::string net = test_Root() + "/net";
  ASSERT_EQ(os_MakeDirs((net + "/PLANT2/share").c_str()), 0);
  setenv("KESTRAVA_NET_ROOT", net.c_str(), 1);
  EXPECT_EQ(srv_CanOpenFile("\\\\PLANT2\\share\\f", GENERIC_READ), 0);
  test_WriteFile(net + "/PLANT2/share/f", "");
  EXPECT_EQ(srv_CanOpenFile("\\\\PLANT2\\share\\f", GENERIC_READ), 1);
}

TEST_F(SrvTables, FoldersAndNamesFromTheLists) {
  // A name that is no plain name never becomes a path, even where the path would exist.
  Put("DEVCAP.TXT", "../cfg,1,EVIL,AI:1\nxdev,1,SAFE,AI:1\n");
  Put("DATPROC.TXT");
  ASSERT_EQ(os_MakeDirs((test_Root() + "/CFG_1").c_str()), 0);
  test_WriteFile(test_Root() + "/CFG_1/config", "");
  test_WriteFile(test_Root() + "/CFG_1/ai", "");
  Put("XDEV_1/config");
  Put("XDEV_1/ai");
  Put("xdev_1/ai");  // two spellings, one exact: the exact one is the device's folder
  int rc;
  EXPECT_EQ(List(nullptr, &rc), "1,SAFE,AI,1,1;");
  // Two spellings and none exact: neither is taken.
  Put("DEVCAP.TXT", "twin,1,TWIN,AI:1\n");
  Put("Twin_1/config");
  Put("Twin_1/ai");
  Put("tWIN_1/config");
  Put("tWIN_1/ai");
  EXPECT_EQ(List(nullptr, &rc), "0,");
}

TEST_F(SrvTables, LoggerFilter) {
  tbl_PutRegistry(kKestrava, "ReadXML", "ON");
  Put("Loggers/HIST_1");
  Put("Loggers/HIST_2.xml");
  Put("Loggers/TREND_1");
  LoggerInfo loggers[8] = {};
  auto set = [&](int i, const char* name, uint16_t number, const char* print) {
    snprintf(loggers[i].name, sizeof loggers[i].name, "%s", name);
    loggers[i].number = number;
    snprintf(loggers[i].printName, sizeof loggers[i].printName, "%s", print);
  };
  set(0, "HIST", 1, "HISTORY ONE");
  set(1, "HIST", 2, "HISTORY TWO");  // only its XML file exists
  set(2, "TREND", 1, "TREND");
  set(3, "NONE", 1, "NO FILE");
  EXPECT_STREQ(srv_LoggerConfigName(nullptr, &loggers[0]), (cfg_ + "/Loggers/HIST_1").c_str());
  EXPECT_STREQ(srv_LoggerConfigName(nullptr, &loggers[1]), (cfg_ + "/Loggers/HIST_2.xml").c_str());
  EXPECT_EQ(srv_FilterLoggers(nullptr, 4, loggers, GENERIC_READ), 3);
  EXPECT_STREQ(loggers[4].printName, "HISTORY ONE");
  EXPECT_STREQ(loggers[5].printName, "HISTORY TWO");
  EXPECT_STREQ(loggers[6].printName, "TREND");
  setenv("KSV_LOGGERS", "trend;HISTORY TWO", 1);
  EXPECT_EQ(srv_FilterLoggers(nullptr, 4, loggers, GENERIC_READ), 2);
  EXPECT_STREQ(loggers[4].printName, "HISTORY TWO");
  EXPECT_STREQ(loggers[5].printName, "TREND");
  // A logger name that would leave the folder is no logger of it.
  set(0, "../x", 1, "TREND");
  EXPECT_EQ(srv_LoggerConfigName(nullptr, &loggers[0]), nullptr);
  EXPECT_EQ(srv_LoggerAccessible(nullptr, &loggers[0], GENERIC_READ), 0);
  EXPECT_EQ(srv_LoggerAccessible("http://srv/x", &loggers[0], GENERIC_READ), 1);
}

TEST_F(SrvTables, XmlChannelFiles) {
  // "ext" folders load the test library that supports XML: with ReadXML on, "ai.xml" is tested.
  Put("DEVCAP.TXT", "ext,1,XDEV,AI:4,DI:2\n");
  Put("DATPROC.TXT");
  Put("ext_1/config.xml");
  Put("ext_1/ai.xml");
  Put("ext_1/di");
  int rc;
  tbl_PutRegistry(kKestrava, "ReadXML", "ON");
  EXPECT_EQ(List(nullptr, &rc), "1,XDEV ANALOG INPUTS,AI,4,1;");
  tbl_PutRegistry(kKestrava, "ReadXML", "OFF");
  EXPECT_EQ(List(nullptr, &rc), "0,");  // no "config": the device is not readable
}

TEST_F(SrvTables, NodrixTitles) {
  tbl_PutRegistry("SOFTWARE\\Brontel", "ProductName", "Nodrix");
  tbl_PutRegistry(kKestrava, "ReadXML", "OFF");
  Put("DEVCAP.TXT", "xdev,1,PUMP (ai),AI:4\nxdev,2,VALVE,,DI:2,,DO:1\n");
  Put("DATPROC.TXT");
  Put("xdev_1/config");
  Put("xdev_1/ai");
  Put("xdev_2/config");
  Put("xdev_2/di");
  Put("xdev_2/do");
  int rc;
  // A title ending in its own code in parentheses keeps it once.
  EXPECT_EQ(List(nullptr, &rc),
            "2,PUMP (AI),AI,4,1;VALVE DIGITAL INPUTS (DI),DI,2,1;"
            "VALVE DIGITAL OUTPUTS (DO),DO,1,1;");
  EXPECT_EQ(rc, 3);
}

TEST_F(SrvTables, UrlLocationTestsNoFile) {
  // The objects come from this computer's files; none of their folders exists, yet every table
  // is listed as writable.
  Put("DEVCAP.TXT", "xdev,1,DOVU1,AI:4,DI:2\n");
  Put("DATPROC.TXT", "CALC1,MY CALC,D-CD:3\n");
  int rc;
  EXPECT_EQ(List("http://srv/x", &rc),
            "2,DOVU1 ANALOG INPUTS,AI,4,1;DOVU1 DIGITAL INPUTS,DI,2,1;MY CALC,CD,3,1;");
  EXPECT_EQ(rc, 3);
}

TEST_F(SrvTables, Failures) {
  int rc;
  // No server and no DEVCAP.TXT: nothing is written.
  EXPECT_EQ(List(nullptr, &rc, 64), "<untouched>");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, 2);
  // A rejected line of a text file.
  Put("DEVCAP.TXT", "xdev,1,A,AI:1\nxdev,1,B,AI:1\n");
  EXPECT_EQ(List(nullptr, &rc, 64), "<untouched>");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, 13);
  // Devices but no DATPROC.TXT.
  Plant();
  ASSERT_EQ(unlink((cfg_ + "/DATPROC.TXT").c_str()), 0);
  EXPECT_EQ(List(nullptr, &rc, 64), "<untouched>");
  EXPECT_EQ(rc, -1);
  // A text that does not fit the caller's buffer is not written at all.
  Plant();
  const size_t whole = strlen(kPlantTables) + 1;
  EXPECT_EQ(List(nullptr, &rc, whole - 1), "<untouched>");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, 111);
  EXPECT_EQ(List(nullptr, &rc, whole), kPlantTables);
  EXPECT_EQ(rc, 7);
}

TEST_F(SrvTables, RightsOfAnotherUser) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv for the other account";
  Put("DEVCAP.TXT",
      "xdev,1,RO,AI:1,DI:1\n"
      "xdev,2,CLOSED,AI:1\n"
      "xdev,3,UNREADABLE,AI:1\n"
      "xdev,4,RO FOLDER,AI:1\n");
  Put("DATPROC.TXT", "CALC1,CALC,A-CA:2\n");
  Put("xdev_1/config");
  Put("xdev_1/ai", "", 0644);      // readable only: 0
  Put("xdev_1/di", "", 0666);      // writable: 1
  Put("xdev_2/config");
  Put("xdev_2/ai", "", 0666);
  ASSERT_EQ(chmod((cfg_ + "/xdev_2").c_str(), 0700), 0);  // the folder cannot be entered
  Put("xdev_3/config", "", 0600);  // the configuration cannot be read
  Put("xdev_3/ai", "", 0666);
  Put("xdev_4/config");
  Put("xdev_4/ai", "", 0666);      // writable in a folder the user may not write
  ASSERT_EQ(chmod((cfg_ + "/xdev_4").c_str(), 0555), 0);
  Put("calc1/config");
  Put("calc1/ao", "", 0600);       // neither: the table is left out, the processor counts
  for (const std::string& d : {test_Root(), cfg_, test_Root() + "/run", test_Root() + "/reg"})
    ASSERT_EQ(chmod(d.c_str(), 0755), 0) << d;
  test_Child c = test_SpawnChild("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534",
                                                      "--clear-groups",
                                                      test_BinPath("srv_tables_helper")});
  std::string line = test_ReadLine(c);
  EXPECT_EQ(test_WaitChild(c), 0);
  EXPECT_EQ(line, "3 0 3,RO ANALOG INPUTS,AI,1,0;RO DIGITAL INPUTS,DI,1,1;RO FOLDER,AI,1,1;");
  // Root may do all of it.
  int rc;
  EXPECT_EQ(List(nullptr, &rc),
            "5,RO ANALOG INPUTS,AI,1,1;RO DIGITAL INPUTS,DI,1,1;CLOSED,AI,1,1;UNREADABLE,AI,1,1;"
            "RO FOLDER,AI,1,1;CALC,CA,2,1;");
}

// --- The objects from the server ----------------------------------------------------------------

std::vector<std::string> tbl_Log(StandIn& stand) {
  std::vector<std::string> out;
  for (const StandRequest& r : stand.Log()) out.push_back(r.bytes.substr(0, r.bytes.find('\0')));
  stand.Reset();
  return out;
}

TEST_F(SrvTables, ListFromTheServer) {
  signal(SIGPIPE, SIG_IGN);
  StandIn stand;
  ASSERT_TRUE(stand.Start());
  // The server names the devices "TARIX_3" and "TARIX_4" and the processors "ALARM" and "mODbus";
  // the folders keep their own case. Other device 3 has no folder here: it counts, and each of
  // its tables is writable, as in a folder that cannot be reached.
  for (const char* f : {"config", "ai", "di", "ao", "do", "ci"}) Put(std::string("tarix_3/") + f);
  Put("Tarix_4/config");
  Put("Tarix_4/ai");
  Put("alarm/config");
  Put("alarm/ao");
  Put("modbus/config");
  int rc;
  const std::string dovu1 =
      "DOVU1 ANALOG INPUTS,AI,16,1;DOVU1 DIGITAL INPUTS,DI,16,1;DOVU1 ANALOG OUTPUTS,AO,16,1;"
      "DOVU1 DIGITAL OUTPUTS,DO,16,1;DOVU1 COUNTER INPUTS,CI,16,1;DOVU1 DIAGNOSTICS,DC,16,1;";
  const std::string processors = "Alarm processor,AL,16,1;Modbus link DIAGNOSTICS,MB,16,1;";
  const std::string device3 =
      "Other device 3 with a lo ANALOG INPUTS,A3,16,1;"
      "Other device 3 with a lo DIGITAL INPUTS,D3,16,1;"
      "Other device 3 with a lo ANALOG OUTPUTS,O3,16,1;"
      "Other device 3 with a lo DIGITAL OUTPUTS,P3,16,1;"
      "Other device 3 with a lo COUNTER INPUTS,C3,16,1;"
      "Other device 3 with a lo DIAGNOSTICS,X3,16,1;";
  EXPECT_EQ(List(nullptr, &rc),
            "5," + dovu1 + "DOVU2 ANALOG INPUTS,A2,16,1;" + device3 + processors);
  EXPECT_EQ(rc, 15);
  EXPECT_EQ(tbl_Log(stand), (std::vector<std::string>{"QE,", "IE,*,3", "QP,", "IP,*,2"}));

  setenv("KSV_DEVICES", "dovu1", 1);
  setenv("KSV_PROCESSORS", "Modbus link", 1);
  EXPECT_EQ(List(nullptr, &rc), "2," + dovu1 + "Modbus link DIAGNOSTICS,MB,16,1;");
  unsetenv("KSV_DEVICES");
  unsetenv("KSV_PROCESSORS");

  // The configuration folder lies on a computer that cannot be reached: nothing can be judged,
  // so every object and table counts as accessible and writable.
  setenv("KSV_CURRENT_CONFIG", "\\\\PLANT2\\Kestrava\\CURRENT_CONFIG", 1);
  unsetenv("KESTRAVA_NET_ROOT");
  EXPECT_EQ(List(nullptr, &rc),
            "5," + dovu1 + "DOVU2 ANALOG INPUTS,A2,16,1;DOVU2 DIGITAL INPUTS,D2,0,1;" + device3 +
                processors);
  EXPECT_EQ(rc, 16);

  // A negative count is no count; a failed list request (a reply that breaks the rules) fails
  // the list too.
  stand.Rule("QP,", kReply, std::string("-5") + '\0', 1);
  EXPECT_EQ(List(nullptr, &rc), "<untouched>");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, 13);
  stand.Rule("IE,", kReply, std::string("1,a,1") + '\0', 1);
  EXPECT_EQ(List(nullptr, &rc), "<untouched>");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, 13);
}

}  // namespace
