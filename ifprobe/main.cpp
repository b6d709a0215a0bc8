// SPDX-License-Identifier: MIT
// ifprobe: a one-window tool for trying out interface devices through the
// driver library. No settings; the command line only answers --help and
// --version (before any window, so they work without a display).
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "ifprobe/probe_window.h"
#include "qtshared/toolkit_options.h"
#include "ports/driver_library.h"
#include "veltrane_version.h"

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: ifprobe [--help] [--version] [Qt options]\n"
          "Opens a window to try out USB DMX512 interface devices through libtarvex.\n"
          "Without hardware: TARVEX_VIRTUAL_DEVICES=2 ifprobe. See ifprobe(1).\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("ifprobe %s\n", veltrane::kVersion);
      return 0;
    }
  }
  // Anything else must be the toolkit's; a mistake is told before a window
  // opens.
  for (int i = 1; i < argc; ++i) {
    const int length = veltrane::qtshared::ToolkitOptionLength(argv[i]);
    if (length == 0 && argv[i][0] == '-') {
      std::fprintf(stderr,
                   "ifprobe: unknown option %s\n"
                   "usage: ifprobe [--help] [--version] [Qt options]\n",
                   argv[i]);
      return 2;
    }
    if (length > 0) i += length - 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("ifprobe");
  QApplication::setApplicationVersion(veltrane::kVersion);
  veltrane::ports::TarvexLibrary driver;
  veltrane::ifprobe::ProbeWindow window(driver);
  window.show();
  return QApplication::exec();
}
