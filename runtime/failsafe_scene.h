// SPDX-License-Identifier: MIT
// The failsafe scene kept beside the settings: the levels each port outputs
// when its failsafe is "scene", recorded by a console's AcFailRecord. The
// settings file keeps which failsafe is in force (Failsafe=, FailsafeSeconds=);
// 2 KB of levels would not read well there, so they live in a file of their
// own, "<settings file>.scene".
//
// The file, 2061 bytes:
//   offset 0     8 bytes   "VTSCENE1" (the format and its version)
//   offset 8     1 byte    the number of ports, 4
//   offset 9     4 x 512   the levels, port 1 first, channel 1 first
//   offset 2057  4 bytes   CRC-32 (IEEE 802.3, as zlib computes it) of the
//                          2057 bytes before it, high byte first
// Written as the settings are: a temporary file beside it, fsync, rename,
// then the folder synced, so a crash leaves the old file or the new one. A
// file of another length, format or checksum is damaged: the node then has
// no scene (outputs zeros for "scene") until one is recorded, and says so.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dmx/frames.h"

namespace veltrane::runtime {

using FailsafeScene = std::array<dmx::DmxFrame, dmx::kPortCount>;

inline constexpr std::size_t kSceneFileSize = 8 + 1 + dmx::kPortCount * dmx::kDmxChannels + 4;
using SceneFileBytes = std::array<std::uint8_t, kSceneFileSize>;

// Where the scene of the settings file at `settings_path` is kept.
std::string SceneFilePath(const std::string& settings_path);

// The file's bytes for `scene`.
SceneFileBytes EncodeScene(const FailsafeScene& scene);
// The scene in `bytes`; nothing when they are not a whole, intact file.
std::optional<FailsafeScene> DecodeScene(std::span<const std::uint8_t> bytes);

struct SceneRead {
  enum class Status : std::uint8_t { kLoaded, kMissing, kDamaged, kUnreadable };
  Status status = Status::kMissing;
  FailsafeScene scene{};  // kLoaded only
  std::string message;    // kDamaged, kUnreadable: a line for the log
};
SceneRead ReadSceneFile(const std::string& path);
// Writes the file safely; a sentence for the user when it could not be.
std::optional<std::string> WriteSceneFile(const std::string& path, const FailsafeScene& scene);

}  // namespace veltrane::runtime
