// The plug-in's windows on Qt Widgets: the serial port dialog (template 133), the value-type
// dialog (template 132), the paste error box and the help viewer. The dialogs are laid out from
// their templates in dialog units of the dialog's font, so they keep their proportions with any
// font the desktop gives them.
#include "configdll/cf_int.h"
#include "configdll/tarix_cf.h"

#include "framework/config/chanrec.h"
#include "framework/sys/path.h"
#include "platform/serial.h"
#include "scanner/dovu_names.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVariant>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Control ids of the templates; the widgets carry them as object names.
const char ID_OK[] = "1";
const char ID_CANCEL[] = "2";
const char ID_HELP[] = "57670";
const char ID_PORT_LABEL[] = "1021";
const char ID_PORT_LIST[] = "601";
const char ID_VALUE_TYPE_LABEL[] = "1080";
const char ID_VALUE_TYPE_LIST[] = "1081";

const char kPortTopic[] = "tarix_Advanced_Spec.htm";
const char kValueTypeTopic[] = "tarix_Chan_Spec.htm";

// What the system's list of serial ports can hand over: a value name of at most 99 characters
// (the device) and data of at most 10 bytes with the terminator (the port name).
constexpr size_t CF_PORT_DEVICE_ROOM = 100;
constexpr size_t CF_PORT_DATA_ROOM = 10;
constexpr size_t CF_PORT_TEXT = 8;  // the working copy: at most 7 characters and a terminator

// --- Dialog units ----------------------------------------------------------------------------

// A dialog unit is a quarter of the font's average character width across and an eighth of its
// height down, as the templates measure their controls; rounded as MulDiv rounds.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font) {
    QFontMetrics fm(font);
    int w = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    cx_ = (w / 26 + 1) / 2;
    cy_ = fm.height();
  }
  int x(int du) const { return (du * cx_ + 2) / 4; }
  int y(int du) const { return (du * cy_ + 4) / 8; }
  QRect rect(int x0, int y0, int w, int h) const { return QRect(x(x0), y(y0), x(w), y(h)); }

 private:
  int cx_;
  int cy_;
};

// --- Common dialog frame: fixed size, OK/Cancel/Help, F1 ---------------------------------------

class CfDialog : public QDialog {
 public:
  CfDialog(QWidget* parent, const char* caption, int w, int h, const char* topic)
      : QDialog(parent), units_(font()), topic_(topic) {
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromLatin1(caption));
    setFixedSize(units_.x(w), units_.y(h));
  }

 protected:
  virtual void onOk() = 0;

  QPushButton* addButton(const char* id, const char* text, int x, int y) {
    auto* b = new QPushButton(QString::fromLatin1(text), this);
    b->setObjectName(QLatin1String(id));
    b->setGeometry(units_.rect(x, y, 42, 14));
    return b;
  }
  // The three buttons of both templates, in their tab order.
  void addButtons(int okX, int cancelX, int helpX, int y) {
    QPushButton* ok = addButton(ID_OK, "&OK", okX, y);
    ok->setDefault(true);
    QPushButton* cancel = addButton(ID_CANCEL, "&Cancel", cancelX, y);
    QPushButton* help = addButton(ID_HELP, "Help", helpX, y);
    connect(ok, &QPushButton::clicked, this, [this] { onOk(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this, [this] { showHelp(); });
  }
  QLabel* addLabel(const char* id, const char* text, int x, int y, int w, int h) {
    auto* l = new QLabel(QString::fromLatin1(text), this);
    l->setObjectName(QLatin1String(id));
    l->setGeometry(units_.rect(x, y, w, h));
    return l;
  }
  // A drop-down list: its closed height is the font's, as a combo box's edit field is.
  QComboBox* addList(const char* id, int x, int y, int w) {
    auto* c = new QComboBox(this);
    c->setObjectName(QLatin1String(id));
    c->setGeometry(units_.x(x), units_.y(y), units_.x(w), c->sizeHint().height());
    return c;
  }

  void keyPressEvent(QKeyEvent* e) override {
    if (e->matches(QKeySequence::HelpContents) || e->key() == Qt::Key_Help) {
      showHelp();
      return;
    }
    QDialog::keyPressEvent(e);
  }

  const DialogUnits units_;

 private:
  // The dialog's topic in a window of its own that belongs to the dialog (so the modal dialog
  // does not block it, and it goes with the dialog). Help that is not installed shows nothing.
  void showHelp() {
    const std::string& folder = cf_HelpFolder();
    if (folder.empty()) return;
    const QString path = QFile::decodeName(folder.c_str()) + QStringLiteral("/html/") +
                         QLatin1String(topic_);
    QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) return;
    if (!help_) {
      help_ = new QTextBrowser(this);
      help_->setWindowFlags(Qt::Window);
      help_->setObjectName(QStringLiteral("help"));
      help_->resize(units_.x(280), units_.y(200));
      connect(help_, &QTextBrowser::sourceChanged, help_,
              [b = help_] { b->setWindowTitle(b->documentTitle()); });
    }
    help_->setSource(QUrl::fromLocalFile(path));
    help_->setWindowTitle(help_->documentTitle());
    help_->show();
    help_->activateWindow();
  }

  const char* topic_;
  QTextBrowser* help_ = nullptr;
};

