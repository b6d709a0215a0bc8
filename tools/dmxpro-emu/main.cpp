// SPDX-License-Identifier: MIT
// dmxpro-emu: a "DMX USB Pro" widget on a pseudo-terminal, for tests and
// demos without hardware.
//
//   dmxpro-emu [--serial N] [--firmware 0xMMmm] [--lines shared|split]
//              [--link PATH] [--control SOCKET] [--mute]
//              [--responders N] [--responder UID]... [--rdm-delay US]
//   dmxpro-emu --send SOCKET COMMAND...
//
// It opens a pseudo-terminal, prints "pty PATH" (the terminal the library
// opens, e.g. through TARVEX_SERIAL_DEVICES=PATH) and answers the protocol on
// it: serial number, parameters, DMX output captured, DMX input reported.
// --link makes PATH a symlink to the terminal (a stable name, like the
// /dev/serial/by-id links of real widgets). --mute never answers: a serial
// device that is no widget. --responders N puts N emulated RDM responders
// (UIDs 7FF1:00000001 and up) on the widget's line, --responder UID one with
// that UID (MMMM:DDDDDDDD); with either and no --firmware the widget reports
// firmware 0x0204, the first that carries RDM. --rdm-delay US keeps the
// emulator busy that many microseconds after each RDM request, as a line is
// for a transaction.
//
// Commands, one per line on standard input or on the control socket, each
// answered by one line:
//   out                    "out FRAMES START COUNT HEX": the last DMX output
//   in HEX                 the input line carries these channels (start code 0)
//   in-start SC HEX        the same with start code SC (hex)
//   params                 "params BREAK MAB RATE SETS"
//   stats                  "stats serial=N params=N set=N dmx=N receive=N bad=N short=N
//                          flood=N": messages per label, broken ones, output messages
//                          under 24 channels, packets flooded
//   state                  "state transmitting=B listening=B changes-only=B reading=B
//                          host-blocked=B flooding=B"
//   garbage HEX            writes raw bytes to the library
//   rdm                    "rdm packet=N discovery=N responders=N dmx-between=N": RDM
//                          requests (label 7) and discovery requests (label 11) taken,
//                          responders, DMX packets (label 6) between two RDM requests
//   rdm-list               each responder: "UID address=N footprint=N identify=on|off
//                          muted=on|off label=TEXT", " | " between them
//   rdm-add UID            a responder joins the line
//   rdm-remove UID         a responder leaves the line
// A widget that misbehaves:
//   stall                  hangs: reads nothing the library writes (its writes block
//                          once the terminal is full: host-blocked=1), answers and
//                          reports nothing
//   resume                 reads and answers again
//   flood MS               for MS milliseconds (at most 60000) sends Received DMX
//                          packets (label 5) of 512 channels back to back, as fast as
//                          the terminal takes them, each different from the last
//   path                   "pty PATH"
//   quit                   ends the emulator (as SIGTERM and SIGINT do)
// The terminal closes when the emulator ends: to the library the widget is
// unplugged.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/dmxpro-emu/emulated_widget.h"

namespace {

using dmxpro_emu::EmulatedWidget;
using tarvex::usbpro::LineKind;

constexpr std::size_t kMaxBacklog = 64 * 1024;    // beyond this, input reports are dropped
constexpr long kInputPacketNs = 25'000'000;       // a DMX packet at the input every 25 ms
constexpr std::size_t kFloodBacklog = 16 * 1024;  // kept queued while flooding
constexpr long kMaxFloodMs = 60'000;
constexpr unsigned long kMaxResponders = 1000;
// --responders N gives UIDs 7FF1:00000001 and up: a manufacturer ID of the
// range kept for prototypes.
constexpr std::uint16_t kResponderManufacturer = 0x7FF1;
using Clock = std::chrono::steady_clock;

// The usage text: on stderr with status 2 for a mistake, on stdout with
// status 0 when asked for (--help).
int Usage(std::FILE* to = stderr) {
  std::fprintf(to,
               "usage: dmxpro-emu [--serial N] [--firmware 0xMMmm] [--lines shared|split]\n"
               "                  [--link PATH] [--control SOCKET] [--mute]\n"
               "                  [--responders N] [--responder UID]... [--rdm-delay US]\n"
               "       dmxpro-emu --send SOCKET COMMAND...\n"
               "       dmxpro-emu --help\n");
  return to == stdout ? 0 : 2;
}

std::optional<std::vector<std::uint8_t>> ParseHex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int SendCommand(const std::string& socket_path, const std::string& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || socket_path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "dmxpro-emu: %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string line = command + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  std::string reply;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
  ::close(fd);
  std::printf("%s\n", reply.c_str());
  return reply.rfind("error", 0) == 0 ? 1 : 0;
}

struct Client {
  int fd = -1;
  std::string line;
};

class Emulator {
 public:
  Emulator(const EmulatedWidget::Config& config, bool mute) : widget_(config), mute_(mute) {}

