// SPDX-License-Identifier: MIT
// veltraned: the Art-Net node as a service, without any window. It reads the
// same settings file as the window (veltrane.ini), runs the node on its main
// thread until SIGTERM or SIGINT, then saves the file and exits 0. When it
// cannot serve (port 6454 taken, no network adapter, an event loop that
// cannot watch the socket or the library) it says why in one line on stderr
// and exits non-zero, so a service manager can restart it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "artnet/adapters.h"
#include "ports/driver_library.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/settings.h"
#include "veltrane_version.h"
#include "web/http_option.h"
#include "web/log_ring.h"
#include "web/password.h"
#include "web/server.h"

namespace {

using veltrane::runtime::Runtime;

constexpr int kExitUsage = 2;
constexpr int kExitCannotServe = 1;

Runtime* g_runtime = nullptr;

// RequestStop is an atomic store and a write(): safe in a signal handler.
void OnStopSignal(int) {
  if (g_runtime != nullptr) g_runtime->RequestStop();
}

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "Usage: veltraned [--settings FILE] [--http ADDR:PORT|PORT|off] [--set-password]\n"
               "                 [--help] [--version]\n"
               "The Veltrane Art-Net node as a service, without a window.\n"
               "  --settings FILE  the settings file (default: veltrane.ini in the current\n"
               "                   directory); saved on SIGTERM and SIGINT\n"
               "  --http WHERE     where the page and the JSON API listen (default: TCP 6454\n"
               "                   of the node's address and of loopback)\n"
               "  --set-password   read the operator password from standard input, store its\n"
               "                   hash beside the settings file, and exit\n"
               "  --help           show this text\n"
               "  --version        show the version\n");
}

// --set-password: the hash beside the settings file; the running service
// takes it at the next login.
int SetPassword(const std::string& settings_path) {
  const auto password = veltrane::web::ReadPasswordFromStdin();
  if (!password) {
    std::fprintf(stderr, "veltraned: no password on standard input; nothing changed\n");
    return kExitUsage;
  }
  const std::string file = veltrane::web::PasswordFileFor(settings_path);
  if (const auto error = veltrane::web::StorePassword(file, *password)) {
    std::fprintf(stderr, "veltraned: the password could not be stored: %s\n", error->c_str());
    return kExitCannotServe;
  }
  std::fprintf(stderr, "veltraned: operator password stored in %s\n", file.c_str());
  return 0;
}

// Where the HTTP side listens: --http, else the settings' Http=, else the
// default. A bad value in the file is logged and the default kept.
veltrane::web::HttpListen ChooseHttp(const std::string& option, const std::string& settings_path,
                                     veltrane::runtime::EventLog& log) {
  std::string error;
  if (!option.empty()) return *veltrane::web::ParseHttpListen(option, error);
  if (const auto value = veltrane::runtime::ReadHttpSetting(settings_path)) {
    if (const auto listen = veltrane::web::ParseHttpListen(*value, error)) return *listen;
    log.Line(settings_path + ": Http=" + *value + " " + error + "; the default is kept.");
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string settings_path = veltrane::runtime::kSettingsFileName;
  std::string http_option;
  bool set_password = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("veltraned %s\n", veltrane::kVersion);
      return 0;
    }
    if (arg == "--settings" && i + 1 < argc) {
      settings_path = argv[++i];
    } else if (arg.starts_with("--settings=")) {
      settings_path = std::string(arg.substr(11));
    } else if ((arg == "--http" && i + 1 < argc) || arg.starts_with("--http=")) {
      http_option = arg == "--http" ? argv[++i] : std::string(arg.substr(7));
      std::string error;
      if (!veltrane::web::ParseHttpListen(http_option, error)) {
        std::fprintf(stderr, "veltraned: --http %s\n", error.c_str());
        PrintUsage(stderr);
        return kExitUsage;
      }
    } else if (arg == "--set-password") {
      set_password = true;
    } else {
      std::fprintf(stderr, "veltraned: %s\n",
                   arg == "--settings" ? "--settings needs a file name"
                   : arg == "--http"   ? "--http needs ADDR:PORT, PORT or off"
                                       : ("unknown argument " + std::string(arg)).c_str());
      PrintUsage(stderr);
      return kExitUsage;
    }
  }
  if (set_password) return SetPassword(settings_path);

  veltrane::runtime::SettingsFile settings(settings_path,
                                          veltrane::runtime::SettingsFile::Kind::kService);
  veltrane::runtime::StderrLog stderr_log("veltraned");
  // The HTTP side shows the log's last lines.
  veltrane::web::LogRing log(stderr_log);
  veltrane::ports::TarvexLibrary library;
  veltrane::artnet::SystemAdapterLister adapters;
  veltrane::runtime::SystemClock clock;
  veltrane::runtime::RuntimeOptions options;
  options.settings = &settings;
  options.log = &log;
  options.rebind_devices = true;
  options.handover_probe = veltrane::runtime::HandOverProbeFileFromEnvironment();
  Runtime runtime(library, adapters, clock, options);
  if (!runtime.listening()) {
    log.Line(runtime.socket_error());
    return kExitCannotServe;
  }

  g_runtime = &runtime;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  runtime.Start();
  if (!runtime.loop_error().empty()) {
    // Already logged: the node cannot hear what it must.
    runtime.Stop();
    return kExitCannotServe;
  }
  if (!runtime.HasAdapter()) {
    log.Line("no network adapter with a hardware address: nothing to serve on");
    runtime.Stop();
    return kExitCannotServe;
  }
  runtime.LoadSettings();  // what it finds wrong is logged, line by line
  runtime.LogStartUp();

  runtime.MarkThreaded();  // from here on the HTTP side posts commands
  veltrane::web::Server http(
      runtime, log,
      {ChooseHttp(http_option, settings_path, log), veltrane::web::PasswordFileFor(settings_path)});
  http.Start();

  runtime.Loop();
  http.Stop();
  runtime.Stop();
  g_runtime = nullptr;
  runtime.SaveSettings();  // logged, saved or not
  log.Line("stopped");
  return 0;
}
