// ifprobe: a one-window tool for trying out interface devices through the
// driver library. No command line, no settings.
#include <QApplication>

#include "ifprobe/probe_window.h"
#include "ports/driver_library.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("ifprobe");
  veltrane::ports::TarvexLibrary driver;
  veltrane::ifprobe::ProbeWindow window(driver);
  window.show();
  return QApplication::exec();
}
