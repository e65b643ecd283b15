/*
 * Shows one device's configuration folder in a Qt window and lets a plug-in, loaded at run time,
 * edit the records in memory. open() binds the plug-in's functions, then load() fills the buffers
 * and build() makes the widgets from them, in that order. The plug-in edits config_ and channels_
 * in place, partly through pointers in device_, so these buffers must not move or change size
 * after load(). Each plug-in edit reports whether it changed something; those flags drive the
 * title's mark, the question on closing and the choice of files in save().
 */
#include "tools/cfhost/cfhost.h"

#include "extdll/tarix_ex.h"
#include "framework/config/chancfg.h"
#include "framework/config/chansave.h"
#include "framework/config/devcfg.h"
#include "framework/config/devsave.h"
#include "platform/winerr.h"

#include <QCloseEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

// The order must match the header labels in build(); COL_COUNT is the number of columns.
enum Column { COL_CHANNEL, COL_TAG, COL_DESCRIPTION, COL_ATTRIBUTE, COL_COUNT };

// F is deduced from the field that out points to, so the cast follows that field's declared
// function type. False when the library has no such name.
template <typename F>
bool cfhost_Bind(void* handle, const char* name, F** out) {
  *out = reinterpret_cast<F*>(dlsym(handle, name));
  return *out != nullptr;
}

// The text of a Windows error number as the platform layer gives them: the system's text of the
// Linux error it stands for, or what the framework's own numbers mean. "" when there is none.
std::string cfhost_ErrorText(int code) {
  switch (uint32_t(code)) {
    case winerr::HANDLE_EOF: return "the file ends early";
    case winerr::INVALID_DATA: return "the data are invalid";
    case winerr::XML_PARSE_ERROR: return "the XML cannot be parsed";
    default: break;
  }
  int sysErr = 0;
  // With this bit set the low 12 bits are the Linux error itself, so no search is needed.
  if (uint32_t(code) & winerr::LINUX_BIT) {
    sysErr = code & 0xFFF;
  } else {
    // Several Linux errors share a number: the first of these that maps to it speaks for it.
    for (int e : {ENOENT, EACCES, ENOTDIR, EISDIR, ENOSPC, EEXIST, EROFS})
      if (os_WinError(e) == uint32_t(code)) {
        sysErr = e;
        break;
      }
    // Runs only when the short list gave nothing, and stops at the first match because sysErr is
    // then no longer 0.
    for (int e = 1; !sysErr && e < 4096; ++e)
      if (os_WinError(e) == uint32_t(code)) sysErr = e;
  }
  if (!sysErr) return "";
  // The text follows "what: " in a message, so its capital goes: "No such file or directory"
  // becomes "no such file or directory".
  std::string text = strerror(sysErr);
  if (!text.empty()) text[0] = char(tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "what: text (error N)".
std::string cfhost_Error(const std::string& what, int code) {
  std::string text = cfhost_ErrorText(code);
  return what + (text.empty() ? "" : ": " + text) + " (error " + std::to_string(code) + ")";
}

}  // namespace

// For example, a last component "ABCDEFG_01" is cut to "ABCDEFG" and gives dir + "/ABCDE_CF.so". A
// name without '_' is used whole, and one such as "_01" leaves no code and gives "".
std::string cfhost_PluginPath(const std::string& dir, const std::string& folder) {
  std::vector<char> last(folder.size() + 1);
  std::string code = cfg_LastComponent(folder.c_str(), last.data(), last.size());
  size_t us = code.rfind('_');
  if (us != std::string::npos) code.erase(us);
  if (code.empty()) return "";
  // The whole code is checked, not just the five characters used, so a dot or a space anywhere in
  // it gives "".
  for (char c : code)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return "";
  return dir + "/" + code.substr(0, 5) + "_CF.so";
}

std::unique_ptr<CfHostWindow> CfHostWindow::open(const std::string& folder,
                                                 const std::string& plugin, std::string* error) {
  // The folder first: a missing one is the folder's fault, not its files' nor the plug-in's.
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    *error = cfhost_Error(folder + " cannot be opened", int(os_WinError(errno)));
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = folder + " is not a folder";
    return nullptr;
  }
  CfHostPlugin p;
  // RTLD_NOW makes a plug-in with unresolved functions fail here, with a text from dlerror(),
  // rather than at a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded
  // afterwards.
  p.handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!p.handle) {
    *error = dlerror();
    return nullptr;
  }
  // All five are required, because the rest of the class calls them without testing for null.
  if (!cfhost_Bind(p.handle, "DLL_ConfigAdvanDevSpecific", &p.configAdvanDevSpecific) ||
      !cfhost_Bind(p.handle, "DLL_ConfigChanDevSpecific", &p.configChanDevSpecific) ||
      !cfhost_Bind(p.handle, "DLL_PasteChannel", &p.pasteChannel) ||
      !cfhost_Bind(p.handle, "GetChannelAttributeTitle", &p.attributeTitle) ||
      !cfhost_Bind(p.handle, "GetChannelAttributeText", &p.attributeText)) {
    *error = plugin + ": not a configuration plug-in";
    dlclose(p.handle);
    return nullptr;
  }
  // The window owns the handle from here on: when load() fails, its destructor closes the plug-in.
  // Before this point each failing return has to do so itself.
  std::unique_ptr<CfHostWindow> w(new CfHostWindow(folder, p));
  if (w->load(error) != 0) return nullptr;
  w->build();
  return w;
}

