// SPDX-License-Identifier: MIT
// veltraned: the Art-Net node as a service, without any window. It reads the
// same settings file as the window (veltrane.ini), runs the node on its main
// thread until SIGTERM or SIGINT, then saves the file and exits 0 (1 when
// the save failed). The file is the operator's while it runs: an edit, or
// SIGHUP, is applied at once (settings_watch.h). Under systemd it tells its
// manager when it serves, its health, and feeds the watchdog from its loop
// (service_manager.h). When it cannot serve (port 6454 taken, no network
// adapter, an event loop that cannot watch the socket or the library) it
// says why in one line on stderr and exits non-zero, so a service manager
// can restart it; a settings folder that does not exist is a usage error.
#include <signal.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "artnet/adapters.h"
#include "ports/driver_library.h"
#include "runtime/clock.h"
#include "runtime/rdm_tarvex_lines.h"
#include "runtime/runtime.h"
#include "runtime/settings.h"
#include "runtime/unique_fd.h"
#include "service/service_manager.h"
#include "service/settings_watch.h"
#include "veltrane_version.h"
#include "web/http_option.h"
#include "web/log_ring.h"
#include "web/password.h"
#include "web/server.h"

namespace {

using veltrane::runtime::Runtime;
using veltrane::runtime::SettingsFile;

constexpr int kExitUsage = 2;
constexpr int kExitCannotServe = 1;
constexpr int kExitNotSaved = 1;
// Where the installed unit keeps its settings (packaging/systemd).
constexpr const char* kServiceStateFolder = "/var/lib/veltrane";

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
               "                   directory); applied again when edited or on SIGHUP,\n"
               "                   saved on SIGTERM and SIGINT\n"
               "  --http WHERE     where the page and the JSON API listen (default: TCP 6454\n"
               "                   of the node's address and of loopback)\n"
               "  --set-password   read the operator password (8 characters or more; asked\n"
               "                   twice on a terminal) from standard input, store its hash\n"
               "                   beside the settings file (as root without --settings:\n"
               "                   the installed service's, in /var/lib/veltrane), and exit\n"
               "  --help           show this text\n"
               "  --version        show the version\n");
}

std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A settings path whose folder is not there is a mistake to tell now, not
// at the stop: the usage error's status and the reason.
bool SettingsFolderExists(const std::string& path) {
  const std::string folder = Folder(path);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  const int err = errno;
  std::fprintf(stderr, "veltraned: the settings folder %s %s (--settings %s)\n", folder.c_str(),
               ::stat(folder.c_str(), &st) == 0
                   ? "is no folder"
                   : (std::string("cannot be used: ") + std::strerror(err)).c_str(),
               path.c_str());
  return false;
}

// What will not be kept is said at the start: a folder the service cannot
// write in, a read-only file.
void TellSettingsPlace(const SettingsFile& settings, veltrane::runtime::EventLog& log) {
  const std::string file = settings.Describe();
  if (settings.ReadOnly()) {
    log.Warning(file +
                " is read-only: it is never replaced, and programming from consoles will "
                "not be kept");
  } else if (::access(Folder(file).c_str(), W_OK | X_OK) != 0) {
    log.Warning("the settings folder " + Folder(file) + " cannot be written (" +
                std::strerror(errno) + "): the settings will not be saved at the stop");
  }
}

// The port-taken line says what the service does: it exits (and its manager
// may start it again).
std::string ServiceSocketError(std::string error) {
  const std::string window_ending = " until the program is restarted.";
  if (const auto at = error.find(window_ending); at != std::string::npos) {
    error.replace(at, window_ending.size(), "; the service exits.");
  }
  return error;
}

// The watchdog is fed from the runtime's loop: a timer on the loop every
// half period, so a loop that hangs stops feeding it and its manager
// restarts the service.
veltrane::runtime::UniqueFd FeedWatchdog(Runtime& runtime,
                                         veltrane::service::ServiceManager& manager,
                                         veltrane::runtime::EventLog& log) {
  const auto period = manager.watchdog();
  if (!period) return {};
  veltrane::runtime::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  const long long half_us = period->count() / 2;
  itimerspec period_setting{};
  period_setting.it_interval.tv_sec = static_cast<time_t>(half_us / 1000000);
  period_setting.it_interval.tv_nsec = static_cast<long>((half_us % 1000000) * 1000);
  period_setting.it_value = period_setting.it_interval;
  if (!timer.valid() || ::timerfd_settime(timer.get(), 0, &period_setting, nullptr) != 0) {
    log.Error(std::string("the watchdog cannot be fed (timerfd: ") + std::strerror(errno) + ")");
    return {};
  }
  const int fd = timer.get();
  runtime.Watch(fd, "the watchdog's timer", [fd, &manager] {
    std::uint64_t expired = 0;
    if (::read(fd, &expired, sizeof expired) > 0) manager.Notify("WATCHDOG=1");
  });
  manager.Notify("WATCHDOG=1");
  return timer;
}

