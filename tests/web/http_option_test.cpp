// SPDX-License-Identifier: MIT
// `--http` and Http=: where the HTTP side listens.
#include "web/http_option.h"

#include <gtest/gtest.h>

namespace veltrane::web {
namespace {

// Feeds ParseHttpListen a table of option texts and checks the address and port it yields, or that
// it refuses. A bare port such as 8080 switches listening on with an empty address, while "off"
// switches it off and keeps the default port. Ports 0 and 65536 lie just outside the accepted
// range.
TEST(HttpListen, TheThreeFormsAndTheirErrors) {
  struct Row {
    const char* text;
    bool ok;
    HttpListen want;
  };
  const Row rows[] = {
      {"off", true, {false, "", kDefaultHttpPort}},
      {"8080", true, {true, "", 8080}},
      {"127.0.0.1:9090", true, {true, "127.0.0.1", 9090}},
      {"0.0.0.0:6454", true, {true, "0.0.0.0", 6454}},
      {"0", false, {}},
      {"65536", false, {}},
      {"localhost:80", false, {}},
      {"1.2.3:80", false, {}},
      {"1.2.3.4:", false, {}},
      {"", false, {}},
      {"on", false, {}},
      // inet_pton refuses these: never read as some other address, or none.
      {"010.0.0.5:8080", false, {}},
      {"10.0.0.05:8080", false, {}},
      {"00.0.0.0:80", false, {}},
      {"1.2.3.256:80", false, {}},
      {"1.2.3.4.5:80", false, {}},
      {"1..3.4:80", false, {}},
      {" 1.2.3.4:80", false, {}},
      {"10.0.0.5:8080", true, {true, "10.0.0.5", 8080}},
  };
  for (const Row& row : rows) {
    std::string error;
    const auto listen = ParseHttpListen(row.text, error);
    EXPECT_EQ(listen.has_value(), row.ok) << row.text;
    // A refused row has no value to read, so its {} is never compared; what counts there is a
    // non-empty error.
    if (listen) {
      EXPECT_EQ(*listen, row.want) << row.text;
    } else {
      EXPECT_FALSE(error.empty()) << row.text;
    }
  }
}

}  // namespace
}  // namespace veltrane::web
