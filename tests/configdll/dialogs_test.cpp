// The plug-in's windows driven through their real widgets with Qt Test: the serial port dialog,
// the value-type dialog, the paste error and the help of both dialogs.
#include "cf_fixture.h"

#include <QAbstractItemView>
#include <QMessageBox>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest-spi.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// A name's position is the value-type byte it stands for, so byte 2 shows "Front Panel Temperature
// Set Point". The dialog's items are compared with these strings character for character,
// including the blank that ends the sixth one.
const std::vector<std::string> kAiNames = {
    "Sensor Frequency",
    "Sensor Temperature",
    "Front Panel Temperature Set Point",
    "Controller Internal Temperature",
    "+5V Power Supply Voltage",
    "-5V Power Supply Voltage ",
    "Arbitary Value",
    "QCM Electronics Module Internal Temperature",
    "Current in Amps Flowing to Sensor TED or Res HtrLow",
};
// Three names, so 0 to 2 are the bytes this list can show; the cases below use 7 as a byte past
// its end.
const std::vector<std::string> kAoNames = {"Temperature Setpoint", "Ramp Rate",
                                           "Ramp End SetPoint"};

// The result says only that the window came up and the script ran; how the dialog ended shows in
// the port field and in changed. The export works through d.dev, whose comPort points into d's own
// config, so the device must stay where it was constructed for the whole call.
bool cf_PortDialog(const CfModule& m, CfTestDevice& d, int* changed,
                   const std::function<void(QWidget*)>& script) {
  return cf_Modal([&] { m.configAdvanDevSpecific(nullptr, &d.dev, changed); }, script);
}

// kind is handed over separately from the kind stored in rec, so a test can let the two disagree.
// parent may be null. As with the port dialog, true means that the script ran, not that the user
// accepted.
bool cf_ValueTypeDialog(const CfModule& m, QWidget* parent, int kind, ChannelRecord* rec,
                        int* changed, const std::function<void(QWidget*)>& script) {
  return cf_Modal([&] { m.configChanDevSpecific(parent, 0, kind, 0, rec, changed); }, script);
}

// Picks an item of a list with the mouse in its open popup (a user selection).
void cf_PickInPopup(QComboBox* list, int index) {
  // The popup has to be open first, so that its view is laid out and visualRect gives a real
  // rectangle. That rectangle is in viewport coordinates, which is why the click goes to the
  // viewport and not to the view.
  list->showPopup();
  QAbstractItemView* view = list->view();
  QRect r = view->visualRect(view->model()->index(index, 0));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
}

// Makes zero and stale bytes visible when a comparison of port fields fails: the six bytes
// "COM3\0X" become "43 4F 4D 33 00 58 ".
std::string cf_Hex(const std::string& bytes) {
  std::string s;
  // Two digits, a blank and the terminator fill this exactly.
  char b[4];
  // The bytes are taken as unsigned because a negative char would be widened before formatting,
  // and 0xEE would then print as FFFFFFEE, cut off by the small buffer.
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02X ", c);
    s += b;
  }
  return s;
}

// Escape, CancelButton and WindowClose leave a dialog without accepting the choice; Return and
// OkButton accept it.
enum class Close { Escape, CancelButton, WindowClose, Return, OkButton };

// Ends a dialog as a user would. The button ids "1" and "2" are OK and Cancel in both dialogs.
void cf_Finish(QWidget* w, Close how) {
  // Keys go to the focused control, so the list gets the first chance to handle them and the
  // dialog sees what the list passes on, as with real typing. With no focused control the window
  // itself takes the key.
  QWidget* focus = w->focusWidget() ? w->focusWidget() : w;
  switch (how) {
    case Close::Escape: QTest::keyClick(focus, Qt::Key_Escape); break;
    case Close::CancelButton: QTest::mouseClick(cf_Child<QPushButton>(w, "2"), Qt::LeftButton); break;
    case Close::WindowClose: w->close(); break;
    case Close::Return: QTest::keyClick(focus, Qt::Key_Return); break;
    case Close::OkButton: QTest::mouseClick(cf_Child<QPushButton>(w, "1"), Qt::LeftButton); break;
  }
}

}  // namespace

