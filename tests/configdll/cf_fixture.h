// The configuration plug-in's tests: the built tarix_CF.so loaded as the tool loads it, the tool's
// QApplication (offscreen unless the caller chose a platform), a device with its channels, the
// device folder's port links, and the driver for modal windows with its watchdog.
#pragma once

#include "configdll/tarix_cf.h"
#include "extdll/tarix_ex.h"
#include "framework/config/chanrec.h"
#include "support/testenv.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>

#include <gtest/gtest.h>

struct CfModule {
  void* handle = nullptr;
  DLL_ConfigAdvanDevSpecific_fn* configAdvanDevSpecific = nullptr;
  DLL_ConfigChanDevSpecific_fn* configChanDevSpecific = nullptr;
  DLL_Debug_Available_fn* debugAvailable = nullptr;
  DLL_ExportEx_fn* exportEx = nullptr;
  DLL_ImportEx_fn* importEx = nullptr;
  DLL_PasteChannel_fn* pasteChannel = nullptr;
  GetChannelAttributeTitle_fn* attributeTitle = nullptr;
  GetChannelAttributeText_fn* attributeText = nullptr;
};

inline std::string cf_ModulePath() { return test_BinPath("tarix_CF.so"); }

template <typename F>
F* cf_Sym(void* handle, const char* name) {
  return handle ? reinterpret_cast<F*>(dlsym(handle, name)) : nullptr;
}

// dlopen (RTLD_NOW | RTLD_LOCAL) of a plug-in file and dlsym of the eight exports.
inline CfModule cf_Load(const std::string& path) {
  CfModule m;
  m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  m.configAdvanDevSpecific =
      cf_Sym<DLL_ConfigAdvanDevSpecific_fn>(m.handle, "DLL_ConfigAdvanDevSpecific");
  m.configChanDevSpecific =
      cf_Sym<DLL_ConfigChanDevSpecific_fn>(m.handle, "DLL_ConfigChanDevSpecific");
  m.debugAvailable = cf_Sym<DLL_Debug_Available_fn>(m.handle, "DLL_Debug_Available");
  m.exportEx = cf_Sym<DLL_ExportEx_fn>(m.handle, "DLL_ExportEx");
  m.importEx = cf_Sym<DLL_ImportEx_fn>(m.handle, "DLL_ImportEx");
  m.pasteChannel = cf_Sym<DLL_PasteChannel_fn>(m.handle, "DLL_PasteChannel");
  m.attributeTitle = cf_Sym<GetChannelAttributeTitle_fn>(m.handle, "GetChannelAttributeTitle");
  m.attributeText = cf_Sym<GetChannelAttributeText_fn>(m.handle, "GetChannelAttributeText");
  return m;
}

// The built plug-in, loaded once per test process and kept loaded.
inline const CfModule& cf_Module() {
  static const CfModule m = cf_Load(cf_ModulePath());
  return m;
}

// A record of a kind with its value-type byte and Enable bit.
inline ChannelRecord cf_Record(uint8_t kind, uint8_t valueType, bool enabled = true) {
  ChannelRecord r{};
  r.bytes[CHAN_A(type)] = kind;
  chan_SetFlags(&r, enabled ? CHAN_A_ENABLE : 0);
  r.bytes[(kind & 1) ? CHAN_D(device) : CHAN_A(device)] = valueType;
  return r;
}

inline uint8_t cf_ValueType(const ChannelRecord& r) {
  return r.bytes[(r.bytes[CHAN_A(type)] & 1) ? CHAN_D(device) : CHAN_A(device)];
}

// The device being edited: its DeviceConfig, its channels per kind and the plug-in's view of it.
struct CfTestDevice {
  DeviceConfig config{};
  std::array<std::vector<ChannelRecord>, CF_KINDS> channels;
  std::string marker = "DOVU";
  CfDevice dev{};

  CfTestDevice() { Bind(); }
  explicit CfTestDevice(const char* port) {
    memcpy(config.comPort, port, strnlen(port, DEVCFG_COM_PORT_SIZE));
    Bind();
  }
  // Points the plug-in's view at the vectors again (after they were changed).
  CfDevice* Bind() {
    dev.comPort = config.comPort;
    for (int k = 0; k < CF_KINDS; ++k) {
      dev.channels[k] = channels[k].empty() ? nullptr : channels[k].data();
      dev.channelCount[k] = static_cast<uint32_t>(channels[k].size());
    }
    dev.importMarker = marker.c_str();
    return &dev;
  }
  std::string Port() const { return std::string(config.comPort, strnlen(config.comPort, 6)); }
  std::string PortField() const { return std::string(config.comPort, 6); }
};

// Replaces the device folder's entries by links name -> target.
void cf_SetPorts(const std::vector<std::pair<std::string, std::string>>& links);

// The items of a list.
std::vector<std::string> cf_Items(const QComboBox* list);

// Runs an export that shows a modal window, with script acting on that window once it is up (a
// zero timer fires inside the window's own event loop). A window the script leaves open is closed
// and fails the test, and a watchdog closes any modal window still up after a generous time, so
// a failed check inside the script can never leave the test hanging. True when the script ran.
bool cf_Modal(const std::function<void()>& run, const std::function<void(QWidget*)>& script);

// A child of a window by its control id; fails the test when it is missing.
template <typename W>
W* cf_Child(QWidget* w, const char* id) {
  W* c = w ? w->findChild<W*>(QString::fromLatin1(id)) : nullptr;
  EXPECT_NE(c, nullptr) << "control " << id;
  return c;
}

// Where the screenshots go, for people to look at (never compared by pixels).
std::string cf_ShotPath(const char* name);

// Resets what a test may have set on the tool's application object.
class CfTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(cf_Module().handle, nullptr) << dlerror();
    qApp->setProperty(CF_PROP_COMPUTER_NAME, QVariant());
    qApp->setProperty(CF_PROP_DEFAULT_PORT, QVariant());
    cf_SetPorts({});
  }
};
