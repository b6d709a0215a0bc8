// SPDX-License-Identifier: MIT
// Two linked widgets for the fault tests: a faulty one and a bystander that
// transmits all along, and the checks every fault ends with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/tarvex/usbpro/backend_fixture.h"

namespace tarvex::usbpro {

inline constexpr char kFaultySerial[] = "USBPRO0011112222";
inline constexpr char kBystanderSerial[] = "USBPRO0033334444";

// The emulator's captured output: "out FRAMES START COUNT HEX".
struct EmulatorOut {
  long frames = -1;
  std::string hex;
};

inline EmulatorOut Out(usbpro_testing::EmulatorProcess& emu) {
  EmulatorOut o;
  char hex[1100] = {};
  std::sscanf(emu.Command("out").c_str(), "out %ld %*d %*u %1099s", &o.frames, hex);
  o.hex = hex;
  return o;
}

inline bool HostBlocked(usbpro_testing::EmulatorProcess& emu) {
  return emu.Command("state").find(" host-blocked=1") != std::string::npos;
}

inline bool Listening(usbpro_testing::EmulatorProcess& emu) {
  return emu.Command("state").find(" listening=1") != std::string::npos;
}

class UsbProFaultFixture : public UsbProBackendFixture {
 protected:
  // A CPU share a waiting library never comes near; a spinning thread is
  // near 1 even on a loaded machine.
  static constexpr double kSpinShare = 0.5;

  // Both widgets found, linked and transmitting (mode 2) distinct frames.
  // `faulty_args` are more emulator options for the faulty one.
  void StartPair(std::vector<std::string> faulty_args, LineKind faulty_lines = LineKind::kShared) {
    faulty_link_ = dir_.path() + "/faulty";
    bystander_link_ = dir_.path() + "/bystander";
    std::vector<std::string> args{"--serial", "11112222", "--link", faulty_link_};
    args.insert(args.end(), faulty_args.begin(), faulty_args.end());
    faulty_ = &Emulator(args);
    bystander_ = &Emulator({"--serial", "33334444", "--link", bystander_link_});
    UsbProOptions options =
        Options({{faulty_link_, faulty_lines}, {bystander_link_, LineKind::kShared}});
    options.report_problems = true;
    options.report_to = [this](const std::string& line) {
      std::lock_guard lock(reports_mu_);
      reports_.push_back(line);
    };
    Start(std::move(options));
    ASSERT_EQ(Connected().size(), 2u);
    ASSERT_EQ(registry_.OpenLink(S(kFaultySerial), faulty_out_.data(), faulty_in_.data()), kDone);
    ASSERT_EQ(registry_.OpenLink(S(kBystanderSerial), bystander_out_.data(), bystander_in_.data()),
              kDone);
    ASSERT_EQ(registry_.SetMode(S(kFaultySerial), 2), kDone);
    ASSERT_EQ(registry_.SetMode(S(kBystanderSerial), 2), kDone);
    faulty_out_[0] = 0xA1;
    bystander_out_[0] = 0xB1;
    ASSERT_TRUE(usbpro_testing::WaitUntil([&] { return Out(faulty()).hex.starts_with("a1"); },
                                          [&] { Pump(); }));
    ASSERT_TRUE(usbpro_testing::WaitUntil([&] { return Out(bystander()).hex.starts_with("b1"); },
                                          [&] { Pump(); }));
  }

  usbpro_testing::EmulatorProcess& faulty() { return *faulty_; }
  usbpro_testing::EmulatorProcess& bystander() { return *bystander_; }

  // The bystander still sends frame after frame, and a new frame of the
  // program reaches its line.
  void ExpectBystanderKeepsItsOutput(std::uint8_t first_channel) {
    const long before = Out(bystander()).frames;
    bystander_out_[0] = first_channel;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", first_channel);
    EXPECT_TRUE(usbpro_testing::WaitUntil(
        [&] {
          const EmulatorOut o = Out(bystander());
          return o.frames >= before + 3 && o.hex.starts_with(hex);
        },
        [&] { Pump(); }))
        << "the bystander's output stopped";
  }

  // The library's threads while the faulty widget is silent: a bound only
  // a spinning loop breaks, and the figure for the report.
  void ExpectQuietCpu(const char* what) {
    const usbpro_testing::QuietCpu cpu = usbpro_testing::MeasureQuietCpu(std::chrono::seconds(1));
    std::printf("quiet CPU (%s): process %.3f, busiest thread %.3f of one core\n", what,
                cpu.process, cpu.busiest_thread);
    RecordProperty(std::string("quiet_cpu_process_") + what, std::to_string(cpu.process));
    EXPECT_LT(cpu.busiest_thread, kSpinShare) << what << ": a library thread spins";
  }

  // The program ends (links closed, backend stopped) without waiting for
  // the faulty widget.
  bool StopsPromptly() {
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      registry_.CloseAllLinks();
      backend_->Stop();
      stopped = true;
    });
    // A stop that waited for the flood would wait for ever (the caller checks
    // that the widget still floods afterwards); the bound only ends such a
    // wait, and is generous for sanitizer builds on a busy machine (5 s was
    // seen to pass by under ThreadSanitizer while other suites ran).
    const bool prompt =
        usbpro_testing::WaitUntil([&] { return stopped.load(); }, {}, std::chrono::seconds(30));
    stopper.join();
    return prompt;
  }

  // Whether the library told the operator something containing `text`.
  bool Reported(const std::string& text) {
    std::lock_guard lock(reports_mu_);
    return std::any_of(reports_.begin(), reports_.end(),
                       [&](const std::string& r) { return r.find(text) != std::string::npos; });
  }

  std::mutex reports_mu_;
  std::vector<std::string> reports_;
  usbpro_testing::EmulatorProcess* faulty_ = nullptr;
  usbpro_testing::EmulatorProcess* bystander_ = nullptr;
  std::string faulty_link_;
  std::string bystander_link_;
  alignas(64) std::array<std::uint8_t, 512> faulty_out_{};
  alignas(64) std::array<std::uint8_t, 512> faulty_in_{};
  alignas(64) std::array<std::uint8_t, 512> bystander_out_{};
  alignas(64) std::array<std::uint8_t, 512> bystander_in_{};
};

}  // namespace tarvex::usbpro
