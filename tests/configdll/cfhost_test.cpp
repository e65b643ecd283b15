// The configuration tool stand-in end to end: a folder as the suite writes it, opened in cfhost,
// edited through the plug-in's own dialogs, saved through the framework's savers and read back
// through the loaders.
#include "cf_fixture.h"

#include "framework/config/chancfg.h"
#include "framework/config/devcfg.h"
#include "framework/sys/le.h"
#include "tools/cfhost/cfhost.h"
#include "tools/suitehost/hostdesc.h"

#include <QLabel>
#include <QMessageBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The sample device of the suite stand-in (tarix_3: AI 16, DI 8, AO 8, DO 8 channels) written
// into the test's configuration folders.
std::string cf_SampleFolder() {
  HostDesc d;
  std::string error;
  EXPECT_TRUE(host_LoadDesc(std::string(DOVU_SOURCE_DIR) + "/tools/suitehost/dovu1.desc", &d,
                            &error))
      << error;
  const std::string root = getenv("KSV_CURRENT_CONFIG");
  EXPECT_EQ(host_WriteConfig(d, root), 0);
  return root + "/tarix_3";
}

// The real cfhost program: its exit status (128 + signal), standard output and error. A hung
// program is killed after a minute rather than hanging the test. extraEnv ("NAME=value") is
// added after the display's settings are dropped.
struct CfRun {
  int status = -1;
  std::string out, err;
};
CfRun cf_RunCfhost(const std::vector<std::string>& args, bool display,
                   const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> all = {"/usr/bin/timeout", "-s", "KILL", "60", test_BinPath("cfhost")};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!display && (kv.rfind("QT_QPA_PLATFORM=", 0) == 0 || kv.rfind("DISPLAY=", 0) == 0 ||
                     kv.rfind("WAYLAND_DISPLAY=", 0) == 0))
      continue;
    env.push_back(*e);
  }
  std::vector<std::string> extra = extraEnv;
  for (std::string& kv : extra) env.push_back(kv.data());
  env.push_back(nullptr);
  const std::string out = test_Root() + "/cfhost.out", err = test_Root() + "/cfhost.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CfRun r;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data()) == 0) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = test_ReadFile(out);
  r.err = test_ReadFile(err);
  return r;
}

std::string cf_Attribute(QTreeWidget* view, int index) {
  return view->topLevelItem(index)->text(3).toStdString();
}

// Clicks one of cfhost's buttons, with script acting on the plug-in's window that comes up.
bool cf_Click(CfHostWindow* w, const char* button, const std::function<void(QWidget*)>& script) {
  auto* b = cf_Child<QPushButton>(w, button);
  return b && cf_Modal([&] { QTest::mouseClick(b, Qt::LeftButton); }, script);
}

void cf_Select(CfHostWindow* w, const char* kind, int index) {
  auto* tabs = cf_Child<QTabWidget>(w, "kinds");
  auto* view = cf_Child<QTreeWidget>(w, kind);
  tabs->setCurrentWidget(view);
  view->setCurrentItem(view->topLevelItem(index));
}

}  // namespace

