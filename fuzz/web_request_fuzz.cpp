// SPDX-License-Identifier: MIT
// Any bytes as a request of the JSON API: a port's PATCH body, the node's, a
// login, test levels, the port path and list texts, an --http value, and a
// log line's text.
//
// What must hold for every input: parsing ends with a value or an error,
// never both and never neither; whatever the mapping lets through, the model
// takes (each command validates and applies, from any port state the table
// below starts from), so a good body is one Configure() batch that cannot
// be refused halfway; an error names a field or the body and is short
// enough for a reply; test levels the parse lets through are taken by the
// runtime's overlay and land inside the 512 channels, exactly where asked;
// an --http address taken is one inet_pton reads as the same text; a log
// line of any text is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "config/node_config.h"
#include "runtime/clock.h"
#include "runtime/test_levels.h"
#include "web/http_option.h"
#include "web/log_ring.h"
#include "web/request_mapping.h"

namespace {

using veltrane::web::Parsed;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "web_request: %s\n", what);
  std::abort();
}

template <typename T>
void CheckError(const Parsed<T>& parsed) {
  // The longest error quotes a name of at most 64 KiB: bounded by the body.
  if (!parsed.ok() && parsed.error.size() > 8 * veltrane::web::kMaxBodyBytes) Fail("error too long");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto port = veltrane::web::ParsePortPatch(body);
  CheckError(port);
  if (port.ok()) {
    // Three states a port may be in: empty, another device, this device.
    veltrane::config::PortConfig states[3];
    states[1].device = "VTX0000000000009";
    states[1].mode = 7;
    if (port.value.device) states[2].device = *port.value.device;
    for (int p = 1; p <= veltrane::config::kPortCount; ++p) {
      for (const auto& now : states) {
        veltrane::config::NodeConfig config;
        config.port(p) = now;
        for (const auto& command : veltrane::web::PortCommands(p, port.value, now)) {
          if (!veltrane::config::Apply(config, command)) Fail("a port command the model refuses");
        }
        if (port.value.output_universe &&
            config.port(p).output_universe != *port.value.output_universe) {
          Fail("output universe not applied");
        }
        if (port.value.mode && config.port(p).mode != *port.value.mode) Fail("mode not applied");
      }
    }
  }

  const auto node = veltrane::web::ParseNodePatch(body);
  CheckError(node);
  if (node.ok()) {
    veltrane::config::NodeConfig config;
    for (const auto& command : veltrane::web::NodeCommands(node.value)) {
      if (!veltrane::config::Apply(config, command)) Fail("a node command the model refuses");
    }
  }

  CheckError(veltrane::web::ParseLogin(body));
  const auto list = veltrane::web::ParsePortList(body);
  CheckError(list);
  for (const int p : list.value) {
    if (p < 1 || p > veltrane::config::kPortCount) Fail("a port out of range in a list");
  }
  const auto test = veltrane::web::ParseTestLevels(body);
  CheckError(test);
  if (test.ok()) {
    const veltrane::runtime::ManualClock clock;
    veltrane::runtime::TestLevels tests(clock, nullptr);
    if (tests.Set(2, test.value.from, test.value.levels, "fuzz")) Fail("test levels refused");
    veltrane::dmx::PortFrames frames;
    frames.PortOutFrame[1].ch.fill(0xA5);
    {
      const veltrane::runtime::TestLevels::OnOutput pass(tests, frames);
      for (std::size_t c = 0; c < veltrane::dmx::kDmxChannels; ++c) {
        const auto from = static_cast<std::size_t>(test.value.from - 1);
        const bool tested = c >= from && c < from + test.value.levels.size();
        const std::uint8_t want = tested ? test.value.levels[c - from] : 0xA5;
        if (frames.PortOutFrame[1][c] != want) Fail("a test level out of place");
      }
    }
    for (const auto b : frames.PortOutFrame[1].ch) {
      if (b != 0xA5) Fail("a test level left behind");
    }
  }

  std::string listen_error;
  if (const auto listen = veltrane::web::ParseHttpListen(body, listen_error)) {
    if (!listen->address.empty()) {
      in_addr parsed{};
      char again[INET_ADDRSTRLEN] = {};
      if (::inet_pton(AF_INET, listen->address.c_str(), &parsed) != 1 ||
          ::inet_ntop(AF_INET, &parsed, again, sizeof again) == nullptr ||
          listen->address != again) {
        Fail("an --http address read as another");
      }
    }
  } else if (listen_error.empty()) {
    Fail("an --http value refused without a reason");
  }

  veltrane::web::LogLine line;
  line.text = std::string(body);
  if (nlohmann::json::parse(veltrane::web::LogLineJson(line), nullptr, false).is_discarded()) {
    Fail("a log line that is no JSON");
  }

  const int number = veltrane::web::ParsePortNumber(body);
  if (number < 0 || number > veltrane::config::kPortCount) Fail("a port number out of range");
  return 0;
}
