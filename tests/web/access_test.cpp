// SPDX-License-Identifier: MIT
// Who may change the node from the network: the login back-off, the
// sessions' limit and idle expiry, and a new password ending the sessions
// of the old one. Time is a stepped clock; nothing waits.
#include "web/access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/test_files.h"
#include "web/password.h"

namespace veltrane::web {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class SteppedAccess : public ::testing::Test {
 protected:
  Access::TimePoint now_{std::chrono::hours(1)};
  Access access_{[this] { return now_; }};
};

TEST_F(SteppedAccess, EachFailureDoublesTheNextWaitOfItsAddressUpToEightSeconds) {
  const std::string a = "2.0.0.9";
  EXPECT_EQ(access_.LoginWait(a), 0ms);
  const milliseconds want[] = {250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms, 8000ms};
  for (const milliseconds w : want) {
    access_.LoginFailed(a);
    now_ += 1min;  // the wait does not wear off with time: only a success ends it
    EXPECT_EQ(access_.LoginWait(a), w);
  }
  for (int i = 0; i < 100; ++i) access_.LoginFailed(a);  // no overflow however many
  EXPECT_EQ(access_.LoginWait(a), 8000ms);
  // Another address is not held up by this one's failures.
  EXPECT_EQ(access_.LoginWait("2.0.0.10"), 0ms);
  access_.LoggedIn(a, "token", 1);
  EXPECT_EQ(access_.LoginWait(a), 0ms);
}

TEST_F(SteppedAccess, TheCeilingCanBeLoweredForTests) {
  Access quick([this] { return now_; }, 300ms);
  quick.LoginFailed("x");
  EXPECT_EQ(quick.LoginWait("x"), 250ms);
  quick.LoginFailed("x");
  EXPECT_EQ(quick.LoginWait("x"), 300ms);
}

TEST_F(SteppedAccess, FailuresOfTooManyAddressesForgetTheOldestFirst) {
  for (std::size_t i = 0; i < Access::kThrottleLimit; ++i) {
    access_.LoginFailed("a" + std::to_string(i));
    now_ += 1ms;
  }
  EXPECT_EQ(access_.LoginWait("a0"), 250ms);
  access_.LoginFailed("one more");
  EXPECT_EQ(access_.LoginWait("a0"), 0ms);  // forgotten
  EXPECT_EQ(access_.LoginWait("a1"), 250ms);
  EXPECT_EQ(access_.LoginWait("one more"), 250ms);
}

TEST_F(SteppedAccess, ASessionEndsAfterTwelveIdleHoursNotWhileUsed) {
  access_.LoggedIn("2.0.0.9", "t", 1);
  for (int i = 0; i < 5; ++i) {
    now_ += 11h;
    EXPECT_TRUE(access_.Valid("t", 1)) << i;  // each use counts
  }
  now_ += 12h + 1s;
  EXPECT_FALSE(access_.Valid("t", 1));
  now_ -= 12h;  // ended is ended, whatever the clock does after
  EXPECT_FALSE(access_.Valid("t", 1));
  EXPECT_EQ(access_.sessions(), 0u);
}

TEST_F(SteppedAccess, SessionsAreBoundedTheLeastRecentlyUsedEndsFirst) {
  for (std::size_t i = 0; i < Access::kSessionLimit; ++i) {
    access_.LoggedIn("2.0.0.9", "t" + std::to_string(i), 1);
    now_ += 1s;
  }
  EXPECT_TRUE(access_.Valid("t0", 1));  // now the most recently used
  access_.LoggedIn("2.0.0.9", "new", 1);
  EXPECT_EQ(access_.sessions(), Access::kSessionLimit);
  EXPECT_TRUE(access_.Valid("new", 1));
  EXPECT_TRUE(access_.Valid("t0", 1));
  EXPECT_FALSE(access_.Valid("t1", 1));
  access_.LogOut("new");
  EXPECT_FALSE(access_.Valid("new", 1));
}

TEST_F(SteppedAccess, ANewPasswordEndsTheSessionsOfTheOldOne) {
  veltrane::testing::TempDir dir;
  const std::string file = dir.File("veltraned.password");
  PasswordCheck check(file);
  EXPECT_FALSE(check.IsSet());
  ASSERT_EQ(StorePassword(file, "organ pipe 7"), std::nullopt);
  ASSERT_TRUE(check.Verify("organ pipe 7"));
  EXPECT_FALSE(check.Verify("organ pipe 8"));
  access_.LoggedIn("2.0.0.9", "old", check.generation());
  EXPECT_TRUE(access_.Valid("old", check.generation()));

  ASSERT_EQ(StorePassword(file, "stage left 9"), std::nullopt);
  EXPECT_FALSE(check.Verify("organ pipe 7"));
  EXPECT_TRUE(check.Verify("stage left 9"));
  EXPECT_FALSE(access_.Valid("old", check.generation()));
  access_.LoggedIn("2.0.0.9", "new", check.generation());
  EXPECT_TRUE(access_.Valid("new", check.generation()));

  // A password file removed: no password, and no session of the last one.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_FALSE(check.IsSet());
  EXPECT_FALSE(check.Verify("stage left 9"));
  EXPECT_FALSE(access_.Valid("new", check.generation()));
}

TEST(PasswordRefusal, EightCharactersOrMoreWithoutControlCharacters) {
  struct Row {
    std::string password;
    bool taken;
  };
  const Row rows[] = {
      {"1234567", false},
      {"12345678", true},
      {"organ pipe 7", true},
      {"\xC3\xA9t\xC3\xA9 \xC3\xA0 77", true},  // "été à 77": 8 characters in 11 bytes
      {"\xC3\xA9t\xC3\xA9 \xC3\xA0 7", false},  // "été à 7": 7 characters in 10 bytes
      {"tab\tin a password", false},
      {"", false},
      {std::string(1025, 'x'), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(!PasswordRefusal(row.password).has_value(), row.taken) << row.password;
  }
  EXPECT_EQ(*PasswordRefusal("short"), "the password has 5 characters; it needs 8 or more");
}

}  // namespace
}  // namespace veltrane::web
