// SPDX-License-Identifier: MIT
#include "web/assets.h"

#include <array>
#include <utility>
#include <vector>

namespace veltrane::web {

// Made by embed_assets.cmake: the files' names and bytes.
struct RawFile {
  const char* path;
  const unsigned char* bytes;
  std::size_t size;
};
// A namespace-scope const is private to its file by default; extern lets these names refer to the
// generated definitions. The count comes separately because the array's length is not known here.
extern const RawFile kRawFiles[];
extern const std::size_t kRawFileCount;

namespace {

// Built on the first call, which the language makes safe across threads, and unchanged afterwards,
// so pointers from FindAsset stay good while the program runs.
const std::vector<EmbeddedFile>& Table() {
  static const std::vector<EmbeddedFile> kTable = [] {
    std::vector<EmbeddedFile> files;
    for (std::size_t i = 0; i < kRawFileCount; ++i) {
      const RawFile& f = kRawFiles[i];
      // Stores views of the embedded names and bytes; no file content is copied.
      files.push_back({f.path, ContentType(f.path), {f.bytes, f.size}});
    }
    return files;
  }();
  return kTable;
}

}  // namespace

std::string_view ContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
  }};
  // Case counts: "a.PNG" matches nothing here and gets the fallback type.
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

// Compares whole names, so "/index.html" does not find "index.html".
const EmbeddedFile* FindAsset(std::string_view path) {
  for (const EmbeddedFile& file : Table()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace veltrane::web
