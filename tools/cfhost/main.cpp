// cfhost FOLDER: a device's configuration folder in a window, edited through the driver's
// configuration plug-in as the suite's configuration tool edits it.
#include "tools/cfhost/cfhost.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>

#include <cstdio>

// A wrong command line ends with 2, a folder or plug-in that cannot be opened with 1; otherwise
// the result is that of the event loop.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("cfhost"));
  QApplication::setApplicationDisplayName(QStringLiteral("cfhost"));

  QCommandLineParser args;
  args.setApplicationDescription(QStringLiteral(
      "Opens a device's configuration folder (its \"config\" and channel files), shows its "
      "channels with the driver's attribute column, and edits the port, the channels' value "
      "types and pastes through the driver's configuration plug-in. Save writes the changes "
      "back."));
  args.addHelpOption();
  args.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("the device's folder"));
  QCommandLineOption plugin(QStringLiteral("plugin"),
                            QStringLiteral("the configuration plug-in (default: <code>_CF.so "
                                           "beside cfhost, from the folder's driver code)"),
                            QStringLiteral("FILE"));
  QCommandLineOption computer(QStringLiteral("computer"),
                              QStringLiteral("the computer whose configuration this is "
                                             "(default: this one)"),
                              QStringLiteral("NAME"));
  QCommandLineOption defaultPort(QStringLiteral("default-port"),
                                 QStringLiteral("the port number a device without a port gets "
                                                "(default: 1)"),
                                 QStringLiteral("N"));
  args.addOptions({plugin, computer, defaultPort});
  // process answers --help and unknown options itself and ends the program, so the code below sees
  // known options alone.
  args.process(app);
  if (args.positionalArguments().size() != 1) {
    fprintf(stderr, "cfhost: one configuration folder expected (cfhost --help)\n");
    return 2;
  }
  // The loaders take plain bytes, so the name is put back into the encoding Qt uses for file
  // names.
  const std::string folder = QFile::encodeName(args.positionalArguments()[0]).toStdString();
  if (args.isSet(computer))
    app.setProperty(CF_PROP_COMPUTER_NAME, args.value(computer));
  if (args.isSet(defaultPort)) {
    bool ok = false;
    unsigned n = args.value(defaultPort).toUInt(&ok);
    // toUInt clears ok for text that is no number or is negative; 70000 parses but is refused by
    // the range test.
    if (!ok || n > 65535) {
      fprintf(stderr, "cfhost: --default-port takes a port number from 0 to 65535\n");
      return 2;
    }
    // Set on the application before the plug-in is loaded, so the value is in place when its code
    // first runs.
    app.setProperty(CF_PROP_DEFAULT_PORT, n);
  }
  std::string pluginPath =
      args.isSet(plugin)
          ? QFile::encodeName(args.value(plugin)).toStdString()
          : cfhost_PluginPath(QFile::encodeName(QApplication::applicationDirPath()).toStdString(),
                              folder);
  // The default path is empty when the folder's last component gives no usable driver code, for
  // example "_1".
  if (pluginPath.empty()) {
    fprintf(stderr, "cfhost: %s names no driver; give the plug-in with --plugin\n", folder.c_str());
    return 2;
  }
  std::string error;
  // Declared after app, so it is destroyed before it: Qt needs widgets gone before the
  // QApplication.
  std::unique_ptr<CfHostWindow> window = CfHostWindow::open(folder, pluginPath, &error);
  if (!window) {
    fprintf(stderr, "cfhost: %s\n", error.c_str());
    return 1;
  }
  window->show();
  return app.exec();
}
