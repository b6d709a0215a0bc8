// SPDX-License-Identifier: MIT
#include "tests/support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace veltrane::testing {
namespace {

// Creates network namespaces and runs commands or opens sockets in them. A NetNs forks a child
// that moves into a new namespace and then sleeps; its /proc entry is the handle that Run and
// InNetNs use to get in. Run starts a separate process inside, while InNetNs moves the calling
// thread and puts it back afterwards. MakeVethPair builds on Run to join two such namespaces, both
// of which have to stay alive while the link is in use. Creating a NetNs throws unless the process
// is already in the private namespace named by VELTRANE_NETNS.
std::string NetnsLink(const char* path) {
  std::array<char, 64> buf{};
  const ssize_t n = ::readlink(path, buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

bool InPrivateNetns(std::string* why) {
  const char* expected = std::getenv("VELTRANE_NETNS");
  const std::string current = NetnsLink("/proc/self/ns/net");
  // The empty check matters: if the link could not be read and the variable were set but empty,
  // the two would compare equal and the test would run.
  if (expected == nullptr || current.empty() || current != expected) {
    if (why != nullptr) {
      *why = "not inside the private network namespace: run through `make test` "
             "(or scripts/in-netns), never on the machine's own network";
    }
    return false;
  }
  return true;
}

int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1) return -1;
  // system() returns a wait status, not the exit code: `exit 3` gives 0x0300, from which
  // WEXITSTATUS takes 3. A shell ended by a signal gives -1.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

NetNs::NetNs() {
  std::string why;
  if (!InPrivateNetns(&why)) throw std::runtime_error(why);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Taken before the fork, so that the child can compare it with its own getppid().
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Child: only async-signal-safe calls until it sleeps for good.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come. The changed
    // parent ID shows this, and the child leaves instead of sleeping on as an orphan.
    if (::getppid() != parent) ::_exit(1);
    // The byte goes out only after unshare, so once the parent has read it, path() leads to the
    // new namespace and not to the inherited one.
    char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent's write end is closed by now, so a child that dies without writing gives end of
  // file (n is 0) rather than a read that blocks forever.
  const ssize_t n = ::read(ready[0], &ok, 1);
  ::close(ready[0]);
  if (n != 1 || ok != 1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("could not create a network namespace");
  }
  if (Run("ip link set lo up") != 0) throw std::runtime_error("could not raise loopback");
}

NetNs::~NetNs() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string NetNs::path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

std::string NetNs::Prefix() const { return "nsenter --net=" + path(); }

int NetNs::Run(const std::string& command) const {
  std::string quoted;
  for (char c : command) {
    // A single quote cannot stand inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: echo 'a' becomes 'echo '\''a'\'''. The outer shell
    // therefore leaves the command whole, and operators such as && are run by the inner shell,
    // inside the namespace.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return RunCommand(Prefix() + " sh -c '" + quoted + "'");
}

InNetNs::InNetNs(const NetNs& ns) {
  // setns moves only the calling thread, so the way back is taken from thread-self; /proc/self
  // would show the main thread's namespace.
  saved_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_fd_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("could not enter network namespace " + ns.path());
  }
  ::close(fd);
}

InNetNs::~InNetNs() {
  if (saved_fd_ >= 0) {
    (void)::setns(saved_fd_, CLONE_NEWNET);
    ::close(saved_fd_);
  }
}

bool MakeVethPair(const NetNs& a, const std::string& a_if, const std::string& a_cidr,
                  const NetNs& b, const std::string& b_if, const std::string& b_cidr,
                  const std::string& a_mac, const std::string& b_mac) {
  const std::string b_pid = std::to_string(b.pid());
  const std::string cmds_a = "ip link add " + a_if + " type veth peer name " + b_if +
                             " netns " + b_pid +
                             (a_mac.empty() ? "" : " && ip link set " + a_if + " address " + a_mac) +
                             " && ip addr add " + a_cidr + " brd + dev " + a_if +
                             " && ip link set " + a_if + " up";
  const std::string cmds_b = (b_mac.empty() ? "" : "ip link set " + b_if + " address " + b_mac + " && ") +
                             "ip addr add " + b_cidr + " brd + dev " + b_if + " && ip link set " +
                             b_if + " up";
  // Has to run first, because this command creates both ends; cmds_b only sets up the one that
  // already lies in b.
  if (a.Run(cmds_a) != 0) {
    std::fprintf(stderr, "veth setup failed: %s\n", cmds_a.c_str());
    return false;
  }
  if (b.Run(cmds_b) != 0) {
    std::fprintf(stderr, "veth setup failed: %s\n", cmds_b.c_str());
    return false;
  }
  // "up" returns before the kernel has the link's carrier and its queue: a
  // datagram sent before then is dropped without a word (seen on a busy
  // machine, where the kernel takes that step up to a second later). Wait,
  // bounded, until both ends say so.
  const auto wait_up = [](const NetNs& ns, const std::string& dev) {
    // 200 tries with 0.025 s between them make about 5 s. A veth end has carrier only when its
    // peer is up too, so this can succeed only after both command lines have run.
    const std::string cmd = "for i in $(seq 200); do ip link show dev " + dev +
                            " | grep -q 'state UP' && exit 0; sleep 0.025; done; exit 1";
    return ns.Run(cmd) == 0;
  };
  if (!wait_up(a, a_if) || !wait_up(b, b_if)) {
    std::fprintf(stderr, "veth %s/%s did not come up within 5 s\n", a_if.c_str(), b_if.c_str());
    return false;
  }
  return true;
}

}  // namespace veltrane::testing
