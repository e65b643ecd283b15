// cfhost FOLDER: a device's configuration folder in a window, edited through the driver's
// configuration plug-in as the suite's configuration tool edits it.
#include "tools/cfhost/cfhost.h"

#include <QApplication>
#include <QFile>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: cfhost [--plugin FILE] [--computer NAME] [--default-port N] FOLDER\n"
    "Opens a device's configuration folder (its \"config\" and channel files), shows its channels\n"
    "with the driver's attribute column, and edits the port, the channels' value types and pastes\n"
    "through the driver's configuration plug-in. Save writes the changes back.\n"
    "  --plugin FILE     the configuration plug-in (default: <code>_CF.so beside cfhost, from the\n"
    "                    folder's driver code)\n"
    "  --computer NAME   the computer whose configuration this is (default: this one)\n"
    "  --default-port N  the port number a device without a port gets (default: 1)\n"
    "  -h, --help        this text\n"
    "It needs a desktop, or QT_QPA_PLATFORM=offscreen without one.\n";

int usage_error(const std::string& what) {
  fprintf(stderr, "cfhost: %s (cfhost --help)\n", what.c_str());
  return 2;
}

// While the application is made, Qt's fatal message (a display that cannot be reached, a
// platform it does not have) ends cfhost with 1 and a word of what to do, not in an abort.
QtMessageHandler g_qtHandler = nullptr;
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    if (g_qtHandler) g_qtHandler(type, context, text);
    else fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    return;
  }
  fprintf(stderr, "%s\ncfhost: the window cannot be shown: run it on a desktop, or with "
                  "QT_QPA_PLATFORM=offscreen\n", qPrintable(text));
  fflush(stderr);
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // cfhost's own arguments first, without the application: Qt takes "-plugin" and "--plugin" as
  // its own and removes them from the arguments, and it needs a display before it can say
  // anything at all.
  std::string folder, pluginPath, computer, defaultPort;
  bool haveComputer = false, havePort = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string name = a.substr(0, a.find('='));
    std::string* value = name == "--plugin"         ? &pluginPath
                         : name == "--computer"     ? &computer
                         : name == "--default-port" ? &defaultPort
                                                    : nullptr;
    if (value) {
      haveComputer |= value == &computer;
      havePort |= value == &defaultPort;
      if (name.size() < a.size()) {
        *value = a.substr(name.size() + 1);
      } else if (i + 1 < argc) {
        *value = argv[++i];
      } else {
        return usage_error(name + " takes a value");
      }
      if (value == &pluginPath && pluginPath.empty()) return usage_error("--plugin takes a file");
    } else if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else if (folder.empty()) {
      folder = a;
    } else {
      return usage_error("one configuration folder expected");
    }
  }
  if (folder.empty()) return usage_error("one configuration folder expected");
  unsigned port = 0;
  if (havePort) {
    char* end = nullptr;
    errno = 0;
    unsigned long n = strtoul(defaultPort.c_str(), &end, 10);
    if (defaultPort.empty() || !isdigit(static_cast<unsigned char>(defaultPort[0])) || *end || errno || n > 65535)
      return usage_error("--default-port takes a port number from 0 to 65535");
    port = unsigned(n);
  }

  // Without a display Qt would end the process with a core dump: say what is missing instead.
  auto set = [](const char* name) {
    const char* v = getenv(name);
    return v && *v;
  };
  if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    fprintf(stderr, "cfhost: no display to show the window on: run it on a desktop, or with "
                    "QT_QPA_PLATFORM=offscreen\n");
    return 1;
  }

  // The application sees no argument of the user's: everything there was cfhost's.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  g_qtHandler = qInstallMessageHandler(on_qt_message);
  QApplication app(qtArgc, qtArgv);
  qInstallMessageHandler(g_qtHandler);
  QApplication::setApplicationName(QStringLiteral("cfhost"));
  QApplication::setApplicationDisplayName(QStringLiteral("cfhost"));
  if (haveComputer) app.setProperty(CF_PROP_COMPUTER_NAME, QString::fromLocal8Bit(computer.c_str()));
  if (havePort) app.setProperty(CF_PROP_DEFAULT_PORT, port);
  if (pluginPath.empty()) {
    pluginPath = cfhost_PluginPath(QFile::encodeName(QApplication::applicationDirPath()).toStdString(), folder);
    if (pluginPath.empty()) {
      fprintf(stderr, "cfhost: %s names no driver; give the plug-in with --plugin\n", folder.c_str());
      return 2;
    }
  }
  std::string error;
  std::unique_ptr<CfHostWindow> window = CfHostWindow::open(folder, pluginPath, &error);
  if (!window) {
    fprintf(stderr, "cfhost: %s\n", error.c_str());
    return 1;
  }
  window->show();
  return app.exec();
}
