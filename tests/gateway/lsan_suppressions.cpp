// SPDX-License-Identifier: MIT
// Reports about libraries the window tests load but do not own, read by the
// sanitizer runtimes when present and unused otherwise:
// - Fontconfig keeps its configuration caches until the process ends, and Qt
//   never releases them: LeakSanitizer (asan preset) would report them for
//   every window test.
// - Qt is not built with ThreadSanitizer, so the hand-over between its own
//   worker threads (font loading, posted events) looks like races inside Qt.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libQt6Widgets.so\n";
}
