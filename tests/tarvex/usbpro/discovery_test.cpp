// SPDX-License-Identifier: MIT
// Which serial ports the backend may open: the known-widget list, the
// TARVEX_SERIAL_DEVICES syntax, and the udev rules that mirror the list.
#include "tarvex/usbpro/discovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tarvex::usbpro {
namespace {

TEST(UsbProDiscovery, OnlyKnownWidgetsMatchNotTheirChipAlone) {
  struct Case {
    UsbIdentity usb;
    bool known;
  };
  const Case cases[] = {
      {{0x0403, 0x6001, "ENTTEC", "DMX USB PRO"}, true},
      {{0x0403, 0x6001, "ENTTEC", "DMX USB PRO Mk2"}, true},
      {{0x0403, 0x6001, "Enttec", "DMX USB Pro"}, true},  // names compared without case
      {{0x0403, 0x6001, "DMXking.com", "ultraDMX Micro"}, true},
      // The same chip in an ordinary serial adapter, a console cable, an
      // output-only DMX cable that speaks no protocol at all.
      {{0x0403, 0x6001, "FTDI", "FT232R USB UART"}, false},
      {{0x0403, 0x6001, "", ""}, false},
      {{0x0403, 0x6001, "ENTTEC", "Open DMX USB"}, false},
      // The right names on another chip's IDs.
      {{0x0403, 0x6015, "ENTTEC", "DMX USB PRO"}, false},
      {{0x1a86, 0x7523, "ENTTEC", "DMX USB PRO"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchKnownWidget(c.usb) != nullptr, c.known)
        << std::hex << c.usb.vendor_id << ":" << c.usb.product_id << " " << c.usb.manufacturer
        << " / " << c.usb.product;
  }
}

TEST(UsbProDiscovery, SerialDevicesVariable) {
  struct Case {
    const char* value;
    std::vector<NamedPort> ports;
    std::size_t errors;
  };
  const Case cases[] = {
      {nullptr, {}, 0},
      {"", {}, 0},
      {"/dev/ttyUSB0", {{"/dev/ttyUSB0", LineKind::kShared}}, 0},
      {" /dev/ttyUSB0 , /dev/ttyACM1@split ,",
       {{"/dev/ttyUSB0", LineKind::kShared}, {"/dev/ttyACM1", LineKind::kSplit}},
       0},
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0@shared",
       {{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", LineKind::kShared}},
       0},
      {"ttyUSB0,/dev/ttyUSB1", {{"/dev/ttyUSB1", LineKind::kShared}}, 1},  // relative: left out
      {"/dev/ttyUSB0@duplex", {}, 1},
      {"/dev/ttyUSB0,/dev/ttyUSB0@split", {{"/dev/ttyUSB0", LineKind::kShared}}, 1},
      {"@split", {}, 1},
  };
  for (const Case& c : cases) {
    const SerialDevicesConfig config = ParseSerialDevices(c.value);
    EXPECT_EQ(config.ports, c.ports) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(config.errors.size(), c.errors) << (c.value ? c.value : "(unset)");
  }
}

// The value of `key=="value"` in a rule, "" when the key is missing.
std::string Field(const std::string& rule, const std::string& key) {
  const std::string open = key + "==\"";
  const auto at = rule.find(open);
  if (at == std::string::npos) return "";
  const auto begin = at + open.size();
  return rule.substr(begin, rule.find('"', begin) - begin);
}

TEST(UsbProDiscovery, UdevRulesGiveAccessToEveryKnownWidgetAndNothingElse) {
  std::ifstream file(VELTRANE_SOURCE_DIR "/tarvex/udev/70-veltrane-dmx.rules");
  ASSERT_TRUE(file.good());
  std::vector<std::string> rules;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_EQ(Field(line, "SUBSYSTEM"), "tty") << line;
    EXPECT_NE(line.find("TAG+=\"uaccess\""), std::string::npos) << line;
    EXPECT_NE(line.find("ENV{ID_MM_DEVICE_IGNORE}=\"1\""), std::string::npos) << line;
    rules.push_back(Field(line, "ATTRS{idVendor}") + ":" + Field(line, "ATTRS{idProduct}") + " " +
                    Field(line, "ATTRS{manufacturer}") + "/" + Field(line, "ATTRS{product}"));
  }
  std::vector<std::string> known;
  for (const KnownWidget& w : KnownWidgets()) {
    char key[256];
    std::snprintf(key, sizeof key, "%04x:%04x %s*/%s*", w.vendor_id, w.product_id,
                  w.manufacturer_prefix, w.product_prefix);
    known.push_back(key);
  }
  EXPECT_EQ(rules, known);
}

}  // namespace
}  // namespace tarvex::usbpro