TEST_F(CfTest, CfhostEditsAFolderThroughThePluginAndSavesIt) {
  const std::string folder = cf_SampleFolder();
  cf_SetPorts({{"COM3", "/dev/null"}, {"COM4", "/dev/null"}});
  std::string error;
  std::unique_ptr<CfHostWindow> w =
      CfHostWindow::open(folder, cfhost_PluginPath(DOVU_BIN_DIR, folder), &error);
  ASSERT_TRUE(w) << error;
  w->show();

  // The channels of each kind with the plug-in's attribute column.
  auto* ai = cf_Child<QTreeWidget>(w.get(), "ai");
  ASSERT_NE(ai, nullptr);
  ASSERT_EQ(ai->topLevelItemCount(), 16);
  EXPECT_EQ(ai->headerItem()->text(3).toStdString(), "VIRA Value Type");
  EXPECT_EQ(ai->topLevelItem(1)->text(1).toStdString(), "QCM_TEMP");
  EXPECT_EQ(cf_Attribute(ai, 0), "Sensor Frequency");
  EXPECT_EQ(cf_Attribute(ai, 1), "Sensor Temperature");
  EXPECT_EQ(cf_Attribute(ai, 15), "~~~~~~~~~~~~~~~~");  // not configured, so not enabled
  EXPECT_EQ(cf_Attribute(cf_Child<QTreeWidget>(w.get(), "do"), 0), "Activation State");
  EXPECT_EQ(cf_Child<QLabel>(w.get(), "port")->text().toStdString(), "COM3");

  // The port: one down in the plug-in's list, OK.
  EXPECT_TRUE(cf_Click(w.get(), "device", [](QWidget* d) {
    QTest::keyClick(cf_Child<QComboBox>(d, "601"), Qt::Key_Down);
    QTest::mouseClick(cf_Child<QPushButton>(d, "1"), Qt::LeftButton);
  }));
  EXPECT_EQ(cf_Child<QLabel>(w.get(), "port")->text().toStdString(), "COM4");
  EXPECT_TRUE(w->isWindowModified());

  // The value type of AI 2: one down, Return.
  cf_Select(w.get(), "ai", 1);
  EXPECT_TRUE(cf_Click(w.get(), "channel", [](QWidget* d) {
    QComboBox* list = cf_Child<QComboBox>(d, "1081");
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
  }));
  EXPECT_EQ(cf_Attribute(ai, 1), "Front Panel Temperature Set Point");

  // Paste: AI 1 onto AI 3; a DI channel onto AI 4 is refused with the plug-in's message.
  cf_Select(w.get(), "ai", 0);
  QTest::mouseClick(cf_Child<QPushButton>(w.get(), "copy"), Qt::LeftButton);
  cf_Select(w.get(), "ai", 2);
  EXPECT_FALSE(cf_Click(w.get(), "paste", [](QWidget*) {}));  // no window within one kind
  EXPECT_EQ(ai->topLevelItem(2)->text(1).toStdString(), "QCM_FREQ");
  cf_Select(w.get(), "di", 0);
  QTest::mouseClick(cf_Child<QPushButton>(w.get(), "copy"), Qt::LeftButton);
  cf_Select(w.get(), "ai", 3);
  std::string message;
  EXPECT_TRUE(cf_Click(w.get(), "paste", [&](QWidget* box) {
    message = qobject_cast<QMessageBox*>(box)->text().toStdString();
    QTest::keyClick(box, Qt::Key_Return);
  }));
  EXPECT_EQ(message, "Error - Can not paste channels of different types.");
  EXPECT_EQ(ai->topLevelItem(3)->text(1).toStdString(), "CTRL_TEMP");
  cf_Select(w.get(), "ai", 1);
  EXPECT_TRUE(w->grab().save(QString::fromStdString(cf_ShotPath("cfhost.png"))));

  std::vector<ChannelRecord> diBefore(8);
  ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), CHAN_KIND_DI, diBefore.data(), 0, 8, nullptr, 0,
                                  nullptr),
            0);
  QTest::mouseClick(cf_Child<QPushButton>(w.get(), "save"), Qt::LeftButton);
  EXPECT_FALSE(w->isWindowModified());
  const std::vector<ChannelRecord> shown = w->channels(CHAN_KIND_AI);
  w.reset();

  // Read back through the loaders.
  uint8_t config[DEVICE_CONFIG_SIZE] = {};
  uint8_t autoEnable = 0;
  ASSERT_EQ(cfg_LoadDeviceConfig(folder.c_str(), config, sizeof config, nullptr, 0, nullptr,
                                 &autoEnable, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(config + DEVCFG_COM_PORT), 6),
            std::string("COM4\0\0", 6));
  EXPECT_EQ(le_LoadU32(config + DEVCFG_SCAN_RATE), 500u);
  EXPECT_EQ(autoEnable, 1);
  std::vector<ChannelRecord> recs(16);
  ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), CHAN_KIND_AI, recs.data(), 0, 16, nullptr, 0,
                                  nullptr),
            0);
  EXPECT_EQ(recs[1].bytes[CHAN_A(device)], 2);
  EXPECT_EQ(memcmp(recs.data(), shown.data(), 16 * sizeof(ChannelRecord)), 0);
  EXPECT_EQ(memcmp(&recs[2], &recs[0], sizeof(ChannelRecord)), 0);
  std::vector<ChannelRecord> di(8);
  ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), CHAN_KIND_DI, di.data(), 0, 8, nullptr, 0,
                                  nullptr),
            0);
  EXPECT_EQ(memcmp(di.data(), diBefore.data(), 8 * sizeof(ChannelRecord)), 0);

  // Opened again, the window shows what was saved.
  w = CfHostWindow::open(folder, cfhost_PluginPath(DOVU_BIN_DIR, folder), &error);
  ASSERT_TRUE(w) << error;
  EXPECT_EQ(cf_Child<QLabel>(w.get(), "port")->text().toStdString(), "COM4");
  EXPECT_EQ(cf_Attribute(cf_Child<QTreeWidget>(w.get(), "ai"), 1),
            "Front Panel Temperature Set Point");
}

