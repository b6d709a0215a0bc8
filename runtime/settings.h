// veltrane's settings file: veltrane.ini, the window's choices kept from one
// run to the next (the INI engine is ini_file.h; this file knows the keys).
// Linked only into programs that keep settings; veltrane-basic is built
// without it.
#pragma once

#include <optional>
#include <string>

#include "runtime/ini_file.h"
#include "runtime/runtime.h"

namespace veltrane::runtime {

inline constexpr const char* kSettingsFileName = "veltrane.ini";
inline constexpr const char* kArtNetSection = "ArtNet Control";
inline constexpr const char* kPortSection = "Port Control";

// LoadState once before the runtime handles any event, SaveState on each
// close request. The file is opened anew each time, so a relative path is
// taken from the current directory of that moment.
class SettingsFile final : public Settings {
 public:
  explicit SettingsFile(std::string path = kSettingsFileName) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Applies the file by re-running the window's own handlers in a fixed
  // order. No file: nothing happens.
  std::optional<std::string> LoadState(Runtime& runtime) override;
  // Writes the 21 keys, replacing those already in the file; on failure the
  // file is left as it was.
  std::optional<std::string> SaveState(Runtime& runtime) override;

 private:
  std::string path_;
};

}  // namespace veltrane::runtime
