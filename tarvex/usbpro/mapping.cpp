// SPDX-License-Identifier: MIT
#include "tarvex/usbpro/mapping.h"

#include <algorithm>

namespace tarvex::usbpro {

namespace {

constexpr char kSerialPrefix[] = "USBPRO00";
// sizeof counts the terminating zero, which is taken off: 8 prefix characters and 8 digits fill
// the 16 exactly, with no terminator in the result.
constexpr std::size_t kPrefixLength = sizeof(kSerialPrefix) - 1;
static_assert(kPrefixLength + 8 == kSerialLength);

char Nibble(unsigned value) {
  return static_cast<char>(value < 10 ? '0' + value : 'A' + (value - 10));
}

// Times below are counted in thirds of a microsecond so that the steps'
// factors (16/3, 2/3, 64/3) and the widget's 32/3 us unit stay exact.
constexpr std::uint64_t kWidgetUnitThirds = 32;  // 10.67 us
constexpr std::uint64_t kSlotThirds = 3 * 44;    // 11 bits at 250 kbit/s
constexpr std::uint64_t kSecondThirds = 3'000'000;

constexpr std::uint8_t kControlInterbyte = 0x01;
constexpr std::uint8_t kControlInterframe = 0x02;

// Clamps before narrowing; cast first, 256 units would wrap to 0.
std::uint8_t ClampUnits(std::uint32_t units, std::uint8_t low, std::uint8_t high) {
  return static_cast<std::uint8_t>(std::clamp<std::uint32_t>(units, low, high));
}

// Rounds down to whole frames. A period longer than a second gives 0, which is raised to kMinRate.
std::uint8_t RateForPeriod(std::uint64_t period_thirds) {
  const std::uint64_t per_second = period_thirds == 0 ? kMaxRate : kSecondThirds / period_thirds;
  return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(per_second, kMinRate, kMaxRate));
}

// Rate 0 counts as the maximum, which also keeps the division from failing.
std::uint32_t PeriodForRate(std::uint8_t rate) {
  const std::uint8_t r = rate == 0 ? kMaxRate : std::min(rate, kMaxRate);
  return 1'000'000U / r;
}

}  // namespace

InterfaceSerialText MakeInterfaceSerial(const WidgetSerialBytes& reply) {
  InterfaceSerialText text{};
  std::copy_n(kSerialPrefix, kPrefixLength, text.begin());
  std::size_t at = kPrefixLength;
  // The reply has its least significant byte first, so it is walked backwards. `i` is tested
  // before it is decremented, so the unsigned index can't wrap below 0.
  for (std::size_t i = reply.size(); i-- > 0;) {
    text[at++] = Nibble(reply[i] >> 4);
    text[at++] = Nibble(reply[i] & 0x0F);
  }
  return text;
}

// Only the three low bits are read, so mode 8 would plan like mode 0; the caller must screen the
// range. Mode 7 on a shared line gives kPc without receiving; on split lines it gives kMergeHtp
// with receiving and delivery.
ModePlan PlanMode(int mode, LineKind lines) {
  const bool thru = (mode & kModeThru) != 0;
  const bool pc_out = (mode & kModePcOut) != 0;
  const bool pc_in = (mode & kModePcIn) != 0;
  ModePlan plan;
  if (lines == LineKind::kShared) {
    if (pc_out) {
      plan.output = OutputSource::kPc;
      return plan;
    }
    plan.receive = true;
    plan.deliver_input = pc_in;
    return plan;
  }
  if (pc_out && thru) {
    plan.output = OutputSource::kMergeHtp;
  } else if (pc_out) {
    plan.output = OutputSource::kPc;
  } else if (thru) {
    plan.output = OutputSource::kInput;
  }
  plan.receive = thru || pc_in;
  plan.deliver_input = pc_in;
  return plan;
}

TxPlan DefaultTxPlan(const WidgetParameters& widget) {
  TxPlan plan;
  plan.widget = widget;
  plan.frame_period_us = PeriodForRate(widget.rate);
  return plan;
}

// With the default request, break 17 gives 9 units and mark 13 gives 1. The period is 288 + 32 +
// 132 * 513 = 68036 thirds, about 44 frames a second, which is clamped to 40 and so sent every
// 25000 us.
TxPlan PlanTxConfig(const TxConfigRequest& request, std::uint8_t previous_start_code) {
  TxPlan plan;
  // round(steps_us / 10.67 us): break (b + 1) / 2 units, mark (m + 1) / 16 units.
  plan.widget.break_time =
      ClampUnits((std::uint32_t{request.break_steps} + 2) / 2, kMinBreakUnits, kMaxBreakUnits);
  plan.widget.mab_time =
      ClampUnits((std::uint32_t{request.mab_steps} + 1 + 8) / 16, kMinMabUnits, kMaxMabUnits);
  plan.channels = static_cast<std::uint16_t>(
      std::clamp<std::int32_t>(request.channel_count, static_cast<std::int32_t>(kMinDmxChannels),
                               static_cast<std::int32_t>(kDmxChannels)));
  plan.start_code = request.start_byte >= 0 && request.start_byte <= 0xFF
                        ? static_cast<std::uint8_t>(request.start_byte)
                        : previous_start_code;

  // Built from the clamped units and channels, so it describes what the widget will send and not
  // what was asked for.
  std::uint64_t period = kWidgetUnitThirds * plan.widget.break_time +
                         kWidgetUnitThirds * plan.widget.mab_time +
                         kSlotThirds * (std::uint64_t{plan.channels} + 1);
  // (i + 1) * 2/3 us is 2 * (i + 1) thirds, added for each channel but not for the start code
  // slot.
  if ((request.control & kControlInterbyte) != 0) {
    period += 2 * (std::uint64_t{request.interbyte_steps} + 1) * plan.channels;
  }
  if ((request.control & kControlInterframe) != 0) {
    period += 64 * (std::uint64_t{request.interframe_steps} + 1);
  }
  plan.widget.rate = RateForPeriod(period);
  // Derived from the whole rate, not from `period`, so library and widget keep one pace: 30 ms
  // becomes 33 frames a second and 30303 us.
  plan.frame_period_us = PeriodForRate(plan.widget.rate);
  return plan;
}

}  // namespace tarvex::usbpro