// The last save: a failure is the exit status; a read-only file is not
// replaced, as the operator asked.
int SaveAtTheStop(Runtime& runtime, SettingsFile& settings, veltrane::runtime::EventLog& log) {
  if (settings.ReadOnly()) {
    log.Line(settings.Describe() +
             " is read-only: not saved, programming from consoles is not kept");
    return 0;
  }
  const auto failed = runtime.SaveSettings();  // logged, saved or not
  for (const auto& line : settings.TakeTold()) log.Write(line.priority, line.text);
  return failed ? kExitNotSaved : 0;
}

// --set-password: the hash beside the settings file; the running service
// takes it at the next login. Root without --settings means the installed
// service, whose settings are in its state folder (the unit's
// StateDirectory=); anyone else is told where it went and where the
// service looks, so a password is never kept where nothing reads it.
int SetPassword(std::string settings_path, bool settings_given) {
  const bool for_the_service = !settings_given && ::geteuid() == 0;
  if (for_the_service) {
    settings_path = std::string(kServiceStateFolder) + "/" + veltrane::runtime::kSettingsFileName;
    // Made before the service's first start: systemd gives the folder to the
    // service's user when it starts (StateDirectory=), the file with it.
    if (::mkdir(kServiceStateFolder, 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "veltraned: %s cannot be made: %s; nothing changed\n",
                   kServiceStateFolder, std::strerror(errno));
      return kExitCannotServe;
    }
  }
  const veltrane::web::NewPassword input = veltrane::web::ReadNewPassword();
  if (!input.password) {
    std::fprintf(stderr, "veltraned: %s; nothing changed\n", input.error.c_str());
    return kExitUsage;
  }
  const std::string file = veltrane::web::PasswordFileFor(settings_path);
  if (const auto error = veltrane::web::StorePassword(file, *input.password)) {
    std::fprintf(stderr, "veltraned: the password could not be stored: %s\n", error->c_str());
    return kExitCannotServe;
  }
  std::fprintf(stderr, "veltraned: operator password stored in %s\n", file.c_str());
  const std::string service_file = veltrane::web::PasswordFileFor(
      std::string(kServiceStateFolder) + "/" + veltrane::runtime::kSettingsFileName);
  if (!for_the_service && file != service_file) {
    std::fprintf(stderr,
                 "veltraned: the installed service reads %s: for it, run `sudo veltraned "
                 "--set-password`\n",
                 service_file.c_str());
  }
  return 0;
}

// Where the HTTP side listens: --http, else the settings' Http=, else the
// default. A value that is none of the forms is refused with the usage
// error's status: listening elsewhere than asked (every address, say) is
// worse than not starting.
std::optional<veltrane::web::HttpListen> ChooseHttp(const std::string& option,
                                                    const std::string& settings_path) {
  std::string error;
  if (!option.empty()) return veltrane::web::ParseHttpListen(option, error);
  if (const auto value = veltrane::runtime::ReadHttpSetting(settings_path)) {
    if (auto listen = veltrane::web::ParseHttpListen(*value, error)) return listen;
    std::fprintf(stderr, "veltraned: %s: Http=%s: %s\n", settings_path.c_str(), value->c_str(),
                 error.c_str());
    return std::nullopt;
  }
  return veltrane::web::HttpListen{};
}

