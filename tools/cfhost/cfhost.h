// cfhost, a stand-in for the suite's configuration tool: one device's configuration folder in a
// window, read through the framework's loaders, edited through the driver's configuration
// plug-in (the device dialog, each channel's dialog, paste) and written back through the
// framework's savers. A library, so that the tests drive the same window with Qt Test.
#pragma once

#include "configdll/tarix_cf.h"
#include "framework/config/chanrec.h"
#include "framework/shm/directory.h"

#include <QWidget>

#include <array>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QTabWidget;
class QTreeWidget;

// The plug-in's exports, bound by name.
struct CfHostPlugin {
  void* handle = nullptr;
  DLL_ConfigAdvanDevSpecific_fn* configAdvanDevSpecific = nullptr;
  DLL_ConfigChanDevSpecific_fn* configChanDevSpecific = nullptr;
  DLL_PasteChannel_fn* pasteChannel = nullptr;
  GetChannelAttributeTitle_fn* attributeTitle = nullptr;
  GetChannelAttributeText_fn* attributeText = nullptr;
};

// The kinds a device folder can hold channel files for ("ai" .. "ci", "dc").
constexpr int CFHOST_KINDS = 6;

// The plug-in of a folder's driver: "<first five characters of the driver code>_CF.so" in dir.
// The driver code is the folder's last component cut at its last '_'. "" when the folder names
// no plain driver code.
std::string cfhost_PluginPath(const std::string& dir, const std::string& folder);

class CfHostWindow : public QWidget {
 public:
  // Loads the folder's device record and channel files and the plug-in; NULL with the reason
  // in *error when the folder, a file of it or the plug-in fails. A channel file that holds more
  // channels than a table can count (65535) is refused before it is read.
  static std::unique_ptr<CfHostWindow> open(const std::string& folder, const std::string& plugin,
                                            std::string* error);
  ~CfHostWindow() override;

  // The plug-in's dialogs and paste; the views follow what they changed.
  void editDevice();
  void editChannel(int kind, int index);
  void copyChannel(int kind, int index);
  void pasteChannel(int kind, int index);
  // Writes what changed through the savers: 0, or -1 with the reason in *error, which names the
  // file that failed, the files saved before it and those not tried (what was written stays
  // written; what failed or was not tried stays marked as changed).
  int save(std::string* error);
  bool modified() const;

  const std::string& folder() const { return folder_; }
  const char* port() const { return device_.comPort; }
  const std::vector<ChannelRecord>& channels(int kind) const { return channels_[kind]; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  CfHostWindow(const std::string& folder, const CfHostPlugin& plugin);
  int load(std::string* error);
  void build();
  void showPort();
  void showChannel(int kind, int index);
  void markChanged();
  // The kind and channel selected in the window; false when none.
  bool selected(int* kind, int* index) const;

  std::string folder_;
  CfHostPlugin plugin_;
  uint8_t config_[DEVICE_CONFIG_SIZE] = {};
  std::array<std::vector<ChannelRecord>, CF_KINDS> channels_;
  std::array<bool, CF_KINDS> hasFile_ = {};
  CfDevice device_{};
  bool deviceChanged_ = false;
  std::array<bool, CF_KINDS> kindChanged_ = {};
  bool haveClip_ = false;
  ChannelRecord clip_{};

  QLabel* portLabel_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  std::array<QTreeWidget*, CF_KINDS> views_ = {};
};
