// SPDX-License-Identifier: MIT
// A small X11 client for the tests that drive a real window: lists the
// top-level windows, asks one to close as the window system's close button
// does (WM_DELETE_WINDOW), pings a window's program, reads a window's pixels,
// and presses keys and the mouse through xdotool.
//
// It connects from inside the namespace whose Xvfb it talks to: X servers
// started with `-nolisten unix` listen only on their namespace's abstract
// socket, so nothing from another namespace (another test, another helper's
// server with the same display number) can be reached by mistake.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.h"

struct xcb_connection_t;

namespace veltrane::soak {

struct TopWindow {
  std::uint32_t id = 0;
  std::string name;                 // _NET_WM_NAME, else WM_NAME
  std::uint32_t transient_for = 0;  // WM_TRANSIENT_FOR, 0 if none
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
};

class X11Client {
 public:
  X11Client(const testing::NetNs& ns, std::string display);
  ~X11Client();
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  bool connected() const { return conn_ != nullptr; }
  std::vector<TopWindow> TopLevels();
  // The viewable top-level window with this title that is nobody's transient.
  std::optional<TopWindow> MainWindow(const std::string& title);
  // WM_PROTOCOLS / WM_DELETE_WINDOW: Qt runs its close handling as for the
  // title bar's button. False when the request could not be sent.
  bool RequestClose(std::uint32_t window);
  // _NET_WM_PING, as a window manager checks that a program still handles
  // its events: true when the program sent the ping back within `limit`.
  bool Ping(std::uint32_t window, std::chrono::milliseconds limit);
  // The pixels of a window as shown on the screen (no compositor: the
  // screen is what the program drew last); empty if they could not be read.
  std::string Pixels(const TopWindow& window);

  // xdotool inside the namespace; true when it succeeded.
  bool Click(int x, int y);
  // Clicks a drop-down and waits (at most `limit`) until its list is shown,
  // so that keys typed next go to the list.
  bool ClickOpeningList(int x, int y, std::chrono::milliseconds limit);
  bool Type(const std::string& text);
  bool Key(const std::string& keys);  // e.g. "Return"

 private:
  std::uint32_t Atom(const char* name);
  std::string Property(std::uint32_t window, std::uint32_t property);
  bool Xdotool(const std::string& args);

  const testing::NetNs& ns_;
  std::string display_;
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
};

}  // namespace veltrane::soak
