// SPDX-License-Identifier: MIT
// The toolkit's own command-line options (-platform offscreen, -display :1,
// -style Fusion ...), which the window programs hand on to it. Anything
// else that starts with '-' is no option of theirs: a usage error, before any
// window opens.
#pragma once

#include <array>
#include <string_view>

namespace veltrane::qtshared {

// How many arguments `arg` takes from the command line when it is a toolkit
// option (the option and its value: 2; a flag: 1); 0 when it is none.
inline int ToolkitOptionLength(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return 0;
  arg.remove_prefix(1);
  // Qt's options of QGuiApplication, QApplication and the xcb platform.
  constexpr std::array<std::string_view, 25> kWithValue = {
      "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
      "qwindowicon", "qwindowtitle", "session", "display", "geometry", "style", "stylesheet",
      "name", "title", "visual", "ncols", "fn", "font", "bg", "background", "fg", "foreground",
      "btn", "button", "qmljsdebugger"};
  constexpr std::array<std::string_view, 6> kFlags = {"reverse", "widgetcount", "nograb",
                                                      "dograb",  "sync",        "cmap"};
  for (const std::string_view name : kWithValue) {
    if (arg == name) return 2;
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') return 1;
  }
  for (const std::string_view name : kFlags) {
    if (arg == name) return 1;
  }
  return 0;
}

}  // namespace veltrane::qtshared
