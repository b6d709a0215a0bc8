// SPDX-License-Identifier: MIT
// The Art-Net packets that carry RDM (E1.20), byte by byte: ArtTodRequest,
// ArtTodControl and ArtRdm (received), ArtTodData and ArtRdm (sent). Every
// offset is named once here, as artnet/wire.h does for the DMX packets;
// parsers return a view into the datagram or the reason it was refused, and
// builders write every byte from zeros.
//
// Inside ArtRdm the RDM message travels without its START Code (0xCC): from
// the sub-START Code to the checksum. On a DMX line (RdmLines) the frame
// has it; the node adds and strips it. The message itself is E1.20's, in
// rdm/wire.h: its codec judges it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "artnet/wire.h"
#include "rdm/uid.h"
#include "rdm/wire.h"

namespace veltrane::artnet {

enum class RdmOpCode : std::uint16_t {
  kTodRequest = 0x8000,
  kTodData = 0x8100,
  kTodControl = 0x8200,
  kRdm = 0x8300,
};
// Whether `op` (as read from a datagram) is one of the four.
constexpr bool IsRdmOpCode(std::uint16_t op) {
  return op == static_cast<std::uint16_t>(RdmOpCode::kTodRequest) ||
         op == static_cast<std::uint16_t>(RdmOpCode::kTodData) ||
         op == static_cast<std::uint16_t>(RdmOpCode::kTodControl) ||
         op == static_cast<std::uint16_t>(RdmOpCode::kRdm);
}

inline constexpr std::uint8_t kRdmVer = 0x01;  // RDM as E1.20 (RdmVer 1)

// --- ArtTodRequest (received) ------------------------------------------------
inline constexpr std::size_t kTodRequestFiller = 12;  // 2 filler + 7 spare, ignored
inline constexpr std::size_t kTodRequestNet = 21;
inline constexpr std::size_t kTodRequestCommand = 22;
inline constexpr std::size_t kTodRequestAdCount = 23;
inline constexpr std::size_t kTodRequestAddress = 24;  // AdCount bytes, low bytes of Port-Addresses
inline constexpr std::size_t kTodRequestMinLen = 24;
inline constexpr std::size_t kTodRequestMaxAddresses = 32;
inline constexpr std::size_t kTodRequestMaxLen = kTodRequestAddress + kTodRequestMaxAddresses;
inline constexpr std::uint8_t kTodFull = 0x00;  // the one request command

// --- ArtTodControl (received) ------------------------------------------------
inline constexpr std::size_t kTodControlFiller = 12;  // 2 filler + 7 spare, ignored
inline constexpr std::size_t kTodControlNet = 21;
inline constexpr std::size_t kTodControlCommand = 22;
inline constexpr std::size_t kTodControlAddress = 23;
inline constexpr std::size_t kTodControlLen = 24;
inline constexpr std::uint8_t kAtcNone = 0x00;
inline constexpr std::uint8_t kAtcFlush = 0x01;  // forget the table and discover afresh

// --- ArtTodData (sent) -------------------------------------------------------
inline constexpr std::size_t kTodDataRdmVer = 12;
inline constexpr std::size_t kTodDataPort = 13;   // 1..4
inline constexpr std::size_t kTodDataSpare = 14;  // 6 bytes, zero
inline constexpr std::size_t kTodDataBindIndex = 20;
inline constexpr std::size_t kTodDataNet = 21;
inline constexpr std::size_t kTodDataCommandResponse = 22;
inline constexpr std::size_t kTodDataAddress = 23;
inline constexpr std::size_t kTodDataUidTotal = 24;  // 16 bits, high byte first
inline constexpr std::size_t kTodDataBlockCount = 26;
inline constexpr std::size_t kTodDataUidCount = 27;
inline constexpr std::size_t kTodDataTod = 28;  // UidCount UIDs of six bytes
inline constexpr std::size_t kTodMaxUidsPerPacket = 200;
inline constexpr std::size_t kTodDataMaxLen = kTodDataTod + kTodMaxUidsPerPacket * rdm::kUidSize;
inline constexpr std::uint8_t kTodDataFull = 0x00;  // CommandResponse: the whole table
inline constexpr std::uint8_t kTodDataNak = 0xFF;   // CommandResponse: no table to give
inline constexpr std::uint8_t kRootBindIndex = 0x01;

// --- ArtRdm (both ways) -------------------------------------------------------
inline constexpr std::size_t kArtRdmRdmVer = 12;
inline constexpr std::size_t kArtRdmFiller = 13;  // filler, spare, FIFO fields: 8 bytes, ignored
inline constexpr std::size_t kArtRdmNet = 21;
inline constexpr std::size_t kArtRdmCommand = 22;
inline constexpr std::size_t kArtRdmAddress = 23;
inline constexpr std::size_t kArtRdmPacket = 24;  // the RDM message without its START Code
inline constexpr std::uint8_t kArProcess = 0x00;

// The RDM message (rdm/wire.h) without its START Code; its least and most.
inline constexpr std::size_t kArtRdmMinLen = kArtRdmPacket + rdm::kMinFrame - 1;
inline constexpr std::size_t kArtRdmMaxLen = kArtRdmPacket + rdm::kMaxFrame - 1;  // 280

// Why an RDM datagram, or a frame a line answered with, was not taken.
enum class RdmDropReason : std::uint8_t {
  kNone,
  kTooShort,         // shorter than its fixed part, or than the addresses it counts
  kOversize,         // longer than the packet can be
  kBadRdmVer,        // ArtRdm: RdmVer not 1
  kBadCommand,       // a command the node does not know (TodRequest, ArtRdm)
  kOtherNet,         // Net not the node's
  kNoPort,           // no port with RDM on has that Port-Address
  kBadSubStartCode,  // the message's sub-START Code is not 0x01
  kBadLength,        // message length, PDL and datagram length disagree
  kBadChecksum,      // the message's checksum does not add up
  kDiscovery,        // DISCOVERY_COMMAND: the node's own to send, never a controller's
  kNotRequest,       // a response class, or one E1.20 does not define
  kQueueFull,        // the port's queue of transactions is full
  kNoLine,           // the port has no device that carries RDM
  kStale,            // waited in the queue past the controller's time-out
  kBadResponse,      // the line answered with something that is no RDM frame
};
inline constexpr std::size_t kRdmDropReasonCount =
    static_cast<std::size_t>(RdmDropReason::kBadResponse) + 1;  // keep on the last reason
// A short English name ("bad checksum"), for the log, the page and tests.
std::string_view RdmDropReasonName(RdmDropReason reason);

struct TodRequestView {
  std::uint8_t net = 0;
  std::span<const std::uint8_t> addresses;  // AdCount low bytes of Port-Addresses
};
struct TodControlView {
  std::uint8_t net = 0;
  std::uint8_t command = 0;
  std::uint8_t address = 0;
};
struct ArtRdmView {
  std::uint8_t net = 0;
  std::uint8_t address = 0;
  rdm::CommandClass command_class = rdm::CommandClass::kGet;
  std::span<const std::uint8_t> message;  // sub-START Code to checksum
};

// Each tests, in this order: length, the version and command fields, the
// RDM message (ArtRdm: sub-START Code, lengths, checksum, command class).
// The Net and the Port-Address are the node's to judge.
RdmDropReason ParseTodRequest(std::span<const std::uint8_t> datagram, TodRequestView* view);
RdmDropReason ParseTodControl(std::span<const std::uint8_t> datagram, TodControlView* view);
RdmDropReason ParseArtRdm(std::span<const std::uint8_t> datagram, ArtRdmView* view);
// A frame a line answered with, START Code included: the same tests of the
// message; a response class is required.
RdmDropReason CheckRdmResponse(std::span<const std::uint8_t> frame);

using ArtTodDataBytes = std::array<std::uint8_t, kTodDataMaxLen>;
using ArtRdmBytes = std::array<std::uint8_t, kArtRdmMaxLen>;

// One ArtTodData block: `uids` (at most 200) of a table of `uid_total`.
// Writes every byte of the packet's length from zeros; returns that length.
std::size_t BuildArtTodData(int port, std::uint8_t net, std::uint8_t address,
                            std::uint16_t uid_total, std::uint8_t block,
                            std::span<const rdm::Uid> uids, ArtTodDataBytes& out);
// An ArtRdm carrying `frame` (START Code to checksum, the START Code left
// out). Returns the length; 0 when `frame` is no RDM frame's length.
std::size_t BuildArtRdm(std::uint8_t net, std::uint8_t address, std::span<const std::uint8_t> frame,
                        ArtRdmBytes& out);

}  // namespace veltrane::artnet