// What the HTTP side is given. Tests shorten the waits they would otherwise
// sit out through the environment: VELTRANED_HTTP_TIMEOUT (seconds a
// connection may send nothing) and VELTRANED_LOGIN_WAIT (the login
// back-off's ceiling, milliseconds).
veltrane::web::Server::Options HttpOptions(const veltrane::web::HttpListen& listen,
                                           const std::string& settings_path,
                                           std::chrono::steady_clock::time_point started) {
  veltrane::web::Server::Options options;
  options.listen = listen;
  options.password_file = veltrane::web::PasswordFileFor(settings_path);
  options.started = started;
  const auto number = [](const char* name) -> std::optional<unsigned long> {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0 || value > 3600000) return std::nullopt;
    return value;
  };
  if (const auto seconds = number("VELTRANED_HTTP_TIMEOUT")) {
    options.connection_timeout_seconds = static_cast<unsigned>(*seconds);
  }
  if (const auto ms = number("VELTRANED_LOGIN_WAIT")) {
    options.longest_login_wait = std::chrono::milliseconds(*ms);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::string settings_path = veltrane::runtime::kSettingsFileName;
  std::string http_option;
  bool set_password = false;
  bool settings_given = false;
  const auto started = std::chrono::steady_clock::now();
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
      settings_given = true;
    } else if (arg.starts_with("--settings=")) {
      settings_path = std::string(arg.substr(11));
      settings_given = true;
    } else if ((arg == "--http" && i + 1 < argc) || arg.starts_with("--http=")) {
      http_option = arg == "--http" ? argv[++i] : std::string(arg.substr(7));
      std::string error;
      if (!veltrane::web::ParseHttpListen(http_option, error)) {
        std::fprintf(stderr, "veltraned: --http %s: %s\n", http_option.c_str(), error.c_str());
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
  if (!SettingsFolderExists(settings_path)) return kExitUsage;
  if (set_password) return SetPassword(settings_path, settings_given);
  const auto http_listen = ChooseHttp(http_option, settings_path);
  if (!http_listen) return kExitUsage;
  // Before any thread starts: every thread then leaves SIGHUP to the loop.
  veltrane::service::SettingsWatch::BlockReloadSignal();

  SettingsFile settings(settings_path, SettingsFile::Kind::kService);
  veltrane::runtime::StderrLog stderr_log("veltraned");
  // The HTTP side shows the log's last lines.
  veltrane::web::LogRing log(stderr_log);
  veltrane::service::ServiceManager manager;
  veltrane::ports::TarvexLibrary library;
  veltrane::artnet::SystemAdapterLister adapters;
  veltrane::runtime::SystemClock clock;
  veltrane::runtime::RuntimeOptions options;
  options.settings = &settings;
  options.log = &log;
  options.rebind_devices = true;
  options.art_net4_status = true;
  options.rdm_by_default = true;  // RDM over Art-Net on every port unless the settings say not
  // The devices' lines carry it (outlives the runtime: the library holds it).
  veltrane::runtime::TarvexRdmLines rdm_lines;
  options.rdm_lines = &rdm_lines;
  options.handover_probe = veltrane::runtime::HandOverProbeFileFromEnvironment();
  options.health_changed = [&manager](const veltrane::runtime::Health& health) {
    manager.Notify("STATUS=" + health.line);
  };
  Runtime runtime(library, adapters, clock, options);
  rdm_lines.Attach(runtime.ports(), runtime.rdm().node());
  if (!runtime.listening()) {
    log.Error(ServiceSocketError(runtime.socket_error()));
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
    log.Error("no network adapter with a hardware address: nothing to serve on");
    runtime.Stop();
    return kExitCannotServe;
  }
  TellSettingsPlace(settings, log);
  runtime.LoadSettings();  // what it finds wrong is logged, line by line
  for (const auto& line : settings.TakeTold()) log.Write(line.priority, line.text);
  runtime.LogStartUp();
  veltrane::service::SettingsWatch watch(runtime, settings, log);
  watch.Start();
  const veltrane::runtime::UniqueFd watchdog = FeedWatchdog(runtime, manager, log);
  manager.Notify("READY=1\nSTATUS=" + runtime.health().line);

  runtime.MarkThreaded();  // from here on the HTTP side posts commands
  veltrane::web::Server http(runtime, log, HttpOptions(*http_listen, settings_path, started));
  http.Start();
  runtime.Post([on = http_listen->enabled](Runtime& r) { r.SetWebConfiguration(on); });

  runtime.Loop();
  manager.Notify("STOPPING=1");
  http.Stop();          // no more changes from the network before the last save
  watch.Reload(false);  // an edit not yet seen is applied before the save keeps it
  runtime.Stop();
  g_runtime = nullptr;
  const int status = SaveAtTheStop(runtime, settings, log);
  log.Line("stopped");
  return status;
}
