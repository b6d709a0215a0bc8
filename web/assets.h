// SPDX-License-Identifier: MIT
// The page's files, built into the program from every file under web/page/
// (embed_assets.cmake makes the table at build time). Requests are answered
// from this table by exact name only: nothing is read from the file system
// at run time, so no path can reach outside it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace veltrane::web {

struct EmbeddedFile {
  std::string_view path;  // "index.html", "js/app.js": relative to web/page/
  std::string_view type;  // the Content-Type, by the name's extension
  std::span<const unsigned char> bytes;
};

// The file named `path` exactly, or null.
const EmbeddedFile* FindAsset(std::string_view path);
// The Content-Type of a name, by its extension.
std::string_view ContentType(std::string_view path);

}  // namespace veltrane::web
