// SPDX-License-Identifier: MIT
// The widget side of the "DMX USB Pro" protocol, for the emulator: what a
// widget answers, what it does with the DMX it is sent, and what it reports
// of the DMX arriving at its input. No I/O: bytes in, bytes out.
//
// What a widget does follows the maker's published widget API document
// ("DMX USB Pro Widget API", version 1.44): messages carry 0 to
// 600 data bytes and unsupported ones are ignored; Output Only Send DMX
// (label 6) carries the start code and 24 to 512 slots (25 to 513 bytes), its
// length being the packet's; a Received DMX Change of State (label 9) is the
// window start / 8 (1 byte), a change mask (5 bytes, bit 0 of the first byte
// first) and one value per set bit (1 to 40 bytes): 7 to 46 bytes. Where the
// document is silent (a label 6 shorter than 25 bytes) the choice is noted at
// the code that makes it.
//
// RDM (firmware 2.4, 0x0204, and later): emulated responders sit on the
// widget's line. Send RDM Packet (label 7) carries a request from its 0xCC
// START Code, Send RDM Discovery Request (label 11) a DISC_UNIQUE_BRANCH;
// an answer comes back as Received DMX Packet (label 5: a status byte, then
// the response frame or the raw discovery bytes, several responders' bytes
// ORed as they overlap on a line), and a request nothing answers (a
// broadcast too) as label 12. Firmware before 4.15 (0x040F) also follows an
// answered branch's label 5 with a label 12. Earlier firmware than 2.4
// ignores labels 7 and 11.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rdm/emulated_line.h"
#include "tarvex/usbpro/mapping.h"
#include "tarvex/usbpro/protocol.h"

namespace dmxpro_emu {

using tarvex::usbpro::LineKind;

class EmulatedWidget {
 public:
  struct Config {
    std::uint32_t serial = 12345678;  // eight decimal digits
    std::uint16_t firmware = 0x0144;  // MSB 1: DMX firmware (reports changes of state)
    LineKind lines = LineKind::kShared;
    tarvex::usbpro::WidgetParameters params{};
    std::vector<veltrane::rdm::ResponderConfig> responders;
  };

  explicit EmulatedWidget(Config config);

  // Bytes the host wrote; replies are appended to `to_host`.
  void FromHost(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& to_host);

  // The DMX arriving at the widget's input from now on: start code and
  // 0..512 slots.
  void SetInput(std::uint8_t start_code, std::span<const std::uint8_t> slots);
  // One DMX packet arrives at the input (the emulator calls this at the
  // DMX rate): reported to the host as the protocol says, when the widget
  // listens. Appends to `to_host`.
  void ReceiveInputPacket(std::vector<std::uint8_t>& to_host);

  bool transmitting() const { return transmitting_; }
  bool listening() const;  // its input is received
  bool reports_changes_only() const { return changes_only_; }
  bool has_input() const { return has_input_; }

  // The last DMX packet the host asked the widget to send.
  std::uint8_t out_start_code() const { return out_start_code_; }
  std::span<const std::uint8_t> out_slots() const {
    return std::span<const std::uint8_t>(out_slots_.data(), out_length_);
  }
  const tarvex::usbpro::WidgetParameters& params() const { return config_.params; }
  std::uint64_t count(std::uint8_t label) const { return counts_[label]; }
  std::uint64_t bad_frames() const { return decoder_.counters().bad_candidates; }
  // Output messages with fewer slots than the documented 24.
  std::uint64_t short_dmx() const { return short_dmx_; }
  veltrane::rdm::EmulatedLine& line() { return line_; }
  // DMX packets (label 6) that came between two RDM requests: the host kept
  // its output going while it carried RDM.
  std::uint64_t dmx_between_rdm() const { return dmx_between_rdm_; }

 private:
  void Handle(const tarvex::usbpro::Message& m, std::vector<std::uint8_t>& to_host);
  static void Send(std::uint8_t label, std::span<const std::uint8_t> payload,
                   std::vector<std::uint8_t>& to_host);
  void SendChanges(std::vector<std::uint8_t>& to_host);
  void Rdm(const tarvex::usbpro::Message& m, std::vector<std::uint8_t>& to_host);

  Config config_;
  tarvex::usbpro::MessageDecoder decoder_;
  std::array<std::uint64_t, 256> counts_{};
  std::uint64_t short_dmx_ = 0;
  bool transmitting_ = false;
  bool changes_only_ = false;
  std::uint8_t out_start_code_ = 0;
  std::array<std::uint8_t, 512> out_slots_{};
  std::size_t out_length_ = 0;
  bool has_input_ = false;
  std::array<std::uint8_t, 513> input_{};  // start code first
  std::size_t input_length_ = 0;           // bytes of input_ in use
  std::array<std::uint8_t, 513> image_{};  // what the host was last told (changes mode)
  veltrane::rdm::EmulatedLine line_;
  bool rdm_seen_ = false;            // an RDM request came
  std::uint64_t dmx_since_rdm_ = 0;  // label 6 since the last RDM request
  std::uint64_t dmx_between_rdm_ = 0;
};

}  // namespace dmxpro_emu