// The driver itself: a check that fails inside a dialog fails the test and closes the dialog,
// instead of leaving the test waiting in it.
TEST_F(CfTest, AFailedCheckInsideADialogClosesIt) {
  CfTestDevice device("COM3");
  int changed = 0;
  // Collects the failures provoked on purpose below, so that they can be counted without failing
  // this test.
  testing::TestPartResultArray results;
  bool ran = false;
  {
    // Catches failures only until the end of this block. The checks after it must stay outside, or
    // their own failures would be swallowed too.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // A failing ASSERT returns from the lambda alone, not from the test. Control goes back to
    // cf_Modal's timer handler, which finds the dialog still up, reports it and rejects it.
    ran = cf_PortDialog(cf_Module(), device, &changed,
                        [](QWidget*) { ASSERT_TRUE(false) << "a check that fails"; });
  }
  EXPECT_TRUE(ran);
  // Two results in a fixed order: the failed assertion at index 0, then cf_Modal's report of the
  // open window at index 1.
  ASSERT_EQ(results.size(), 2);
  EXPECT_NE(std::string(results.GetTestPartResult(1).message()).find("window left open"),
            std::string::npos);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // The device already has a port name, so nothing is filled in before the dialog shows and
  // rejecting it leaves the flag alone.
  EXPECT_EQ(changed, 0);
}

// --- The serial port -------------------------------------------------------------------------

