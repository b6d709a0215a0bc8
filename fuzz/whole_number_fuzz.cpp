// SPDX-License-Identifier: MIT
// The whole-number reader of the test tool's timing edits against a plain
// reference built another way (the C library's strtoul on the bare digits):
// both must agree on every text, and a number that reads must read back from
// its own decimal and hexadecimal forms.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ifprobe/probe_texts.h"

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDec(char c) {
  return c >= '0' && c <= '9';
}

// Leading blanks (space, tab); then "$", "x", "X", "0x" or "0X" and hex
// digits up to FFFFFFFF as the 32-bit pattern; or an optional sign and
// decimal digits within the signed 32-bit range; nothing after the digits.
std::optional<std::int32_t> Reference(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);

  bool hex = false;
  if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
    hex = true;
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    hex = true;
    text.remove_prefix(2);
  }
  bool negative = false;
  if (!hex && (text.starts_with('+') || text.starts_with('-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!(hex ? IsHex(c) : IsDec(c))) return std::nullopt;
  }
  // Leading zeros add nothing; what is left must be short enough for strtoul.
  const std::size_t first = text.find_first_not_of('0');
  const std::string digits(first == std::string_view::npos ? "0" : text.substr(first));
  if (digits.size() > (hex ? 8u : 10u)) return std::nullopt;
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (hex) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  if (v > (negative ? 2147483648ull : 2147483647ull)) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -static_cast<long long>(v)
                                            : static_cast<long long>(v));
}

[[noreturn]] void Fail(std::string_view text, const char* what) {
  std::fprintf(stderr, "whole number \"%.*s\": %s\n", static_cast<int>(text.size()), text.data(),
               what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> got = veltrane::ifprobe::ParseWholeNumber(text);
  if (got != Reference(text)) Fail(text, "differs from the reference");
  if (got) {
    char decimal[16];
    char hex[16];
    std::snprintf(decimal, sizeof decimal, "%d", *got);
    std::snprintf(hex, sizeof hex, "$%X", static_cast<std::uint32_t>(*got));
    if (veltrane::ifprobe::ParseWholeNumber(decimal) != got) Fail(text, "decimal form differs");
    if (veltrane::ifprobe::ParseWholeNumber(hex) != got) Fail(text, "hexadecimal form differs");
  }
  return 0;
}
