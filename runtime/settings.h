// SPDX-License-Identifier: MIT
// veltrane's settings file: veltrane.ini, the node's configuration kept from
// one run to the next (the INI engine is ini_file.h; this file knows the keys).
// Linked only into programs that keep settings; veltrane-basic is built
// without it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ini_file.h"
#include "runtime/runtime.h"

namespace veltrane::runtime {

inline constexpr const char* kSettingsFileName = "veltrane.ini";
inline constexpr const char* kArtNetSection = "ArtNet Control";
inline constexpr const char* kPortSection = "Port Control";

// LoadState once before the runtime handles any event, SaveState on each
// close request. The file is opened anew each time, so a relative path is
// taken from the current directory of that moment.
//
// The keys are the window's 21 (list positions: the adapter's, the network's,
// each port's device among those connected, and values: sub-net, universes,
// modes) and, per port, the device's serial ("If1Serial"...), which wins over
// its list position when present: a device is found again whatever order the
// devices were plugged in; then the Art-Net 4 and sACN keys: the Net ("Net"),
// the sACN priority ("AcnPriority") and each port's protocol
// ("Uni1ProtocolIndex"...), written only once they leave their defaults.
// A value the configuration cannot take is reported
// (key and value) and the start-up choice kept, and a choice that is not
// made (no adapter) never writes -1 over what the file holds.
class SettingsFile final : public Settings {
 public:
  enum class Kind {
    kWindow,   // the file holds the user's choices; programming lasts a run
    kService,  // the file also keeps what a console programmed (names,
               // sub-net, universes), as a hardware node keeps it
  };
  explicit SettingsFile(std::string path = kSettingsFileName, Kind kind = Kind::kWindow)
      : path_(std::move(path)), kind_(kind) {}

  const std::string& path() const { return path_; }

  // Reads the file's values and applies them as the configuration's
  // commands: network and addressing, then each port's device, then the
  // modes. No file: nothing happens, except that a service names itself
  // after the machine. Returns one line per problem (an unreadable file, a
  // value the configuration cannot take).
  std::optional<std::string> LoadState(Runtime& runtime) override;
  // Writes the keys, replacing those already in the file; on failure the
  // file is left as it was.
  std::optional<std::string> SaveState(Runtime& runtime) override;
  std::string Describe() const override { return AbsoluteSettingsPath(path_); }

  // The two halves without the file: what LoadState does with a document
  // it read (`file_exists` false: there was none), and what SaveState
  // writes into the document before saving it.
  std::optional<std::string> Apply(const IniFile& ini, bool file_exists, Runtime& runtime) const;
  void Fill(IniFile& ini, Runtime& runtime) const;

 private:
  std::string path_;
  Kind kind_;
};

// A node name as a settings value: bytes up to the first zero, with control
// bytes, '%', quotes and blanks at either end written as %XX, so that any
// name a console sends survives the file. Decoding takes %XX back and leaves
// anything else as it is.
std::string EncodeName(std::span<const std::uint8_t> name);
std::vector<std::uint8_t> DecodeName(std::string_view text);

}  // namespace veltrane::runtime
