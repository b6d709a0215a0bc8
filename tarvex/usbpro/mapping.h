// SPDX-License-Identifier: MIT
// How the driver contract's device operations map onto a "DMX USB Pro"
// widget: the serial, the eight modes and the advanced transmit timing.
// Pure functions, so every mapping is tested as a table.
#pragma once

#include <array>
#include <cstdint>

#include "tarvex/usbpro/protocol.h"

namespace tarvex::usbpro {

// ---- Serial --------------------------------------------------------------------
//
// A widget's InterfaceSerial is "USBPRO00" followed by the eight digits of its
// serial number, most significant first: serial number 12345678 (reply bytes
// 78 56 34 12) is "USBPRO0012345678", the digits printed on the widget's case.
// A widget whose serial was never programmed answers FF FF FF FF and is named
// "USBPRO00FFFFFFFF"; any nibble that is not a decimal digit shows as a hex
// letter, so every character is printable and none is zero.
inline constexpr std::size_t kSerialLength = 16;
using InterfaceSerialText = std::array<char, kSerialLength>;
InterfaceSerialText MakeInterfaceSerial(const WidgetSerialBytes& reply);

// ---- Modes ---------------------------------------------------------------------
//
// Mode bits: 0 DMX In -> DMX Out, 1 PC Out -> DMX Out, 2 DMX In -> PC In.
inline constexpr int kModeThru = 1;
inline constexpr int kModePcOut = 2;
inline constexpr int kModePcIn = 4;

// How a widget's DMX connectors are wired.
enum class LineKind {
  // One line, its direction switched by the widget (the classic Pro: the In
  // and Out connectors are joined inside, so what arrives at In also leaves at
  // Out while the widget is not transmitting). The widget cannot receive while
  // it transmits.
  kShared,
  // Separate input and output lines that work at the same time, with no
  // connection between them inside the widget.
  kSplit,
};

// What the widget's DMX output carries.
enum class OutputSource {
  kNone,      // the widget does not transmit
  kPc,        // the caller's output frame
  kInput,     // the received input, copied by the library
  kMergeHtp,  // input and caller's frame merged, highest value per channel
};

struct ModePlan {
  OutputSource output = OutputSource::kNone;
  bool receive = false;        // ask the widget to report its input
  bool deliver_input = false;  // received input goes to the caller's input frame
};

// Shared line: transmitting wins. Modes with PC Out transmit the caller's
// frame only; their DMX In parts cannot work while the line is driven by the
// widget, so the input frame is left alone (never filled with an echo of our
// own output) and no merge is attempted. Modes without PC Out keep the widget
// receiving; DMX In -> DMX Out then happens by the widget's own wiring, and the
// library cannot stop that wiring in modes 0 and 4.
// Split lines: every mode works as its text says; DMX In -> DMX Out is the
// library copying the input to the output (merged by highest value with the
// caller's frame in modes 3 and 7).
// Modes outside 0..7 are not applied (the caller keeps the previous plan).
ModePlan PlanMode(int mode, LineKind lines);

// ---- Advanced transmit timing --------------------------------------------------
//
// SetInterfaceAdvTxConfig hands over raw steps. Their meaning, in
// microseconds: break (b + 1) * 16/3, mark after break (m + 1) * 2/3,
// interbyte (i + 1) * 2/3 per slot when control bit 0 is set, interframe
// (f + 1) * 64/3 when control bit 1 is set.
//
// What the widget can do, and how each value reaches it:
// - break: units of 32/3 us (10.67 us), 9..127: round(us / 10.67), clamped,
//   so 96 us .. 1355 us;
// - mark after break: units of 10.67 us, 1..127, rounded and clamped, so
//   10.67 us .. 1355 us;
// - interbyte time: the protocol has no setting for it; it only lengthens the
//   frame period used for the rate below;
// - interframe time and channel count: the frame period is break + mark +
//   (1 + channels) slots of 44 us (+ interbyte per slot) + interframe; the
//   widget's output rate is the whole number of frames per second in that
//   period, clamped to 1..40, and the library sends the frame to the widget at
//   that period;
// - channel count: 24..512 channels are sent (values outside are clamped: the
//   protocol carries 24 to 512);
// - start byte: sent as the start code when it is 0..255; other values leave
//   the start code unchanged.
struct TxConfigRequest {
  std::uint8_t control = 0;
  std::uint16_t break_steps = 17;
  std::uint16_t mab_steps = 13;
  std::uint16_t interbyte_steps = 0;
  std::uint16_t interframe_steps = 0;
  std::int32_t channel_count = 512;
  std::int32_t start_byte = 0;
};

struct TxPlan {
  WidgetParameters widget;       // break, mab, rate (firmware unused)
  std::uint16_t channels = 512;  // slots per label-6 message
  std::uint8_t start_code = 0;
  std::uint32_t frame_period_us = 0;  // how often the library sends the frame
};

// The plan of a widget nobody has configured: 512 channels, start code 0, the
// widget's own break and mark, and the period of a full DMX frame.
TxPlan DefaultTxPlan(const WidgetParameters& widget);
// `previous_start_code` is kept when the start byte is out of range.
TxPlan PlanTxConfig(const TxConfigRequest& request, std::uint8_t previous_start_code);

// The firmware version as GetDeviceVersion returns it: major (the widget's
// version MSB) in the high byte, minor in the low byte.
inline std::uint16_t DeviceVersion(const WidgetParameters& p) {
  return p.firmware;
}
inline bool CarriesRdm(const WidgetParameters& p) {
  return p.firmware >= kRdmFirmware;
}

}  // namespace tarvex::usbpro
