// SPDX-License-Identifier: MIT
// The Art-Net packets this node reads and writes, byte by byte: named offsets
// and constants, the byte-order helpers, the header test, dotted-quad parsing
// and the two builders. Every offset is named once here; parsers and builders
// use only these names.
//
// Build constants (CMake cache variables, passed as compile definitions):
//   VELTRANE_OEM_CODE   16-bit OEM code, sent high byte first in every
//                       ArtPollReply; its low byte also enters the primary
//                       2.x network address. Default 0x0410.
//   VELTRANE_ESTA_CODE  two ASCII letters, the ESTA manufacturer code; the
//                       first letter is sent first. Default "VT".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "artnet/dotted_quad.h"  // ParseDottedQuad, FormatDottedQuad
#include "dmx/frames.h"
#include "dmx/priority.h"

#if !defined(VELTRANE_OEM_CODE) || !defined(VELTRANE_ESTA_CODE)
#error "VELTRANE_OEM_CODE and VELTRANE_ESTA_CODE must be set by the build (CMake cache variables)"
#endif

namespace veltrane::artnet {

inline constexpr std::uint16_t kOemCode = VELTRANE_OEM_CODE;
inline constexpr char kEstaCode[] = VELTRANE_ESTA_CODE;
static_assert(sizeof(kEstaCode) == 3, "VELTRANE_ESTA_CODE must be exactly two letters");

inline constexpr std::uint16_t kArtNetPort = 6454;  // UDP, both directions
inline constexpr std::size_t kMaxDatagram = 1500;   // longer datagrams are cut to this
inline constexpr std::uint8_t kProtVer = 14;        // protocol version the node writes
// The node's Net (NodeState::Net), the high seven bits of a 15-bit
// Port-Address: it announces it as NetSwitch, sends its input on it and takes
// ArtDmx for it alone, so that universes of other Nets on a large network
// don't reach its ports. 0 until the settings, the window or a console set it.
inline constexpr std::uint8_t kNetMax = 0x7F;

// --- Common header ---------------------------------------------------------
inline constexpr std::array<std::uint8_t, 8> kArtNetId = {'A', 'r', 't', '-', 'N', 'e', 't', 0x00};
inline constexpr std::size_t kIdOffset = 0;
inline constexpr std::size_t kOpCodeOffset = 8;  // 16 bits, low byte first
inline constexpr std::size_t kHeaderLen = 10;
inline constexpr std::size_t kProtVerHiOffset = 10;  // never tested on receipt
inline constexpr std::size_t kProtVerLoOffset = 11;

enum class OpCode : std::uint16_t {
  kPoll = 0x2000,
  kPollReply = 0x2100,
  kDiagData = 0x2300,  // sent only
  kDmx = 0x5000,
  kSync = 0x5200,
  kAddress = 0x6000,
  kInput = 0x7000,
};

// --- ArtPoll (received) ------------------------------------------------------
// Art-Net 4 calls TalkToMe "Flags" and adds the targeted range; a console
// of an older version sends the first 14 bytes only.
inline constexpr std::size_t kArtPollTalkToMe = 12;
inline constexpr std::size_t kArtPollDiagPriority = 13;  // the least priority of ArtDiagData wanted
inline constexpr std::size_t kArtPollTargetTop = 14;     // 15-bit Port-Address, high byte first
inline constexpr std::size_t kArtPollTargetBottom = 16;  // 15-bit Port-Address, high byte first
inline constexpr std::size_t kArtPollMinLen = 14;
inline constexpr std::size_t kArtPollTargetedLen = 18;      // with both target fields
inline constexpr std::uint8_t kTalkToMeUnicast = 0x01;      // bit 0: reply to the poller
inline constexpr std::uint8_t kTalkToMeOnChange = 0x02;     // bit 1: reply on every change
inline constexpr std::uint8_t kTalkToMeDiagnostics = 0x04;  // bit 2: send ArtDiagData
inline constexpr std::uint8_t kTalkToMeDiagUnicast = 0x08;  // bit 3: ArtDiagData to the poller
inline constexpr std::uint8_t kTalkToMeTargeted = 0x20;     // bit 5: reply only when in range

// --- ArtPollReply (sent, always 239 bytes) -----------------------------------
// The window programs fill only the fields up to the MAC; the service also
// reports its Art-Net 4 status (Status2, GoodOutputB, Status3, AcnPriority).
inline constexpr std::size_t kArtPollReplyLen = 239;
inline constexpr std::size_t kPollReplyIp = 10;    // 4 bytes, first octet first
inline constexpr std::size_t kPollReplyPort = 14;  // 6454, low byte first
inline constexpr std::size_t kPollReplyVersInfoH = 16;
inline constexpr std::size_t kPollReplyVersInfoL = 17;
inline constexpr std::size_t kPollReplyNetSwitch = 18;
inline constexpr std::size_t kPollReplySubSwitch = 19;
inline constexpr std::size_t kPollReplyOemHi = 20;
inline constexpr std::size_t kPollReplyOem = 21;
inline constexpr std::size_t kPollReplyUbeaVersion = 22;
inline constexpr std::size_t kPollReplyStatus1 = 23;
inline constexpr std::size_t kPollReplyEstaManLo = 24;
inline constexpr std::size_t kPollReplyEstaManHi = 25;
inline constexpr std::size_t kPollReplyShortName = 26;       // 18 bytes
inline constexpr std::size_t kPollReplyLongName = 44;        // 64 bytes
inline constexpr std::size_t kPollReplyNodeReport = 108;     // 64 bytes
inline constexpr std::size_t kPollReplyReportCode = 108;     // 16 bits, high byte first
inline constexpr std::size_t kPollReplyReportCounter = 110;  // 16 bits, high byte first
inline constexpr std::size_t kPollReplyNodeReportLen = 64;
inline constexpr std::size_t kPollReplyNumPortsHi = 172;
inline constexpr std::size_t kPollReplyNumPortsLo = 173;
inline constexpr std::size_t kPollReplyPortTypes = 174;  // 4 bytes, port 1 first
inline constexpr std::size_t kPollReplyGoodInput = 178;
inline constexpr std::size_t kPollReplyGoodOutput = 182;
inline constexpr std::size_t kPollReplySwIn = 186;
inline constexpr std::size_t kPollReplySwOut = 190;
inline constexpr std::size_t kPollReplyAcnPriority = 194;  // SwVideo before Art-Net 4
inline constexpr std::size_t kPollReplySwMacro = 195;
inline constexpr std::size_t kPollReplySwRemote = 196;
inline constexpr std::size_t kPollReplySpare = 197;  // 3 bytes
inline constexpr std::size_t kPollReplyStyle = 200;
inline constexpr std::size_t kPollReplyMac = 201;        // 6 bytes
inline constexpr std::size_t kPollReplyBindIp = 207;     // 4 bytes, 0: a root device
inline constexpr std::size_t kPollReplyBindIndex = 211;  // 0: a root device
inline constexpr std::size_t kPollReplyStatus2 = 212;
inline constexpr std::size_t kPollReplyGoodOutputB = 213;  // 4 bytes, port 1 first
inline constexpr std::size_t kPollReplyStatus3 = 217;
inline constexpr std::size_t kPollReplyFiller = 218;  // 21 bytes: RDM UID, user, refresh, queue
// Status3 bits 7-6 are the failsafe in force (00 hold, 01 zero, 10 full,
// 11 scene), so with the default hold they stay 0.
inline constexpr int kStatus3FailsafeShift = 6;

inline constexpr std::uint8_t kVersInfoH = 1;
inline constexpr std::uint8_t kVersInfoL = 0;
inline constexpr std::uint8_t kNumPorts = 4;
inline constexpr std::uint8_t kPortTypeDmxInOut = 0xC0;  // outputs and inputs DMX512
inline constexpr std::uint8_t kStyleNode = 0x00;

inline constexpr std::uint8_t kStatus1IndicatorMute = 0x80;
inline constexpr std::uint8_t kStatus1IndicatorNormal = 0xC0;
inline constexpr std::uint8_t kStatus1IndicatorLocate = 0x40;
inline constexpr std::uint8_t kStatus1NetworkProgrammed = 0x20;
inline constexpr std::uint8_t kStatus1LocallyProgrammed = 0x10;
inline constexpr std::uint8_t kStatus1RdmCapable = 0x02;  // set only while a port has RDM on

inline constexpr std::uint8_t kGoodInputActive = 0x80;    // PortInActive
inline constexpr std::uint8_t kGoodInputDisabled = 0x08;  // !InputEnabled
inline constexpr std::uint8_t kGoodInputSacn = 0x01;      // the port's input goes out as sACN
inline constexpr std::uint8_t kGoodOutputActive = 0x80;   // PortOutActive
inline constexpr std::uint8_t kGoodOutputMerging = 0x08;
inline constexpr std::uint8_t kGoodOutputLtp = 0x02;
inline constexpr std::uint8_t kGoodOutputSacn = 0x01;  // the port's output is taken from sACN
inline constexpr std::uint8_t kGoodOutputBRdmDisabled = 0x80;  // told only while a port has RDM on

inline constexpr std::uint8_t kStatus2WebConfiguration = 0x01;  // a web page configures the node
inline constexpr std::uint8_t kStatus2PortAddress15 = 0x08;     // 15-bit Port-Addresses
inline constexpr std::uint8_t kStatus2CanSwitchSacn = 0x10;     // AcArtNetSel/AcAcnSel taken
inline constexpr std::uint8_t kGoodOutputBContinuous = 0x40;  // the line is refreshed, not delta
// Bits 7-6 (kStatus3FailsafeShift) are the failsafe in force.
inline constexpr std::uint8_t kStatus3FailsafeProgrammable = 0x20;

// --- ArtDiagData (sent) -------------------------------------------------------
inline constexpr std::size_t kArtDiagFiller1 = 12;
inline constexpr std::size_t kArtDiagPriority = 13;
inline constexpr std::size_t kArtDiagLogicalPort = 14;  // 0: the node as a whole
inline constexpr std::size_t kArtDiagFiller3 = 15;
inline constexpr std::size_t kArtDiagLengthHi = 16;  // of Data, the zero byte included
inline constexpr std::size_t kArtDiagData = 18;      // ASCII text ending in a zero byte
inline constexpr std::size_t kArtDiagMaxData = 512;
// The priorities an ArtPoll asks for and an ArtDiagData carries.
inline constexpr std::uint8_t kDpLow = 0x10;
inline constexpr std::uint8_t kDpMed = 0x40;
inline constexpr std::uint8_t kDpHigh = 0x80;
inline constexpr std::uint8_t kDpCritical = 0xE0;
inline constexpr std::uint8_t kDpVolatile = 0xF0;

// --- ArtDmx ------------------------------------------------------------------
inline constexpr std::size_t kArtDmxSequence = 12;
inline constexpr std::size_t kArtDmxPhysical = 13;
inline constexpr std::size_t kArtDmxSubUni = 14;  // sub-net high nibble, universe low
inline constexpr std::size_t kArtDmxNet = 15;     // must be the node's Net on receipt
inline constexpr std::size_t kArtDmxLengthHi = 16;
inline constexpr std::size_t kArtDmxLength = 17;
inline constexpr std::size_t kArtDmxData = 18;
inline constexpr std::size_t kArtDmxMinLen = 19;                                // received
inline constexpr std::size_t kArtDmxSentLen = kArtDmxData + dmx::kDmxChannels;  // 530

// --- ArtSync (received) ------------------------------------------------------
// Header, ProtVer, Aux1 and Aux2 (both ignored).
inline constexpr std::size_t kArtSyncMinLen = 14;

// --- ArtAddress (received) ---------------------------------------------------
inline constexpr std::size_t kArtAddressNetSwitch = 12;  // coded as the addressing bytes
inline constexpr std::size_t kArtAddressBindIndex = 13;  // ignored
inline constexpr std::size_t kArtAddressShortName = 14;  // 18 bytes
inline constexpr std::size_t kArtAddressLongName = 32;   // 64 bytes
inline constexpr std::size_t kArtAddressSwIn = 96;       // 4 bytes, port 1 first
inline constexpr std::size_t kArtAddressSwOut = 100;     // 4 bytes, port 1 first
inline constexpr std::size_t kArtAddressSubSwitch = 104;
// Art-Net 4 gave the former SwVideo byte to the sACN priority: 1..200 set
// it; 0 (what every older console sends there) and anything above 200
// (kAcnPriorityNoChange) leave it.
inline constexpr std::size_t kArtAddressAcnPriority = 105;
inline constexpr std::size_t kArtAddressCommand = 106;
inline constexpr std::size_t kArtAddressMinLen = 107;

// Addressing bytes: 0x00 resets to the locally chosen value, bit 7 programs the low
// nibble (the low seven bits for NetSwitch), anything else leaves the value alone.
inline constexpr std::uint8_t kAddressReset = 0x00;
inline constexpr std::uint8_t kAddressProgram = 0x80;
inline constexpr std::uint8_t kAcnPriorityNoChange = 0xFF;
inline constexpr std::uint8_t kAcnPriorityMin = 1;
inline constexpr std::uint8_t kAcnPriorityMax = dmx::kMaxPriority;

// ArtAddress commands; the per-port ones add p - 1.
inline constexpr std::uint8_t kAcCancelMerge = 0x01;
inline constexpr std::uint8_t kAcLedNormal = 0x02;
inline constexpr std::uint8_t kAcLedMute = 0x03;
inline constexpr std::uint8_t kAcLedLocate = 0x04;
// Art-Net 4: what every output does once its sources fall silent (hold,
// zero, full, the recorded scene: kAcFailHold + the Status3 coding), and
// AcFailRecord: each port's output now becomes its scene.
inline constexpr std::uint8_t kAcFailHold = 0x08;
inline constexpr std::uint8_t kAcFailZero = 0x09;
inline constexpr std::uint8_t kAcFailFull = 0x0A;
inline constexpr std::uint8_t kAcFailScene = 0x0B;
inline constexpr std::uint8_t kAcFailRecord = 0x0C;
inline constexpr std::uint8_t kAcMergeLtp0 = 0x10;
inline constexpr std::uint8_t kAcMergeHtp0 = 0x50;
inline constexpr std::uint8_t kAcClearOp0 = 0x90;
// Art-Net 4: both directions of port p on Art-Net, or on sACN.
inline constexpr std::uint8_t kAcArtNetSel0 = 0x60;
inline constexpr std::uint8_t kAcAcnSel0 = 0x70;
// Art-Net 4: RDM over Art-Net on or off for port p.
inline constexpr std::uint8_t kAcRdmEnable0 = 0xC0;
inline constexpr std::uint8_t kAcRdmDisable0 = 0xD0;

// --- ArtInput (received) -----------------------------------------------------
inline constexpr std::size_t kArtInputFiller1 = 12;     // ignored
inline constexpr std::size_t kArtInputBindIndex = 13;   // ignored
inline constexpr std::size_t kArtInputNumPortsHi = 14;  // ignored
inline constexpr std::size_t kArtInputNumPortsLo = 15;
inline constexpr std::size_t kArtInputInput = 16;  // 4 bytes, port 1 first
inline constexpr std::size_t kArtInputMinLen = 20;
inline constexpr std::uint8_t kArtInputDisable = 0x01;  // bit 0 of a port's Input byte

// --- Byte order --------------------------------------------------------------
inline std::uint16_t ReadU16Le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint16_t ReadU16Be(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline void WriteU16Be(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}
inline void WriteU16Le(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Why a received datagram was dropped: the dispatcher's gates, then what a
// handler counts. kNone means the handler of its OpCode took it; a handler
// also ignores, uncounted, a packet too short for it or addressed to a
// sub-net or universe of no port.
enum class DropReason : std::uint8_t {
  kNone,
  kNoAddress,       // the node has no address or mask yet: no network test possible
  kForeignNetwork,  // sender not on the node's network
  kTooShort,        // under 10 bytes
  kBadId,           // bytes 0-7 are not "Art-Net" and a zero byte
  kUnknownOpCode,   // not one the node handles; ArtPollReply included
  kOtherNet,        // an ArtDmx for a Net other than the node's
};

inline constexpr std::size_t kDropReasonCount =
    static_cast<std::size_t>(DropReason::kOtherNet) + 1;  // keep on the last reason

// The header test: length, the eight ID bytes and an OpCode the node handles.
// ProtVer is never looked at. On success `op` holds the OpCode.
DropReason TestHeader(std::span<const std::uint8_t> datagram, OpCode* op);

// A "00:11:22:AA:BB:CC" text to six bytes: the two characters at 1, 4, 7, 10,
// 13 and 16 (counted from 1) each read as a hexadecimal byte, the characters
// in between not looked at. nullopt when the text is shorter than 17
// characters or a byte is not two hexadecimal digits.
std::optional<std::array<std::uint8_t, 6>> ParseMacText(std::string_view text);

// What one ArtPollReply reports; every field as it goes on the wire.
struct PollReplyFields {
  std::uint32_t ip = 0;  // NodeIP, first octet in the high byte
  std::uint8_t net = 0;
  std::uint8_t subnet = 0;
  std::uint8_t status1 = 0;
  std::span<const std::uint8_t, 18> short_name;
  std::span<const std::uint8_t, 64> long_name;
  std::uint16_t report_code = 0;
  std::uint16_t report_counter = 0;
  std::array<std::uint8_t, 4> good_input{};
  std::array<std::uint8_t, 4> good_output{};
  // Zero in the window programs' replies unless RDM is on for a port.
  std::array<std::uint8_t, 4> good_output_b{};
  std::array<std::uint8_t, 4> sw_in{};          // universes, low nibble only is sent
  std::array<std::uint8_t, 4> sw_out{};
  std::array<std::uint8_t, 6> mac{};
  // Art-Net 4 status; all zero in the window programs' replies but for
  // Status3's failsafe bits.
  std::uint8_t acn_priority = 0;
  std::uint8_t status2 = 0;
  std::uint8_t status3 = 0;
};

using ArtPollReplyBytes = std::array<std::uint8_t, kArtPollReplyLen>;
using ArtDmxBytes = std::array<std::uint8_t, kArtDmxSentLen>;
using ArtDiagDataBytes = std::array<std::uint8_t, kArtDiagData + kArtDiagMaxData>;

// Writes every one of the 239 bytes, from zeros.
void BuildArtPollReply(const PollReplyFields& f, ArtPollReplyBytes& out);

// Writes every one of the 530 bytes, from zeros: one port's whole frame,
// all 512 channels, with Length 512.
void BuildArtDmx(std::uint8_t sequence, std::uint8_t physical, std::uint8_t net,
                 std::uint8_t sub_uni, const dmx::DmxFrame& data, ArtDmxBytes& out);

// Writes an ArtDiagData of `text` for the node as a whole and returns its
// length: the text cut to 511 bytes, each byte outside printable ASCII
// written as '?', then a zero byte.
std::size_t BuildArtDiagData(std::uint8_t priority, std::string_view text, ArtDiagDataBytes& out);

}  // namespace veltrane::artnet