// --- Port list -------------------------------------------------------------------------------

bool cf_AsciiLess(const QByteArray& a, const QByteArray& b) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [&](char x, char y) { return uint8_t(fold(x)) < uint8_t(fold(y)); });
}

bool cf_StartsWithNoCase(const QByteArray& text, const char* prefix) {
  size_t n = strlen(prefix);
  if (size_t(text.size()) < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = text[qsizetype(i)], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// A sorted list, as the template's combo box sorts itself: ASCII case-insensitive, a name after
// the ones equal to it.
void cf_AddSorted(QComboBox* list, const QByteArray& name) {
  int at = 0;
  while (at < list->count() && !cf_AsciiLess(name, list->itemText(at).toLatin1())) ++at;
  list->insertItem(at, QString::fromLatin1(name));
}

// Names an empty port field after the tool's default port. A name that does not fit the field
// would be cut into the name of another port: then the field stays empty.
void cf_NameDefaultPort(char* field, int* changed) {
  long long port = 1;
  QVariant v = QCoreApplication::instance()->property(CF_PROP_DEFAULT_PORT);
  bool ok = false;
  long long n = v.isValid() ? v.toLongLong(&ok) : 0;
  if (ok) port = n;
  if (port < 0 || port > 999) return;
  char text[CF_PORT_TEXT];
  snprintf(text, sizeof text, "COM%lld", port);
  memset(field, 0, CF_PORT_FIELD);
  memcpy(field, text, strlen(text));
  *changed = 1;
}

bool cf_ComputerIsLocal() {
  QVariant v = QCoreApplication::instance()->property(CF_PROP_COMPUTER_NAME);
  QByteArray name = v.toString().toUtf8();
  return net_IsLocalHost(name.constData()) != 0;
}

// --- Dialog 133: the serial port ---------------------------------------------------------------

class CAdvanceSpec : public CfDialog {
 public:
  CAdvanceSpec(CfDevice* device, int* changed)
      : CfDialog(nullptr, "Advanced Device Specific Configuration", 203, 88, kPortTopic),
        device_(device),
        changed_(changed) {
    // Named and flagged before the dialog shows, so that it stays even after Cancel.
    if (device_->comPort[0] == '\0') cf_NameDefaultPort(device_->comPort, changed_);
    memset(portText_, 0, sizeof portText_);
    memcpy(portText_, device_->comPort, CF_PORT_FIELD);

    auto* group = new QGroupBox(QStringLiteral("Communication Settings"), this);
    group->setGeometry(units_.rect(13, 11, 166, 43));
    QLabel* label = addLabel(ID_PORT_LABEL, "&Port:", 38, 30, 32, 9);
    portList_ = addList(ID_PORT_LIST, 85, 29, 57);
    label->setBuddy(portList_);
    addButtons(22, 75, 127, 61);
    connect(portList_, &QComboBox::activated, this, [this](int i) { onSelchangePort(i); });
    fillPortList();
    // No owner of its own: centred over the tool's active window.
    if (QWidget* owner = QApplication::activeWindow())
      move(owner->frameGeometry().center() - rect().center());
  }

 private:
  // The ports of this computer, and the current port whether listed or not, with the current
  // one selected. The first entry that does not fit what the list can hand over ends it.
  void fillPortList() {
    bool found = false;
    std::vector<OsPortEntry> ports;
    if (cf_ComputerIsLocal() && os_PortList(&ports) == 0) {
      for (const OsPortEntry& p : ports) {
        if (p.device.size() >= CF_PORT_DEVICE_ROOM || p.name.size() + 1 > CF_PORT_DATA_ROOM) break;
        if (p.name.size() > CF_PORT_FIELD) continue;
        cf_AddSorted(portList_, QByteArray::fromStdString(p.name));
        if (p.name == portText_) found = true;
      }
    }
    if (!found) cf_AddSorted(portList_, QByteArray(portText_));
    int sel = -1;
    for (int i = 0; i < portList_->count() && sel < 0; ++i)
      if (cf_StartsWithNoCase(portList_->itemText(i).toLatin1(), portText_)) sel = i;
    portList_->setCurrentIndex(sel);
  }

  void onSelchangePort(int index) {
    QByteArray t = portList_->itemText(index).toLatin1();
    memset(portText_, 0, sizeof portText_);
    memcpy(portText_, t.constData(), std::min<size_t>(size_t(t.size()), CF_PORT_TEXT - 1));
  }

  void onOk() override {
    size_t n = strnlen(portText_, CF_PORT_FIELD);
    if (n != strnlen(device_->comPort, CF_PORT_FIELD) || memcmp(portText_, device_->comPort, n)) {
      memset(device_->comPort, 0, CF_PORT_FIELD);
      memcpy(device_->comPort, portText_, n);
      *changed_ = 1;
    }
    accept();
  }

  CfDevice* device_;
  int* changed_;
  char portText_[CF_PORT_TEXT];
  QComboBox* portList_;
};

// --- Dialog 132: the value type of one channel ---------------------------------------------------

class CChanDevSpec : public CfDialog {
 public:
  CChanDevSpec(QWidget* parent, int kind, ChannelRecord* rec, int* changed)
      : CfDialog(parent, "Device Specific Configuration", 277, 75, kValueTypeTopic),
        valueType_(rec->bytes + cf_ValueTypeOffset(rec)),
        changed_(changed),
        selection_(*valueType_) {
    addLabel(ID_VALUE_TYPE_LABEL, "Value Type", 24, 16, 42, 10);
    typeList_ = addList(ID_VALUE_TYPE_LIST, 72, 14, 183);
    addButtons(54, 110, 166, 42);
    // The list is not sorted: an item's position is its value-type number. A byte names at
    // most 256 of them.
    for (int i = 0; i < 256; ++i) {
      const char* name = dovu_ValueTypeName(static_cast<uint8_t>(kind), static_cast<uint8_t>(i));
      if (!name) break;
      typeList_->addItem(QString::fromLatin1(name));
    }
    // A byte past the list leaves no selection; the byte itself stays what OK compares with.
    typeList_->setCurrentIndex(selection_ < typeList_->count() ? selection_ : -1);
    connect(typeList_, &QComboBox::activated, this, [this](int i) { selection_ = i; });
  }

 private:
  void onOk() override {
    if (selection_ != *valueType_) {
      *valueType_ = static_cast<uint8_t>(selection_);
      *changed_ = 1;
    }
    accept();
  }

  uint8_t* valueType_;
  int* changed_;
  int selection_;
  QComboBox* typeList_;
};

// Found while the plug-in is loaded, before the tool can change its current folder under a
// relative load name.
[[maybe_unused]] const bool g_helpFolderFound = !cf_HelpFolder().empty();

}  // namespace

void cf_RunPortDialog(CfDevice* device, int* changed) {
  CAdvanceSpec dialog(device, changed);
  dialog.exec();
}

void cf_RunValueTypeDialog(void* parent, int, int kind, ChannelRecord* rec, int* changed) {
  CChanDevSpec dialog(static_cast<QWidget*>(parent), kind, rec, changed);
  dialog.exec();
}

void cf_ShowWarning(int id) {
  QMessageBox box(QMessageBox::Warning, QGuiApplication::applicationDisplayName(),
                  QString::fromLatin1(cf_String(id)), QMessageBox::Ok,
                  QApplication::activeWindow());
  box.exec();
}

const std::string& cf_HelpFolder() {
  static std::once_flag once;
  static std::string folder;
  std::call_once(once, [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&cf_HelpFolder), &info) || !info.dli_fname) return;
    char* real = realpath(info.dli_fname, nullptr);
    if (!real) return;
    std::string path = real;
    free(real);
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
    folder = path + ".help";
  });
  return folder;
}
