// SPDX-License-Identifier: MIT
// `--http` and Http=: where the HTTP side listens.
#include "web/http_option.h"

#include <gtest/gtest.h>

namespace veltrane::web {
namespace {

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
  };
  for (const Row& row : rows) {
    std::string error;
    const auto listen = ParseHttpListen(row.text, error);
    EXPECT_EQ(listen.has_value(), row.ok) << row.text;
    if (listen) {
      EXPECT_EQ(*listen, row.want) << row.text;
    } else {
      EXPECT_FALSE(error.empty()) << row.text;
    }
  }
}

}  // namespace
}  // namespace veltrane::web