TEST_F(CfTest, AnEmptyPortIsNamedAfterTheDefaultPortAndFlaggedEvenOnCancel) {
  cf_SetPorts({{"COM3", "/dev/null"}});
  struct Case {
    QVariant defaultPort;
    Close close;
    std::string field;  // all 6 bytes afterwards
    int changed;
  };
  // The name is "COM" followed by the number and has to fit the 6-byte field. 999 gives "COM999",
  // which fills the field and leaves no room for a terminator; a value that is no number, such as
  // "any", counts as 1.
  const Case cases[] = {
      {QVariant(), Close::Escape, std::string("COM1\0\0", 6), 1},  // none set counts as 1
      {QVariant(7), Close::CancelButton, std::string("COM7\0\0", 6), 1},
      {QVariant(QStringLiteral("12")), Close::WindowClose, std::string("COM12\0", 6), 1},
      {QVariant(999), Close::Escape, "COM999", 1},
      {QVariant(QStringLiteral("any")), Close::Escape, std::string("COM1\0\0", 6), 1},
      // "COM1000" would be cut to "COM100", another port: the field stays empty.
      {QVariant(1000), Close::Escape, std::string(6, '\0'), 0},
      {QVariant(65535), Close::OkButton, std::string(6, '\0'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultPort.toString().toStdString());
    qApp->setProperty(CF_PROP_DEFAULT_PORT, c.defaultPort);
    // Without a port argument the config stays all zero, which is the empty port field this test
    // needs.
    CfTestDevice device;
    int changed = 0;
    std::string shown;
    EXPECT_TRUE(cf_PortDialog(cf_Module(), device, &changed, [&](QWidget* w) {
      EXPECT_EQ(w->windowTitle().toStdString(), "Advanced Device Specific Configuration");
      // Named before the dialog shows.
      EXPECT_EQ(device.PortField(), c.field);
      shown = cf_Child<QComboBox>(w, "601")->currentText().toStdString();
      cf_Finish(w, c.close);
    }));
    // c_str() drops the padding: "COM7\0\0" is compared as "COM7", and a field left empty expects
    // an empty selection.
    EXPECT_EQ(shown, std::string(c.field.c_str()));
    EXPECT_EQ(cf_Hex(device.PortField()), cf_Hex(c.field));
    // The flag follows the naming, not the button: it is 1 after Escape on "COM7", yet 0 after OK
    // when the default port did not fit.
    EXPECT_EQ(changed, c.changed);
  }
}

TEST_F(CfTest, ThePortListHoldsThisComputersPortsAndTheCurrentOne) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;
    const char* port;
    const char* computer;  // nullptr: not set
    std::vector<std::string> items;
    const char* selected;
  };
  // Never created, so a link to it dangles like the port of an adapter that was pulled out.
  const std::string missing = test_Root() + "/unplugged";
  // The order compares characters, not numbers, so COM10 comes before com2 and COM3. A
  // seven-character name such as COM1234 is merely skipped, while COM123456789 stops the listing:
  // COM3 behind it is lost, but the current port COM7 is still added. Names that differ only in
  // case are separate items, so COM1 and com1 both appear and the first of them is selected.
  const Case cases[] = {
      {"the current port added, in case-insensitive order; long names, unplugged adapters and "
       "files left out",
       {{"COM3", "/dev/null"}, {"COM10", "/dev/zero"}, {"COM1234", "/dev/null"},
        {"COM5", missing}, {"COM6", "/etc/hostname"}},
       "com2", nullptr, {"COM10", "com2", "COM3"}, "com2"},
      {"the current port listed once", {{"COM3", "/dev/null"}, {"COM10", "/dev/null"}}, "COM3",
       nullptr, {"COM10", "COM3"}, "COM3"},
      {"a name that does not fit ends the list",
       {{"COM10", "/dev/null"}, {"COM123456789", "/dev/null"}, {"COM3", "/dev/null"}}, "COM7",
       nullptr, {"COM10", "COM7"}, "COM7"},
      {"another computer: only the current port", {{"COM3", "/dev/null"}, {"COM10", "/dev/null"}},
       "COM3", "elsewhere", {"COM3"}, "COM3"},
      {"this computer by name", {{"COM3", "/dev/null"}, {"COM10", "/dev/null"}}, "COM10",
       "localhost", {"COM10", "COM3"}, "COM10"},
      {"the first item that begins with the port, in any case",
       {{"COM1", "/dev/null"}, {"COM10", "/dev/null"}}, "com1", nullptr,
       {"COM1", "com1", "COM10"}, "COM1"},
      {"a full field without terminator", {}, "COM123", nullptr, {"COM123"}, "COM123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cf_SetPorts(c.links);
    // An invalid QVariant removes the property again, so the computer name of one case does not
    // carry over into the next.
    qApp->setProperty(CF_PROP_COMPUTER_NAME,
                      c.computer ? QVariant(QString::fromLatin1(c.computer)) : QVariant());
    CfTestDevice device(c.port);
    const std::string before = device.PortField();
    int changed = 0;
    std::vector<std::string> items;
    std::string selected;
    EXPECT_TRUE(cf_PortDialog(cf_Module(), device, &changed, [&](QWidget* w) {
      QComboBox* list = cf_Child<QComboBox>(w, "601");
      // If the list is missing, this leaves only the lambda; cf_Modal then closes the dialog and
      // the loop goes on to the next case.
      ASSERT_NE(list, nullptr);
      items = cf_Items(list);
      selected = list->currentText().toStdString();
      cf_Finish(w, Close::Return);  // OK without a choice of the user's
    }));
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(selected, c.selected);
    // The selection shown is not a choice: the field stays as it was.
    EXPECT_EQ(cf_Hex(device.PortField()), cf_Hex(before));
    EXPECT_EQ(changed, 0);
  }
}

// A device whose name has 100 characters or more does not fit the list's value name either.
TEST_F(CfTest, APortWhoseDeviceNameDoesNotFitEndsTheList) {
  std::string dir = test_Root() + "/" + std::string(90, 'd');
  std::filesystem::create_directories(dir);
  std::string node = dir + "/ttyLONG";  // 100 characters and more with the root's
  // The target has to be a real character device: a link to an ordinary file would be left out of
  // the list without ending it, and the test would not reach the length limit. Making a device
  // node needs privileges, hence the skip.
  if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
    GTEST_SKIP() << "no character device can be made here: " << strerror(errno);
  // The long name sits in the middle on purpose. COM1 before it stays, COM3 after it is dropped,
  // and COM9 appears because it is the current port.
  cf_SetPorts({{"COM1", "/dev/null"}, {"COM2", node}, {"COM3", "/dev/null"}});
  CfTestDevice device("COM9");
  int changed = 0;
  std::vector<std::string> items;
  EXPECT_TRUE(cf_PortDialog(cf_Module(), device, &changed, [&](QWidget* w) {
    items = cf_Items(cf_Child<QComboBox>(w, "601"));
    cf_Finish(w, Close::Escape);
  }));
  EXPECT_EQ(items, (std::vector<std::string>{"COM1", "COM9"}));
}

