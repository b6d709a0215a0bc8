// SPDX-License-Identifier: MIT
#include "artnet/wire.h"

#include <algorithm>
#include <cstring>

#include "text/numbers.h"

namespace veltrane::artnet {

// Checks the header of received datagrams, reads MAC addresses from text and lays out ArtPollReply
// and ArtDmx packets in buffers the caller owns. The functions keep no state between calls and
// don't call one another. Both builders zero the whole buffer first, so a byte they don't set goes
// out as 0 and nothing of an earlier packet survives in a reused buffer.
DropReason TestHeader(std::span<const std::uint8_t> datagram, OpCode* op) {
  // Has to come first: the ID and OpCode reads below take bytes 0 to 9 without a check of their
  // own.
  if (datagram.size() < kHeaderLen) return DropReason::kTooShort;
  if (!std::equal(kArtNetId.begin(), kArtNetId.end(), datagram.begin() + kIdOffset)) {
    return DropReason::kBadId;
  }
  const auto code = static_cast<OpCode>(ReadU16Le(datagram, kOpCodeOffset));
  switch (code) {
    case OpCode::kPoll:
    case OpCode::kDmx:
    case OpCode::kSync:
    case OpCode::kAddress:
    case OpCode::kInput:
      // Written only here, so a dropped datagram leaves the caller's value as it was; op may be
      // null.
      if (op != nullptr) *op = code;
      return DropReason::kNone;
    case OpCode::kPollReply:  // other nodes' and our own: never handled
      break;
  }
  return DropReason::kUnknownOpCode;
}

std::optional<std::array<std::uint8_t, 6>> ParseMacText(std::string_view text) {
  constexpr std::size_t kMacTextLen = 17;
  if (text.size() < kMacTextLen) return std::nullopt;
  std::array<std::uint8_t, 6> mac{};
  // Pair k sits at characters 3k and 3k + 1, so the last is 15 and 16, just inside the length
  // tested above; longer text is ignored from there on.
  for (std::size_t k = 0; k < mac.size(); ++k) {
    const int hi = veltrane::text::HexDigit(text[3 * k]);
    const int lo = veltrane::text::HexDigit(text[3 * k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    mac[k] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return mac;
}

void BuildArtPollReply(const PollReplyFields& f, ArtPollReplyBytes& out) {
  out.fill(0);
  std::span<std::uint8_t> b(out);
  std::copy(kArtNetId.begin(), kArtNetId.end(), out.begin() + kIdOffset);
  WriteU16Le(b, kOpCodeOffset, static_cast<std::uint16_t>(OpCode::kPollReply));
  for (std::size_t k = 0; k < 4; ++k) {
    // Shifts of 24, 16, 8 and 0 send the high byte first: 0x02000001 goes out as 2, 0, 0, 1.
    out[kPollReplyIp + k] = static_cast<std::uint8_t>(f.ip >> (24 - 8 * k));
  }
  WriteU16Le(b, kPollReplyPort, kArtNetPort);
  out[kPollReplyVersInfoH] = kVersInfoH;
  out[kPollReplyVersInfoL] = kVersInfoL;
  out[kPollReplyNetSwitch] = f.net & kNetMax;
  out[kPollReplySubSwitch] = f.subnet & 0x0F;
  WriteU16Be(b, kPollReplyOemHi, kOemCode);
  out[kPollReplyUbeaVersion] = 0;
  out[kPollReplyStatus1] = f.status1;
  out[kPollReplyEstaManLo] = static_cast<std::uint8_t>(kEstaCode[0]);
  out[kPollReplyEstaManHi] = static_cast<std::uint8_t>(kEstaCode[1]);
  std::copy(f.short_name.begin(), f.short_name.end(), out.begin() + kPollReplyShortName);
  std::copy(f.long_name.begin(), f.long_name.end(), out.begin() + kPollReplyLongName);
  // Code and counter go out as binary in the first four bytes of the 64-byte node report; the
  // other 60 stay zero.
  WriteU16Be(b, kPollReplyReportCode, f.report_code);
  WriteU16Be(b, kPollReplyReportCounter, f.report_counter);
  out[kPollReplyNumPortsHi] = 0;
  out[kPollReplyNumPortsLo] = kNumPorts;
  for (std::size_t p = 0; p < 4; ++p) {
    out[kPollReplyPortTypes + p] = kPortTypeDmxInOut;
    out[kPollReplyGoodInput + p] = f.good_input[p];
    out[kPollReplyGoodOutput + p] = f.good_output[p];
    // Drops any sub-net in the high nibble: 0x35 is sent as 0x05.
    out[kPollReplySwIn + p] = f.sw_in[p] & 0x0F;
    out[kPollReplySwOut + p] = f.sw_out[p] & 0x0F;
  }
  out[kPollReplyStyle] = kStyleNode;
  std::copy(f.mac.begin(), f.mac.end(), out.begin() + kPollReplyMac);
  out[kPollReplyStatus3] = f.status3;
}

void BuildArtDmx(std::uint8_t sequence, std::uint8_t physical, std::uint8_t net,
                 std::uint8_t sub_uni, const dmx::DmxFrame& data, ArtDmxBytes& out) {
  out.fill(0);
  std::span<std::uint8_t> b(out);
  std::copy(kArtNetId.begin(), kArtNetId.end(), out.begin() + kIdOffset);
  WriteU16Le(b, kOpCodeOffset, static_cast<std::uint16_t>(OpCode::kDmx));
  out[kProtVerHiOffset] = 0;
  out[kProtVerLoOffset] = kProtVer;
  out[kArtDmxSequence] = sequence;
  out[kArtDmxPhysical] = physical;
  out[kArtDmxSubUni] = sub_uni;
  out[kArtDmxNet] = net & kNetMax;
  WriteU16Be(b, kArtDmxLengthHi, dmx::kDmxChannels);
  // 512 bytes from offset 18 end exactly at the buffer's 530.
  std::memcpy(out.data() + kArtDmxData, data.data(), dmx::kDmxChannels);
}

}  // namespace veltrane::artnet