// Closing with changes asks first; Discard leaves the files as they were, Cancel the window open.
TEST_F(CfTest, CfhostAsksBeforeItDropsChanges) {
  const std::string folder = cf_SampleFolder();
  const std::string aiBefore = test_ReadFile(folder + "/ai");
  std::string error;
  std::unique_ptr<CfHostWindow> w =
      CfHostWindow::open(folder, cfhost_PluginPath(DOVU_BIN_DIR, folder), &error);
  ASSERT_TRUE(w) << error;
  w->show();
  cf_Select(w.get(), "ai", 0);
  EXPECT_TRUE(cf_Click(w.get(), "channel", [](QWidget* d) {
    QTest::keyClick(cf_Child<QComboBox>(d, "1081"), Qt::Key_End);
    QTest::keyClick(d, Qt::Key_Return);
  }));
  ASSERT_TRUE(w->modified());
  for (QMessageBox::StandardButton answer : {QMessageBox::Cancel, QMessageBox::Discard}) {
    EXPECT_TRUE(cf_Modal([&] { w->close(); }, [&](QWidget* box) {
      auto* question = qobject_cast<QMessageBox*>(box);
      ASSERT_NE(question, nullptr);
      QTest::mouseClick(question->button(answer), Qt::LeftButton);
    }));
    EXPECT_EQ(w->isVisible(), answer == QMessageBox::Cancel);
  }
  EXPECT_EQ(test_ReadFile(folder + "/ai"), aiBefore);
}

// The program itself: a folder that cannot be opened is said as the folder, with the system's
// text beside the number.
TEST_F(CfTest, CfhostNamesAFolderItCannotOpen) {
  const std::string missing = test_Root() + "/missing/tarix_1";
  CfRun r = cf_RunCfhost({missing}, true);
  EXPECT_EQ(r.status, 1);
  std::string text = strerror(ENOENT);
  text[0] = char(tolower(static_cast<unsigned char>(text[0])));
  EXPECT_NE(r.err.find("cfhost: " + missing + " cannot be opened: " + text + " (error 2)\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("/config"), std::string::npos) << r.err;
}

// cfhost reads its own arguments before it makes the application: help and usage errors need
// no display, and Qt takes none of them (it would take "--plugin FILE" as its own).
TEST_F(CfTest, CfhostReadsItsArgumentsBeforeTheApplication) {
  const std::string folder = cf_SampleFolder();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;  // on standard error ("" for help, on standard output)
  } cases[] = {
      {{"--help"}, 0, ""},
      {{}, 2, "one configuration folder expected"},
      {{folder, folder}, 2, "one configuration folder expected"},
      {{"--bogus", folder}, 2, "unknown option --bogus"},
      {{"--default-port", "70000", folder}, 2, "--default-port takes a port number"},
      {{"--default-port", "", folder}, 2, "--default-port takes a port number"},
      {{folder, "--plugin"}, 2, "--plugin takes a value"},
      {{folder}, 1, "no display to show the window on"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " '" + a + "'";
    SCOPED_TRACE(line);
    CfRun r = cf_RunCfhost(c.args, false);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.said.empty()) {
      EXPECT_EQ(r.out.rfind("usage: cfhost", 0), 0u) << r.out;
    } else {
      EXPECT_NE(r.err.find("cfhost: " + c.said), std::string::npos) << r.err;
    }
  }
  // The plug-in given is the one loaded, in both spellings: a missing one is named.
  const std::string plugin = test_Root() + "/MISSING_CF.so";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--plugin", plugin, folder},
                                               std::vector<std::string>{"--plugin=" + plugin, folder}}) {
    SCOPED_TRACE(args[0]);
    CfRun r = cf_RunCfhost(args, true);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(plugin), std::string::npos) << r.err;
  }
}