  bool Open(const std::string& link, std::string* error) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      *error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    const char* name = ::ptsname(master_);
    if (name == nullptr) {
      *error = "no terminal name";
      return false;
    }
    slave_path_ = name;
    // Holding the terminal open keeps it alive between the library's opens,
    // as a plugged-in widget stays present while no program uses it.
    slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
      *error = slave_path_ + ": " + std::strerror(errno);
      return false;
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    SetNonBlocking(master_);
    if (!link.empty()) {
      const std::string tmp = link + ".tmp" + std::to_string(::getpid());
      ::unlink(tmp.c_str());
      if (::symlink(slave_path_.c_str(), tmp.c_str()) != 0 ||
          ::rename(tmp.c_str(), link.c_str()) != 0) {
        *error = link + ": " + std::strerror(errno);
        return false;
      }
      link_ = link;
    }
    return true;
  }

  bool Listen(const std::string& path, std::string* error) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listen_fd_ < 0 || path.size() >= sizeof addr.sun_path) {
      *error = path + ": cannot make a socket there";
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    control_path_ = path;
    return true;
  }

  int Run() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int sig_fd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    const int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec every{{0, kInputPacketNs}, {0, kInputPacketNs}};
    ::timerfd_settime(timer_fd, 0, &every, nullptr);
    SetNonBlocking(STDIN_FILENO);

    std::printf("pty %s\n", slave_path_.c_str());
    std::fflush(stdout);

    bool stdin_open = true;
    while (!quit_) {
      const bool flooding = Flooding();
      const auto master_events = static_cast<short>((reading_ ? POLLIN : 0) |
                                                    (backlog_.empty() && !flooding ? 0 : POLLOUT));
      int timeout_ms = -1;
      if (flooding) {
        // The flood ends on time even while the terminal takes nothing.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(flood_end_ - Clock::now());
        timeout_ms = static_cast<int>(std::max<long>(1, left.count()));
      }
      std::vector<pollfd> fds;
      fds.push_back({master_, master_events, 0});
      fds.push_back({sig_fd, POLLIN, 0});
      fds.push_back({timer_fd, POLLIN, 0});
      fds.push_back({stdin_open ? STDIN_FILENO : -1, POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;  // a signal: end cleanly
      if (fds[0].revents & POLLIN) ReadHost();
      if (fds[2].revents & POLLIN) {
        std::uint64_t ticks = 0;
        [[maybe_unused]] ssize_t n = ::read(timer_fd, &ticks, sizeof ticks);
        if (!mute_ && reading_) {
          std::vector<std::uint8_t> out;
          widget_.ReceiveInputPacket(out);
          Queue(out, /*droppable=*/true);
        }
      }
      if (fds[3].revents & (POLLIN | POLLHUP)) {
        if (!ReadLines(STDIN_FILENO, stdin_line_, STDIN_FILENO)) stdin_open = false;
      }
      if (fds[4].revents & POLLIN) Accept();
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (fds[5 + i].revents == 0) continue;
        if (!ReadLines(clients_[i].fd, clients_[i].line, clients_[i].fd)) {
          ::close(clients_[i].fd);
          clients_[i].fd = -1;
        }
      }
      std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
      if (Flooding()) TopUpFlood();
      Flush();
    }
    Close();
    return 0;
  }

 private:
  void ReadHost() {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n <= 0) return;
      std::vector<std::uint8_t> out;
      const auto rdm_before = RdmRequests();
      widget_.FromHost(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), out);
      // A real line is busy for each RDM transaction; so is the widget.
      if (rdm_delay_us_ > 0 && RdmRequests() != rdm_before) {
        const timespec busy{0, rdm_delay_us_ * 1000L};
        ::nanosleep(&busy, nullptr);
      }
      if (!mute_) Queue(out, /*droppable=*/false);
    }
  }

  std::uint64_t RdmRequests() const {
    return widget_.count(tarvex::usbpro::kSendRdmPacket) +
           widget_.count(tarvex::usbpro::kSendRdmDiscovery);
  }

 public:
  void SetRdmDelay(long us) { rdm_delay_us_ = us; }

 private:
  bool Flooding() const { return flooding_ && Clock::now() < flood_end_; }

  // Keeps enough packets queued that the terminal never waits for the next.
  void TopUpFlood() {
    std::array<std::uint8_t, 514> payload{};  // status, start code 0, 512 channels
    while (backlog_.size() < kFloodBacklog) {
      ++flood_packets_;
      std::fill(payload.begin() + 2, payload.end(), static_cast<std::uint8_t>(flood_packets_));
      std::array<std::uint8_t, tarvex::usbpro::kMaxMessage> buf{};
      const std::size_t n =
          tarvex::usbpro::EncodeMessage(tarvex::usbpro::kReceivedDmxPacket, payload, buf);
      backlog_.insert(backlog_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  bool HostBlocked() const {
    pollfd p{slave_, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void Queue(const std::vector<std::uint8_t>& bytes, bool droppable) {
    // Nobody reads the terminal: a widget's USB buffer overflows too, and
    // what is lost are the input reports, never an answer.
    if (droppable && backlog_.size() > kMaxBacklog) return;
    backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
  }

  void Flush() {
    while (!backlog_.empty()) {
      const ssize_t n = ::write(master_, backlog_.data(), backlog_.size());
      if (n <= 0) return;
      backlog_.erase(backlog_.begin(), backlog_.begin() + n);
    }
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      clients_.push_back({fd, {}});
    }
  }

  // Reads what is there; answers each whole line on `reply_fd`. False at end
  // of input.
  bool ReadLines(int fd, std::string& pending, int reply_fd) {
    char buf[1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl = 0;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string reply = Command(pending.substr(0, nl)) + "\n";
        pending.erase(0, nl + 1);
        if (reply_fd == STDIN_FILENO) {
          std::fputs(reply.c_str(), stdout);
          std::fflush(stdout);
        } else {
          [[maybe_unused]] ssize_t w = ::write(reply_fd, reply.data(), reply.size());
        }
      }
    }
  }

  std::string Command(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "out") {
      return "out " + std::to_string(widget_.count(tarvex::usbpro::kOutputOnlySendDmx)) + " " +
             std::to_string(widget_.out_start_code()) + " " +
             std::to_string(widget_.out_slots().size()) + " " + Hex(widget_.out_slots());
    }
    if (verb == "in" || verb == "in-start") {
      std::uint8_t start_code = 0;
      std::string data = rest;
      if (verb == "in-start") {
        const auto sp = rest.find(' ');
        const auto sc = ParseHex(rest.substr(0, sp));
        if (!sc || sc->size() != 1) return "error start code must be one hex byte";
        start_code = (*sc)[0];
        data = sp == std::string::npos ? "" : rest.substr(sp + 1);
      }
      const auto slots = ParseHex(data);
      if (!slots || slots->size() > 512) return "error expected up to 512 hex bytes";
      widget_.SetInput(start_code, *slots);
      if (!mute_ && reading_) {
        std::vector<std::uint8_t> out;
        widget_.ReceiveInputPacket(out);
        Queue(out, /*droppable=*/true);
      }
      return "ok";
    }
    if (verb == "params") {
      const auto& p = widget_.params();
      return "params " + std::to_string(p.break_time) + " " + std::to_string(p.mab_time) + " " +
             std::to_string(p.rate) + " " +
             std::to_string(widget_.count(tarvex::usbpro::kSetWidgetParameters));
    }
    if (verb == "stats") {
      namespace up = tarvex::usbpro;
      return "stats serial=" + std::to_string(widget_.count(up::kGetWidgetSerialNumber)) +
             " params=" + std::to_string(widget_.count(up::kGetWidgetParameters)) +
             " set=" + std::to_string(widget_.count(up::kSetWidgetParameters)) +
             " dmx=" + std::to_string(widget_.count(up::kOutputOnlySendDmx)) +
             " receive=" + std::to_string(widget_.count(up::kReceiveDmxOnChange)) +
             " bad=" + std::to_string(widget_.bad_frames()) +
             " short=" + std::to_string(widget_.short_dmx()) +
             " flood=" + std::to_string(flood_packets_);
    }
    if (verb == "state") {
      return std::string("state transmitting=") + (widget_.transmitting() ? "1" : "0") +
             " listening=" + (widget_.listening() ? "1" : "0") +
             " changes-only=" + (widget_.reports_changes_only() ? "1" : "0") +
             " reading=" + (reading_ ? "1" : "0") + " host-blocked=" + (HostBlocked() ? "1" : "0") +
             " flooding=" + (Flooding() ? "1" : "0");
    }
    if (verb == "stall" || verb == "resume") {
      reading_ = verb == "resume";
      return "ok";
    }
    if (verb == "flood") {
      char* end = nullptr;
      const long ms = std::strtol(rest.c_str(), &end, 10);
      if (rest.empty() || *end != '\0' || ms < 0 || ms > kMaxFloodMs) {
        return "error expected milliseconds, 0 to 60000";
      }
      flooding_ = true;
      flood_end_ = Clock::now() + std::chrono::milliseconds(ms);
      return "ok";
    }
    if (verb == "garbage") {
      const auto bytes = ParseHex(rest);
      if (!bytes) return "error expected hex bytes";
      Queue(*bytes, /*droppable=*/false);
      return "ok";
    }
    if (verb == "rdm") {
      return "rdm packet=" + std::to_string(widget_.count(tarvex::usbpro::kSendRdmPacket)) +
             " discovery=" + std::to_string(widget_.count(tarvex::usbpro::kSendRdmDiscovery)) +
             " responders=" + std::to_string(widget_.line().responders().size()) +
             " dmx-between=" + std::to_string(widget_.dmx_between_rdm());
    }
    if (verb == "rdm-list") {
      std::string out = "rdm-list";
      bool first = true;
      for (const auto& r : widget_.line().responders()) {
        out += first ? " " : " | ";
        first = false;
        out += veltrane::rdm::FormatUid(r.uid()) +
               " address=" + std::to_string(r.config().start_address) +
               " footprint=" + std::to_string(r.config().footprint) +
               " identify=" + (r.config().identify ? "on" : "off") +
               " muted=" + (r.muted() ? "on" : "off") + " label=" + r.config().label;
      }
      return out;
    }
    if (verb == "rdm-add" || verb == "rdm-remove") {
      const auto uid = veltrane::rdm::ParseUid(rest);
      if (!uid) return "error expected a UID, MMMM:DDDDDDDD";
      if (verb == "rdm-remove") {
        return widget_.line().Remove(*uid) ? "ok" : "error no responder " + rest;
      }
      veltrane::rdm::ResponderConfig config;
      config.uid = *uid;
      return widget_.line().Add(config) ? "ok" : "error " + rest + " is on the line already";
    }
    if (verb == "path") return "pty " + slave_path_;
    if (verb == "quit") {
      quit_ = true;
      return "bye";
    }
    return "error unknown command '" + verb + "'";
  }

  void Close() {
    for (const Client& c : clients_) ::close(c.fd);
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      ::unlink(control_path_.c_str());
    }
    if (!link_.empty()) {
      // Only our own link: a newer emulator may have taken the name.
      char target[4096];
      const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == slave_path_) {
        ::unlink(link_.c_str());
      }
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);  // the widget is unplugged
  }

  EmulatedWidget widget_;
  const bool mute_;
  int master_ = -1;
  int slave_ = -1;
  int listen_fd_ = -1;
  std::string slave_path_;
  std::string link_;
  std::string control_path_;
  std::string stdin_line_;
  std::vector<Client> clients_;
  std::vector<std::uint8_t> backlog_;
  bool reading_ = true;  // false: stalled
  bool flooding_ = false;
  Clock::time_point flood_end_{};
  std::uint64_t flood_packets_ = 0;
  bool quit_ = false;
  long rdm_delay_us_ = 0;
};

