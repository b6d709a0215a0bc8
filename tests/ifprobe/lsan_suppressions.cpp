// SPDX-License-Identifier: MIT
// Fontconfig keeps its configuration caches until the process ends, and Qt
// never releases them: LeakSanitizer (asan preset) would report them for every
// window test. Read by the sanitizer runtime when present; unused otherwise.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
