// What people look at: that text renders at all, that the dialogs' controls lie where their
// templates put them, and screenshots of both dialogs, the port list, the paste error and a help
// topic saved into the build folder (Testing/shots), never compared by pixels.
#include "cf_fixture.h"

#include <QAbstractItemView>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTextBrowser>

#include <filesystem>

namespace {

void cf_Shoot(QWidget* w, const char* name) {
  ASSERT_NE(w, nullptr) << name;
  QPixmap shot = w->grab();
  ASSERT_FALSE(shot.isNull()) << name;
  std::string path = cf_ShotPath(name);
  EXPECT_TRUE(shot.save(QString::fromStdString(path))) << path;
  EXPECT_GT(std::filesystem::file_size(path), 0u) << path;
}

// Every control inside the client area, the buttons one row of equal buttons in template order
// below the rest, and the list to the right of its label.
void cf_CheckLayout(QWidget* w, const char* label, const char* list) {
  const QRect client = w->rect();
  EXPECT_EQ(w->minimumSize(), w->maximumSize()) << "the dialog has a fixed size";
  for (QWidget* c : w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (!c->isWindow()) {
      EXPECT_TRUE(client.contains(c->geometry())) << c->objectName().toStdString();
    }
  auto* ok = cf_Child<QPushButton>(w, "1");
  auto* cancel = cf_Child<QPushButton>(w, "2");
  auto* help = cf_Child<QPushButton>(w, "57670");
  auto* l = cf_Child<QLabel>(w, label);
  auto* c = cf_Child<QComboBox>(w, list);
  ASSERT_TRUE(ok && cancel && help && l && c);
  EXPECT_TRUE(ok->isDefault());
  EXPECT_EQ(ok->text().toStdString(), "&OK");
  EXPECT_EQ(cancel->text().toStdString(), "&Cancel");
  EXPECT_EQ(help->text().toStdString(), "Help");
  EXPECT_EQ(ok->size(), cancel->size());
  EXPECT_EQ(ok->size(), help->size());
  EXPECT_EQ(ok->y(), cancel->y());
  EXPECT_EQ(ok->y(), help->y());
  EXPECT_LT(ok->geometry().right(), cancel->x());
  EXPECT_LT(cancel->geometry().right(), help->x());
  EXPECT_LT(c->geometry().bottom(), ok->y());
  EXPECT_LT(l->geometry().right(), c->x());
  // The text of each button fits it.
  for (QPushButton* b : {ok, cancel, help})
    EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), b->width());
}

}  // namespace

// Without a font Qt draws empty boxes and says nothing: the screenshots would show no text.
TEST_F(CfTest, AFontIsThereForTheText) {
  EXPECT_FALSE(QFontDatabase::families().isEmpty());
  EXPECT_FALSE(QFontInfo(QApplication::font()).family().isEmpty());
}

TEST_F(CfTest, ScreenshotsOfTheDialogsTheErrorAndAHelpTopic) {
  cf_SetPorts({{"COM1", "/dev/null"}, {"COM3", "/dev/null"}, {"COM10", "/dev/null"}});
  const CfModule& m = cf_Module();
  CfTestDevice device("COM3");
  int changed = 0;
  EXPECT_TRUE(cf_Modal([&] { m.configAdvanDevSpecific(nullptr, &device.dev, &changed); },
                       [&](QWidget* w) {
                         EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
                         cf_CheckLayout(w, "1021", "601");
                         auto* group = w->findChild<QGroupBox*>();
                         ASSERT_NE(group, nullptr);
                         EXPECT_EQ(group->title().toStdString(), "Communication Settings");
                         EXPECT_TRUE(group->geometry().contains(
                             cf_Child<QComboBox>(w, "601")->geometry()));
                         EXPECT_EQ(cf_Child<QLabel>(w, "1021")->buddy(),
                                   cf_Child<QComboBox>(w, "601"));
                         cf_Shoot(w, "port_dialog.png");
                         QComboBox* list = cf_Child<QComboBox>(w, "601");
                         list->showPopup();
                         cf_Shoot(list->view()->window(), "port_list.png");
                         list->hidePopup();
                         QTest::mouseClick(cf_Child<QPushButton>(w, "57670"), Qt::LeftButton);
                         auto* help = w->findChild<QTextBrowser*>(QStringLiteral("help"));
                         ASSERT_NE(help, nullptr);
                         EXPECT_TRUE(QTest::qWaitForWindowExposed(help));
                         cf_Shoot(help, "help_port.png");
                         QTest::keyClick(w, Qt::Key_Escape);
                       }));

  ChannelRecord rec = cf_Record(CHAN_KIND_AI, 1);
  EXPECT_TRUE(cf_Modal([&] { m.configChanDevSpecific(nullptr, 0, 0, 0, &rec, &changed); },
                       [&](QWidget* w) {
                         EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
                         cf_CheckLayout(w, "1080", "1081");
                         cf_Shoot(w, "value_type_dialog.png");
                         QTest::keyClick(w, Qt::Key_Escape);
                       }));

  ChannelRecord ai = cf_Record(CHAN_KIND_AI, 0), ao = cf_Record(CHAN_KIND_AO, 0);
  EXPECT_TRUE(cf_Modal([&] { m.pasteChannel(nullptr, nullptr, nullptr, nullptr, &ao, &ai, &changed); },
                       [&](QWidget* w) {
                         EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
                         cf_Shoot(w, "paste_error.png");
                         auto* box = qobject_cast<QMessageBox*>(w);
                         ASSERT_NE(box, nullptr);
                         QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
                       }));
  EXPECT_EQ(changed, 0);
}
