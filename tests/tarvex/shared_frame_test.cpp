// SPDX-License-Identifier: MIT
// The frame the program publishes and the library's clock reads on its own
// thread: always one whole publication, never parts of two.
#include "tarvex/src/shared_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace tarvex {
namespace {

Frame Uniform(int n) {
  Frame f;
  f.fill(static_cast<std::uint8_t>(n));
  return f;
}

TEST(SharedFrameTest, AReaderGetsTheLastPublicationAndItsSequence) {
  SharedFrame shared;
  Frame out = Uniform(9);
  EXPECT_EQ(shared.Read(out), 0u);
  EXPECT_EQ(out, Frame{});  // nothing published yet: silence

  Frame f{};
  f[0] = 1;
  f[511] = 255;
  shared.Publish(f);
  const std::uint64_t first = shared.Read(out);
  EXPECT_EQ(out, f);
  EXPECT_EQ(first, shared.sequence());
  shared.Publish(Uniform(3));
  EXPECT_NE(shared.sequence(), first);
  EXPECT_EQ(shared.Read(out), shared.sequence());
  EXPECT_EQ(out, Uniform(3));
}

// Every publication fills the frame with one value: a reader that ever sees
// two values in one frame got a torn frame; one that sees a value go back got
// an old frame after a newer one. Under ThreadSanitizer this also shows that
// no byte is a data race.
TEST(SharedFrameTest, ReadersNeverSeeATornFrameWhileTheWriterPublishes) {
  constexpr int kPublications = 20000;
  SharedFrame shared;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 1; n <= kPublications; ++n) shared.Publish(Uniform(n % 251 + 1));
    done = true;
  });
  int torn = 0, backwards = 0, reads = 0;
  std::uint64_t last_sequence = 0;
  Frame f;
  while (!done.load() || reads == 0) {
    const std::uint64_t sequence = shared.Read(f);
    ++reads;
    if (std::any_of(f.begin(), f.end(), [&](std::uint8_t v) { return v != f[0]; })) ++torn;
    if (sequence < last_sequence) ++backwards;
    last_sequence = sequence;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(shared.Read(f), 2u * kPublications);
  EXPECT_EQ(f, Uniform(kPublications % 251 + 1));
}

}  // namespace
}  // namespace tarvex
