// SPDX-License-Identifier: MIT
// The "DMX USB Pro" application protocol that many USB DMX widgets speak over
// a USB serial port (FTDI or CDC-ACM).
//
// Every message, in both directions, is framed as
//   0x7E, label, data length LSB, data length MSB, data (0..600 bytes), 0xE7
// and the label says what the data means. Only the labels this library uses
// have payload helpers here; the framing carries any label.
//
// Pure code: no I/O, no threads, no allocation. The decoder and the payload
// helpers are used by the backend's worker thread and by the widget emulator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvex::usbpro {

inline constexpr std::uint8_t kStartOfMessage = 0x7E;
inline constexpr std::uint8_t kEndOfMessage = 0xE7;
inline constexpr std::size_t kHeaderSize = 4;    // start, label, length LSB, length MSB
inline constexpr std::size_t kMaxPayload = 600;  // the protocol's largest data length
inline constexpr std::size_t kMaxMessage = kHeaderSize + kMaxPayload + 1;
inline constexpr std::size_t kDmxChannels = 512;
inline constexpr std::size_t kMinDmxChannels = 24;  // the shortest packet a widget sends

// Labels. A request and its reply share the label.
enum Label : std::uint8_t {
  kReprogramFirmware = 1,
  kProgramFlashPage = 2,
  kGetWidgetParameters = 3,  // request: user config size; reply: version, timing
  kSetWidgetParameters = 4,  // user config size, break, mark after break, rate
  kReceivedDmxPacket = 5,    // widget -> PC: status, start code, slots
  kOutputOnlySendDmx = 6,    // PC -> widget: start code, 24..512 slots
  kSendRdmPacket = 7,
  kReceiveDmxOnChange = 8,        // PC -> widget: 0 send always, 1 send changes only
  kReceivedDmxChangeOfState = 9,  // widget -> PC: block, 40-bit change mask, values
  kGetWidgetSerialNumber = 10,    // request: empty; reply: 4 bytes BCD, LSB first
  kSendRdmDiscovery = 11,         // PC -> widget: a DISC_UNIQUE_BRANCH frame from 0xCC
  kRdmTimeout = 12,               // widget -> PC: nothing answered the last RDM request
};
// kSendRdmPacket (7) carries every other RDM request, START Code 0xCC
// included; answers come as kReceivedDmxPacket (5): a status byte, then the
// response frame from 0xCC, or the raw bytes that answered a branch.

// RDM is carried by firmware 2.4 (0x0204) and later; earlier firmware has
// no label 7 or 11.
inline constexpr std::uint16_t kRdmFirmware = 0x0204;
// Firmware before 4.15 (0x040F) follows the label 5 that answers a branch
// with a label 12 as well; later firmware sends the label 5 alone.
inline constexpr std::uint16_t kNoTrailingTimeoutFirmware = 0x040F;

// Writes one framed message into `out`. Returns the number of bytes written,
// or 0 when the payload exceeds kMaxPayload or `out` is too small.
std::size_t EncodeMessage(std::uint8_t label, std::span<const std::uint8_t> payload,
                          std::span<std::uint8_t> out);

// One decoded message. `payload` points into the decoder's buffer and is valid
// only during the callback that receives it.
struct Message {
  std::uint8_t label = 0;
  std::span<const std::uint8_t> payload;
};

// Streaming decoder: feed it whatever the port delivered, in any split; it
// calls back once per complete, well-framed message, in stream order.
//
// Resynchronisation: bytes before a start delimiter are skipped; a candidate
// message whose length exceeds kMaxPayload or whose end delimiter is missing
// is abandoned by dropping only its start byte, and the bytes after it are
// scanned again, so a good message hidden behind a broken one is still found.
// 0xE7 inside a payload is data: the length, not the delimiter, ends a message.
class MessageDecoder {
 public:
  struct Counters {
    std::uint64_t messages = 0;
    std::uint64_t skipped_bytes = 0;   // bytes that were not part of a good message
    std::uint64_t bad_candidates = 0;  // start bytes whose message did not frame
  };

  template <typename OnMessage>
  void Feed(std::span<const std::uint8_t> bytes, OnMessage&& on_message) {
    while (!bytes.empty()) {
      const std::size_t room = buffer_.size() - used_;
      const std::size_t n = bytes.size() < room ? bytes.size() : room;
      for (std::size_t i = 0; i < n; ++i) buffer_[used_ + i] = bytes[i];
      used_ += n;
      bytes = bytes.subspan(n);
      Drain(on_message);
    }
  }

  // The stream went quiet with a message still incomplete: a widget sends
  // each message whole, so the candidate is broken (its length field lied or
  // its end was lost). Abandon it and scan what followed it.
  template <typename OnMessage>
  void ResyncAfterSilence(OnMessage&& on_message) {
    if (used_ == 0) return;
    DropFront(1);
    ++counters_.bad_candidates;
    ++counters_.skipped_bytes;
    Drain(on_message);
  }

  // Bytes held for an incomplete message.
  std::size_t pending() const { return used_; }
  const Counters& counters() const { return counters_; }
  void Reset() { used_ = 0; }

 private:
  enum class Step { kNeedMore, kEmitted, kDropped };

