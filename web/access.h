// SPDX-License-Identifier: MIT
// Who may change the node from the network: the operator's sessions (a
// token in a cookie, after a login with the operator password) and the
// back-off of logins that failed. Time comes from the clock passed in, so
// the back-off and the idle expiry are tested without waiting.
//
// Bounded whatever the clients do: at most kSessionLimit sessions (a new
// one ends the least recently used) and kThrottleLimit addresses remembered
// (a new one forgets the one that failed longest ago).
//
// Threads: every member may be called on any thread (one mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace veltrane::web {

class Access {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  static constexpr std::size_t kSessionLimit = 64;
  static constexpr std::size_t kThrottleLimit = 1024;
  static constexpr std::chrono::hours kSessionIdle{12};        // unused this long: ended
  static constexpr std::chrono::milliseconds kFirstWait{250};  // after one failure
  static constexpr std::chrono::milliseconds kLongestWait{8000};

  // `longest_wait`: the back-off's ceiling (kLongestWait; tests choose less).
  explicit Access(Now now, std::chrono::milliseconds longest_wait = kLongestWait)
      : now_(std::move(now)), longest_wait_(longest_wait) {}

  // How long a login from `address` waits before its password is checked:
  // nothing at first, then kFirstWait doubled for each failure since its
  // last success, up to the ceiling.
  std::chrono::milliseconds LoginWait(const std::string& address);
  void LoginFailed(const std::string& address);
  // A session for `token`, of the password's `generation`
  // (PasswordCheck::generation); the address's failures are forgotten.
  void LoggedIn(const std::string& address, const std::string& token, std::uint64_t generation);
  // Whether `token` is a session of this password generation, used within
  // kSessionIdle; it counts as used now. A session of an older password or
  // idle too long is ended.
  bool Valid(const std::string& token, std::uint64_t generation);
  void LogOut(const std::string& token);
  std::size_t sessions() const;

 private:
  struct Session {
    std::uint64_t generation = 0;
    TimePoint used;
  };
  struct Failures {
    int count = 0;
    TimePoint last;
  };

  Now now_;
  std::chrono::milliseconds longest_wait_;
  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Failures> failures_;
};

}  // namespace veltrane::web