CfHostWindow::CfHostWindow(const std::string& folder, const CfHostPlugin& plugin)
    : folder_(folder), plugin_(plugin) {}

// The child widgets are deleted after this body, by QWidget's destructor. They hold QString copies
// of the plug-in's texts, so they do not need the library any more.
CfHostWindow::~CfHostWindow() {
  // The plug-in's windows are gone with their calls; nothing of it outlives this window.
  if (plugin_.handle) dlclose(plugin_.handle);
}

// A failure can leave some kinds loaded and device_ not filled in; open() then drops the whole
// window.
int CfHostWindow::load(std::string* error) {
  if (cfg_LoadDeviceRecord(folder_.c_str(), config_, sizeof config_, nullptr, 0, nullptr) != 0) {
    *error = cfhost_Error(folder_ + "/config cannot be read", errno);
    return -1;
  }
  for (int kind = 0; kind < CFHOST_KINDS; ++kind) {
    std::string file = folder_ + "/" + shm_SectionName(kind);
    struct stat st;
    if (stat(file.c_str(), &st) != 0) continue;  // the device has no channels of this kind
    // Set even when the file holds no records, so that such a kind still gets a tab, with an empty
    // list.
    hasFile_[kind] = true;
    // The file holds no count: its records follow the stamp up to its end. A table counts its
    // channels in 16 bits, so a file that holds more is refused before anything of it is read.
    const uint64_t size = uint64_t(st.st_size);
    // The test comes first because the subtraction is unsigned and would wrap for a file shorter
    // than the stamp. The division drops an incomplete record at the end: two and a half records
    // count as 2.
    const uint64_t count = size > TIMESTAMP_SIZE ? (size - TIMESTAMP_SIZE) / CHANNEL_RECORD_SIZE : 0;
    if (count > UINT16_MAX) {
      *error = file + " holds " + std::to_string(count) + " channels, more than a table can count (" +
               std::to_string(UINT16_MAX) + ")";
      return -1;
    }
    channels_[kind].resize(size_t(count));
    if (count && cfg_LoadChannelConfig(folder_.c_str(), kind, channels_[kind].data(), 0, int(count),
                                       nullptr, 0, nullptr) != 0) {
      *error = cfhost_Error(file + " cannot be read", errno);
      return -1;
    }
  }
  // comPort points into config_, so a port changed through device_ is already in the buffer that
  // save() writes.
  device_.comPort = reinterpret_cast<char*>(config_ + DEVCFG_COM_PORT);
  for (int kind = 0; kind < CF_KINDS; ++kind) {
    // These pointers stay valid only while the vectors keep their size; code that adds or removes
    // channels has to set them again.
    device_.channels[kind] = channels_[kind].empty() ? nullptr : channels_[kind].data();
    device_.channelCount[kind] = static_cast<uint32_t>(channels_[kind].size());
  }
  return 0;
}