  template <typename OnMessage>
  void Drain(OnMessage& on_message) {
    for (;;) {
      std::size_t length = 0;
      const Step step = Examine(&length);
      if (step == Step::kNeedMore) return;
      if (step == Step::kEmitted) {
        const Message message{buffer_[1],
                              std::span<const std::uint8_t>(buffer_.data() + kHeaderSize, length)};
        ++counters_.messages;
        on_message(message);
        DropFront(kHeaderSize + length + 1);
      }
    }
  }

  // Looks at the front of the buffer: drops garbage or a broken candidate,
  // or reports a complete message of `*length` data bytes.
  Step Examine(std::size_t* length);
  void DropFront(std::size_t n);

  // Twice the largest message, so a whole message always fits behind a
  // partly consumed one.
  std::array<std::uint8_t, 2 * kMaxMessage> buffer_{};
  std::size_t used_ = 0;
  Counters counters_;
};

// ---- Payloads ----------------------------------------------------------------

// Get Widget Parameters reply (label 3), first five bytes; user configuration
// bytes after them are ignored.
struct WidgetParameters {
  std::uint16_t firmware = 0;   // MSB: firmware variety (1 DMX, 2 RDM, 3 sniffer); LSB: minor
  std::uint8_t break_time = 9;  // units of 10.67 us, 9..127
  std::uint8_t mab_time = 1;    // units of 10.67 us, 1..127
  std::uint8_t rate = 40;       // packets per second, 1..40
};
inline constexpr std::uint8_t kMinBreakUnits = 9;
inline constexpr std::uint8_t kMaxBreakUnits = 127;
inline constexpr std::uint8_t kMinMabUnits = 1;
inline constexpr std::uint8_t kMaxMabUnits = 127;
inline constexpr std::uint8_t kMinRate = 1;
inline constexpr std::uint8_t kMaxRate = 40;

std::optional<WidgetParameters> ParseWidgetParameters(std::span<const std::uint8_t> payload);

// Payload of a Get Widget Parameters request: user configuration size 0.
inline constexpr std::array<std::uint8_t, 2> kGetParametersPayload{0, 0};

// Payload of a Set Widget Parameters request: user configuration size 0,
// then break, mark after break and rate.
std::array<std::uint8_t, 5> SetParametersPayload(const WidgetParameters& p);
// The inverse, for the widget side: nullopt when the payload is too short.
std::optional<WidgetParameters> ParseSetParameters(std::span<const std::uint8_t> payload);

// The widget's serial number: 4 bytes of packed BCD, least significant byte
// first, eight decimal digits. Unprogrammed widgets answer 0xFFFFFFFF.
using WidgetSerialBytes = std::array<std::uint8_t, 4>;
std::optional<WidgetSerialBytes> ParseSerialReply(std::span<const std::uint8_t> payload);
// Packs an eight-digit decimal number (0..99999999) as the reply bytes.
WidgetSerialBytes PackBcdSerial(std::uint32_t number);

// Output Only Send DMX (label 6): start code, then `slots`. Returns the
// payload size, or 0 when `slots` is not 24..512 long or `out` is too small.
std::size_t BuildOutputDmxPayload(std::uint8_t start_code, std::span<const std::uint8_t> slots,
                                  std::span<std::uint8_t> out);

// Received DMX Packet (label 5): a status byte, then the packet as received,
// start code first.
inline constexpr std::uint8_t kRxStatusQueueOverflow = 0x01;  // earlier packets were lost
inline constexpr std::uint8_t kRxStatusOverrun = 0x02;        // this packet is damaged

// Received DMX Change of State (label 9). The widget keeps an image of the
// received packet, byte 0 being the start code and byte n channel n, and
// reports changes in windows of 40 bytes starting at a multiple of 8: one
// byte, the window's start divided by 8; five bytes of change mask (bit 0 of
// the first byte is the window's first byte); then one value per set bit, 1
// to 40. A message is 7 to 46 bytes long.
inline constexpr std::size_t kCosHeaderSize = 6;  // block number + 5 mask bytes
inline constexpr std::size_t kCosWindow = 40;

// The input side of one widget: the last received DMX packet as the widget
// reported it. Fed with label 5 and label 9 payloads; only packets with the
// null start code carry channel levels, so others never reach `levels`.
class ReceivedDmx {
 public:
  enum class Result { kUnchanged, kChanged, kIgnored, kMalformed };

  // Label 5. Packets with the null start code overwrite the channels they
  // carry; channels beyond a short packet keep their values. Packets marked
  // as overrun, with another start code, or without a start code are ignored.
  Result ApplyPacket(std::span<const std::uint8_t> payload);
  // Label 9. The message is checked whole before anything is applied: at
  // least one change, one value per set mask bit, every changed byte inside
  // the 513-byte image.
  Result ApplyChangeOfState(std::span<const std::uint8_t> payload);
  // The widget clears its image when it is told how to report (label 8).
  void ClearImage();

  const std::array<std::uint8_t, kDmxChannels>& levels() const { return levels_; }

 private:
  std::array<std::uint8_t, kDmxChannels> levels_{};
  // Change-of-state image of the widget, start code at [0].
  std::array<std::uint8_t, kDmxChannels + 1> image_{};
};

}  // namespace tarvex::usbpro
