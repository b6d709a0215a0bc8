// SPDX-License-Identifier: MIT
// Network namespaces for tests that open real sockets.
//
// `make test` runs every test inside one private namespace (scripts/in-netns),
// so nothing can reach the machine's own network. Tests that need addresses
// make further namespaces of their own here and join them with veth pairs;
// because each test owns its namespaces, interface names and addresses never
// collide between tests running in parallel.
#pragma once

#include <sys/types.h>

#include <string>

namespace veltrane::testing {

// True when the process runs inside the namespace scripts/in-netns made.
// Socket tests assert this first so that they never run on the real network.
bool InPrivateNetns(std::string* why = nullptr);

// Runs a shell command, returns its exit status (-1 if it could not run).
int RunCommand(const std::string& command);

// A network namespace of its own, kept alive by a child process that the
// destructor ends. It starts with only the loopback interface, up.
class NetNs {
 public:
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  pid_t pid() const { return pid_; }
  // "/proc/PID/ns/net": pass to `nsenter --net=...` or open for setns().
  std::string path() const;
  // The command run by `sh -c` inside this namespace; returns its exit status.
  int Run(const std::string& command) const;
  // "nsenter --net=/proc/PID/ns/net": prefix for starting a program inside.
  std::string Prefix() const;

 private:
  pid_t pid_ = -1;
};

// While alive, the calling thread is inside `ns`: sockets it opens stay there
// for their whole life, even after the guard has switched back.
class InNetNs {
 public:
  explicit InNetNs(const NetNs& ns);
  ~InNetNs();
  InNetNs(const InNetNs&) = delete;
  InNetNs& operator=(const InNetNs&) = delete;

 private:
  int saved_fd_ = -1;
};

// A veth pair from `a` to `b`, each end with its address in CIDR form (added
// with `brd +`, so directed broadcasts work) and, when given, its MAC.
// Returns once both ends are up (their queues take datagrams); false (and
// logs the failing command) when it could not be made.
bool MakeVethPair(const NetNs& a, const std::string& a_if, const std::string& a_cidr,
                  const NetNs& b, const std::string& b_if, const std::string& b_cidr,
                  const std::string& a_mac = "", const std::string& b_mac = "");

}  // namespace veltrane::testing
