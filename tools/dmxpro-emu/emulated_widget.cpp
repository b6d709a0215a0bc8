// SPDX-License-Identifier: MIT
#include "tools/dmxpro-emu/emulated_widget.h"

#include <algorithm>
#include <utility>

namespace dmxpro_emu {

namespace up = tarvex::usbpro;

namespace {
constexpr std::uint16_t kDmxFirmwareVariety = 1;
}  // namespace

EmulatedWidget::EmulatedWidget(Config config) : config_(std::move(config)) {
  for (const auto& r : config_.responders) line_.Add(r);
}

void EmulatedWidget::Rdm(const up::Message& m, std::vector<std::uint8_t>& to_host) {
  namespace rdm = veltrane::rdm;
  const rdm::LineReply reply = line_.Transact(m.payload);
  std::array<std::uint8_t, 1 + rdm::kMaxFrame> answer{};
  switch (reply.kind) {
    case rdm::LineReply::Kind::kNone:
      // Broadcasts included: the widget tells that nothing came back.
      Send(up::kRdmTimeout, {}, to_host);
      return;
    case rdm::LineReply::Kind::kFrame:
    case rdm::LineReply::Kind::kDub:
      answer[0] = 0;  // status: received whole
      std::copy_n(reply.bytes.begin(), reply.size, answer.begin() + 1);
      Send(up::kReceivedDmxPacket, std::span<const std::uint8_t>(answer.data(), reply.size + 1),
           to_host);
      if (m.label == up::kSendRdmDiscovery && config_.firmware < up::kNoTrailingTimeoutFirmware) {
        Send(up::kRdmTimeout, {}, to_host);
      }
      return;
    case rdm::LineReply::Kind::kCollision:
      // Two frames at once: the widget reports a damaged packet.
      answer[0] = up::kRxStatusOverrun;
      Send(up::kReceivedDmxPacket, std::span<const std::uint8_t>(answer.data(), 1), to_host);
      return;
  }
}

void EmulatedWidget::FromHost(std::span<const std::uint8_t> bytes,
                              std::vector<std::uint8_t>& to_host) {
  decoder_.Feed(bytes, [&](const up::Message& m) { Handle(m, to_host); });
}

void EmulatedWidget::Send(std::uint8_t label, std::span<const std::uint8_t> payload,
                          std::vector<std::uint8_t>& to_host) {
  std::array<std::uint8_t, up::kMaxMessage> buf{};
  const std::size_t n = up::EncodeMessage(label, payload, buf);
  to_host.insert(to_host.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

bool EmulatedWidget::listening() const {
  return config_.lines == LineKind::kSplit || !transmitting_;
}

void EmulatedWidget::Handle(const up::Message& m, std::vector<std::uint8_t>& to_host) {
  ++counts_[m.label];
  switch (m.label) {
    case up::kGetWidgetParameters: {
      // The one request besides Send DMX that leaves the output running.
      const auto& p = config_.params;
      const std::uint8_t reply[] = {static_cast<std::uint8_t>(config_.firmware & 0xFF),
                                    static_cast<std::uint8_t>(config_.firmware >> 8), p.break_time,
                                    p.mab_time, p.rate};
      Send(up::kGetWidgetParameters, reply, to_host);
      return;
    }
    case up::kOutputOnlySendDmx:
      // The widget documentation gives this message 25 to 513 data bytes (a
      // start code and 24 to 512 slots) and says nothing of shorter ones.
      // Hosts send a universe's used length, so a shorter packet is taken and
      // sent as it came (counted, so that tests can tell the library never
      // sends one). Without even a start code there is nothing to send, and
      // more than 512 slots are no DMX packet: both are ignored.
      if (m.payload.empty() || m.payload.size() > up::kDmxChannels + 1) return;
      if (m.payload.size() < up::kMinDmxChannels + 1) ++short_dmx_;
      out_start_code_ = m.payload[0];
      out_length_ = m.payload.size() - 1;
      std::copy(m.payload.begin() + 1, m.payload.end(), out_slots_.begin());
      transmitting_ = true;
      if (rdm_seen_) ++dmx_since_rdm_;
      return;
    default:
      break;
  }
  // Every other request stops the output and turns the line to input.
  transmitting_ = false;
  switch (m.label) {
    case up::kSetWidgetParameters:
      if (auto p = up::ParseSetParameters(m.payload)) {
        config_.params.break_time = p->break_time;
        config_.params.mab_time = p->mab_time;
        config_.params.rate = p->rate;
      }
      break;
    case up::kReceiveDmxOnChange:
      if (!m.payload.empty() && (config_.firmware >> 8) == kDmxFirmwareVariety) {
        changes_only_ = m.payload[0] != 0;
        image_.fill(0);
      }
      break;
    case up::kGetWidgetSerialNumber: {
      const auto bytes = up::PackBcdSerial(config_.serial);
      Send(up::kGetWidgetSerialNumber, bytes, to_host);
      break;
    }
    case up::kSendRdmPacket:
    case up::kSendRdmDiscovery:
      if (config_.firmware < up::kRdmFirmware) break;
      dmx_between_rdm_ += dmx_since_rdm_;
      dmx_since_rdm_ = 0;
      rdm_seen_ = true;
      Rdm(m, to_host);
      break;
    default:
      break;
  }
}

void EmulatedWidget::SetInput(std::uint8_t start_code, std::span<const std::uint8_t> slots) {
  const std::size_t n = std::min<std::size_t>(slots.size(), up::kDmxChannels);
  input_[0] = start_code;
  std::copy_n(slots.begin(), n, input_.begin() + 1);
  input_length_ = n + 1;
  has_input_ = true;
}

void EmulatedWidget::ReceiveInputPacket(std::vector<std::uint8_t>& to_host) {
  if (!has_input_ || !listening()) return;
  if (changes_only_) {
    SendChanges(to_host);
    return;
  }
  std::array<std::uint8_t, 514> payload{};
  payload[0] = 0;  // status: nothing lost
  std::copy_n(input_.begin(), input_length_, payload.begin() + 1);
  Send(up::kReceivedDmxPacket, std::span<const std::uint8_t>(payload.data(), input_length_ + 1),
       to_host);
}

void EmulatedWidget::SendChanges(std::vector<std::uint8_t>& to_host) {
  std::size_t i = 0;
  while (i < input_length_) {
    if (input_[i] == image_[i]) {
      ++i;
      continue;
    }
    const std::size_t block = i / 8;
    const std::size_t base = block * 8;
    std::array<std::uint8_t, up::kCosHeaderSize + up::kCosWindow> msg{};
    msg[0] = static_cast<std::uint8_t>(block);
    std::size_t values = 0;
    for (std::size_t bit = 0; bit < up::kCosWindow && base + bit < input_length_; ++bit) {
      const std::size_t at = base + bit;
      if (input_[at] == image_[at]) continue;
      msg[1 + bit / 8] |= static_cast<std::uint8_t>(1U << (bit % 8));
      msg[up::kCosHeaderSize + values++] = input_[at];
      image_[at] = input_[at];
    }
    Send(up::kReceivedDmxChangeOfState,
         std::span<const std::uint8_t>(msg.data(), up::kCosHeaderSize + values), to_host);
    i = base + up::kCosWindow;
  }
}

}  // namespace dmxpro_emu
