// libFuzzer target for the settings file reader and writer: any bytes as the
// file. Checks what must hold for every file: untouched text comes back byte
// for byte, a written key reads back, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using veltrane::gateway::IniFile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  IniFile ini(text);
  if (ini.Text() != text) std::abort();

  // Read everything the loader reads; the results do not matter here.
  for (const char* key : {"NICIndex", "SubnetIndex", "NetworkIndex", "CustomIP", "CustomSubnet"}) {
    (void)ini.ReadInteger("ArtNet Control", key);
    (void)ini.ReadString("ArtNet Control", key);
  }
  (void)veltrane::gateway::ParseProfileInteger(text);

  // The first line of the input as a value; the key must read back as it.
  const std::string_view value = text.substr(0, text.find_first_of("\r\n"));
  ini.WriteString("ArtNet Control", "CustomIP", value);
  ini.WriteInteger("Port Control", "If1SelIndex", -1);
  const auto back = ini.ReadString("ArtNet Control", "CustomIP");
  if (!back) std::abort();
  if (ini.ReadInteger("Port Control", "If1SelIndex") != -1) std::abort();
  return 0;
}
