// SPDX-License-Identifier: MIT
#include "tarvex/usbpro/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvex::usbpro {

bool IdentifyNode(const std::string& path, NodeIdentity* identity) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  identity->device = st.st_rdev;
  identity->inode = st.st_ino;
  return true;
}

bool IsTerminalNode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // Registered devices name their class in sysfs.
  const std::string sys = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                          std::to_string(minor(st.st_rdev)) + "/subsystem";
  char target[512];
  const ssize_t n = ::readlink(sys.c_str(), target, sizeof target - 1);
  if (n > 0) {
    const std::string t(target, static_cast<std::size_t>(n));
    return t.size() >= 4 && t.compare(t.size() - 4, 4, "/tty") == 0;
  }
  // Pseudo-terminals are not in sysfs; they live on a devpts file system.
  constexpr long kDevptsMagic = 0x1cd1;
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kDevptsMagic;
}

int OpenSerialPort(const std::string& path, std::string* error, bool* busy) {
  if (busy != nullptr) *busy = false;
  if (!IsTerminalNode(path)) {
    *error = path + ": not a terminal device (left unopened)";
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (busy != nullptr) *busy = e == EBUSY;
    *error = path + ": " + std::strerror(e);
    if (e == EACCES) {
      *error += " (the udev rules in tarvex/udev or the dialout group give access; see README)";
    }
    return -1;
  }
  auto fail = [&](const char* what) {
    *error = path + ": " + what + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    ::close(fd);
    return -1;
  };
  errno = 0;
  if (!::isatty(fd)) return fail("not a terminal device");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (busy != nullptr) *busy = true;
    return fail("in use by another program");
  }
  if (::ioctl(fd, TIOCEXCL) != 0) return fail("cannot claim it exclusively");
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("cannot read its settings");
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD | CSTOPB;
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  // VMIN 1: an empty non-blocking read fails with EAGAIN. With VMIN 0 it
  // returns 0, which could not be told from the end of a hung-up line.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("cannot set raw mode");
  // Whatever waited in the buffers belongs to an earlier user of the port.
  ::tcflush(fd, TCIOFLUSH);
  return fd;
}

void CloseSerialPort(int fd) {
  if (fd < 0) return;
  // Never wait for unsent bytes of an unplugged widget: a serial close
  // otherwise drains its output for up to half a minute.
  ::tcflush(fd, TCIOFLUSH);
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

}  // namespace tarvex::usbpro