// A display that is named but cannot be reached (a session without its X server), or a platform
// Qt does not have, is said and ends with 1, not in Qt's abort.
TEST_F(CfTest, CfhostSaysAWindowItCannotShow) {
  const std::string folder = cf_SampleFolder();
  for (const char* setting : {"DISPLAY=:65001", "QT_QPA_PLATFORM=nosuchplatform"}) {
    SCOPED_TRACE(setting);
    CfRun r = cf_RunCfhost({folder}, false, {setting});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cfhost: the window cannot be shown"), std::string::npos) << r.err;
  }
}

// A channel file holds no count; one longer than a table's 65535 channels is refused, naming the
// file, before anything of it is read (sparse files: nothing of them is on the disk either).
TEST_F(CfTest, CfhostRefusesAChannelFileLongerThanATable) {
  const std::string folder = cf_SampleFolder();
  for (uint64_t channels : {uint64_t{65536}, uint64_t{1} << 31}) {
    SCOPED_TRACE(channels);
    ASSERT_EQ(truncate((folder + "/ai").c_str(), off_t(8 + 216 * channels)), 0);
    std::string error;
    EXPECT_FALSE(CfHostWindow::open(folder, cfhost_PluginPath(DOVU_BIN_DIR, folder), &error));
    EXPECT_EQ(error, folder + "/ai holds " + std::to_string(channels) +
                         " channels, more than a table can count (65535)");
  }
  // The program says it and ends with 1 (it ended in an uncaught length_error).
  CfRun r = cf_RunCfhost({folder}, true);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cfhost: " + folder + "/ai holds 2147483648 channels"), std::string::npos) << r.err;
}

// A save that fails at one file says which file, which were saved before it and which were not
// tried; what failed or was not tried stays changed and is saved by the next save.
TEST_F(CfTest, CfhostSaysWhatASaveThatFailedWrote) {
  const std::string folder = cf_SampleFolder();
  cf_SetPorts({{"COM3", "/dev/null"}, {"COM4", "/dev/null"}});
  std::string error;
  std::unique_ptr<CfHostWindow> w =
      CfHostWindow::open(folder, cfhost_PluginPath(DOVU_BIN_DIR, folder), &error);
  ASSERT_TRUE(w) << error;
  w->show();
  EXPECT_TRUE(cf_Click(w.get(), "device", [](QWidget* d) {
    QTest::keyClick(cf_Child<QComboBox>(d, "601"), Qt::Key_Down);
    QTest::mouseClick(cf_Child<QPushButton>(d, "1"), Qt::LeftButton);
  }));
  for (const char* kind : {"ai", "do"}) {
    cf_Select(w.get(), kind, 0);
    EXPECT_TRUE(cf_Click(w.get(), "channel", [](QWidget* d) {
      QTest::keyClick(cf_Child<QComboBox>(d, "1081"), Qt::Key_End);
      QTest::keyClick(d, Qt::Key_Return);
    }));
  }
  const std::vector<ChannelRecord> ai = w->channels(CHAN_KIND_AI);
  // A folder in the place of the AI file: it cannot be replaced.
  const std::string aiFile = folder + "/ai";
  ASSERT_EQ(unlink(aiFile.c_str()), 0);
  ASSERT_EQ(mkdir(aiFile.c_str(), 0770), 0);
  ASSERT_NE(w->save(&error), 0);
  EXPECT_EQ(error.rfind(aiFile + " cannot be written: ", 0), 0u) << error;
  EXPECT_NE(error.find(" (error "), std::string::npos) << error;
  EXPECT_NE(error.find(". Saved: config. Not tried: do."), std::string::npos) << error;
  EXPECT_TRUE(w->modified());

  ASSERT_EQ(rmdir(aiFile.c_str()), 0);
  ASSERT_EQ(w->save(&error), 0) << error;
  EXPECT_FALSE(w->modified());
  std::vector<ChannelRecord> recs(16);
  ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), CHAN_KIND_AI, recs.data(), 0, 16, nullptr, 0, nullptr), 0);
  EXPECT_EQ(memcmp(recs.data(), ai.data(), 16 * sizeof(ChannelRecord)), 0);
  std::vector<ChannelRecord> dout(8);
  ASSERT_EQ(cfg_LoadChannelConfig(folder.c_str(), CHAN_KIND_DO, dout.data(), 0, 8, nullptr, 0, nullptr), 0);
  EXPECT_EQ(memcmp(dout.data(), w->channels(CHAN_KIND_DO).data(), 8 * sizeof(ChannelRecord)), 0);
}
