// SPDX-License-Identifier: MIT
// tarvexctl: drives the virtual interface devices of a running program that
// loads libtarvex.so, over the control socket named by TARVEX_CONTROL_SOCKET.
//
//   tarvexctl [-s SOCKET] COMMAND [ARG...]   one command
//   tarvexctl [-s SOCKET]                    commands from standard input
//
// Exit status: 0 when every reply was "ok", 1 after an error reply, 2 when
// the program cannot be reached.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "veltrane_version.h"

namespace {

constexpr int kReplyTimeoutMs = 10000;  // a live library answers at once
constexpr std::size_t kMaxReply = 1 << 16;

void Usage() {
  std::fprintf(stderr,
               "usage: tarvexctl [-s SOCKET] COMMAND [ARG...]\n"
               "       tarvexctl [-s SOCKET] < commands\n"
               "       tarvexctl --help | --version\n"
               "SOCKET defaults to $TARVEX_CONTROL_SOCKET. Commands:\n"
               "  list | plug SERIAL | unplug SERIAL | set-input SERIAL FIRST LEVEL...\n"
               "  get-output SERIAL [FIRST [N]] | get-output-change SERIAL [FIRST [N]]\n"
               "  get-input SERIAL [FIRST [N]]\n"
               "  get-mode SERIAL | get-timing SERIAL | get-version SERIAL\n"
               "  set-version SERIAL VERSION | loopback SERIAL on|off | step [N]\n"
               "  clock on|off | help\n"
               "  rdm-add SERIAL UID [FOOTPRINT [START]] | rdm-remove SERIAL UID\n"
               "  rdm-list SERIAL | rdm-show SERIAL UID\n"
               "  rdm-set SERIAL UID address N|footprint N|identify on|off|label TEXT...\n");
}

class Connection {
 public:
  bool Open(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      std::fprintf(stderr, "tarvexctl: socket path too long: %s\n", path.c_str());
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "tarvexctl: cannot reach %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }

  // Sends one line and reads the reply line; false when the connection failed.
  bool Ask(const std::string& line, std::string* reply) {
    const std::string out = line + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail("sending");
      done += static_cast<std::size_t>(n);
    }
    for (;;) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        *reply = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      if (pending_.size() > kMaxReply) return Fail("reading (reply too long)");
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, kReplyTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return Fail("waiting for the reply (timed out)");
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail("reading (connection closed)");
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  bool Fail(const char* what) {
    std::fprintf(stderr, "tarvexctl: connection failed while %s\n", what);
    return false;
  }
  int fd_ = -1;
  std::string pending_;
};

// Prints a reply for people: "ok" replies without the "ok", a device list one
// device a line (a responder list one responder a line); errors go to standard error. Returns the
// exit status.
int Show(const std::string& command, const std::string& reply) {
  if (reply.rfind("ok", 0) != 0) {
    std::fprintf(stderr, "tarvexctl: %s\n", reply.c_str());
    return 1;
  }
  std::string body = reply.size() > 3 ? reply.substr(3) : "";
  if (command.rfind("list", 0) == 0 || command.rfind("rdm-list", 0) == 0) {
    std::size_t pos = 0;
    while ((pos = body.find(" | ", pos)) != std::string::npos) body.replace(pos, 3, "\n");
  }
  if (!body.empty()) std::printf("%s\n", body.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  if (const char* env = std::getenv("TARVEX_CONTROL_SOCKET")) path = env;
  int arg = 1;
  if (arg < argc && (std::strcmp(argv[arg], "-h") == 0 || std::strcmp(argv[arg], "--help") == 0)) {
    Usage();
    return 0;
  }
  // Answered before a socket is looked for, as every program of the suite does.
  if (arg < argc && std::strcmp(argv[arg], "--version") == 0) {
    std::printf("tarvexctl %s\n", veltrane::kVersion);
    return 0;
  }
  if (arg < argc && std::strcmp(argv[arg], "-s") == 0) {
    if (arg + 1 >= argc) {
      Usage();
      return 2;
    }
    path = argv[arg + 1];
    arg += 2;
  }
  if (path.empty()) {
    std::fprintf(stderr, "tarvexctl: no socket: give -s SOCKET or set TARVEX_CONTROL_SOCKET\n");
    return 2;
  }
  Connection connection;
  if (!connection.Open(path)) return 2;

  std::string reply;
  if (arg < argc) {
    std::string line;
    for (int i = arg; i < argc; ++i) {
      if (i > arg) line += ' ';
      line += argv[i];
    }
    if (!connection.Ask(line, &reply)) return 2;
    return Show(line, reply);
  }
  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!connection.Ask(line, &reply)) return 2;
    if (Show(line, reply) != 0) status = 1;
  }
  return status;
}
