// SPDX-License-Identifier: MIT
// Opening a widget's serial port.
#pragma once

#include <string>

namespace tarvex::usbpro {

// Identity of a serial device node: which device a path currently leads to,
// so that a path whose device did not answer is not probed again until it
// leads somewhere else.
struct NodeIdentity {
  unsigned long long device = 0;  // st_rdev
  unsigned long long inode = 0;
  bool operator==(const NodeIdentity&) const = default;
};

// The node `path` leads to, following symlinks; false when it is not a
// character device (or does not exist).
bool IdentifyNode(const std::string& path, NodeIdentity* identity);

// True when `path` leads to a terminal device: a character device of the
// kernel's tty class (serial ports, USB serial adapters) or a pseudo-terminal.
// Checked before anything is opened, because merely opening some character
// devices acts (a watchdog starts counting down).
bool IsTerminalNode(const std::string& path);

// Opens `path` for a widget (only a terminal device, see above): read/write, non-blocking,
// close-on-exec, never as a controlling terminal; it must be a terminal device. Claims it
// exclusively (an advisory lock and TIOCEXCL), so two programs never talk to
// one widget, and sets raw mode: the USB side of a widget ignores the baud
// rate, and no byte may be translated or echoed. Returns the descriptor, or
// -1 with a reason in `error`; `busy` (when given) tells whether another
// program holds the port.
int OpenSerialPort(const std::string& path, std::string* error, bool* busy = nullptr);

// Closes a descriptor from OpenSerialPort.
void CloseSerialPort(int fd);

}  // namespace tarvex::usbpro
