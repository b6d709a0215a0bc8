// SPDX-License-Identifier: MIT
#include "qtshared/toolkit_options.h"
#include "gateway/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QStyleFactory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "artnet/adapters.h"
#include "gateway/main_window.h"
#include "ports/driver_library.h"
#include "qtshared/window.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "veltrane_version.h"

namespace veltrane::gateway {
namespace {

// Written by the signal handler, read by the window's event loop.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signal_number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const auto written = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// SIGTERM, SIGINT and SIGHUP (a session's logout, a `kill`) close the window
// as its close button does, so the user's choices are saved. The handlers
// are in place before the node starts; a signal that comes before the
// window exists closes it as soon as its loop runs.
bool CatchCloseSignals() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
  return true;
}

void CloseOnSignals(QWidget& window) {
  qtshared::WhenReadable(&window, g_signal_pipe[0], [&window] {
    unsigned char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) > 0) {
    }
    window.close();
  });
}

struct CommandLine {
  bool help = false;
  bool version = false;
  SettingsChoice settings;
  std::string error;  // an option that is not understood
};

CommandLine ReadCommandLine(int argc, char** argv, bool with_settings) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      cl.help = true;
    } else if (arg == "--version") {
      cl.version = true;
    } else if (with_settings && arg == "--settings") {
      if (i + 1 >= argc) {
        cl.error = "--settings needs a file name";
        return cl;
      }
      cl.settings.file = argv[++i];
    } else if (with_settings && arg.starts_with("--settings=")) {
      cl.settings.file = std::string(arg.substr(11));
    } else if (with_settings && arg == "--xdg-settings") {
      cl.settings.xdg = true;
    } else if (const int length = qtshared::ToolkitOptionLength(arg); length > 0) {
      i += length - 1;  // the toolkit's (-platform offscreen, -display :1 ...)
    } else if (arg.starts_with("-")) {
      cl.error = "unknown option " + std::string(arg);
      return cl;
    }
  }
  return cl;
}

void PrintUsage(std::FILE* to, const char* program, bool with_settings) {
  if (with_settings) {
    std::fprintf(to,
                 "Usage: %s [--settings FILE | --xdg-settings] [--help] [--version]\n"
                 "The Veltrane Art-Net node, with its window.\n"
                 "  --settings FILE  keep the settings in FILE (default: veltrane.ini in the\n"
                 "                   current directory)\n"
                 "  --xdg-settings   keep them in $XDG_CONFIG_HOME/veltrane/veltrane.ini\n"
                 "                   (~/.config/veltrane/veltrane.ini when it is unset)\n"
                 "  --help           show this text\n"
                 "  --version        show the version\n",
                 program);
  } else {
    std::fprintf(to,
                 "Usage: %s [--help] [--version]\n"
                 "The Veltrane Art-Net node, with its window and without a settings file.\n"
                 "  --help     show this text\n"
                 "  --version  show the version\n",
                 program);
  }
}

}  // namespace

int RunGatewayProgram(int argc, char** argv, const ProgramInfo& program) {
  const bool with_settings = static_cast<bool>(program.make_settings);
  const CommandLine cl = ReadCommandLine(argc, argv, with_settings);
  if (!cl.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", program.name, cl.error.c_str());
    PrintUsage(stderr, program.name, with_settings);
    return 2;
  }
  if (cl.help) {
    PrintUsage(stdout, program.name, with_settings);
    return 0;
  }
  if (cl.version) {
    std::printf("%s %s\n", program.name, kVersion);
    return 0;
  }
  std::unique_ptr<runtime::Settings> settings;
  if (with_settings) settings = program.make_settings(cl.settings);

  QApplication app(argc, argv);
  // One style everywhere, so that the controls' given sizes hold their texts
  // the same way on every desktop.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  app.setFont(WindowFont());
  ports::TarvexLibrary library;
  artnet::SystemAdapterLister adapters;
  const bool signals_caught = CatchCloseSignals();
  // The operator's log, on stderr as the service writes it.
  runtime::StderrLog log(program.name);
  runtime::SystemClock clock;
  runtime::RuntimeOptions options;
  options.settings = settings.get();
  options.log = &log;
  options.handover_probe = runtime::HandOverProbeFileFromEnvironment();
  // The socket is bound here, before the window runs the node's start-up.
  runtime::Runtime runtime(library, adapters, clock, options);
  TMainForm window(runtime);
  if (signals_caught) CloseOnSignals(window);
  window.show();
  return app.exec();
}

}  // namespace veltrane::gateway
