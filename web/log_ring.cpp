// SPDX-License-Identifier: MIT
#include "web/log_ring.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace veltrane::web {

// Renders log lines as JSON for the HTTP side. LogJson wraps the output of LogLineJson in one
// object, in the order given, and an empty vector gives {"lines":[]}. LogLineJson takes its time
// text from Rfc3339Utc and replaces invalid UTF-8 in a line instead of throwing.
std::string Rfc3339Utc(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // floor, not a truncating cast, keeps the remainder within 0..999 ms for times before 1970 too:
  // -1 ms becomes second -1 plus 999 ms, printed as 23:59:59.999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const auto whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char text[96] = {};  // room for any int the format could be given
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return text;
}

std::string LogLineJson(const LogLine& line) {
  const char* priority = line.priority == runtime::LogPriority::kError     ? "error"
                         : line.priority == runtime::LogPriority::kWarning ? "warning"
                                                                           : "info";
  return nlohmann::ordered_json{{"seq", line.seq},
                                {"time", Rfc3339Utc(line.time)},
                                {"priority", priority},
                                {"text", line.text}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string LogJson(const std::vector<LogLine>& lines) {
  std::string out = "{\"lines\":[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += ',';
    out += LogLineJson(lines[i]);
  }
  return out + "]}";
}

}  // namespace veltrane::web