TEST_F(CfTest, ChoosingAPortWritesItOnlyWhenItDiffers) {
  // The dialog lists these as COM1, COM10, COM3. From COM10, Down therefore reaches COM3 and Up or
  // Home reaches COM1, which is also index 0 in the popup.
  cf_SetPorts({{"COM3", "/dev/null"}, {"COM10", "/dev/null"}, {"COM1", "/dev/null"}});
  struct Case {
    const char* what;
    std::string field;  // 6 bytes before
    std::function<void(QComboBox*)> choose;
    Close close;
    std::string after;
    int changed;
  };
  // The returned function keeps its own copy of the keys, because it runs later, inside the
  // dialog, when the argument is gone.
  auto keys = [](std::vector<Qt::Key> ks) {
    return [ks](QComboBox* list) {
      for (Qt::Key k : ks) QTest::keyClick(list, k);
    };
  };
  // Only an accepted choice with a different name writes the field. Down and then Up ends on COM10
  // again and leaves the flag at 0. A write covers all six bytes: COM1 over "COM10X" also clears
  // the old 0 and X.
  const Case cases[] = {
      {"another port by keyboard, OK", std::string("COM10\0", 6), keys({Qt::Key_Down}),
       Close::OkButton, std::string("COM3\0\0", 6), 1},
      {"another port in the popup, Return", std::string("COM10\0", 6),
       [](QComboBox* l) { cf_PickInPopup(l, 0); }, Close::Return, std::string("COM1\0\0", 6), 1},
      {"the same port again", std::string("COM10\0", 6), keys({Qt::Key_Down, Qt::Key_Up}),
       Close::Return, std::string("COM10\0", 6), 0},
      {"another port, then Cancel", std::string("COM10\0", 6), keys({Qt::Key_Down}),
       Close::CancelButton, std::string("COM10\0", 6), 0},
      {"another port, then Escape", std::string("COM10\0", 6), keys({Qt::Key_Up}),
       Close::Escape, std::string("COM10\0", 6), 0},
      // Bytes behind the name's terminator are not part of the name.
      {"the same name with stale bytes behind it", std::string("COM3\0X", 6), keys({}),
       Close::Return, std::string("COM3\0X", 6), 0},
      {"a new name is zero-padded", std::string("COM10X", 6), keys({Qt::Key_Home}),
       Close::OkButton, std::string("COM1\0\0", 6), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CfTestDevice device;
    // Copied directly because the constructor stops at the first zero byte and would lose the X in
    // "COM3\0X". No new Bind is needed, since the plug-in's view already points at this array.
    memcpy(device.config.comPort, c.field.data(), 6);
    int changed = 0;
    EXPECT_TRUE(cf_PortDialog(cf_Module(), device, &changed, [&](QWidget* w) {
      QComboBox* list = cf_Child<QComboBox>(w, "601");
      ASSERT_NE(list, nullptr);
      c.choose(list);
      cf_Finish(w, c.close);
    }));
    EXPECT_EQ(cf_Hex(device.PortField()), cf_Hex(c.after));
    EXPECT_EQ(changed, c.changed);
  }
}

// --- The value type of a channel ---------------------------------------------------------------

TEST_F(CfTest, TheValueTypeDialogEditsTheRecordsOwnByte) {
  // recordKind is stored in the record, while kind is the argument given to the export. A selected
  // of -1 means that no item is chosen.
  struct Case {
    const char* what;
    uint8_t recordKind;
    int kind;
    uint8_t valueType;
    std::function<void(QComboBox*)> choose;
    Close close;
    std::vector<std::string> items;
    int selected;  // shown at first
    uint8_t after;
    int changed;
  };
  auto keys = [](std::vector<Qt::Key> ks) {
    return [ks](QComboBox* list) {
      for (Qt::Key k : ks) QTest::keyClick(list, k);
    };
  };
  // The chosen index becomes the value-type byte: from 2, Down stores 3. For kind 0x102 the low
  // byte is 2, which picks the analogue output names, and End stores their last index, 2. With an
  // empty list, or with byte 7 against three names, nothing is selected and accepting leaves the
  // byte as it was.
  const Case cases[] = {
      {"a new choice", 0, 0, 2, keys({Qt::Key_Down}), Close::Return, kAiNames, 2, 3, 1},
      {"a choice in the popup", 0, 0, 2, [](QComboBox* l) { cf_PickInPopup(l, 8); },
       Close::OkButton, kAiNames, 2, 8, 1},
      {"the same choice again", 0, 0, 2, keys({Qt::Key_Down, Qt::Key_Up}), Close::Return,
       kAiNames, 2, 2, 0},
      {"a choice, then Escape", 0, 0, 2, keys({Qt::Key_Down}), Close::Escape, kAiNames, 2, 2, 0},
      {"a choice, then Cancel", 0, 0, 2, keys({Qt::Key_Down}), Close::CancelButton, kAiNames, 2,
       2, 0},
      // The caller's kind names the list, the record's own kind finds the byte (192 here).
      {"a digital record under an analogue kind", CHAN_KIND_DI, 0, 1, keys({Qt::Key_Down}),
       Close::OkButton, kAiNames, 1, 2, 1},
      {"only the low byte of the kind", CHAN_KIND_AO, 0x102, 0, keys({Qt::Key_End}),
       Close::Return, kAoNames, 0, 2, 1},
      {"counter inputs have no list", CHAN_KIND_CI, CHAN_KIND_CI, 0, keys({Qt::Key_Down}),
       Close::Return, {}, -1, 0, 0},
      {"a byte past the list", CHAN_KIND_AO, CHAN_KIND_AO, 7, keys({}), Close::Return, kAoNames,
       -1, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelRecord rec = cf_Record(c.recordKind, c.valueType);
    // The offset at which a record of the opposite sort, analogue or digital, keeps its value
    // type.
    const uint32_t other = (c.recordKind & 1) ? CHAN_A(device) : CHAN_D(device);
    // A marker there reveals a write to the wrong offset. It has to be set before expected is
    // copied, so that the comparison of whole records covers it.
    rec.bytes[other] = 0xEE;
    ChannelRecord expected = rec;
    expected.bytes[(c.recordKind & 1) ? CHAN_D(device) : CHAN_A(device)] = c.after;
    QWidget parent;
    parent.setGeometry(100, 100, 600, 400);
    parent.show();
    int changed = 0;
    std::vector<std::string> items;
    // Neither a valid index nor the -1 of an empty selection, so a script that stops early cannot
    // pass for a dialog without a selection.
    int selected = -2;
    EXPECT_TRUE(cf_ValueTypeDialog(cf_Module(), &parent, c.kind, &rec, &changed, [&](QWidget* w) {
      EXPECT_EQ(w->windowTitle().toStdString(), "Device Specific Configuration");
      EXPECT_EQ(w->parentWidget(), &parent);
      QComboBox* list = cf_Child<QComboBox>(w, "1081");
      ASSERT_NE(list, nullptr);
      items = cf_Items(list);
      selected = list->currentIndex();
      c.choose(list);
      cf_Finish(w, c.close);
    }));
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(memcmp(&rec, &expected, sizeof rec), 0) << "value type " << int(cf_ValueType(rec));
    EXPECT_EQ(changed, c.changed);
  }
}

TEST_F(CfTest, TheChangedFlagIsNeverCleared) {
  // The flag starts at 1, and neither dialog below changes anything. Both must leave it set, so
  // that a caller can pass one flag through several dialogs and still learn of an earlier change.
  ChannelRecord rec = cf_Record(CHAN_KIND_AI, 1);
  int changed = 1;
  EXPECT_TRUE(cf_ValueTypeDialog(cf_Module(), nullptr, 0, &rec, &changed,
                                 [](QWidget* w) { cf_Finish(w, Close::Return); }));
  EXPECT_EQ(changed, 1);
  CfTestDevice device("COM3");
  EXPECT_TRUE(cf_PortDialog(cf_Module(), device, &changed,
                            [](QWidget* w) { cf_Finish(w, Close::Escape); }));
  EXPECT_EQ(changed, 1);
}

// --- Paste -----------------------------------------------------------------------------------

TEST_F(CfTest, PasteCopiesWholeRecordsOfOneKindAndRefusesOthers) {
  const CfModule& m = cf_Module();
  // Fills every byte with one value and then sets the kind, so two records with different fills
  // differ everywhere else and a partial copy would show.
  auto filled = [](uint8_t kind, uint8_t fill) {
    ChannelRecord r;
    memset(r.bytes, fill, sizeof r.bytes);
    r.bytes[CHAN_A(type)] = kind;
    return r;
  };
  // Within one kind: all 216 bytes, no window.
  ChannelRecord dst = filled(CHAN_KIND_AO, 0x11), src = filled(CHAN_KIND_AO, 0x22);
  int changed = 0;
  // Within one kind the export returns without running an event loop, so cf_Modal stops its zero
  // timer before it can fire and returns false. The script is there only to close a window that
  // should not have come up.
  EXPECT_FALSE(cf_Modal(
      [&] { m.pasteChannel(nullptr, nullptr, nullptr, nullptr, &dst, &src, &changed); },
      [](QWidget* w) { cf_Finish(w, Close::Escape); }));
  EXPECT_EQ(memcmp(&dst, &src, sizeof dst), 0);
  EXPECT_EQ(changed, 1);
  // Onto itself.
  changed = 0;
  ChannelRecord self = filled(CHAN_KIND_DI, 0x33);
  const ChannelRecord selfWas = self;
  m.pasteChannel(nullptr, nullptr, nullptr, nullptr, &self, &self, &changed);
  EXPECT_EQ(memcmp(&self, &selfWas, sizeof self), 0);
  // Paste sets the flag even when no byte differs, unlike the dialogs, where choosing the same
  // value again leaves it at 0.
  EXPECT_EQ(changed, 1);

  // Each pair is destination, then source. AI and AO keep their value type at the same offset and
  // are still refused in both directions: the kinds must be equal, not just alike in layout.
  const std::pair<uint8_t, uint8_t> kinds[] = {
      {CHAN_KIND_AI, CHAN_KIND_AO}, {CHAN_KIND_AO, CHAN_KIND_AI}, {CHAN_KIND_AI, CHAN_KIND_DI},
      {CHAN_KIND_DO, CHAN_KIND_DI}, {CHAN_KIND_CI, CHAN_KIND_DC}};
  for (auto [to, from] : kinds) {
    SCOPED_TRACE(testing::Message() << "kind " << int(from) << " onto " << int(to));
    ChannelRecord d = filled(to, 0x44), s = filled(from, 0x55);
    const ChannelRecord dWas = d, sWas = s;
    // The pastes above left the flag at 1; without this reset the check for 0 below would fail.
    changed = 0;
    EXPECT_TRUE(cf_Modal(
        [&] { m.pasteChannel(nullptr, nullptr, nullptr, nullptr, &d, &s, &changed); },
        [](QWidget* w) {
          auto* box = qobject_cast<QMessageBox*>(w);
          ASSERT_NE(box, nullptr);
          EXPECT_EQ(box->text().toStdString(),
                    "Error - Can not paste channels of different types.");
          EXPECT_EQ(box->icon(), QMessageBox::Warning);
          EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
          QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        }));
    EXPECT_EQ(memcmp(&d, &dWas, sizeof d), 0);
    EXPECT_EQ(memcmp(&s, &sWas, sizeof s), 0);
    EXPECT_EQ(changed, 0);
  }
}

// --- Help ------------------------------------------------------------------------------------

namespace {

// Asks for help in a dialog by the Help button or by F1, and returns the help window's title
// and text ("" when no help window came up); then closes the dialog.
std::pair<std::string, std::string> cf_AskHelp(QWidget* w, bool byF1) {
  if (byF1) {
    QWidget* focus = w->focusWidget() ? w->focusWidget() : w;
    QTest::keyClick(focus, Qt::Key_F1);
  } else {
    QTest::mouseClick(cf_Child<QPushButton>(w, "57670"), Qt::LeftButton);
  }
  std::pair<std::string, std::string> got;
  // The help window is a child of the dialog, found by its object name. It is looked up at once,
  // so it has to be showing by the time the click or key press returns.
  auto* help = w->findChild<QTextBrowser*>(QStringLiteral("help"));
  if (help && help->isVisible()) {
    EXPECT_TRUE(help->isWindow());
    got = {help->windowTitle().toStdString(), help->toPlainText().toStdString()};
  }
  // Sent to the dialog and not to the help window. If help blocked the dialog, it would stay open
  // and cf_Modal would report it.
  QTest::keyClick(w, Qt::Key_Escape);  // the dialog still answers
  return got;
}

}  // namespace

TEST_F(CfTest, HelpAndF1ShowEachDialogsTopic) {
  for (bool byF1 : {false, true}) {
    SCOPED_TRACE(byF1 ? "F1" : "Help");
    // A named port matters here: an empty one would be filled in before the dialog shows and would
    // set the flag that is expected to stay 0.
    CfTestDevice device("COM3");
    int changed = 0;
    std::pair<std::string, std::string> port, channel;
    EXPECT_TRUE(cf_PortDialog(cf_Module(), device, &changed,
                              [&](QWidget* w) { port = cf_AskHelp(w, byF1); }));
    EXPECT_EQ(port.first, "DOVU Device: Serial Port");
    EXPECT_NE(port.second.find("Advanced Device Specific Configuration"), std::string::npos);
    ChannelRecord rec = cf_Record(CHAN_KIND_AI, 0);
    EXPECT_TRUE(cf_ValueTypeDialog(cf_Module(), nullptr, 0, &rec, &changed,
                                   [&](QWidget* w) { channel = cf_AskHelp(w, byF1); }));
    EXPECT_EQ(channel.first, "DOVU Channel: Value Type");
    EXPECT_NE(channel.second.find("Value Type"), std::string::npos);
    EXPECT_EQ(changed, 0);
  }
}

// The topics are looked for beside the plug-in's own file, wherever it was loaded from; where
// they are missing, help quietly shows nothing and the dialog goes on.
TEST_F(CfTest, HelpComesFromBesideThePluginAndIsQuietWhenMissing) {
  namespace fs = std::filesystem;
  // One folder gets the value-type topic only, the other no help at all, so both a found and a
  // missing topic are covered for each way of asking.
  const fs::path moved = fs::path(test_Root()) / "moved", bare = fs::path(test_Root()) / "bare";
  fs::create_directories(moved / "tarix_CF.help" / "html");
  fs::create_directories(bare);
  // Copies are separate files to dlopen, so each loads as a library of its own with its own path,
  // next to the one that cf_Module keeps loaded.
  fs::copy_file(cf_ModulePath(), moved / "tarix_CF.so");
  fs::copy_file(cf_ModulePath(), bare / "tarix_CF.so");
  test_WriteFile((moved / "tarix_CF.help/html/tarix_Chan_Spec.htm").string(),
                 "<html><head><title>Moved topic</title></head><body>moved</body></html>");
  for (const fs::path& dir : {moved, bare}) {
    SCOPED_TRACE(dir.string());
    CfModule m = cf_Load((dir / "tarix_CF.so").string());
    ASSERT_NE(m.handle, nullptr) << dlerror();
    ChannelRecord rec = cf_Record(CHAN_KIND_AI, 0);
    int changed = 0;
    for (bool byF1 : {false, true}) {
      // The placeholder keeps an empty title meaningful: it can only come from cf_AskHelp having
      // found no help window, not from a script that never ran.
      std::pair<std::string, std::string> got{"?", "?"};
      EXPECT_TRUE(cf_ValueTypeDialog(m, nullptr, 0, &rec, &changed,
                                     [&](QWidget* w) { got = cf_AskHelp(w, byF1); }));
      // The title comes from the topic's own title element, which shows that the file written
      // beside the copy was read.
      EXPECT_EQ(got.first, dir == moved ? "Moved topic" : "");
      // The port dialog's topic is not in either folder.
      CfTestDevice device("COM3");
      EXPECT_TRUE(cf_PortDialog(m, device, &changed,
                                [&](QWidget* w) { got = cf_AskHelp(w, byF1); }));
      EXPECT_EQ(got.first, "");
    }
    EXPECT_EQ(changed, 0);
    // The function pointers in m are dead after this, so it has to follow the last dialog of the
    // round; the next round loads its own copy.
    dlclose(m.handle);
  }
}
