// SPDX-License-Identifier: MIT
// An emulated RDM responder: one fixture on a line, answering requests as
// E1.20 asks. It keeps its settings (start address, label, identify) and its
// discovery mute flag; the parameters are the required ones (E1.20 Table A-3:
// DEVICE_INFO, SOFTWARE_VERSION_LABEL, DMX_START_ADDRESS, IDENTIFY_DEVICE,
// SUPPORTED_PARAMETERS, the discovery commands) and a few every tool asks
// for (DEVICE_LABEL, MANUFACTURER_LABEL, DEVICE_MODEL_DESCRIPTION).
//
// Not thread-safe: its owner guards it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rdm/line.h"
#include "rdm/uid.h"
#include "rdm/wire.h"

namespace veltrane::rdm {

inline constexpr std::size_t kMaxLabel = 32;  // E1.20 10.5: labels are up to 32 characters
inline constexpr std::uint16_t kNoStartAddress = 0xFFFF;   // E1.20 10.6.3: footprint 0
inline constexpr std::uint16_t kProtocolVersion = 0x0100;  // E1.20 10.5.1: RDM 1.0
inline constexpr std::uint16_t kCategoryFixture = 0x0101;  // PRODUCT_CATEGORY_FIXTURE_FIXED
inline constexpr std::size_t kDeviceInfoSize = 19;

struct ResponderConfig {
  Uid uid;
  std::uint16_t model_id = 1;
  std::uint16_t product_category = kCategoryFixture;
  std::uint32_t software_version = 1;
  std::uint16_t footprint = 1;  // DMX slots used
  std::uint8_t personality = 1;
  std::uint8_t personality_count = 1;
  std::uint16_t start_address = 1;  // 1..512
  std::uint16_t sub_device_count = 0;
  std::string label;
  std::string manufacturer_label = "veltrane";
  std::string model_description = "Emulated fixture";
  std::string software_label = "1.0";
  bool identify = false;
};

// What DEVICE_INFO carries (E1.20 10.5.1), in order.
struct DeviceInfo {
  std::uint16_t protocol_version = kProtocolVersion;
  std::uint16_t model_id = 0;
  std::uint16_t product_category = 0;
  std::uint32_t software_version = 0;
  std::uint16_t footprint = 0;
  std::uint8_t personality = 0;
  std::uint8_t personality_count = 0;
  std::uint16_t start_address = 0;
  std::uint16_t sub_device_count = 0;
  std::uint8_t sensor_count = 0;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};
std::array<std::uint8_t, kDeviceInfoSize> EncodeDeviceInfo(const DeviceInfo& info);
// Nothing unless exactly 19 bytes.
std::optional<DeviceInfo> DecodeDeviceInfo(std::span<const std::uint8_t> data);

class Responder {
 public:
  explicit Responder(ResponderConfig config);

  // What the responder puts on the line for one request frame: nothing
  // (not for it, a broadcast, a bad frame, or a branch it is muted for or
  // outside of), an RDM response frame, or its discovery answer (kDub).
  LineReply Answer(std::span<const std::uint8_t> request);

  const Uid& uid() const { return config_.uid; }
  const ResponderConfig& config() const { return config_; }
  DeviceInfo device_info() const;
  bool muted() const { return muted_; }
  // Settings the operator (the simulation) may change directly.
  bool SetStartAddress(std::uint16_t address);  // 1..512
  bool SetLabel(std::string_view label);        // up to 32 characters
  void SetIdentify(bool on) { config_.identify = on; }
  void SetFootprint(std::uint16_t slots) { config_.footprint = slots; }

 private:
  LineReply Respond(const Message& request, ResponseType type, std::span<const std::uint8_t> data);
  LineReply Nack(const Message& request, NackReason reason);
  LineReply Get(const Message& m);
  LineReply Set(const Message& m);
  LineReply Discovery(const Message& m);
  LineReply Text(const Message& m, const std::string& text);

  ResponderConfig config_;
  bool muted_ = false;
};

}  // namespace veltrane::rdm
