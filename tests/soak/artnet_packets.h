// SPDX-License-Identifier: MIT
// Art-Net datagrams as a controller sends them to the gateway, written out
// field by field; the soak tests start from these and break them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace veltrane::soak {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ArtHeader(std::uint8_t opcode_hi) {
  return {'A',  'r',       't', '-', 'N', 'e', 't', 0x00,  // ID
          0x00, opcode_hi,                                 // OpCode, low byte first
          0x00, 14};                                       // ProtVerHi, ProtVerLo
}

inline Bytes ArtPoll(std::uint8_t talk_to_me) {
  Bytes p = ArtHeader(0x20);
  p.push_back(talk_to_me);  // 12 TalkToMe
  p.push_back(0x00);        // 13 Priority
  return p;
}

// ArtDmx with `data` as channels 1.. and Length = data.size() unless given.
inline Bytes ArtDmx(std::uint8_t sub_uni, const Bytes& data, int length = -1) {
  const auto len = static_cast<std::uint16_t>(length < 0 ? data.size() : length);
  Bytes p = ArtHeader(0x50);
  p.push_back(0);                                    // 12 Sequence
  p.push_back(0);                                    // 13 Physical
  p.push_back(sub_uni);                              // 14 SubUni
  p.push_back(0);                                    // 15 Net
  p.push_back(static_cast<std::uint8_t>(len >> 8));  // 16 LengthHi
  p.push_back(static_cast<std::uint8_t>(len));       // 17 Length
  p.insert(p.end(), data.begin(), data.end());       // 18 Data
  return p;
}

// 512 channels starting with `first`, the rest zero.
inline Bytes Channels(std::initializer_list<std::uint8_t> first) {
  Bytes d(512, 0);
  std::copy(first.begin(), first.end(), d.begin());
  return d;
}

struct AddressFields {
  std::array<std::uint8_t, 18> short_name{};  // first byte 0: name left alone
  std::array<std::uint8_t, 64> long_name{};
  std::array<std::uint8_t, 4> sw_in = {0x7F, 0x7F, 0x7F, 0x7F};  // 0x7F: unchanged
  std::array<std::uint8_t, 4> sw_out = {0x7F, 0x7F, 0x7F, 0x7F};
  std::uint8_t sub_switch = 0x7F;
  std::uint8_t command = 0x00;  // no command
};

inline Bytes ArtAddress(const AddressFields& f) {
  Bytes p = ArtHeader(0x60);
  p.push_back(0);                                               // 12 NetSwitch
  p.push_back(0);                                               // 13 BindIndex
  p.insert(p.end(), f.short_name.begin(), f.short_name.end());  // 14 ShortName
  p.insert(p.end(), f.long_name.begin(), f.long_name.end());    // 32 LongName
  p.insert(p.end(), f.sw_in.begin(), f.sw_in.end());            // 96 SwIn
  p.insert(p.end(), f.sw_out.begin(), f.sw_out.end());          // 100 SwOut
  p.push_back(f.sub_switch);                                    // 104 SubSwitch
  p.push_back(0);                                               // 105 SwVideo
  p.push_back(f.command);                                       // 106 Command
  return p;
}

inline Bytes ArtInput(std::uint8_t num_ports_lo, std::array<std::uint8_t, 4> input) {
  Bytes p = ArtHeader(0x70);
  p.push_back(0);                                 // 12 Filler1
  p.push_back(0);                                 // 13 BindIndex
  p.push_back(0);                                 // 14 NumPortsHi
  p.push_back(num_ports_lo);                      // 15 NumPortsLo
  p.insert(p.end(), input.begin(), input.end());  // 16 Input
  return p;
}

template <std::size_t N>
std::array<std::uint8_t, N> NameBytes(std::string_view text) {
  std::array<std::uint8_t, N> name{};
  std::copy_n(text.begin(), std::min(N, text.size()), name.begin());
  return name;
}

inline bool IsArtNet(const Bytes& d, std::uint8_t opcode_hi) {
  static constexpr std::uint8_t kId[] = {'A', 'r', 't', '-', 'N', 'e', 't', 0x00};
  return d.size() >= 10 && std::equal(kId, kId + 8, d.begin()) && d[8] == 0x00 && d[9] == opcode_hi;
}

inline bool IsPollReply(const Bytes& d) {
  return d.size() == 239 && IsArtNet(d, 0x21);
}

// Poll reply fields the tests read.
inline constexpr std::size_t kReplyShortName = 26;
inline constexpr std::size_t kReplyCounterHi = 110;
inline constexpr std::size_t kReplyGoodInput = 178;
inline constexpr std::size_t kReplyGoodOutput = 182;

}  // namespace veltrane::soak
