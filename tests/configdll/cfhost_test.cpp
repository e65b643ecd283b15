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

// The program itself: a folder that cannot be read is an error that says which.
TEST_F(CfTest, CfhostNamesAFolderItCannotOpen) {
  EXPECT_EQ(test_Run(test_BinPath("cfhost"), {test_Root() + "/missing/tarix_1"}), 1);
  EXPECT_EQ(test_Run(test_BinPath("cfhost"), {}), 2);
}
