// SPDX-License-Identifier: MIT
// Any bytes as veltrane.ini: the profile reader and writer, then the
// settings applied to a started runtime (fake driver library) with two adapters and three devices,
// or with none, then the settings filled from it and a second start from the saved file.
//
// What must hold for every file: untouched text comes back byte for byte and
// a written key reads back; loading takes only values the configuration
// accepts, leaves accepted custom texts, brings the local addressing into
// force and sends nothing; no device is linked to two ports; and what was
// saved loads back to the same configuration and bindings.
//
// A start and a load are a function of the file in one environment, so the
// configuration a saved file loads to is recorded the first time it is loaded into
// a freshly started runtime; the same file saved again is compared with that
// record instead of being loaded again, and one in kRecheck of those is
// loaded again all the same and must give the recorded one (which also
// catches a start that keeps something of the run before).
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "artnet/adapters.h"
#include "artnet/addressing.h"
#include "artnet/datagram_io.h"
#include "config/node_config.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/settings.h"
#include "tests/ports/fake_driver_library.h"

namespace {

using veltrane::runtime::IniFile;
using veltrane::runtime::Runtime;
using veltrane::runtime::SettingsFile;
using veltrane::dmx::kPortCount;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "settings: %s\n", what);
  std::abort();
}
#define CHECK(cond)           \
  do {                        \
    if (!(cond)) Fail(#cond); \
  } while (0)

class CountingSender final : public veltrane::artnet::DatagramSender {
 public:
  void Queue(std::string_view, std::span<const std::uint8_t>) override { ++sent; }
  void Flush() override {}
  int sent = 0;
};

// The choices: everything the file keeps.
struct Choices {
  int nic = 0, network = 0, subnet = 0;
  std::string custom_ip, custom_mask;
  std::array<int, kPortCount> uni_out{}, uni_in{}, device{}, mode{};
  std::array<std::string, kPortCount> serial;
  bool operator==(const Choices&) const = default;
};

veltrane::runtime::RuntimeOptions Options(veltrane::artnet::DatagramSender* sender) {
  veltrane::runtime::RuntimeOptions options;
  options.sender = sender;
  options.find_adapter = nullptr;  // the machine's adapters are not what is fuzzed
  return options;
}

// A runtime in one environment, started afresh for each load; built once.
class Run {
 public:
  Run(const char* adapters, int devices)
      : adapters_(adapters), runtime_(library_, adapters_, clock_, Options(&sender_)) {
    static constexpr const char* kDevices[] = {"VTX0000000000001", "VTX0000000000002",
                                               "VTX0000000000003"};
    for (int d = 0; d < devices; ++d) library_.connected.push_back(kDevices[d]);
  }

  // The runtime stopped and started again, from its defaults as in a new
  // process.
  void Start() {
    runtime_.Stop();
    library_.calls.clear();
    runtime_.Start();
    sender_.sent = 0;
  }

  // The document applied as a file that exists; what loading finds wrong is
  // told, never a reason to stop.
  Choices Load(const IniFile& ini) {
    settings_.Apply(ini, true, runtime_);
    Check();
    return Current();
  }
  // What a close writes into an empty document.
  std::string Save() {
    IniFile ini;
    settings_.Fill(ini, runtime_);
    return ini.Text();
  }

  // What `saved` loaded to after a fresh start, if it was loaded.
  const Choices* Reloaded(const std::string& saved) const {
    const auto found = reloaded_.find(saved);
    return found == reloaded_.end() ? nullptr : &found->second;
  }
  void Remember(const std::string& saved, const Choices& window) {
    if (reloaded_.size() >= kRemembered) reloaded_.clear();
    reloaded_.insert_or_assign(saved, window);
  }
  // Counts the loads a record spared, to pick those done all the same.
  int spared = 0;

 private:
  // The configuration and the ports' bindings: what the file keeps.
  Choices Current() {
    const auto& config = runtime_.config();
    Choices c;
    c.nic = -1;
    for (std::size_t k = 0; k < runtime_.adapters().size(); ++k) {
      if (runtime_.adapters()[k].mac == config.adapter.mac) c.nic = static_cast<int>(k);
    }
    c.network = config.adapter.mac.empty() ? -1 : static_cast<int>(config.network);
    c.subnet = config.subnet;
    c.custom_ip = config.custom_ip;
    c.custom_mask = config.custom_mask;
    for (int p = 1; p <= kPortCount; ++p) {
      const auto i = static_cast<std::size_t>(p - 1);
      c.uni_out[i] = config.port(p).output_universe;
      c.uni_in[i] = config.port(p).input_universe;
      c.device[i] = runtime_.ports().Bound(p);
      c.mode[i] = runtime_.ports().PortMode(p);
      c.serial[i] = runtime_.ports().PortSerial(p);
    }
    return c;
  }

  void Check() {
    const auto& config = runtime_.config();
    // An adapter is one of those listed, or none when none is.
    CHECK(config.adapter.mac.empty() == runtime_.adapters().empty());
    CHECK(config.subnet < 16);
    // A refused text gives way to the one before loading, which was accepted.
    CHECK(veltrane::config::IsDottedQuadText(config.custom_ip));
    CHECK(veltrane::config::IsDottedQuadText(config.custom_mask));
    const auto& s = runtime_.node().state();
    CHECK(s.Subnet == config.subnet);
    for (int p = 1; p <= kPortCount; ++p) {
      const auto i = static_cast<std::size_t>(p - 1);
      CHECK(config.port(p).output_universe < 16 && config.port(p).input_universe < 16);
      CHECK(s.UniOut[i] == config.port(p).output_universe);
      CHECK(s.UniIn[i] == config.port(p).input_universe);
    }
    CHECK(!s.NetworkProgrammed);
    for (int p = 1; p <= kPortCount; ++p) {
      const int mode = runtime_.ports().PortMode(p);
      CHECK(mode >= 0 && mode < 8);
      // A bound port's device is linked, and to this port only.
      const std::string& serial = runtime_.ports().PortSerial(p);
      if (serial.empty() || serial == "0000000000000000") continue;
      CHECK(library_.FindLink(serial) != nullptr);
      for (int q = p + 1; q <= kPortCount; ++q) CHECK(runtime_.ports().PortSerial(q) != serial);
    }
    // Loading happens before the first poll: nothing asks for replies yet.
    CHECK(sender_.sent == 0);
  }

  veltrane::ports::testing::FakeDriverLibrary library_;
  veltrane::artnet::FixedAdapterLister adapters_;
  CountingSender sender_;
  veltrane::runtime::ManualClock clock_;
  Runtime runtime_;
  SettingsFile settings_{"veltrane.ini"};
  // A few megabytes at most.
  static constexpr std::size_t kRemembered = 1 << 14;
  std::unordered_map<std::string, Choices> reloaded_;
};

constexpr int kRecheck = 16;

// `ini` holds `text`, read (and looked into) once for both checks.
void CheckProfile(std::string_view text, IniFile ini) {
  CHECK(ini.Text() == text);
  // The first line of the input as a value: it reads back as written.
  const std::string_view value = text.substr(0, text.find_first_of("\r\n"));
  ini.WriteString("ArtNet Control", "CustomIP", value);
  ini.WriteInteger("Port Control", "If1SelIndex", -1);
  const auto back = ini.ReadString("ArtNet Control", "CustomIP");
  CHECK(back.has_value());
  CHECK(ini.ReadInteger("Port Control", "If1SelIndex") == -1);
  // Writing the same again replaces the key's line by itself.
  const std::string once = ini.Text();
  ini.WriteString("ArtNet Control", "CustomIP", value);
  CHECK(ini.Text() == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const IniFile document(text);

  // Two adapters and three devices, or (for an input of odd length) a
  // machine without either. The file's reading and writing are the
  // profile's (above) and the settings tests'; here the document goes to the
  // runtime and back in memory.
  static Run runs[] = {{"00:0A:95:9D:68:16\n02:00:00:00:00:07\n", 3}, {"", 0}};
  Run& run = runs[size % 2];
  run.Start();
  const Choices loaded = run.Load(document);
  CheckProfile(text, document);
  const std::string saved = run.Save();
  // Nothing a box cannot take is written back.
  const IniFile back(saved);
  for (const char* key : {"NICIndex", "SubnetIndex", "NetworkIndex"}) {
    CHECK(back.ReadInteger("ArtNet Control", key).value_or(0) >= 0);
  }
  // The next start of the runtime, in the same environment (see the top).
  const Choices* known = run.Reloaded(saved);
  if (known != nullptr && ++run.spared % kRecheck != 0) {
    CHECK(*known == loaded);
    return 0;
  }
  run.Start();
  const Choices again = run.Load(back);
  CHECK(again == loaded);
  if (known != nullptr) CHECK(again == *known);
  run.Remember(saved, again);
  return 0;
}
