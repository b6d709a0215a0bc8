// SPDX-License-Identifier: MIT
// The log's ring the page and GET /api/v1/log read: bounded, numbered, timed.
#include "web/log_ring.h"

#include <gtest/gtest.h>

#include <chrono>

namespace veltrane::web {
namespace {

using namespace std::chrono_literals;

// Drives LogRing with a clock passed in as a callable, so that stored times can be predicted to
// the millisecond. Written lines go on to the next sink and also into the ring, which Since reads
// by sequence number and LogJson and LogLineJson turn into text.
TEST(LogRing, KeepsTheLastLinesNumberedAndTimedAndPassesEveryLineOn) {
  runtime::KeptLog next;
  // 2026-12-18T06:52:01.123Z, stepped by 1 ms a line.
  auto now = std::chrono::system_clock::time_point(1797576721123ms);
  LogRing ring(next, [&now] {
    const auto t = now;
    now += 1ms;
    return t;
  });
  EXPECT_EQ(ring.last(), 0u);
  EXPECT_EQ(LogJson(ring.Since(0)), R"({"lines":[]})");
  for (std::size_t i = 1; i <= LogRing::kLines + 5; ++i) {
    ring.Write(i == 1 ? runtime::LogPriority::kWarning : runtime::LogPriority::kInfo,
               "line " + std::to_string(i));
  }
  EXPECT_EQ(next.lines.size(), LogRing::kLines + 5);
  EXPECT_EQ(ring.last(), LogRing::kLines + 5);
  const auto all = ring.Since(0);
  ASSERT_EQ(all.size(), LogRing::kLines);  // the oldest five are gone
  EXPECT_EQ(all.front().seq, 6u);
  EXPECT_EQ(all.front().text, "line 6");
  EXPECT_EQ(LogLineJson(all.back()),
            R"({"seq":205,"time":"2026-12-18T06:52:01.327Z","priority":"info","text":"line 205"})");
  EXPECT_EQ(ring.Since(203).size(), 2u);
  EXPECT_TRUE(ring.Since(205).empty());
}

TEST(LogRing, PrioritiesAndTextThatIsNoUtf8) {
  runtime::KeptLog next;
  LogRing ring(next, [] { return std::chrono::system_clock::time_point(0ms); });
  ring.Error("e");
  // The byte 0xFF cannot occur in UTF-8; the JSON carries U+FFFD, the bytes EF BF BD, in its
  // place.
  ring.Warning("w\xFF");
  EXPECT_EQ(
      LogJson(ring.Since(0)),
      R"({"lines":[{"seq":1,"time":"1970-01-01T00:00:00.000Z","priority":"error","text":"e"},)"
      R"({"seq":2,"time":"1970-01-01T00:00:00.000Z","priority":"warning","text":"w)"
      "\xEF\xBF\xBD\"}]}");
}

TEST(Rfc3339Utc, MillisecondsAlwaysThreeDigits) {
  EXPECT_EQ(Rfc3339Utc(std::chrono::system_clock::time_point(1797576721007ms)),
            "2026-12-18T06:52:01.007Z");
  // The year 2000 is divisible by 400 and so has a 29 February, unlike 1900.
  EXPECT_EQ(Rfc3339Utc(std::chrono::system_clock::time_point(951782400000ms)),
            "2000-02-29T00:00:00.000Z");
}

}  // namespace
}  // namespace veltrane::web