void CfHostWindow::build() {
  // Qt shows its mark for unsaved changes at "[*]" when markChanged() sets the window as modified.
  setWindowTitle(QStringLiteral("cfhost: %1[*]").arg(QFile::decodeName(folder_.c_str())));
  auto* top = new QVBoxLayout(this);

  auto* deviceRow = new QHBoxLayout;
  deviceRow->addWidget(new QLabel(QStringLiteral("Port:"), this));
  portLabel_ = new QLabel(this);
  portLabel_->setObjectName(QStringLiteral("port"));
  deviceRow->addWidget(portLabel_);
  deviceRow->addStretch();
  auto* device = new QPushButton(QStringLiteral("&Device..."), this);
  device->setObjectName(QStringLiteral("device"));
  deviceRow->addWidget(device);
  top->addLayout(deviceRow);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("kinds"));
  for (int kind = 0; kind < CFHOST_KINDS; ++kind) {
    if (!hasFile_[kind]) continue;
    auto* view = new QTreeWidget(tabs_);
    view->setObjectName(QString::fromLatin1(shm_SectionName(kind)));
    view->setRootIsDecorated(false);
    view->setColumnCount(COL_COUNT);
    view->setHeaderLabels({QStringLiteral("Channel"), QStringLiteral("Tag"),
                           QStringLiteral("Description"),
                           QString::fromLatin1(plugin_.attributeTitle(nullptr, nullptr, kind))});
    // The empty items and views_[kind] must be there before showChannel() runs, since it finds its
    // item through them and returns silently when there is none.
    for (size_t i = 0; i < channels_[kind].size(); ++i) new QTreeWidgetItem(view);
    views_[kind] = view;
    for (int i = 0; i < int(channels_[kind].size()); ++i) showChannel(kind, i);
    view->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    connect(view, &QTreeWidget::itemActivated, this, [this, kind, view](QTreeWidgetItem* item) {
      editChannel(kind, view->indexOfTopLevelItem(item));
    });
    tabs_->addTab(view, QString::fromLatin1(chan_KindTitle(kind)));
  }
  top->addWidget(tabs_);

  auto* buttons = new QHBoxLayout;
  auto add = [&](const char* name, const char* text) {
    auto* b = new QPushButton(QString::fromLatin1(text), this);
    b->setObjectName(QString::fromLatin1(name));
    buttons->addWidget(b);
    return b;
  };
  // The letters after '&' are Alt shortcuts and differ from button to button: H, C, P, S and Q
  // here, D for the device.
  QPushButton* channel = add("channel", "C&hannel...");
  QPushButton* copy = add("copy", "&Copy");
  QPushButton* paste = add("paste", "&Paste");
  buttons->addStretch();
  QPushButton* saveButton = add("save", "&Save");
  QPushButton* quit = add("quit", "&Quit");
  top->addLayout(buttons);

  connect(device, &QPushButton::clicked, this, [this] { editDevice(); });
  connect(channel, &QPushButton::clicked, this, [this] {
    int kind, index;
    if (selected(&kind, &index)) editChannel(kind, index);
  });
  connect(copy, &QPushButton::clicked, this, [this] {
    int kind, index;
    if (selected(&kind, &index)) copyChannel(kind, index);
  });
  connect(paste, &QPushButton::clicked, this, [this] {
    int kind, index;
    if (selected(&kind, &index)) pasteChannel(kind, index);
  });
  connect(saveButton, &QPushButton::clicked, this, [this] {
    std::string error;
    if (save(&error) != 0)
      QMessageBox::warning(this, windowTitle(), QString::fromStdString(error));
  });
  // Goes through close(), so closeEvent() still asks about unsaved changes.
  connect(quit, &QPushButton::clicked, this, &QWidget::close);
  showPort();
  resize(720, 420);
}

// The port may fill its field without a terminating NUL, so the length is limited to
// CF_PORT_FIELD.
void CfHostWindow::showPort() {
  portLabel_->setText(QString::fromLatin1(device_.comPort,
                                          int(strnlen(device_.comPort, CF_PORT_FIELD))));
}

// Does nothing for a kind without a view or an index outside its list. Channels are numbered from
// 1 on screen: index 0 shows as 1.
void CfHostWindow::showChannel(int kind, int index) {
  QTreeWidgetItem* item = views_[kind] ? views_[kind]->topLevelItem(index) : nullptr;
  if (!item) return;
  const ChannelRecord* rec = &channels_[kind][size_t(index)];
  const char* attr = plugin_.attributeText(nullptr, nullptr, kind, nullptr, rec);
  item->setText(COL_CHANNEL, QString::number(index + 1));
  item->setText(COL_TAG, QString::fromLatin1(chan_GetTag(rec)));
  item->setText(COL_DESCRIPTION, QString::fromLatin1(chan_GetDescription(rec)));
  item->setText(COL_ATTRIBUTE, attr ? QString::fromLatin1(attr) : QString());
}

// A tab's position is not its kind, because kinds without a file get no tab: with files for kinds
// 0 and 3 only, the second tab is kind 3. The kind is therefore looked up by the view's pointer.
// *kind and *index can be used only after true.
bool CfHostWindow::selected(int* kind, int* index) const {
  auto* view = qobject_cast<QTreeWidget*>(tabs_->currentWidget());
  if (!view || !view->currentItem()) return false;
  for (int k = 0; k < CF_KINDS; ++k)
    if (views_[k] == view) *kind = k;
  *index = view->indexOfTopLevelItem(view->currentItem());
  return *index >= 0;
}

void CfHostWindow::markChanged() { setWindowModified(modified()); }

bool CfHostWindow::modified() const {
  if (deviceChanged_) return true;
  for (bool k : kindChanged_)
    if (k) return true;
  return false;
}