// A mistake on the command line: what is wrong, then the usage.
int Refuse(const std::string& why) {
  std::fprintf(stderr, "dmxpro-emu: %s\n", why.c_str());
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  EmulatedWidget::Config config;
  std::string link;
  std::string control;
  bool mute = false;
  bool firmware_given = false;
  long rdm_delay_us = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--send") {
      const auto socket_path = value();
      if (!socket_path || i + 1 >= argc) return Refuse("--send needs SOCKET and a COMMAND");
      std::string command;
      for (++i; i < argc; ++i) command += (command.empty() ? "" : " ") + std::string(argv[i]);
      return SendCommand(*socket_path, command);
    }
    if (arg == "--help" || arg == "-h") return Usage(stdout);
    if (arg == "--mute") {
      mute = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return Refuse("unexpected argument \"" + arg + "\"");
    const auto v = value();
    if (!v) return Refuse(arg + " needs a value");
    const std::string quoted = "\"" + *v + "\"";
    char* end = nullptr;
    const bool digits_only = !v->empty() && std::all_of(v->begin(), v->end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (arg == "--serial") {
      const unsigned long n = digits_only ? std::strtoul(v->c_str(), &end, 10) : 0;
      if (!digits_only || v->size() > 8) {
        return Refuse("--serial " + quoted +
                      " is not a widget serial number (up to eight decimal digits, 0 to 99999999)");
      }
      config.serial = static_cast<std::uint32_t>(n);
    } else if (arg == "--firmware") {
      const unsigned long n = std::strtoul(v->c_str(), &end, 0);
      if (v->empty() || *end != '\0' || (*v)[0] == '-' || n > 0xFFFF) {
        return Refuse("--firmware " + quoted + " is not a version 0 to 0xFFFF (e.g. 0x0204)");
      }
      config.firmware = static_cast<std::uint16_t>(n);
      firmware_given = true;
    } else if (arg == "--lines") {
      if (*v == "shared") {
        config.lines = LineKind::kShared;
      } else if (*v == "split") {
        config.lines = LineKind::kSplit;
      } else {
        return Refuse("--lines " + quoted + " is neither shared nor split");
      }
    } else if (arg == "--link") {
      link = *v;
    } else if (arg == "--control") {
      control = *v;
    } else if (arg == "--responders") {
      const unsigned long n = digits_only ? std::strtoul(v->c_str(), &end, 10) : 0;
      if (!digits_only || v->size() > 4 || n > kMaxResponders) {
        return Refuse("--responders " + quoted + " is not a count 0 to " +
                      std::to_string(kMaxResponders));
      }
      for (unsigned long k = 1; k <= n; ++k) {
        veltrane::rdm::ResponderConfig r;
        r.uid = veltrane::rdm::Uid{kResponderManufacturer, static_cast<std::uint32_t>(k)};
        r.label = "Fixture " + std::to_string(k);
        config.responders.push_back(r);
      }
    } else if (arg == "--rdm-delay") {
      const unsigned long n = digits_only ? std::strtoul(v->c_str(), &end, 10) : 0;
      if (!digits_only || v->size() > 6 || n > 100'000) {
        return Refuse("--rdm-delay " + quoted + " is not microseconds 0 to 100000");
      }
      rdm_delay_us = static_cast<long>(n);
    } else if (arg == "--responder") {
      const auto uid = veltrane::rdm::ParseUid(*v);
      if (!uid || veltrane::rdm::IsBroadcast(*uid)) {
        return Refuse("--responder " + quoted +
                      " is not a responder's UID (MMMM:DDDDDDDD, hexadecimal, not a broadcast)");
      }
      veltrane::rdm::ResponderConfig r;
      r.uid = *uid;
      config.responders.push_back(r);
    } else {
      return Refuse("unknown option " + arg);
    }
  }
  if (!config.responders.empty() && !firmware_given) config.firmware = tarvex::usbpro::kRdmFirmware;
  Emulator emulator(config, mute);
  emulator.SetRdmDelay(rdm_delay_us);
  std::string error;
  if (!emulator.Open(link, &error) || (!control.empty() && !emulator.Listen(control, &error))) {
    std::fprintf(stderr, "dmxpro-emu: %s\n", error.c_str());
    return 1;
  }
  return emulator.Run();
}
