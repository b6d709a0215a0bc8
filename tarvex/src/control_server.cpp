// SPDX-License-Identifier: MIT
#include "tarvex/src/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tarvex/src/control_protocol.h"

namespace tarvex {
namespace {

// Serves a line-based command protocol to local clients from one poll loop on one thread. Listen
// prepares the socket and an eventfd, then starts the thread in Serve; Serve passes received bytes
// to Feed, which runs each finished line through RunControlLine and answers with SendAll. Stop
// wakes the loop through the eventfd and joins the thread before it closes the descriptors. Serve
// reads those descriptors without mu_, which works because they are set before the thread starts
// and reset only after the join.
constexpr std::size_t kMaxClients = 16;

struct Client {
  int fd = -1;
  std::string line;       // bytes of the current line so far
  bool skipping = false;  // inside a line that was too long
};

// Loops because send may take only part of the reply. MSG_DONTWAIT turns a full socket buffer into
// a failure, so a client that stops reading cannot stall the others on this thread; MSG_NOSIGNAL
// avoids a SIGPIPE, which would end the process by default.
bool SendAll(int fd, const std::string& reply) {
  std::size_t done = 0;
  while (done < reply.size()) {
    const ssize_t n =
        send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // gone, or not reading: drop it
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Handles the bytes a client sent; false when the client must be dropped.
bool Feed(Client& client, const char* data, std::size_t size, Registry& registry,
          VirtualBackend& backend) {
  // Received bytes need not match lines: "li" and then "st\n" run as one "list", because
  // client.line lasts between calls.
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\n') {
      std::string reply;
      if (client.skipping) {
        reply = "error: line longer than " + std::to_string(kMaxLineLen) + " bytes";
      } else {
        reply = RunControlLine(client.line, registry, backend);
      }
      client.line.clear();
      client.skipping = false;
      if (!SendAll(client.fd, reply + "\n")) return false;
    } else if (!client.skipping) {
      // A line of exactly 4096 bytes still runs; byte 4097 discards the text. The error waits for
      // the line feed, which keeps it to one reply per line.
      if (client.line.size() >= kMaxLineLen) {
        client.skipping = true;
        client.line.clear();
      } else {
        client.line += c;
      }
    }
  }
  return true;
}

}  // namespace

ControlServer::~ControlServer() {
  Stop();
}

bool ControlServer::Listen(const std::string& path, Registry& registry, VirtualBackend& backend) {
  std::lock_guard lock(mu_);
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "tarvex: control socket %s: %s\n", path.c_str(), what);
    return false;
  };
  // joinable() stays true even after Serve has ended on a poll error, so Stop must come before
  // another Listen.
  if (thread_.joinable()) return fail("a control socket is already served");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return fail("the path is empty or longer than 107 bytes");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("exists and is not a socket");
    // A socket nobody answers on is a leftover of an ended process.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) return fail("another process serves it");
    unlink(path.c_str());
  }

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    // close may overwrite errno, so the reason is saved first.
    const int err = errno;
    close(fd);
    return fail(std::strerror(err));
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    const int err = errno;
    close(fd);
    unlink(path.c_str());
    return fail(std::strerror(err));
  }
  listen_fd_ = fd;
  path_ = path;
  // The thread keeps references, so registry and backend must outlive it, that is, last until Stop
  // returns.
  thread_ = std::thread([this, &registry, &backend] { Serve(registry, backend); });
  return true;
}

void ControlServer::Stop() {
  std::lock_guard lock(mu_);
  // Makes a repeated Stop harmless, such as the destructor's after an explicit one.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(listen_fd_);
  close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  unlink(path_.c_str());
  path_.clear();
}

void ControlServer::Serve(Registry& registry, VirtualBackend& backend) {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  char buffer[4096];
  for (;;) {
    fds.clear();
    fds.push_back({stop_fd_, POLLIN, 0});
    // With 16 clients connected, new connections are not polled for and wait in the backlog until
    // a client leaves.
    fds.push_back({listen_fd_, static_cast<short>(clients.size() < kMaxClients ? POLLIN : 0), 0});
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "tarvex: control socket: %s\n", std::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) break;
    // Clients first: the indexes of fds follow `clients` as it was.
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      bool keep = true;
      // Any event counts, since poll also reports hang-ups and errors unasked; recv then tells
      // them apart. Bytes beyond one buffer make the next poll return at once.
      if (fds[2 + i].revents != 0) {
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          keep = Feed(c, buffer, static_cast<std::size_t>(n), registry, backend);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          keep = false;
        }
      }
      if (keep) {
        kept.push_back(std::move(c));
      } else {
        close(c.fd);
      }
    }
    clients = std::move(kept);
    if (fds[1].revents != 0) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Client client;
        client.fd = fd;
        clients.push_back(std::move(client));
      }
    }
  }
  // Client descriptors belong to this thread; the listening socket and the eventfd are left to
  // Stop, after a poll error too.
  for (const auto& c : clients) close(c.fd);
}

}  // namespace tarvex
