// The tool's QApplication for the test process and the fixture's helpers.
#include "cf_fixture.h"

#include <QMessageBox>

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kWatchdogMs = 60000;

// The QApplication the plug-in shares, as the tool's own. Made after the test roots exist (the
// environments run inside RUN_ALL_TESTS); offscreen unless the caller chose a platform, so the
// program also runs by hand without a display.
class CfQtEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string xdg = test_Root() + "/xdg";
    mkdir(xdg.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    app_ = new QApplication(argc_, argv_);
    QApplication::setApplicationDisplayName(QStringLiteral("Configuration"));
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  // QApplication keeps references to these for its whole life.
  int argc_ = 1;
  char arg0_[16] = "test_configdll";
  char* argv_[2] = {arg0_, nullptr};
  QApplication* app_ = nullptr;
};

[[maybe_unused]] testing::Environment* const g_qt =
    testing::AddGlobalTestEnvironment(new CfQtEnvironment);

void cf_CloseModal(QWidget* w) {
  if (auto* d = qobject_cast<QDialog*>(w))
    d->reject();
  else
    w->close();
}

}  // namespace

void cf_SetPorts(const std::vector<std::pair<std::string, std::string>>& links) {
  const std::string dir = getenv("KESTRAVA_DEVICE_DIR");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(e.path(), ec);
  for (const auto& [name, target] : links)
    EXPECT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0) << name;
}

std::vector<std::string> cf_Items(const QComboBox* list) {
  std::vector<std::string> items;
  for (int i = 0; list && i < list->count(); ++i) items.push_back(list->itemText(i).toStdString());
  return items;
}

bool cf_Modal(const std::function<void()>& run, const std::function<void(QWidget*)>& script) {
  bool ran = false;
  QTimer start;
  start.setSingleShot(true);
  QObject::connect(&start, &QTimer::timeout, [&] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) {
      ADD_FAILURE() << "no modal window came up";
      return;
    }
    ran = true;
    script(w);
    if (QApplication::activeModalWidget() == w && w->isVisible()) {
      ADD_FAILURE() << "window left open: " << w->windowTitle().toStdString();
      cf_CloseModal(w);
    }
  });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    for (int i = 0; i < 8; ++i) {
      QWidget* w = QApplication::activeModalWidget();
      if (!w) break;
      ADD_FAILURE() << "watchdog closed " << w->windowTitle().toStdString();
      cf_CloseModal(w);
    }
  });
  start.start(0);
  watchdog.start(kWatchdogMs);
  run();
  start.stop();
  watchdog.stop();
  return ran;
}

std::string cf_ShotPath(const char* name) {
  std::error_code ec;
  std::filesystem::create_directories(CF_SHOTS_DIR, ec);
  return std::string(CF_SHOTS_DIR) + "/" + name;
}