void CfHostWindow::editDevice() {
  int changed = 0;
  plugin_.configAdvanDevSpecific(nullptr, &device_, &changed);
  // Only ever set here, not assigned: a later dialog closed without a change must not hide an
  // earlier unsaved one. save() clears it.
  if (changed) deviceChanged_ = true;
  showPort();
  markChanged();
}

void CfHostWindow::editChannel(int kind, int index) {
  // The index can be -1 when it comes from indexOfTopLevelItem(), and outside callers may pass
  // anything.
  if (kind < 0 || kind >= CF_KINDS || index < 0 || size_t(index) >= channels_[kind].size()) return;
  int changed = 0;
  plugin_.configChanDevSpecific(this, 0, kind, 0, &channels_[kind][size_t(index)], &changed);
  if (changed) kindChanged_[kind] = true;
  showChannel(kind, index);
  markChanged();
}

void CfHostWindow::copyChannel(int kind, int index) {
  if (kind < 0 || kind >= CF_KINDS || index < 0 || size_t(index) >= channels_[kind].size()) return;
  // A copy by value, so later edits of the source channel do not reach the clip. Its kind is not
  // kept.
  clip_ = channels_[kind][size_t(index)];
  haveClip_ = true;
}

void CfHostWindow::pasteChannel(int kind, int index) {
  if (!haveClip_ || kind < 0 || kind >= CF_KINDS || index < 0 ||
      size_t(index) >= channels_[kind].size())
    return;
  int changed = 0;
  // The plug-in gets the target record and the clip and does the paste itself. The clip stays, so
  // it can be pasted again.
  plugin_.pasteChannel(nullptr, nullptr, nullptr, nullptr, &channels_[kind][size_t(index)], &clip_,
                       &changed);
  if (changed) kindChanged_[kind] = true;
  showChannel(kind, index);
  markChanged();
}

// Stops at the first failure. With the device and kinds 0 and 2 changed and kind 0 failing,
// "config" is reported as saved and kind 2 as not tried; the next call starts again at kind 0.
int CfHostWindow::save(std::string* error) {
  // The changed files in the order they are written (-1: the device's "config").
  std::vector<int> todo;
  if (deviceChanged_) todo.push_back(-1);
  for (int kind = 0; kind < CF_KINDS; ++kind)
    if (kindChanged_[kind]) todo.push_back(kind);
  auto name = [](int k) { return std::string(k < 0 ? "config" : shm_SectionName(k)); };
  // Names the entries from "from" up to, but not including, "to"; an empty range gives "none".
  auto list = [&](size_t from, size_t to) {
    std::string names;
    for (size_t j = from; j < to; ++j) names += (names.empty() ? "" : ", ") + name(todo[j]);
    return names.empty() ? std::string("none") : names;
  };
  for (size_t i = 0; i < todo.size(); ++i) {
    const int k = todo[i];
    // One changed channel is enough to pass the kind's whole table to the saver, from index 0.
    int rc = k < 0 ? cfg_SaveDeviceRecord(nullptr, folder_.c_str(), config_, sizeof config_, nullptr,
                                          0, nullptr)
                   : cfg_UpdateChannelConfig(nullptr, folder_.c_str(), k, channels_[k].data(), 0,
                                             int(channels_[k].size()), nullptr, 0, nullptr);
    if (rc != 0) {
      // The others are left alone: a half-saved folder is what the user has to know about.
      *error = cfhost_Error(folder_ + "/" + name(k) + " cannot be written", errno) + ". Saved: " +
               list(0, i) + ". Not tried: " + list(i + 1, todo.size()) + ".";
      markChanged();
      return -1;
    }
    // Cleared file by file, so a failure further on leaves marked only what is still unsaved.
    if (k < 0) deviceChanged_ = false;
    else kindChanged_[k] = false;
  }
  markChanged();
  return 0;
}

void CfHostWindow::closeEvent(QCloseEvent* e) {
  if (!modified()) {
    e->accept();
    return;
  }
  auto answer = QMessageBox::question(
      this, windowTitle(), QStringLiteral("Save the changes to %1?").arg(QFile::decodeName(folder_.c_str())),
      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
  if (answer == QMessageBox::Cancel) {
    e->ignore();
    return;
  }
  if (answer == QMessageBox::Save) {
    std::string error;
    // A failed save keeps the window open; otherwise the unsaved changes would be lost with it.
    if (save(&error) != 0) {
      QMessageBox::warning(this, windowTitle(), QString::fromStdString(error));
      e->ignore();
      return;
    }
  }
  // Reached after a complete save or after Discard, which drops the edits and leaves the files as
  // they are.
  e->accept();
}
